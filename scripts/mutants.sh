#!/usr/bin/env bash
# Mutation check: applies each one-line fault of the table below, alone, to a copy of the tree
# (build/mutants/tree: the checked-in and new files as they stand in the working tree), rebuilds
# what the row's test needs and runs that test only. A fault the test does not catch survives.
#   scripts/mutants.sh [PATTERN]   the rows whose name contains PATTERN (all by default)
# Slow (a build of the copy, then a rebuild per row); run on demand, not in CI. Prints one line
# per row and the survivors at the end. Exit 0 when every fault was caught, 1 for a survivor, 2
# when a row no longer applies (its line is gone, or the fault does not build) or its test fails
# on the tree as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern=${1:-}
jobs=$(nproc)
work=$PWD/build/mutants
tree=$work/tree
log=$work/log.txt

names=() files=() froms=() tos=() targets=() tests=()
# row NAME FILE LINE FAULT TARGET TEST: in FILE, the text LINE (found exactly once) becomes FAULT;
# TARGET is the build target the test needs, TEST the ctest name (a regular expression).
row() {
  names+=("$1") files+=("$2") froms+=("$3") tos+=("$4") targets+=("$5") tests+=("$6")
}

# --- The table: realistic one-line faults and the test that catches each ----------------------

# The host: what module code starts with and may run, and the reads it may cause.
row "host: a call starts in extended precision" host/engines.cpp \
  'const std::uint32_t control = 0x027f;' 'const std::uint32_t control = 0x037f;' \
  host_probes_test 'HostProbes\.EveryCallStartsWithTheControlWordOfAWindowsProcess$'
row "host: the host's instruction limit ignored for the constant" host/emulator.cpp \
  'uc_err err = uc_emu_start(uc, fn, kUnreachedEnd, 0, self->instruction_limit);' \
  'uc_err err = uc_emu_start(uc, fn, kUnreachedEnd, 0, kInstructionLimit);' \
  host_probes_test 'HostProbes\.TheInstructionLimitSetOnTheHostStopsACall$'
row "host: element_list checked for its first byte" host/gauge.cpp \
  'if (!module_->contains(h.element_list, 4)) {' 'if (!module_->contains(h.element_list, 1)) {' \
  host_patched_images_test 'HostPatchedImages\.AWordAtTheImagesEndIsCheckedWhole$'
row "host: a children list entry checked for its first byte" host/elements.cpp \
  'if (!m.contains(at, 4)) {' 'if (!m.contains(at, 1)) {' \
  host_patched_images_test 'HostPatchedImages\.AWordAtTheImagesEndIsCheckedWhole$'
row "host: a callback's stack check off" host/emulator.cpp \
  'if (esp_after != expected_esp) {' 'if (esp_after + 4 < expected_esp) {' \
  bench_check_test 'Check\.EachBrokenFixtureReportsItsFault$'
row "host: the stop message read after the caller's registers are restored" host/emulator.cpp \
  "$(printf '%s\n%s' '  const std::string stop = err != UC_ERR_OK || !fault.empty() ? runtime_stop(eip) : "";' \
    '  saved.reset();')" \
  "$(printf '%s\n%s' '  saved.reset();' \
    '  const std::string stop = err != UC_ERR_OK || !fault.empty() ? runtime_stop(eip) : "";')" \
  runtime_test 'Runtime\.EachFaultStopsTheGaugeWithItsWholeReason$'
row "host: the resources' total size counts the last resource only" host/pe.cpp \
  'bytes += data_size;' 'bytes = data_size;' \
  host_limits_test 'HostLimits\.HostileFilesAreRefusedNamingTheFieldBeforeAllocation$'
row "host: gdb's x87 registers numbered one off the stack top" host/gdb_target.cpp \
  '((fpsw >> 11) + static_cast<std::uint32_t>(n - kGdbFirstSt)) & 7);' \
  '((fpsw >> 11) + static_cast<std::uint32_t>(n - kGdbFirstSt + 1)) & 7);' \
  gaugebench '^gdb_debugs_module_code$'
