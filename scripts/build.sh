#!/usr/bin/env bash
# Sets up the machine, builds the modules into dist/ and the host, bench and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build/modules -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/modules -j "$jobs"
mkdir -p dist
while read -r m; do
  [ -n "$m" ] && cp "$m" dist/
done <build/modules/dist-modules.txt

cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$jobs"
