#!/usr/bin/env bash
# Builds everything (as scripts/build.sh does) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
ctest --test-dir build/native --output-on-failure -j "$(nproc)"
