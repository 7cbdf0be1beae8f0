#!/bin/sh
# Called by the linker for each symbol a gauge module uses and nothing defines
# (--error-handling-script): says which piece of C or C++ that is and that a gauge module does
# without it. The linker's own "undefined reference" lines follow.
[ "$1" = undefined-symbol ] || exit 0
symbol=$2
name=$(echo "$symbol" | sed 's/^__imp_//; s/^_//' | c++filt 2>/dev/null || echo "$symbol")
case "$symbol" in
*cxa_throw* | *cxa_allocate_exception* | *cxa_begin_catch* | *gxx_personality* | *Unwind_*)
  piece="exceptions (gauge code is built with -fno-exceptions)" ;;
*_ZTI* | *_ZTS* | *dynamic_cast* | *cxxabiv1*)
  piece="RTTI: typeid and dynamic_cast (gauge code is built with -fno-rtti)" ;;
*basic_ostream* | *basic_istream* | *basic_ios* | *ios_base* | *basic_*stringstream* | *basic_*stringbuf* | *St4cout* | *St4cerr* | *St4clog* | *St3cin*)
  piece="iostreams (there is no console and there are no files; format into a buffer with snprintf)" ;;
*fopen* | *fclose* | *fread* | *fwrite* | *fprintf* | *fputs* | *fgets* | *fseek* | *ftell* | *__acrt_iob_func* | *_iob* | *printf | *puts | *putchar | *remove | *rename)
  piece="files and the console (embed data as constants or bitmap resources; format into a buffer with snprintf)" ;;
*pthread_* | *beginthread* | *CreateThread* | *Sleep* | *WaitFor* | *EnterCriticalSection*)
  piece="threads and the operating system's calls (a module imports nothing; the simulator calls every routine on one thread)" ;;
*)
  piece="not in the gauge runtime (a module imports nothing and links only the kit's runtime)" ;;
esac
echo "gauge kit: $name: $piece. See \"What your gauge's code can use\" in docs/your-first-gauge.md" >&2
