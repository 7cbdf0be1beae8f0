#!/usr/bin/env bash
# What each command loads at run time: a command that meets no fault loads no DWARF reader, and
# no command loads a TLS library. A fault to be named with its line does load the reader, which
# shows that the check sees a library when one is loaded.
# Usage: loaded_libraries_test.sh GAUGEBENCH DIST_DIR FIXTURE_DIR
set -euo pipefail
bench=$1 dist=$2 fixtures=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs in a command substitution, whose output is the libraries: messages go to stderr, and a
# failure ends the script through set -e.
exit_status_is() {  # EXPECTED STATUS WHAT
  [ "$2" = "$1" ] && return
  echo "FAIL: $3 exited $2; expected $1: $(cat "$tmp/out")" >&2
  exit 1
}

# The shared objects a run of the bench, which exits with STATUS, initialised, one a line.
loaded() {  # STATUS ARGUMENTS...
  local expected=$1 status=0
  shift
  rm -f "$tmp"/ld.*
  LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld" "$bench" "$@" >"$tmp/out" 2>&1 || status=$?
  exit_status_is "$expected" "$status" "gaugebench $*"
  sed -n 's/.*calling init: //p' "$tmp"/ld.* | sort -u
}

# The same for serve, stopped as a person stops it once it has answered /api/state and, when
# ASK is set, GET $ASK: it ends well.
loaded_serving() {
  rm -f "$tmp"/ld.*
  LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld" "$bench" serve "$@" --port 0 >"$tmp/out" 2>&1 &
  local pid=$! url="" status=0
  for _ in $(seq 100); do
    url=$(head -n1 "$tmp/out" 2>/dev/null | grep -o 'http://[^ ]*' || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "FAIL: serve printed no address: $(cat "$tmp/out")" >&2; kill "$pid"; exit 1; }
  curl -sf "${url}api/state" >/dev/null || { echo "FAIL: serve did not answer at $url" >&2; kill "$pid"; exit 1; }
  if [ -n "${ASK:-}" ]; then
    # Asked until the gauge's first counted frame has lines to name.
    for _ in $(seq 100); do
      curl -sf "${url}${ASK}" | grep -q '"line"' && break
      sleep 0.1
    done
    curl -sf "${url}${ASK}" | grep -q '"line":"measured.cpp:' ||
      { echo "FAIL: $ASK named no line: $(curl -s "${url}${ASK}")" >&2; kill "$pid"; exit 1; }
  fi
  kill -INT "$pid"
  wait "$pid" || status=$?
  exit_status_is 0 "$status" "serve, stopped by SIGINT,"
  sed -n 's/.*calling init: //p' "$tmp"/ld.* | sort -u
}

failures=0
expect_none() {  # WHAT PATTERN LIBRARIES
  local hits
  hits=$(grep -E "$2" <<<"$3" || true)
  if [ -n "$hits" ]; then
    echo "FAIL: $1 loaded: $(tr '\n' ' ' <<<"$hits")"
    failures=$((failures + 1))
  fi
}
expect_some() {
  if ! grep -qE "$2" <<<"$3"; then
    echo "FAIL: $1 did not load $2; it loaded: $(tr '\n' ' ' <<<"$3")"
    failures=$((failures + 1))
  fi
}

tls='libssl|libcrypto|libgnutls|libnss3|libmbedtls|libwolfssl'
dwarf='libgaugedwarf|libLLVM'

libs=$(loaded 0 --version)
expect_some "--version" 'libunicorn' "$libs"  # the check reads the loader's output
expect_none "--version" "$tls|$dwarf" "$libs"

libs=$(loaded 0 render "$dist/heatgauge.gau" -o "$tmp/heat.png")
[ -s "$tmp/heat.png" ] || { echo "FAIL: render wrote no picture: $(cat "$tmp/out")"; exit 1; }
expect_none "render" "$tls|$dwarf" "$libs"

libs=$(loaded_serving "$dist/heatgauge.gau")
expect_none "serve" "$tls|$dwarf" "$libs"

# With debug information beside the module, serve reads it only when a gauge's hottest lines are
# asked for.
libs=$(loaded_serving "$fixtures/measured.gau!work")
expect_none "serve of a module with debug information" "$tls|$dwarf" "$libs"
libs=$(ASK="api/hot?gauge=0" loaded_serving "$fixtures/measured.gau!work")
expect_some "serve asked for a gauge's hottest lines" 'libgaugedwarf' "$libs"

libs=$(loaded 1 render "$fixtures/authorfaults.gau!string_at_gauge" -o "$tmp/fault.png")
grep -q 'letter (authorfaults.cpp:' "$tmp/out" || {
  echo "FAIL: the fault was not named with its line: $(cat "$tmp/out")"
  exit 1
}
expect_some "render of a faulting gauge" 'libgaugedwarf' "$libs"
expect_none "render of a faulting gauge" "$tls" "$libs"

[ "$failures" -eq 0 ] && echo "every command loaded only what it uses"
exit $((failures > 0))
