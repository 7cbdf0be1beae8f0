#!/bin/sh
# Runs the compiler on a gauge's source (gauge_module() puts this before each compile command)
# and passes on what it says; where it stops on a piece of C++ a gauge module cannot have, adds a
# line at the same place that says why and what to write instead. The compiler's exit status is
# this script's.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
"$@" 2>"$errors"
status=$?
cat "$errors" >&2
[ "$status" -eq 0 ] && exit 0
doc="$(cd "$(dirname "$0")/../.." 2>/dev/null && pwd)/docs/your-first-gauge.md"
awk -v doc="$doc" '
  /error: exception handling disabled/ {
    advice = "throw, try and catch: a gauge module has no exceptions (gauge code is built with " \
             "-fno-exceptions; the simulator catches none). Return a value that says what went " \
             "wrong and check it, or let the gauge stop: a failed check of the C++ library " \
             "(at(), a full heap) stops it with its message"
  }
  /error: cannot use [^ ]*typeid[^ ]* with|error: [^ ]*dynamic_cast[^ ]* not permitted with/ {
    advice = "typeid and dynamic_cast: a gauge module has no RTTI (gauge code is built with " \
             "-fno-rtti). Use a virtual function, or a kind member the classes set"
  }
  advice != "" {
    split($0, at, ":")
    if (!seen[at[1] ":" at[2]]++)
      print at[1] ":" at[2] ": gauge kit: " advice ". See \"What your gauge'"'"'s code can use\" in " doc
    advice = ""
  }' "$errors" >&2
exit "$status"
