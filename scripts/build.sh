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

# Previews: every gauge in dist/ drawn in its telling states (bench/previews.txt).
./scripts/render_previews.sh dist/previews --skip-missing

# Animated sweeps of the gauges that move, for the README's gallery (docs/previews/).
for sweep in heatgauge:147=0:11700 lubegauge:148=0:20108 tankgauge:148=0:80432; do
  name=${sweep%%:*}
  [ -f "dist/$name.gau" ] || continue
  build/native/bench/gaugebench render "dist/$name.gau!$name" --sweep "${sweep#*:}" --frames 40 \
    -o "dist/previews/$name-sweep.gif"
done
