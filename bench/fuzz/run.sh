#!/usr/bin/env bash
# Builds the parser fuzz targets with libFuzzer and AddressSanitizer and runs them.
#   bench/fuzz/run.sh [SECONDS]      each target for SECONDS (default 600), in parallel
# Findings go to build/fuzz/<target>/; the seed corpora stay untouched.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wall -Wextra -Werror -Ibench)

targets=(script panel_config)
clang++ "${flags[@]}" bench/fuzz/script_fuzz.cpp bench/script_parse.cpp bench/panel_config.cpp \
  -lfmt -o "$out/script_fuzz"
clang++ "${flags[@]}" bench/fuzz/panel_config_fuzz.cpp bench/panel_config.cpp -lfmt \
  -o "$out/panel_config_fuzz"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/$t/corpus" "$out/$t/crashes"
  cp -n bench/fuzz/corpus/"$t"/* "$out/$t/corpus/" 2>/dev/null || true
  "$out/${t}_fuzz" "$out/$t/corpus" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/$t/crashes/" >"$out/$t/log.txt" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in "${targets[@]}"; do
  echo "== $t"; grep -E "^(stat::|#[0-9]+ +DONE)|ERROR|SUMMARY" "$out/$t/log.txt" | tail -12
done
exit $status
