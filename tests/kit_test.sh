#!/usr/bin/env bash
# The kit as a gauge developer outside this checkout uses it: installed into a temporary
# prefix, `gaugebench new` writes a project into a temporary folder, which builds with
# find_package(GaugeKit) and passes its script test; its module checks clean. `new` refuses a
# bad gauge name and a folder that is in use. A call of a Windows function stops the link with a
# line that names it and its DLL; a call of the C library's clock, with the author's line; a
# throw gets the kit's advice beside the compiler's error. A Debug build is at -O0, links std::string and std::vector and
# passes the test; -Wall -Wextra are on unless GAUGE_WARNINGS is off; a flag the kit must
# refuse is refused aloud, and the author's -O wins over the kit's. The installed benchmark gives
# the new module's frames per second.
set -euo pipefail
native_build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$native_build" --prefix "$tmp/kit" >/dev/null
bench="$tmp/kit/bin/gaugebench"
# The DWARF reader that names a fault's line, opened by the installed bench from lib/gaugekit.
test -f "$tmp/kit/lib/gaugekit/libgaugedwarf.so" || { echo "the kit installs no DWARF reader"; exit 1; }

"$bench" new "$tmp/work/dial" --gauge dial
cd "$tmp/work/dial"
# The docs are installed, and what cites them gives the installed path; the README's command
# lines run as pasted into bash (a target with ! quoted).
docs="$tmp/kit/share/GaugeKit/docs"
for doc in your-first-gauge.md BENCH.md SCRIPTS.md; do
  [ -s "$docs/$doc" ] || { echo "$docs/$doc: not installed"; exit 1; }
  grep -qF "$docs/$doc" README.md || { echo "README.md does not cite $docs/$doc"; exit 1; }
done
# The installed tutorial cites the documents as the kit installs them, none of the sources' paths.
if grep -nE '(^|[^A-Za-z])bench/[A-Za-z-]+\.md|README\.md' "$docs/your-first-gauge.md"; then
  echo "$docs/your-first-gauge.md cites a document where the kit does not install it"
  exit 1
fi
"$bench" --help | grep -qF "$docs/SCRIPTS.md" || { echo "--help does not cite $docs/SCRIPTS.md"; exit 1; }
grep -qF "render 'build/dial.gau!dial' -o dial.png" README.md ||
  { echo "README.md: the render line's target is not quoted"; exit 1; }
cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tmp/kit/share/GaugeKit/cmake/mingw-i686.cmake" \
  >"$tmp/configure.log" || { cat "$tmp/configure.log"; exit 1; }
cmake --build build
ctest --test-dir build --output-on-failure
"$bench" check build/dial.gau
# The installed benchmark gives any module's frames per second, measuring off, counting and
# covering, with its instructions per frame: one line for the gauge, each figure a number.
"$tmp/kit/bin/gaugebench_benchmark" build/dial.gau >"$tmp/fps.txt" ||
  { cat "$tmp/fps.txt"; echo "gaugebench_benchmark build/dial.gau failed"; exit 1; }
grep -Eq '^dial +[0-9]+x[0-9]+ +[1-9][0-9]* +[1-9][0-9]* +\([-+][0-9]+%\) +[1-9][0-9]* +\([-+][0-9]+%\) +[1-9][0-9]*$' "$tmp/fps.txt" ||
  { cat "$tmp/fps.txt"; echo "expected a line of dial's frames per second and instructions per frame"; exit 1; }

# A Windows call: the link stops, one line per name with its DLL and what to use.
cp dial.cpp dial.cpp.kept
printf '#include <windows.h>\nunsigned long uptime() { OutputDebugStringA("up"); return GetTickCount(); }\n' >>dial.cpp
# A clock of the C library, called through its header's inline time(): refused at the author's
# own line, by the name the author wrote.
printf '#include <ctime>\nlong now() {\n  return static_cast<long>(std::time(nullptr));\n}\n' >>dial.cpp
time_line=$(grep -n 'std::time(nullptr)' dial.cpp | cut -d: -f1)
if cmake --build build >"$tmp/windows.log" 2>&1; then
  echo "a gauge calling GetTickCount built; expected the link to stop"
  exit 1
fi
echo '#include <thread>' >>dial.cpp
cmake --build build >"$tmp/thread.log" 2>&1 && { echo "a gauge including <thread> built"; exit 1; }
grep -qF "<thread>: a gauge module has no threads" "$tmp/thread.log" && grep -qF "$docs/your-first-gauge.md" "$tmp/thread.log" ||
  { cat "$tmp/thread.log"; echo "expected <thread> refused, citing $docs/your-first-gauge.md"; exit 1; }
