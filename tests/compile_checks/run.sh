#!/usr/bin/env bash
# Each mistake in mistakes.cpp stops the build with the fault that says what to fix; the file
# without a mistake compiles.
set -uo pipefail
src=$1
here=$(dirname "$0")
compile() {
  i686-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -ffreestanding -fno-exceptions \
    -Wall -Wextra -Werror -Wno-missing-field-initializers \
    -I "$src/framework" -I "$here/include" "$@" "$here/mistakes.cpp" 2>&1
}
status=0
if ! out=$(compile); then
  echo "the records without a mistake do not compile:"; echo "$out" | head -20; status=1
fi
while read -r mistake fault; do
  if out=$(compile -DMISTAKE="$mistake"); then
    echo "$mistake: compiled; expected the build to stop with $fault"; status=1
  elif ! grep -q "gauge::fault::$fault()" <<<"$out"; then
    echo "$mistake: stopped, but without naming $fault:"; echo "$out" | grep error | head -5
    status=1
  fi
done <<'TABLE'
children_without_end     children_list_must_end_with_nullptr
children_null_inside     children_list_has_nullptr_before_its_end
failures_without_end     failure_list_must_end_with_a_record_whose_key_is_0
calibration_descending   calibration_values_must_ascend
calibration_repeated     calibration_values_must_ascend
area_outside_background  click_area_lies_outside_the_background
area_without_function    click_area_needs_a_mouse_function
mouse_list_without_end   mouse_list_must_end_with_an_end_of_parent_then_an_end_of_list_record
unknown_bitmap           bitmap_is_not_in_this_module
TABLE
exit $status
