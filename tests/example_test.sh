#!/usr/bin/env bash
# The example host program against the simulator program, both as built; for
# a Windows build both run under Wine and the example loads olvadi.dll from
# beside it through its import library.
#   example_test.sh VALUES SIMULATOR EXAMPLE [RUNNER...]
# With OLVADI_EXPECTED naming a file, what the example prints must be that
# file, once the simulator's port is written as 5020 (the port the
# documentation shows); the documentation's output blocks are those files.
# OLVADI_RECORD=1 writes the file from this run instead.
set -euo pipefail
. "$(dirname "$0")/../scripts/common.sh"
values=$1
simulator=$2
example=$3
shift 3

log=$(mktemp)
sim_pid=
finish() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid"
        wait "$sim_pid" || true
    fi
    rm -f "$log" "$log.err" "$log.out" "$log.shown"
}
trap finish EXIT

# Port 0: the system picks a free one, so that tests can run side by side.
start_simulator() {
    start_sim "$log" "$@" "$simulator" --address 127.0.0.2 --port 0 --values "$values"
    port=$sim_port
}

# The library binds the device's port number on 127.0.0.1, which another
# program may hold: then the simulator moves to another port, as the C++
# tests' devices do.
out=$(mktemp)
for attempt in $(seq 20); do
    start_simulator "$@"
    rc=0
    "$@" "$example" 127.0.0.2 "$port" >"$out" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -q "could not be bound" "$out" || [ "$attempt" -eq 20 ]; then
        break
    fi
    kill -TERM "$sim_pid"
    wait "$sim_pid" || true
    sim_pid=
done
if [ -z "${OLVADI_EXPECTED:-}" ]; then
    cat "$out"
    rm -f "$out"
    exit "$rc"
fi
# The output as the documents show it: the device at port 5020.
sed -e "s/127\.0\.0\.2:$port\b/127.0.0.2:5020/g" -e 's/\r$//' "$out" >"$log.shown"
rm -f "$out"
cat "$log.shown"
if [ "${OLVADI_RECORD:-0}" = 1 ]; then
    cp "$log.shown" "$OLVADI_EXPECTED"
    echo "recorded $OLVADI_EXPECTED"
elif ! diff -u "$OLVADI_EXPECTED" "$log.shown"; then
    echo "the output above differs from $OLVADI_EXPECTED (- recorded, + this run)" >&2
    rm -f "$log.shown"
    exit 1
fi
rm -f "$log.shown"