sed -i '$d' dial.cpp
# A throw: the compiler's error, then the kit's line at the same place with what to do instead.
printf 'int checked(int x) {\n  if (x < 0) throw x;\n  return x;\n}\n' >>dial.cpp
throw_line=$(grep -n 'throw x;' dial.cpp | cut -d: -f1)
cmake --build build >"$tmp/throw.log" 2>&1 && { echo "a gauge with a throw built"; exit 1; }
grep -qF "dial.cpp:$throw_line: gauge kit: throw, try and catch: a gauge module has no exceptions" "$tmp/throw.log" ||
  { cat "$tmp/throw.log"; echo "expected the kit's advice on throw at dial.cpp:$throw_line"; exit 1; }
for _ in 1 2 3 4; do sed -i '$d' dial.cpp; done
for line in "gauge kit: GetTickCount (kernel32): a gauge module imports nothing; use the simulator's clock" \
  "gauge kit: OutputDebugStringA (kernel32): a gauge module imports nothing; use gauge_log(" \
  "$PWD/dial.cpp:$time_line: gauge kit: time (C library): not in the gauge runtime, and a gauge module imports nothing; use the simulator's clock"; do
  grep -qF "$line" "$tmp/windows.log" || { cat "$tmp/windows.log"; echo "expected: $line"; exit 1; }
done
grep -q "in $docs/your-first-gauge.md\$" "$tmp/windows.log" ||
  { cat "$tmp/windows.log"; echo "expected the installed tutorial's path"; exit 1; }
mv dial.cpp.kept dial.cpp

# Debug: -O0, with std::string and std::vector in the needle's callback, and the test passes.
sed -i 's|^  double shown = reading->value;$|&\n  std::vector<double> seen(3, shown);\n  std::string label(seen.size(), '"'"'x'"'"');\n  label += "!";\n  if (label.at(3) != '"'"'!'"'"') shown = -1;|' dial.cpp
sed -i 's|#include "module.h"|#include <string>\n#include <vector>\n\n&|' dial.cpp
# The command that compiles dial.cpp in a build folder. (Written to a file first: grep -m1 on a
# pipe would stop ninja with SIGPIPE, which pipefail turns into a silent exit.)
commands_of() {
  ninja -C "$1" -t commands dial.gau >"$tmp/commands.txt"
  grep -m1 ' -c [^ ]*dial\.cpp' "$tmp/commands.txt"
}
cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$tmp/kit/share/GaugeKit/cmake/mingw-i686.cmake" >"$tmp/configure.log" ||
  { cat "$tmp/configure.log"; exit 1; }
compile=$(commands_of build-debug)
if grep -q -- ' -O[0-9sgz]' <<<"$compile" || ! grep -q -- '-Wall -Wextra' <<<"$compile"; then
  echo "Debug compiles dial.cpp with: $compile; expected no -O (so -O0) and -Wall -Wextra"
  exit 1
fi
cmake --build build-debug
ctest --test-dir build-debug --output-on-failure
"$bench" check build-debug/dial.gau

# The author's flags: -O1 in CMAKE_CXX_FLAGS wins, -fexceptions is refused aloud, and the
# warnings go with one switch.
cmake -S . -B build-flags -G Ninja "-DCMAKE_CXX_FLAGS=-O1 -fexceptions" -DGAUGE_WARNINGS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$tmp/kit/share/GaugeKit/cmake/mingw-i686.cmake" >"$tmp/flags.log" 2>&1 ||
  { cat "$tmp/flags.log"; echo "configuring with CMAKE_CXX_FLAGS=-O1 -fexceptions failed"; exit 1; }
grep -q "gauge kit: -fexceptions in CMAKE_CXX_FLAGS is refused" "$tmp/flags.log" ||
  { cat "$tmp/flags.log"; echo "expected -fexceptions refused"; exit 1; }
compile=$(commands_of build-flags)
if [ "$(grep -o -- ' -O[0-9sgz]*' <<<"$compile" | tr -d '\n')" != " -O1" ] || grep -q -- '-Wall' <<<"$compile"; then
  echo "CMAKE_CXX_FLAGS=-O1, GAUGE_WARNINGS=OFF compile dial.cpp with: $compile; expected -O1 alone, no -Wall"
  exit 1
fi
release=$(commands_of build)
[ "$(grep -o -- ' -O[0-9sgz]*' <<<"$release" | tr -d '\n')" = " -Os" ] ||
  { echo "the default build compiles dial.cpp with: $release; expected -Os"; exit 1; }

refused() {
  local expected=$1
  shift
  local status=0
  err=$("$bench" new "$@" 2>&1 >/dev/null) || status=$?
  if [ "$status" -ne 2 ] || ! grep -q "$expected" <<<"$err" || [ "$(wc -l <<<"$err")" -ne 1 ]; then
    echo "gaugebench new $*: exit $status, \"$err\"; expected exit 2 and one line with \"$expected\""
    exit 1
  fi
}
refused "exists and is not an empty folder" "$tmp/work/dial" --gauge dial
refused "expected a name of letters, digits and underscores" "$tmp/work/other" --gauge 9lives
refused "expected a name of letters, digits and underscores" "$tmp/work/other" --gauge "two words"
echo "kit: installed, new project built, its script test passed at -Os and -O0, check clean"
