#!/usr/bin/env bash
# Redraws the golden pictures bench/tests/golden/NAME.png that bench_render_test compares
# against, from bench/previews.txt, with the bench and modules that scripts/build.sh built.
# Look at every picture that changed before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/render_previews.sh bench/tests/golden
git status --short bench/tests/golden
