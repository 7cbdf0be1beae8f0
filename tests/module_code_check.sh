#!/usr/bin/env bash
# The modules' code runs on the simulator's era of processors: no SSE and no conditional moves.
set -euo pipefail
status=0
for f in "$@"; do
  bad=$(i686-w64-mingw32-objdump -d "$f" | grep -E '\b(cmov[a-z]*|[a-z]*xmm[0-9]|mm[0-7])\b' || true)
  if [ -n "$bad" ]; then
    echo "$f: instructions newer than the i586 with x87:"; echo "$bad" | head -5; status=1
  fi
done
exit $status
