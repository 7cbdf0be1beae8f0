#!/usr/bin/env bash
# A second clean build of the modules gives the same bytes as dist/.
set -euo pipefail
src=$1 dist=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tree" >/dev/null
status=0
while read -r m; do
  [ -n "$m" ] || continue
  name=$(basename "$m")
  if ! cmp -s "$m" "$dist/$name"; then echo "$name differs between two clean builds"; status=1; fi
done <"$tree/dist-modules.txt"
exit $status
