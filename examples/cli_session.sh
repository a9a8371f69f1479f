#!/usr/bin/env bash
# The command-line client's session that doc/cli.md shows, against a
# simulator with tools/sim/sample-values.txt: each command as typed, then
# what it printed. OLVADI names the client (default: olvadi on PATH).
#   cli_session.sh ADDRESS PORT
set -uo pipefail
target=$1:$2
run() {
    echo "\$ olvadi $*"
    ${OLVADI:-olvadi} "$@" 2>&1
    local status=$?
    [ $status -eq 0 ] || echo "exit $status"
}
run "$target" get 0x10:2 0x11 0x20:8
run "$target" set 0x10:2=0x1234 0x20:8=0011223344556677
run --json "$target" get 0x10:2 0x20:8
run "$target" watch --every 200 --count 3 0x10:2 0x12:1
run "$target" set 0x10:1=256
