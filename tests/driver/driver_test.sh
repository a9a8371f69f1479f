#!/usr/bin/env bash
# The test driver's own rules, each against real ctest runs and processes:
#
#   driver_test.sh no-tests SOURCE_DIR   a ctest run that finds no test fails: every
#                                        test preset of CMakePresets.json, counted_ctest,
#                                        and every ctest call in scripts/ says so
#   driver_test.sh start-sim SOURCE_DIR  start_sim: a simulator that never says it listens
#                                        is stopped at the limit; its .err starts empty
set -euo pipefail
mode=$1
src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

no_tests() {
    # A project of one test, labelled so that every preset's filter keeps
    # it, configured with this tree's presets.
    cat >"$tmp/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.21)
project(driver_test NONE)
enable_testing()
add_test(NAME one COMMAND ${CMAKE_COMMAND} -E true)
set_tests_properties(one PROPERTIES LABELS "unit;fuzz")
EOF
    cp "$src/CMakePresets.json" "$tmp/"
    mkdir -p "$tmp/cmake"
    cp "$src"/cmake/*.cmake "$tmp/cmake/"
    local preset presets
    presets=$(python3 -c 'import json, sys; print(" ".join(p["name"] for p in json.load(open(sys.argv[1]))["testPresets"]))' \
        "$tmp/CMakePresets.json")
    for preset in $presets; do
        if ! (cd "$tmp" && cmake --preset "$preset" >"$tmp/configure-$preset.log" 2>&1); then
            fail "preset $preset: the one-test project did not configure: $(tail -n 5 "$tmp/configure-$preset.log")"
            continue
        fi
        (cd "$tmp" && ctest --preset "$preset" >/dev/null 2>&1) || fail "ctest --preset $preset: its one test did not pass"
        if (cd "$tmp" && ctest --preset "$preset" -L nosuchlabel >/dev/null 2>&1); then
            fail "ctest --preset $preset -L nosuchlabel passed: the preset lacks \"noTestsAction\": \"error\""
        fi
    done
    echo "presets: $presets"

    # counted_ctest, the scripts' ctest with results.
    # shellcheck source=../../scripts/common.sh
    . "$src/scripts/common.sh"
    export OLVADI_RESULTS=$tmp/results
    local build=$tmp/build/default
    counted_ctest --test-dir "$build" -L unit >/dev/null 2>&1 || fail "counted_ctest -L unit did not pass"
    if counted_ctest --test-dir "$build" -L nosuchlabel >/dev/null 2>&1; then
        fail "counted_ctest -L nosuchlabel passed"
    fi

    # Every ctest call of the scripts: --no-tests=error, or a preset that
    # has it (checked above).
    local line
    while IFS= read -r line; do
        case $line in
            *--no-tests=error* | *"ctest --preset "*) ;;
            *) fail "a ctest call that passes when it finds no test: $line" ;;
        esac
    done < <(cd "$src" && grep -s -n -E '^[^#]*(^|[;&|(]|\s)ctest\s' scripts/* | grep -v -E ':\s*#' || true)
}

start_sim_limit() {
    # shellcheck source=../../scripts/common.sh
    . "$src/scripts/common.sh"
    local log=$tmp/sim.out started=$SECONDS
    echo "a line from an earlier run" >"$log.err"

    # One that says it listens: its address and port, and a fresh .err.
    start_sim "$log" bash -c 'echo "listening on 127.0.0.2:5020 (udp)"; echo "said on stderr" >&2; exec sleep 30' ||
        fail "start_sim failed for a simulator that says it listens"
    [ "${sim_address:-}" = 127.0.0.2 ] && [ "${sim_port:-}" = 5020 ] ||
        fail "start_sim set sim_address=${sim_address:-} sim_port=${sim_port:-}, not 127.0.0.2 5020"
    local pid=$sim_pid
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    grep -q "earlier run" "$log.err" && fail "start_sim appended to the .err of an earlier run"

    # One that never says it: stopped at the limit, by its PID.
    if OLVADI_SIM_START_S=1 start_sim "$log" sleep 30 2>"$tmp/said"; then
        fail "start_sim passed a simulator that never said it listens"
    fi
    grep -q "was stopped" "$tmp/said" || fail "start_sim did not say it stopped the simulator: $(cat "$tmp/said")"
    if kill -0 "$sim_pid" 2>/dev/null; then
        fail "the simulator that never said it listens is still running (PID $sim_pid)"
        kill -KILL "$sim_pid"
    fi
    [ $((SECONDS - started)) -lt 8 ] || fail "start_sim took $((SECONDS - started)) s with a 1 s limit"
}

case $mode in
    no-tests) no_tests ;;
    start-sim) start_sim_limit ;;
    *) echo "usage: driver_test.sh no-tests|start-sim SOURCE_DIR" >&2; exit 64 ;;
esac
if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "passed"
