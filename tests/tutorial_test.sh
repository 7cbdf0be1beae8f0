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
# A step written `! command` shows a command that must fail; `bash -e` would go on past one that
# succeeds, so each becomes a check that stops the steps.
awk '/^```sh$/ { on = 1; next } /^```/ { on = 0 }
     on && /^! / { print "if " substr($0, 3) "; then echo \"docs/your-first-gauge.md:" NR \
                         ": the command succeeded; expected it to fail\" >&2; exit 1; fi"; next }
     on' "$src/docs/your-first-gauge.md" >"$tmp/steps.sh"
[ -s "$tmp/steps.sh" ] || { echo "the tutorial has no commands"; exit 1; }
cd "$src"
HOME="$tmp" setsid bash -euo pipefail "$tmp/steps.sh" &
steps=$!
wait "$steps"
test -s "$tmp/gauges/oilpress/oilpress.png"
