#!/bin/sh
# Called by the linker for each symbol a gauge module uses and nothing defines
# (--error-handling-script): one line that names the function, where it would come from (the
# DLL a Windows call or a C library function lives in, or the piece of C++) and what a gauge
# does instead. A module imports nothing, so none of these can link. The linker's own
# "undefined reference" lines follow.
#
# The line starts with the author's own line that makes the call (probe.cpp:17), found from the
# linker's relocations in the objects it links and their debug line tables: where the call is in
# a C library header's inline function (time() calls _time32), the line that calls that function,
# which is then the name given.
[ "$1" = undefined-symbol ] || exit 0
symbol=$2
here=$(dirname "$0")
doc="$(cd "$here/../.." 2>/dev/null && pwd)/docs/your-first-gauge.md"
libs=/usr/i686-w64-mingw32/lib

linked=${symbol#__imp_}                                    # _GetTickCount@0, _rand, __ZNSaIcEC1Ev
name=$(echo "${linked#_}" | sed 's/@[0-9]*$//; s/^__mingw_//') # GetTickCount, rand, _ZNSaIcEC1Ev
name=$(echo "$name" | c++filt 2>/dev/null || echo "$name") # std::allocator<char>::allocator()

# The DLL whose import library defines the name: the usual ones first, then every other.
dll=
case "$linked" in
_Z* | __Z*) ;;
*)
  pattern=$(printf '%s' "$linked" | sed 's/[][\.*^$?+(){}|]/\\&/g')
  for lib in kernel32 user32 gdi32 advapi32 shell32 ole32 oleaut32 winmm comdlg32 winspool \
    ws2_32 shlwapi version msvcrt; do
    if [ -f "$libs/lib$lib.a" ] && grep -q -a -P "\\x00(__imp_)?$pattern\\x00" "$libs/lib$lib.a"; then
      dll=$lib
      break
    fi
  done
  if [ -z "$dll" ] && [ -d "$libs" ]; then
    found=$(grep -l -a -P "\\x00(__imp_)?$pattern\\x00" "$libs"/lib*.a 2>/dev/null | head -1)
    [ -z "$found" ] || dll=$(basename "$found" .a | sed 's/^lib//')
  fi
  ;;
esac

case "$dll" in
msvcr* | ucrt* | crtdll | api-ms-win-crt-* | mingwex | mingw32 | moldname) from="C library" ;;
'') from= ;;
*) from=$dll ;;
esac

case "$name" in
OutputDebugString* | printf | puts | putchar | vprintf | wprintf | MessageBox*)
  advice="use gauge_log(\"x=%d\", x) from gauge_log.h: the bench prints its lines with the gauge's name and frame" ;;
GetTickCount* | timeGetTime | QueryPerformance* | GetSystemTime* | GetLocalTime | time | _time32 | _time64 | clock | gettimeofday)
  advice="use the simulator's clock, a variable read with lookup_var, or count frames (the simulator runs 18 a second)" ;;
Sleep | SleepEx | CreateThread | _beginthread* | WaitFor* | *CriticalSection | pthread_*)
  advice="the simulator calls every routine on one thread: keep state between frames instead of waiting" ;;
CreateFile* | ReadFile | WriteFile | fopen | fclose | fread | fwrite | fprintf | fputs | fgets | fseek | ftell | __acrt_iob_func | _iob | __iob_func | remove | rename | GetPrivateProfile*)
  advice="there are no files and no console: embed data as constants or bitmap resources, and format text with snprintf" ;;
rand_s)
  advice="use rand() and srand() of the runtime, which repeat from the same seed" ;;
*)
  advice= ;;
esac

case "$symbol" in
*cxa_throw* | *cxa_allocate_exception* | *cxa_begin_catch* | *gxx_personality* | *Unwind_*)
  line="exceptions (gauge code is built with -fno-exceptions)" ;;
*_ZTI* | *_ZTS* | *dynamic_cast* | *cxxabiv1*)
  line="RTTI: typeid and dynamic_cast (gauge code is built with -fno-rtti)" ;;
*basic_ostream* | *basic_istream* | *basic_ios* | *ios_base* | *basic_*stringstream* | *basic_*stringbuf* | *St4cout* | *St4cerr* | *St4clog* | *St3cin*)
  line="iostreams (there is no console and there are no files; format into a buffer with snprintf)" ;;
*)
  if [ -n "$from" ] && [ "$from" != "C library" ]; then
    line="a gauge module imports nothing; ${advice:-use the gauge's own code and the panel services (gauge::panels())}"
  elif [ -n "$advice" ]; then
    line="not in the gauge runtime, and a gauge module imports nothing; $advice"
  else
    line="not in the gauge runtime (a module imports nothing and links only the kit's runtime)"
  fi
  ;;
esac

# The objects the linker links: the arguments of the linker, this script's parent (or of a
# process above it), response files read.
linked_objects() {
  pid=$PPID
  for _ in 1 2 3; do
    [ -r "/proc/$pid/cmdline" ] || return 0
    args=$(tr '\0' '\n' <"/proc/$pid/cmdline")
    if printf '%s\n' "$args" | grep -qE '\.(obj|o)$'; then
      printf '%s\n' "$args" | while IFS= read -r arg; do
        case $arg in
        @*) [ -f "${arg#@}" ] && xargs -n1 printf '%s\n' <"${arg#@}" ;;
        *) printf '%s\n' "$arg" ;;
        esac
      done | grep -E '\.(obj|o)$'
      return 0
    fi
    pid=$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null) || return 0
  done
}

# Each place that refers to the symbol, as "file:line name": the outermost line that is not in a
# system header or the kit, and the function called there: the C library header's inline function
# the reference is in, or the symbol's own name.
kit_root=$(cd "$here/.." 2>/dev/null && pwd)  # the framework: the kit's sources and headers
tools=i686-w64-mingw32
call_sites() {
  linked_objects | while IFS= read -r object; do
    [ -f "$object" ] || continue
    "$tools-objdump" -r "$object" 2>/dev/null |
      awk -v s="$symbol" '/^RELOCATION RECORDS FOR/ { section = substr($4, 2, length($4) - 3) }
                          $3 == s { print section, $1 }' |
      while read -r section offset; do
        "$tools-addr2line" -e "$object" -j "$section" -i -f "0x$offset" 2>/dev/null |
          paste - - | awk -F '\t' -v kit="$kit_root/" -v name="$name" '
            { file = $2; sub(/ .*/, "", file) }
            file ~ /^\/usr\// || index(file, kit) == 1 || file ~ /^\?\?/ {
              inner = file ~ /mingw/ ? $1 : ""  # an inline function of a C header, as time()
              next
            }
            { print file, (inner == "" ? name : inner); exit }'
      done
  done | sort -u
}
sites=$(call_sites 2>/dev/null || true)
message="gauge kit: $name${from:+ ($from)}: $line. See \"What your gauge's code can use\" in $doc"
if [ -z "$sites" ]; then
  echo "$message" >&2
  exit 0
fi
printf '%s\n' "$sites" | while read -r place called; do
  called=$(echo "$called" | c++filt 2>/dev/null || echo "$called")
  echo "$place: gauge kit: $called${from:+ ($from)}: $line. See \"What your gauge's code can use\" in $doc"
done >&2
