#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer and
# runs them.
#   bench/fuzz/run.sh [SECONDS [TARGET...]]   each target for SECONDS (default 600), in parallel;
#                                            targets: script panel_config module image serve (all)
# Exit 0 for a clean run, 1 for a finding, 2 when the targets cannot be built.
# Findings go to build/fuzz/<target>/crashes/; the seed corpora stay untouched. The module
# targets need the modules built (scripts/build.sh): they are seeded from dist/ and the fixtures.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(script panel_config module image serve)
out=build/fuzz
mkdir -p "$out"
# The targets in a clang build of the tree's own libraries (bench/fuzz/CMakeLists.txt), so that
# they link what the bench links.
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
flags+=" -fno-sanitize-recover=undefined"
for t in "${targets[@]}"; do
  case $t in
    script | panel_config | module | image | serve) ;;
    *) echo "run.sh: unknown target \"$t\"; expected script, panel_config, module, image or serve" >&2
       exit 2 ;;
  esac
done
cmake -S . -B "$out/cmake" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DGAUGE_LIBFUZZER=ON -DGAUGE_DEBUG_INFO=OFF >/dev/null
cmake --build "$out/cmake" -j "$(nproc)" --target "${targets[@]/%/_fuzz}" ||
  { echo "run.sh: the fuzz build failed" >&2; exit 2; }
fixtures=build/modules/tests/fixtures
# The module targets go on past a finding (each kept in crashes/), in a child process.
keep_going=(-timeout=10 -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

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
    serve) extra=(-max_len=4096 -timeout=10) ;;
  esac
  # The module target's files, and any a crashed process left, stay in the target's folder.
  rm -rf "$out/$t/tmp" && mkdir -p "$out/$t/tmp"
  TMPDIR="$PWD/$out/$t/tmp" GAUGE_MODULE_DIRS="dist:$fixtures" \
    "$out/cmake/bench/fuzz/${t}_fuzz" "$out/$t/corpus" "${extra[@]}" \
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
  grep -E "^(stat::|#[0-9]+ +DONE|#[0-9]+: cov:|INFO: exiting)|ERROR|SUMMARY" "$out/$t/log.txt" |
    tail -6 || true
done
exit $status
