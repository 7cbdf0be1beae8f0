#!/usr/bin/env bash
# Runs every command of docs/your-first-gauge.md (its ```sh blocks, in order, as one script)
# from the checkout, with HOME a temporary folder, as a reader would type them.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT
awk '/^```sh$/ { on = 1; next } /^```/ { on = 0 } on' "$src/docs/your-first-gauge.md" >"$tmp/steps.sh"
[ -s "$tmp/steps.sh" ] || { echo "the tutorial has no commands"; exit 1; }
cd "$src"
HOME="$tmp" bash -euo pipefail "$tmp/steps.sh"
test -s "$tmp/gauges/oilpress/oilpress.png"
