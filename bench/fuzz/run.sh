#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer and
# runs them.
#   bench/fuzz/run.sh [SECONDS [TARGET...]]   each target for SECONDS (default 600), in parallel;
#                                            targets: script panel_config module image (all)
# Findings go to build/fuzz/<target>/crashes/; the seed corpora stay untouched. The module
# targets need the modules built (scripts/build.sh): they are seeded from dist/ and the fixtures.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(script panel_config module image)
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wall -Wextra -Werror -Ibench/core -Ibench/script)
parse_sources=(bench/core/text.cpp bench/core/values.cpp bench/core/panel_config.cpp)
host_sources=(host/emulator.cpp host/module.cpp host/services.cpp host/elements.cpp
              host/gauge.cpp host/pe.cpp host/bitmap.cpp "${parse_sources[@]}"
              bench/core/modules.cpp bench/core/placements.cpp bench/draw/draw.cpp
              bench/draw/compose.cpp bench/draw/files.cpp bench/draw/gif.cpp
              bench/inspect/records.cpp)
module_flags=(-Ihost -Iframework -Ibench/fuzz -Ibench/draw -Ibench/inspect
              $(pkg-config --cflags stb))
module_libs=(-lunicorn -lfmt -lgif $(pkg-config --libs stb))
fixtures=build/modules/tests/fixtures
# The module targets go on past a finding (each kept in crashes/), in a child process.
keep_going=(-timeout=10 -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

build() {
  case $1 in
    script)
      clang++ "${flags[@]}" bench/fuzz/script_fuzz.cpp bench/script/parse.cpp \
        "${parse_sources[@]}" -lfmt -o "$out/script_fuzz" ;;
    panel_config)
      clang++ "${flags[@]}" bench/fuzz/panel_config_fuzz.cpp "${parse_sources[@]}" -lfmt \
        -o "$out/panel_config_fuzz" ;;
    module | image)
      clang++ "${flags[@]}" "${module_flags[@]}" "bench/fuzz/$1_fuzz.cpp" "${host_sources[@]}" \
        "${module_libs[@]}" -o "$out/$1_fuzz" ;;
    *) echo "run.sh: unknown target \"$1\"; expected script, panel_config, module or image" >&2
       exit 2 ;;
  esac
}

# A target is rebuilt when a source is newer than it.
stale() {
  [ ! -x "$out/$1_fuzz" ] || [ -n "$(find host bench framework -newer "$out/$1_fuzz" \
    \( -name '*.cpp' -o -name '*.h' \) -print -quit)" ]
}
builds=()
for t in "${targets[@]}"; do
  if stale "$t"; then build "$t" & builds+=($!); fi
done
for p in "${builds[@]}"; do wait "$p"; done

pids=()
kept=()  # the findings each target had kept before this run
for t in "${targets[@]}"; do
  mkdir -p "$out/$t/corpus" "$out/$t/crashes"
  kept+=("$(find "$out/$t/crashes" -type f | wc -l)")
  cp -n bench/fuzz/corpus/"$t"/* "$out/$t/corpus/" 2>/dev/null || true
  extra=()
  case $t in
    module)
      cp -n dist/*.gau "$fixtures"/*.gau "$out/$t/corpus/" 2>/dev/null || true
      extra=(-dict=bench/fuzz/module.dict -max_len=131072 "${keep_going[@]}") ;;
    image) extra=(-max_len=512 -len_control=10 "${keep_going[@]}") ;;
  esac
  GAUGE_MODULE_DIRS="dist:$fixtures" "$out/${t}_fuzz" "$out/$t/corpus" "${extra[@]}" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$t/crashes/" \
    >"$out/$t/log.txt" 2>&1 &
  pids+=($!)
done
# A target found something when libFuzzer fails, or (in fork mode, where the run goes on past a
# finding) when it kept a new input in crashes/. Exit 0 for a clean run, 1 for a finding.
status=0
for i in "${!pids[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}" || status=1
  [ "$(find "$out/$t/crashes" -type f | wc -l)" -le "${kept[$i]}" ] || status=1
done
for t in "${targets[@]}"; do
  echo "== $t"
  grep -E "^(stat::|#[0-9]+ +DONE)|ERROR|SUMMARY" "$out/$t/log.txt" | tail -12 || true
done
exit $status
