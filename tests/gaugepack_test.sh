#!/usr/bin/env bash
# gaugepack refuses what is not a linked module with one line naming the file, and leaves a
# module it has already folded as it is (so a second run after a link changes nothing).
set -euo pipefail
pack=$1 module=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

printf 'not a module' >"$tmp/text.gau"
if err=$("$pack" "$tmp/text.gau" 2>&1); then
  echo "gaugepack accepted a text file"; status=1
elif [ "$err" != "gaugepack: $tmp/text.gau: no MZ header" ]; then
  echo "gaugepack on a text file said: $err"; status=1
fi
if err=$("$pack" "$tmp/absent.gau" 2>&1) || [ "$err" != "gaugepack: $tmp/absent.gau: cannot be read" ]; then
  echo "gaugepack on a missing file said: $err"; status=1
fi

cp "$module" "$tmp/once.gau"
"$pack" "$tmp/once.gau"
cmp -s "$module" "$tmp/once.gau" || { echo "a second gaugepack run changed $module"; status=1; }
exit $status