row "host: a read watchpoint stops on writes too" host/gdbstub.cpp \
  'if ((w.type == 2 && !write) || (w.type == 3 && write)) continue;' \
  'if (w.type == 2 && !write) continue;' \
  gaugebench '^gdb_debugs_module_code$'
row "host: an access watchpoint stops on writes only" host/gdbstub.cpp \
  'if ((w.type == 2 && !write) || (w.type == 3 && write)) continue;' \
  'if ((w.type != 3 && !write) || (w.type == 3 && write)) continue;' \
  gaugebench '^gdb_debugs_module_code$'
row "host: a watchpoint counts an access that ends where it starts" host/gdbstub.cpp \
  'if (end <= w.address || address >= std::uint64_t{w.address} + w.length) continue;' \
  'if (end < w.address || address >= std::uint64_t{w.address} + w.length) continue;' \
  gaugebench '^gdb_debugs_module_code$'
row "host: watchpoints outlive the gdb that set them" host/gdbstub.cpp \
  '    watchpoints.clear();' '' \
  gaugebench '^gdb_debugs_module_code$'
row "host: breakpoints outlive the gdb that set them" host/gdbstub.cpp \
  '    breakpoints.clear();' '' \
  gaugebench '^gdb_debugs_module_code$'
row "host: the x87 check takes 2^31 as a 32-bit integer" host/measure.cpp \
  'rounded >= -limit && rounded < limit' 'rounded >= -limit && rounded <= limit' \
  bench_measure_test 'Bench\.TheX87CheckFaultsOnValuesOutsideTheIntegersRangeOnly$'
row "host: the x87 check refuses -2^31" host/measure.cpp \
  'rounded >= -limit && rounded < limit' 'rounded > -limit && rounded < limit' \
  bench_measure_test 'Bench\.TheX87CheckFaultsOnValuesOutsideTheIntegersRangeOnly$'
row "host: a spare engine keeps the last host's stack" host/engines.cpp \
  'for (auto [begin, end] : {std::pair{kHeapBase, kHostEnd}, std::pair{kStackBase, kStackTop}}) {' \
  'for (auto [begin, end] : {std::pair{kHeapBase, kHostEnd}}) {' \
  host_test 'HostLoad\.AHostStartsAfreshWhateverTheHostsBeforeItRan$'
row "host: a top-down bitmap taller than the bound taken" host/bitmap.cpp \
  'if (width <= 0 || width > kMaxBitmapSide || height == 0 || height < -kMaxBitmapSide ||' \
  'if (width <= 0 || width > kMaxBitmapSide || height == 0 ||' \
  host_bitmap_test 'BitmapFile\.RefusesWhatThePanelSystemDoesNotDraw$'
row "host: a top-down bitmap as tall as the bound refused" host/bitmap.cpp \
  'if (width <= 0 || width > kMaxBitmapSide || height == 0 || height < -kMaxBitmapSide ||' \
  'if (width <= 0 || width > kMaxBitmapSide || height == 0 || height <= -kMaxBitmapSide ||' \
  host_bitmap_test 'BitmapFile\.RefusesWhatThePanelSystemDoesNotDraw$'
row "host: a bitmap of no width taken" host/bitmap.cpp \
  'if (width <= 0 || width > kMaxBitmapSide || height == 0 || height < -kMaxBitmapSide ||' \
  'if (width < 0 || width > kMaxBitmapSide || height == 0 || height < -kMaxBitmapSide ||' \
  host_bitmap_test 'BitmapFile\.RefusesWhatThePanelSystemDoesNotDraw$'
row "host: a relocation checked for its first byte" host/module.cpp \
  'if (rva + 4ull > image.size()) {' 'if (rva + 1ull > image.size()) {' \
  host_limits_test 'HostLimits\.HostileFilesAreRefusedNamingTheFieldBeforeAllocation$'
row "host: a relocation block for the page just past the image taken" host/pe.cpp \
  'if (page >= pe.size_of_image) {' 'if (page > pe.size_of_image) {' \
  host_limits_test 'HostLimits\.HostileFilesAreRefusedNamingTheFieldBeforeAllocation$'

