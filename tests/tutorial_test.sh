#!/usr/bin/env bash
# Runs every command of docs/your-first-gauge.md (its ```sh blocks, in order, as one script)
# from the checkout, with HOME a temporary folder, as a reader would type them.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
steps=
# The steps run in a process group of their own; whatever they leave running (a server of a
# step that failed) goes with the group.
trap '[ -z "$steps" ] || kill -- "-$steps" 2>/dev/null || true; rm -rf "$tmp"' EXIT
# A line `! COMMAND`, which must fail, stops the steps when it succeeds (bash -e alone lets a
# negated command through either way).
awk '/^```sh$/ { on = 1; next } /^```/ { on = 0 }
     on && /^! / { print $0 " || { echo \"your-first-gauge.md:" NR ": expected to fail\" >&2; exit 1; }"; next }
     on' "$src/docs/your-first-gauge.md" >"$tmp/steps.sh"
[ -s "$tmp/steps.sh" ] || { echo "the tutorial has no commands"; exit 1; }
cd "$src"
HOME="$tmp" setsid bash -euo pipefail "$tmp/steps.sh" &
steps=$!
wait "$steps"
test -s "$tmp/gauges/oilpress/oilpress.png"
