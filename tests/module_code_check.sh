#!/usr/bin/env bash
# The modules' code runs on the simulator's era of processors, the i586 with x87: no MMX or SSE,
# and none of the i686's additions (integer and x87 conditional moves, the x87 compares that set
# the flags, fxsave, sysenter, rdpmc, ud2).
# A module's one section also holds its data and resources, so only the code range that the
# header names (BaseOfCode, SizeOfCode) is disassembled.
set -euo pipefail
status=0
for f in "$@"; do
  header=$(i686-w64-mingw32-objdump -p "$f")
  field() { echo "$header" | awk -v k="$1" '$1 == k { print $2 }'; }
  base=$((0x$(field ImageBase))) code=$((0x$(field BaseOfCode))) size=$((0x$(field SizeOfCode)))
  if [ "$size" -eq 0 ]; then
    echo "$f: the header names no code (SizeOfCode 0)"; status=1; continue
  fi
  bad=$(i686-w64-mingw32-objdump -d --start-address=$((base + code)) \
    --stop-address=$((base + code + size)) "$f" |
    grep -E '\s(cmov[a-z]*|fcmov[a-z]*|fu?comip?|fxsave|fxrstor|sysenter|sysexit|rdpmc|ud2)(\s|$)|\b([a-z]*xmm[0-9]|mm[0-7])\b' ||
    true)
  if [ -n "$bad" ]; then
    echo "$f: instructions newer than the i586 with x87:"; echo "$bad" | head -5; status=1
  fi
done
exit $status