row "host: a caller's line looked up at its return address, one byte off" host/backtrace.cpp \
  'const std::uint32_t at  = depth == 0 ? pc : pc - 1;' 'const std::uint32_t at  = pc;' \
  host_backtrace_test 'Backtraces\.LeadToTheAuthorsLine$'
row "host: a fault names the outermost of the author's frames" host/backtrace.cpp \
  'if (!authors_place && authors(places[k])) authors_place = places[k];' \
  'if (authors(places[k])) authors_place = places[k];' \
  host_backtrace_test 'Backtraces\.LeadToTheAuthorsLine$'
# The kit's runtime, inside the modules (rebuilt with the modules).
row "runtime: sin and cos reduced by pi for 2 pi" framework/runtime/math.cpp \
  'asm("fldpi\n\tfadd %%st(0), %%st" : "=t"(two_pi));' 'asm("fldpi" : "=t"(two_pi));' \
  runtime_test '^Runtime\.'
row "runtime: realloc copies past the old block's end" framework/runtime/heap.cpp \
  'const uint32_t had = asked(b);' 'const uint32_t had = static_cast<uint32_t>(size);' \
  gaugebench '^runtime_pieces_work_in_a_gauge$'
row "runtime: free merges with the free block before only" framework/runtime/heap.cpp \
  'if (!at_end(after) && !(after->bits & kUsed)) {' \
  'if (!at_end(after) && !(after->bits & kPrevUsed)) {' \
  gaugebench '^runtime_pieces_work_in_a_gauge$'
row "runtime: realloc grows a block in place into its guard" framework/runtime/heap.cpp \
  'if (size <= size_of(b) - kHeader - kMinGuard) {' 'if (size <= size_of(b) - kHeader) {' \
  runtime_test 'Runtime\.EachFaultStopsTheGaugeWithItsWholeReason$'
row "runtime: realloc in place keeps the guard bytes of the size before" framework/runtime/heap.cpp \
  "$(printf '%s\n%s' '    guard(b);' '    return old;')" '    return old;' \
  runtime_test 'Runtime\.EachFaultStopsTheGaugeWithItsWholeReason$'
row "runtime: realloc in place keeps the size asked before" framework/runtime/heap.cpp \
  '    b->tag = kUsedTag | static_cast<uint32_t>(size);' '' \
  runtime_test 'Runtime\.EachFaultStopsTheGaugeWithItsWholeReason$'
row "runtime: a log line of the line's size is not cut" framework/runtime/log.cpp \
  'if (static_cast<unsigned>(n) >= sizeof line) n = sizeof line - 1;' \
  'if (static_cast<unsigned>(n) > sizeof line) n = sizeof line - 1;' \
  runtime_test 'Runtime\.ALogLineLongerThanALineOfTheLogIsCut$'
row "runtime: the exhausted heap's free figure counts the used bytes" framework/runtime/heap.cpp \
  '.put_decimal(heap.free_bytes)' '.put_decimal(heap_size() - heap.free_bytes)' \
  runtime_test 'Runtime\.EachFaultStopsTheGaugeWithItsWholeReason$'

# The bench's core: panel configurations and check.
row "core: the duplicate-key warning keyed on the gauge" bench/core/placements.cpp \
  'if (auto [first, fresh] = keys.emplace(g.key, g.line); !fresh) {' \
  'if (auto [first, fresh] = keys.emplace(g.gauge, g.line); !fresh) {' \
  bench_panel_test 'Cli\.PanelLinesAsDesignersWriteThem$'

# Measuring: the monkey and the leak watch.
row "measure: the monkey tries the value just above a range's minimum for the one below" \
  bench/measure/monkey.cpp \
  'out.insert(out.end(), {*range.min, std::nextafter(*range.min, -kInf), *range.min - 1});' \
  'out.insert(out.end(), {*range.min, std::nextafter(*range.min, kInf), *range.min - 1});' \
  bench_measure_test 'Bench\.MonkeyFindsEachPlantedFaultAndItsScriptReproducesIt$'
row "measure: the leak watch never starts its count again" bench/measure/measure.cpp \
  "$(printf '%s\n%s\n%s' '    } else {' '      t.rises = 0;' '    }')" '    }' \
  bench_measure_test 'Bench\.TheLeakWatchCountsOnlyFramesThatGrowInARow$'
