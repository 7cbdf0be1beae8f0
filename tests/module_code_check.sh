#!/usr/bin/env bash
# The modules' code runs on the simulator's era of processors: no SSE and no conditional moves.
# The code sits alone in its section (.text), so every code section is disassembled whole.
set -euo pipefail
status=0
for f in "$@"; do
  code=$(i686-w64-mingw32-objdump -d "$f")
  if ! grep -qE '^ *[0-9a-f]+:[[:space:]]' <<<"$code"; then
    echo "$f: no code to disassemble; expected a .text section"; status=1; continue
  fi
  bad=$(grep -E '\b(cmov[a-z]*|[a-z]*xmm[0-9]|mm[0-7])\b' <<<"$code" || true)
  if [ -n "$bad" ]; then
    echo "$f: instructions newer than the i586 with x87:"; echo "$bad" | head -5; status=1
  fi
done
exit $status
