#!/usr/bin/env bash
# Builds the host, the bench and the tests with AddressSanitizer and UndefinedBehaviorSanitizer
# in build/sanitize, against the modules already in dist/ (./scripts/build.sh makes them), and
# runs every test that runs host or bench code there. Any report fails the test it happens in.
#   scripts/sanitize.sh [CTEST ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f dist/heatgauge.gau ]; then
  echo "sanitize.sh: dist/ holds no modules; expected ./scripts/build.sh to have run" >&2
  exit 2
fi
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build/sanitize -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The format, instruction-set, reproducible-build and outside-reader checks run no host code:
# the plain build's run covers them.
skip='sources_are_formatted|module_code_is_i586_x87|modules_build_reproducibly'
skip+='|modules_read_cleanly_by_an_outside_reader'
ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)" -E "^($skip)\$" "$@"