row "measure: the leak watch finds a leak a frame late" bench/measure/measure.cpp \
  'if (t.rises >= kLeakFrames) {' 'if (t.rises > kLeakFrames) {' \
  bench_measure_test 'Bench\.TheLeakWatchCountsOnlyFramesThatGrowInARow$'

# Drawing: the compositor and the live panel's boxes.
row "drawing: gauges composed last placed first" bench/draw/compose.cpp \
  'for (std::size_t k = 0; k < placements.size(); ++k) {' \
  'for (std::size_t k = placements.size(); k-- > 0;) {' \
  bench_live_test 'LivePanel\.OverlappingGaugesAreDrawnInTheOrderOfTheirPlacement$'
row "drawing: a gauge's kept picture reused at the other lighting" bench/draw/compose.cpp \
  'kept->drawn_night != night) {' 'false) {' \
  bench_dirty_test 'DirtyBoxes\.OnlyTheChangedGaugesBoxesGoOutAndRebuildThePicture$'

# The live page and recording.
row "live: the last gauge of a window never sends its box" bench/live/dirty.cpp \
  'for (std::size_t k = 0; k < gauges.size(); ++k) {' \
  'for (std::size_t k = 0; k + 1 < gauges.size(); ++k) {' \
  bench_dirty_test 'DirtyBoxes\.AGaugeThatAloneChangedSendsItsBoxTheLastGaugeToo$'
row "live: evicted events counted from a line's first" bench/live/event_log.cpp \
  'evicted_seq_ = lines_.front().last_seq;' 'evicted_seq_ = lines_.front().first_seq;' \
  bench_event_echo_test 'EventLog\.CountsTheEventsOfEvictedLinesAsLost$'
row "live: a click folds into the frame before" bench/live/event_log.cpp \
  'if (is_frame && previous_batch_is_frame_ && k > 0 && batch_ == previous_batch_ &&' \
  'if (previous_batch_is_frame_ && k > 0 && batch_ == previous_batch_ &&' \
  bench_event_echo_test 'EventLog\.OnlyAFrameThatRepeatsTheFrameBeforeFolds$'
row "live: a recording writes the width for the height" bench/core/panel_config.cpp \
  'if (height) line += fmt::format(", {}", *height);' \
  'if (height) line += fmt::format(", {}", *width);' \
  bench_live_test 'LivePanel\.ARecordingReplaysAsAPassingBenchScript$'
row "live: a page at night gets its first picture by day" bench/serve/routes.cpp \
  'page = hub_.open(night, hello(night));' 'page = hub_.open(night, hello(false));' \
  gaugebench '^serve_test$'
row "live: a page one message past the bound is kept" bench/serve/push.cpp \
  'if (p->waiting.size() >= kMaxWaiting) {' 'if (p->waiting.size() > kMaxWaiting) {' \
  bench_push_test 'PushHub\.APageThatFallsBehindIsDroppedAndTheOthersGoOn$'

# Sanitized modules, and the calls the bench makes into any module.
row "host: a call's arguments start 4 bytes off a 16-byte boundary" host/emulator.cpp \
  '  esp -= 4;' '  esp -= 8;' \
  host_sanitizer_test 'Sanitizers\.CleanCodeRunsWithoutAFinding$'
row "sanitizers: the blocks a finding left allocated reported as leaks" host/emulator.cpp \
  '  if (stopped) cut_short(fn);' '  if (false) cut_short(fn);' \
  host_sanitizer_test 'Sanitizers\.BlocksAFindingLeftAllocatedAreNoLeaks$'
row "runtime: snprintf with no room ends the text before the buffer" framework/runtime/printf.cpp \
  'return stbsp_vsnprintf(n == 0 ? nullptr : buf, clamp(n), format, args);' \
  'return stbsp_vsnprintf(buf, clamp(n), format, args);' \
  gaugebench '^runtime_pieces_work_in_a_gauge$'

