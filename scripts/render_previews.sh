#!/usr/bin/env bash
# Draws every gauge state of bench/previews.txt, and every scene bench/tests/golden/NAME.gbs (a
# bench script that renders NAME.png), into OUTDIR/NAME.png with the built bench and the modules
# in dist/. A module that is not in dist/ is an error, or with --skip-missing (a build of some
# module folders only) leaves its pictures out.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: render_previews.sh OUTDIR [--skip-missing]}
skip_missing=${2:-}
mkdir -p "$out"
bench=$PWD/build/native/bench/gaugebench
missing() {
  [ -f "dist/$1" ] && return 1
  [ "$skip_missing" = --skip-missing ] && return 0
  echo "render_previews: dist/$1 is not built; run scripts/build.sh" >&2
  exit 1
}
while IFS='|' read -r name target args; do
  name=$(echo "$name" | xargs)
  [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
  target=$(echo "$target" | sed 's/^ *//; s/ *$//')
  missing "${target%%!*}" && continue
  # shellcheck disable=SC2086
  "$bench" render "dist/$target" $args -o "$out/$name.png"
done <bench/previews.txt
for scene in "$PWD"/bench/tests/golden/*.gbs; do
  skip=
  for m in $(sed -n 's/^place \([^!]*\)!.*/\1/p' "$scene"); do missing "$m" && skip=1; done
  [ -n "$skip" ] || (cd "$out" && "$bench" run "$scene" --modules "$OLDPWD/dist" >/dev/null)
done
