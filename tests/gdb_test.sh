#!/usr/bin/env bash
# gdb-multiarch in batch mode against `gaugebench --gdb 0`, on loopback, every wait bounded: gdb
# finds the module's symbols itself, breaks at a function, reads its parameter, steps and shows
# the stack; a fault stops at its line as the signal it is; detach lets the bench go on, kill
# stops it; hardware watchpoints stop after the writing line (read ones after a read, access
# ones after both), and bt, up and finish end at the bench's call, from callbacks and every other
# routine; serve answers, while gdb holds the panel, that it does, and gdb attaches again, its
# watchpoints gone with the gdb before.
set -euo pipefail
bench=$1 fixtures=$2
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT
cp "$fixtures"/fixture.gau "$fixtures"/fixture.gau.debug "$fixtures"/broken.gau \
  "$fixtures"/broken.gau.debug "$fixtures"/authorfaults.gau "$fixtures"/authorfaults.gau.debug \
  "$tmp/"
line_of() { grep -n "// fault: $1\$" "$(dirname "$0")/fixtures/broken.cpp" | cut -d: -f1; }

# Starts the bench with --gdb 0 in the background and reads the port it prints. The files are
# emptied first, here: the background job empties them only once it runs, and a look before
# that would read the port of the bench before.
start() {
  : >"$tmp/out"
  : >"$tmp/err"
  "$bench" "$@" --gdb 0 >"$tmp/out" 2>"$tmp/err" &
  bench_pid=$!
  timeout 30 sh -c "until grep -q '^gdb: target remote' '$tmp/err'; do sleep 0.1; done"
  port=$(sed -n 's/^gdb: target remote 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/err")
}
# gdb in batch mode with these commands after connecting. gdb's exit status is its last
# command's; a block that ends with a command expected to fail says so with `debug_status`.
debug_status=0
debug() {
  local status=0
  timeout 120 gdb-multiarch -nx -batch -ex "set pagination off" -ex "set confirm off" \
    -ex "target remote 127.0.0.1:$port" "$@" >"$tmp/gdb" 2>&1 || status=$?
  if [ "$status" != "$debug_status" ]; then
    echo "gdb ended with $status; expected $debug_status:"
    cat "$tmp/gdb"
    exit 1
  fi
  if grep -q "No debugging symbols found" "$tmp/gdb"; then
    echo "gdb found no symbols in a file:"
    cat "$tmp/gdb"
    exit 1
  fi
}
# Waits at most 60 seconds for the bench to end and sets `status` to its exit code. (Not in a
# command substitution: a subshell cannot wait for the script's own background process.)
finish() {
  status=0
  timeout 60 tail --pid="$bench_pid" -f /dev/null || { echo "the bench did not end"; exit 1; }
  wait "$bench_pid" || status=$?
}
expect() {  # FILE TEXT...
  local file=$1
  shift
  for text in "$@"; do
    grep -qF -- "$text" "$tmp/$file" || { echo "expected '$text' in $file:"; cat "$tmp/$file"; exit 1; }
  done
}

# Break at a callback, read its parameter, step, see the stack; detach, and the render ends well.
start render "$tmp/fixture.gau!fixture610" --set 6=8 -o "$tmp/fixture.png"
debug -ex "break halve" -ex "continue" -ex "print var->value" -ex "bt" -ex "info sharedlibrary" \
  -ex "next" -ex "stepi" -ex "detach"
expect gdb "Breakpoint 1, " "halve (var=" "fixture.cpp:17" '$1 = 8' "#0  " "fixture.gau.debug" \
  "(Remote target) detached]"
finish
[ "$status" = 0 ] && test -s "$tmp/fixture.png" || { echo "render did not end well: exit $status"; cat "$tmp/err"; exit 1; }

# A panel of two modules: gdb is told when the second one loads, and a pending breakpoint in it
# is hit at its own address.
printf '[Window00]\nsize_mm=100,50\ngauge00=fixture!fixture610, 0, 0\ngauge01=broken!divide_by_zero, 50, 0\n' \
  >"$tmp/two.cfg"
start panel "$tmp/two.cfg" -o "$tmp/two.png"
debug -ex "set breakpoint pending on" -ex "break divide" -ex continue -ex "info sharedlibrary" \
  -ex continue -ex detach
expect gdb "Breakpoint 1, " "divide () at" "fixture.gau.debug" "broken.gau.debug" "SIGFPE"
finish
[ "$status" = 1 ] || { echo "panel: expected exit 1 with the faulting gauge outlined, got $status"; exit 1; }

# A null read stops as SIGSEGV at its line; kill stops the bench.
start render "$tmp/broken.gau!null_callback" -o "$tmp/null.png"
debug -ex "continue" -ex "bt 1" -ex "kill"
expect gdb "SIGSEGV" "read_null" "broken.cpp:$(line_of null_callback)" "(Remote target) killed]"
finish
[ "$status" = 1 ]
expect err "gdb: the debugger killed the program"
test ! -e "$tmp/null.png"

# A division by zero stops as SIGFPE at its line; after detach the bench reports it.
start render "$tmp/broken.gau!divide_by_zero" -o "$tmp/divide.png"
debug -ex "continue" -ex "print \$pc == \$eip" -ex "detach"
expect gdb "SIGFPE" "divide ()" "broken.cpp:$(line_of divide_by_zero)"
finish
[ "$status" = 1 ]
expect err "integer division by zero" "in divide (broken.cpp:$(line_of divide_by_zero))" \
  "  #0 divide (broken.cpp:$(line_of divide_by_zero)) at 0x" "  #1 the bench's call of the gauge"

# A runaway loop stops as SIGXCPU where it was stopped; continuing lets the bench report it.
start render "$tmp/broken.gau!runaway" -o "$tmp/runaway.png"
debug -ex "continue" -ex "continue"
expect gdb "SIGXCPU" "spin_forever" "(Remote target) exited normally]"
finish
[ "$status" = 1 ]
expect err "did not return within" "in spin_forever (broken.cpp:$(line_of runaway))"

# Hardware watchpoints, four at once, stop after the line that writes; bt, up and finish end
# cleanly at the bench's call of the gauge.
author_line() { grep -n "$1" "$(dirname "$0")/fixtures/authorfaults.cpp" | head -1 | cut -d: -f1; }
start render "$tmp/authorfaults.gau!global_overrun_gauge" -o "$tmp/overrun.png"
debug -ex "break remember" -ex continue -ex delete -ex "watch history.ring[3]" \
  -ex "rwatch history.ring[5]" -ex "awatch history.ring[6]" -ex "watch history.ring[7]" \
  -ex continue -ex bt -ex up -ex up -ex up -ex detach
expect gdb "Hardware watchpoint 2: history.ring[3]" "New value = " \
  "remember (k=k@entry=3" "authorfaults.cpp:$(author_line 'void remember')" \
  "in gaugebench_calls_gauge ()" "Initial frame selected; you cannot go up." \
  "(Remote target) detached]"
if grep -q '??' "$tmp/gdb"; then echo "a frame without a name:"; cat "$tmp/gdb"; exit 1; fi
finish
[ "$status" = 1 ] || { echo "render: expected exit 1 for the overrun, got $status"; exit 1; }

# A read watchpoint stops only where its memory is read, an access watchpoint where it is written
# and where it is read. ring[8], past the ring, is the vector's first pointers: remember(8) writes
# it, and push_back reads it.
start render "$tmp/authorfaults.gau!global_overrun_gauge" -o "$tmp/overrun.png"
debug -ex "break remember" -ex continue -ex delete -ex "rwatch history.ring[8]" -ex continue \
  -ex "bt 1" -ex kill
expect gdb "Hardware read watchpoint 2: history.ring[8]" "Value = " "::push_back ("
if grep -q "remember (k=k@entry=8" "$tmp/gdb"; then echo "rwatch stopped at a write:"; cat "$tmp/gdb"; exit 1; fi
finish
start render "$tmp/authorfaults.gau!global_overrun_gauge" -o "$tmp/overrun.png"
debug -ex "break remember" -ex continue -ex delete -ex "awatch history.ring[8]" -ex continue \
  -ex continue -ex continue -ex kill  # two 4-byte writes, then the read
expect gdb "Hardware access (read/write) watchpoint 2: history.ring[8]" "Old value = " \
  "remember (k=k@entry=8" "Value = " "::push_back ("
finish

# finish from a callback the bench called stops at the bench's call, which ends the stack. The
# value returned is read from st0 and the control word is a call's, so gdb's x87 registers are
# numbered as the target says.
start render "$tmp/fixture.gau!fixture610" --set 6=8 -o "$tmp/fixture.png"
debug -ex "break halve" -ex continue -ex finish -ex "p/x \$fctrl" -ex bt -ex detach
expect gdb "Breakpoint 1, " "Value returned is \$1 = 4" "\$2 = 0x27f" "#0  0x0010100" \
  "in gaugebench_calls_gauge ()" "(Remote target) detached]"
if grep -q '??' "$tmp/gdb"; then echo "a frame without a name:"; cat "$tmp/gdb"; exit 1; fi
finish
[ "$status" = 0 ] || { echo "render after finish: expected exit 0, got $status"; exit 1; }

# bt and finish end as cleanly from every other routine the bench calls: DllMain (where gdb
# attaches), module_init, a mouse function and kill, each called with nothing else of the
# module's on the stack.
printf 'place fixture.gau!fixture610, 0, 0\nclick 5,5\nkill\n' >"$tmp/routines.gbs"
start run "$tmp/routines.gbs" --modules "$tmp"
debug -ex bt -ex "break gauge::empty_module_routine" -ex "break click610" \
  -ex "rbreak ^gauge::routines_with_mouse_list.*::kill" -ex continue -ex bt -ex continue -ex bt \
  -ex finish -ex continue -ex bt -ex detach
expect gdb "#0  DllMain" "#0  gauge::empty_module_routine" "click610 () at" "::kill () at" \
  "Value returned is \$1 = 0" "(Remote target) detached]"
ends=$(grep -c '^#1  0x0010100[0-9a-f] in gaugebench_calls_gauge ()$' "$tmp/gdb" || true)
if [ "$ends" != 4 ] || grep -q '??' "$tmp/gdb"; then
  echo "expected 4 backtraces that end at the bench's call:"; cat "$tmp/gdb"; exit 1
fi
finish
[ "$status" = 0 ] || { echo "run after the routines: expected exit 0, got $status"; cat "$tmp/err"; exit 1; }

# serve: gdb's interrupt (Ctrl-C, here SIGINT to gdb) stops the running panel, and while gdb holds
# it the server says so; after detach it runs again.
start serve "$tmp/fixture.gau!fixture610" --port 0
url="\$(head -1 '$tmp/out')api/debugger"
gdb-multiarch -nx -batch -ex "set pagination off" -ex "target remote 127.0.0.1:$port" \
  -ex continue -ex "shell curl -sf $url >'$tmp/held'" -ex detach -ex "shell sleep 1" \
  -ex "shell curl -sf $url >'$tmp/free'" >"$tmp/gdb" 2>&1 &
gdb_pid=$!
timeout 60 sh -c "until [ -s '$tmp/out' ]; do sleep 0.2; done"  # serving: gdb has let it go
sleep 1
kill -INT "$gdb_pid"
timeout 60 tail --pid="$gdb_pid" -f /dev/null || { kill "$gdb_pid"; echo "gdb did not end"; exit 1; }
expect gdb "SIGINT"
expect held '"held":true'
expect free '"held":false'
# gdb attaches again, twice, and each time the server says whether it is attached; while gdb
# holds the panel the page's state still answers.
for again in 1 2; do
  debug -ex "shell curl -sf $(head -1 "$tmp/out")api/debugger >'$tmp/held$again'" \
    -ex "shell curl -sf --max-time 10 $(head -1 "$tmp/out")api/state >'$tmp/state$again'" \
    -ex bt -ex detach
  expect gdb "(Remote target) detached]"
  expect "held$again" '"attached":true' '"held":true'
  expect "state$again" '"gauges":'
  curl -sf "$(head -1 "$tmp/out")api/debugger" >"$tmp/free$again"
  expect "free$again" '"attached":false' '"held":false'
done
# Breakpoints and watchpoints go with the debugger that set them. gdb takes its own away before
# it detaches, and says nothing of a stop at a watchpoint it does not know, so this is seen at the
# protocol's level: a client sets a breakpoint at halve's second instruction and a read
# watchpoint on what halve reads, and detaches; the next client, with a breakpoint of its own at
# halve's first instruction, stops there on each frame and nowhere else.
debug -ex "x/2i halve" \
  -ex 'printf "points: %lx %lx %lx\n", (long) &halve, (long) $_, (long) &slider610.source_var_y.value' \
  -ex detach
read -r halve second value < <(sed -n 's/^points: //p' "$tmp/gdb")
timeout 120 python3 - "$port" "$halve" "$second" "$value" <<'EOF' || exit 1
import socket, struct, sys

port, (halve, second, value) = int(sys.argv[1]), sys.argv[2:5]


def send(s, payload):
    data = payload.encode()
    s.sendall(b"$%s#%02x" % (data, sum(data) & 0xFF))


def reply(s):
    got = b""
    while True:
        start = got.find(b"$")
        end = got.find(b"#", start) if start >= 0 else -1
        if end >= 0 and len(got) >= end + 3:
            return got[start + 1:end].decode()
        more = s.recv(4096)
        if not more:
            sys.exit("the stub closed the connection")
        got += more


def ask(s, payload, expected):
    send(s, payload)
    answer = reply(s)
    if not answer.startswith(expected):
        sys.exit(f"{payload}: expected {expected}, got {answer}")
    return answer


def attach():
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    ask(s, "?", "T05")  # stopped where it was attached
    return s


s = attach()
ask(s, f"Z0,{second},1", "OK")
ask(s, f"Z3,{value},8", "OK")
ask(s, "D", "OK")
s.close()
s = attach()
ask(s, f"Z0,{halve},1", "OK")
for _ in range(3):
    stop = ask(s, "c", "T05")
    while "library:" in stop:  # a module announced: on to the next stop
        stop = ask(s, "c", "T05")
    pc = struct.unpack("<I", bytes.fromhex(ask(s, "p8", "")))[0]
    if stop != "T05thread:1;" or pc != int(halve, 16):
        sys.exit(f"a breakpoint or watchpoint outlived the client that set it: the stop {stop} "
                 f"at {pc:#x}; expected the breakpoint at 0x{halve}")
ask(s, f"z0,{halve},1", "OK")
ask(s, "D", "OK")
EOF
kill -INT "$bench_pid"
finish
[ "$status" = 0 ] || { echo "serve: expected exit 0 on SIGINT, got $status"; cat "$tmp/err"; exit 1; }
echo "gdb: breakpoints, parameters, steps, faults as signals, interrupt, detach and kill work"
