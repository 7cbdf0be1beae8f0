#!/usr/bin/env bash
# Builds everything (as scripts/build.sh does) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
ctest --test-dir build/native --output-on-failure -j "$(nproc)"
# The same tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
./scripts/sanitize.sh
