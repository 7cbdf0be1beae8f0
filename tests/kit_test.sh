#!/usr/bin/env bash
# The kit as a gauge developer outside this checkout uses it: installed into a temporary
# prefix, `gaugebench new` writes a project into a temporary folder, which builds with
# find_package(GaugeKit) and passes its script test; its module checks clean. `new` refuses a
# bad gauge name and a folder that is in use.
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
cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tmp/kit/share/GaugeKit/cmake/mingw-i686.cmake" \
  >"$tmp/configure.log" || { cat "$tmp/configure.log"; exit 1; }
cmake --build build
ctest --test-dir build --output-on-failure
"$bench" check build/dial.gau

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
echo "kit: installed, new project built, its script test passed, check clean"