# The serve command's HTTP layer.
row "serve: a route with a handler never tried on the I/O thread" bench/serve/http.cpp \
  '} else if (!found->quick || !found->quick(request, response)) {' \
  '} else if (!found->quick || found->handler) {' \
  bench_http_test 'HttpExchange\.QuickHandlersAnswerOnTheIoThreadOrHandTheRequestOn$'

# --- The run ---------------------------------------------------------------------------------

mkdir -p "$work"
: >"$log"
echo "mutants.sh: copying the tree to $tree; log in $log"
# The copy's builds stay from the run before, so that a second run rebuilds only what changed:
# tar gives each file its time in the tree, and a file the same as before is not rebuilt.
mkdir -p "$tree"
find "$tree" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - -f - | tar -x -C "$tree"

# Builds the modules of the copy into its dist/, as scripts/build.sh does.
build_modules() {
  cmake --build "$tree/build/modules" -j "$jobs" >>"$log" 2>&1 || return 1
  mkdir -p "$tree/dist"
  while read -r m; do
    [ -n "$m" ] && cp "$m" "$tree/dist/"
  done <"$tree/build/modules/dist-modules.txt"
}
in_modules() {
  case $1 in framework/* | tests/fixtures/* | cmake/*) return 0 ;; *) return 1 ;; esac
}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  -DCMAKE_C_COMPILER_LAUNCHER=ccache)
echo "mutants.sh: building the copy"
cmake -S "$tree" -B "$tree/build/modules" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >>"$log"
build_modules || { echo "mutants.sh: the copy's modules do not build (see $log)" >&2; exit 2; }
cmake -S "$tree" -B "$tree/build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${launcher[@]}" >>"$log"

# Runs the row's test in the copy; 0 when it passes.
run_test() {
  ctest --test-dir "$tree/build/native" -R "$1" --no-tests=error --output-on-failure \
    >>"$log" 2>&1
}

survivors=() broken=()
for i in "${!names[@]}"; do
  name=${names[$i]} file=${files[$i]} target=${targets[$i]} test=${tests[$i]}
  [[ -z $pattern || $name == *"$pattern"* ]] || continue
  echo "== $name" >>"$log"
  # The test passes on the tree as it is.
  if ! cmake --build "$tree/build/native" -j "$jobs" --target "$target" >>"$log" 2>&1 ||
    ! run_test "$test"; then
    echo "BROKEN    $name: $test fails without the fault"
    broken+=("$name")
    continue
  fi
  cp "$tree/$file" "$work/original"
  if ! python3 - "$tree/$file" "${froms[$i]}" "${tos[$i]}" <<'EOF'; then
import sys
path, before, after = sys.argv[1:]
text = open(path, encoding="utf-8").read()
if text.count(before) != 1:
    sys.exit(1)
open(path, "w", encoding="utf-8").write(text.replace(before, after))
EOF
    echo "BROKEN    $name: the line is not in $file exactly once"
    broken+=("$name")
    continue
  fi
  outcome=
  if in_modules "$file" && ! build_modules; then
    outcome="BROKEN    $name: the fault does not build"
  elif ! cmake --build "$tree/build/native" -j "$jobs" --target "$target" >>"$log" 2>&1; then
    outcome="BROKEN    $name: the fault does not build"
  elif run_test "$test"; then
    outcome="SURVIVED  $name ($file; $test passes)"
    survivors+=("$name")
  else
    outcome="caught    $name by $test"
  fi
  # The file back as it was, and built back: the next run's copy gives the file its old time,
  # older than an object built from the fault, which would then stay in the build.
  cp "$work/original" "$tree/$file"
  touch "$tree/$file"
  if in_modules "$file"; then build_modules || true; fi
  cmake --build "$tree/build/native" -j "$jobs" --target "$target" >>"$log" 2>&1 || true
  [[ $outcome == BROKEN* ]] && broken+=("$name")
  echo "$outcome"
done

echo "mutants.sh: ${#survivors[@]} survivor(s), ${#broken[@]} row(s) that do not apply"
for s in "${survivors[@]}"; do echo "  survived: $s"; done
[ ${#broken[@]} -eq 0 ] || exit 2
[ ${#survivors[@]} -eq 0 ] || exit 1
