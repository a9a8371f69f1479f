# Shared by the scripts: installing what a fresh machine lacks, and timing steps.

# This folder, whatever folder a leg moves to later.
OLVADI_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# need_packages PKG...: installs the Debian packages that are not installed yet.
need_packages() {
    local missing=()
    local p
    # scripts/test lists what each step installs (scripts/test --list): a
    # package that a leg asks for and the list does not name is a list to mend.
    if [ -n "${OLVADI_STEP_PACKAGES+x}" ]; then
        for p in "$@"; do
            case " $OLVADI_STEP_PACKAGES " in
                *" $p "*) ;;
                *) echo "note: step $OLVADI_STEP installs $p, which its packages= in scripts/test does not name" >&2 ;;
            esac
        done
    fi
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    if ! command -v apt-get >/dev/null; then
        echo "error: these packages are missing and there is no apt-get to install them: ${missing[*]}" >&2
        return 1
    fi
    # tshark's wireshark-common would ask whether to let non-root users capture.
    case " ${missing[*]} " in
        *" tshark "* | *" wireshark-common "*)
            echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections ;;
    esac
    if ! { $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"; } >/tmp/olvadi-apt.log 2>&1; then
        echo "error: could not install ${missing[*]}; see /tmp/olvadi-apt.log" >&2
        tail -5 /tmp/olvadi-apt.log >&2
        return 1
    fi
}

# olvadi_version: MAJOR.MINOR.0 from OLVADI_VERSION in the public header
# (major in the high byte, minor in the low), the one place the version is
# set; prints nothing when the header has none. Run from the top of the tree.
olvadi_version() {
    local v
    v=$(sed -n 's/^#define OLVADI_VERSION 0x\([0-9A-Fa-f]\{4\}\)u\{0,1\}$/\1/p' include/olvadi.h)
    [ -z "$v" ] || echo "$((16#${v:0:2})).$((16#${v:2:2})).0"
}

# jobs_for_machine: how many jobs a build or ctest runs at once: OLVADI_JOBS
# when set (a machine shared with others), else one a core.
jobs_for_machine() {
    if [ -n "${OLVADI_JOBS:-}" ]; then
        echo "$OLVADI_JOBS"
    else
        nproc 2>/dev/null || echo 2
    fi
}

# results_file NAME: the path for a runner's results (JUnit XML, or TRX for
# dotnet test) named NAME: in the step's folder when scripts/test runs the leg
# (OLVADI_RESULTS), else in build/test-results/standalone. scripts/results
# reads every *.xml and *.trx of a step's folder.
results_file() {
    local dir=${OLVADI_RESULTS:-$OLVADI_SCRIPTS/../build/test-results/standalone}
    mkdir -p "$dir"
    echo "$dir/$1"
}

# results_cases NAME: JUnit XML named NAME from lines on stdin, one per case:
# STATUS<TAB>NAME[<TAB>MESSAGE], STATUS passed, failed or skipped. For a leg
# whose cases are its own (the network paths, the reproducible builds) rather
# than a runner's.
results_cases() {
    python3 "$OLVADI_SCRIPTS/results" cases "$(results_file "$1.xml")" "$1"
}

# skip_step REASON...: ends the leg as skipped, with REASON on the closing
# lines of scripts/test (a missing tool that the leg cannot install, an old
# version of one). Run alone, the leg says why and exits 0.
skip_step() {
    echo "   skipped: $*"
    [ -z "${OLVADI_RESULTS:-}" ] || echo "$*" >"$OLVADI_RESULTS/skipped"
    exit 0
}

# pytest_run PYTHON DIR RESULTS ARGS...: runs PYTHON -m pytest ARGS from DIR,
# its JUnit XML in results_file RESULTS; fails when pytest fails or runs nothing
# (pytest's exit status 5).
pytest_run() {
    local python=$1 dir=$2 xml
    xml=$(results_file "$3")
    shift 3
    (cd "$dir" && "$python" -m pytest -p no:cacheprovider -q -rfEs -o junit_family=xunit2 --junitxml="$xml" "$@")
}

# dist_defaults: what a scripts/dist-NAME run alone (not by scripts/dist)
# takes for the variables scripts/dist sets: dist/ as OLVADI_DIST, the
# header's version, the last commit's time, and the Release libraries of
# build/release-gcc and build/release-windows (the ones scripts/test
# builds); when one is missing it says how to build it. Run from the top.
dist_defaults() {
    : "${OLVADI_DIST:=$PWD/dist}"
    : "${OLVADI_DIST_VERSION:=$(olvadi_version)}"
    : "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct 2>/dev/null || echo 0)}"
    : "${OLVADI_DIST_LINUX_LIB:=$PWD/build/release-gcc/libolvadi.so.2}"
    : "${OLVADI_DIST_WINDOWS_DLL:=$PWD/build/release-windows/olvadi.dll}"
    export OLVADI_DIST OLVADI_DIST_VERSION SOURCE_DATE_EPOCH OLVADI_DIST_LINUX_LIB OLVADI_DIST_WINDOWS_DLL
    local missing=0
    if [ ! -f "$OLVADI_DIST_LINUX_LIB" ]; then
        echo "error: no $OLVADI_DIST_LINUX_LIB; build it with" >&2
        echo "  cmake -S . -B build/release-gcc -DCMAKE_BUILD_TYPE=Release && cmake --build build/release-gcc" >&2
        missing=1
    fi
    if [ ! -f "$OLVADI_DIST_WINDOWS_DLL" ]; then
        echo "error: no $OLVADI_DIST_WINDOWS_DLL; build it with (Debian: g++-mingw-w64-x86-64-posix)" >&2
        echo "  cmake -S . -B build/release-windows -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake && cmake --build build/release-windows" >&2
        missing=1
    fi
    [ "$missing" -eq 0 ] || echo "  or run scripts/dist, which builds them and every package" >&2
    return $missing
}

# The counts of legs written before results_cases, for the legs that still
# give them: tally RAN FAILED writes RAN cases, FAILED of them failed, named
# after the leg (results_cases names each case, and is the one to use).
tally() {
    local leg i
    leg=$(basename "$0")
    {
        for ((i = 1; i <= $1 - $2; ++i)); do printf 'passed\t%s: check %d\n' "$leg" "$i"; done
        for ((i = 1; i <= $2; ++i)); do printf 'failed\t%s: failure %d\tin the output of %s above\n' "$leg" "$i" "$leg"; done
    } | results_cases "tally-$leg-$$-$RANDOM"
}
# counted_pytest PYTHON DIR ARGS...: pytest_run with results named after the leg.
counted_pytest() {
    local python=$1 dir=$2
    shift 2
    pytest_run "$python" "$dir" "pytest-$(basename "$0")-$RANDOM.xml" "$@"
}
# counted_ctest ARGS...: ctest with its JUnit XML named after the leg.
counted_ctest() {
    ctest "$@" --output-junit "$(results_file "ctest-$(basename "$0")-$RANDOM.xml")"
}

# start_sim LOG COMMAND...: starts the simulator (COMMAND, which may begin with
# a runner such as wine or ip netns exec) in the background, its stdout in LOG
# and its stderr added to LOG.err, and waits for the line that says it is
# ready, "listening on A:P" (olvadi-sim(1)); sets sim_pid, sim_address and
# sim_port. Fails, with its stderr shown, when the simulator exits first or
# has not said it within 10 s. The caller stops it by sim_pid.
start_sim() {
    local log=$1
    shift
    "$@" >"$log" 2>>"$log.err" </dev/null &
    sim_pid=$!
    sim_address="" sim_port=""
    local i line
    for i in $(seq 200); do
        line=$(sed -n 's/^listening on \([0-9.]*\):\([0-9][0-9]*\).*$/\1 \2/p' "$log")
        if [ -n "$line" ]; then
            read -r sim_address sim_port <<<"$line"
            return 0
        fi
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "error: the simulator did not start ($*): $(cat "$log" "$log.err" 2>/dev/null)" >&2
    return 1
}

# node_package_ready: the tree's Node package (bindings/node) usable in place,
# as the legs that link or require it need: its dependencies (npm ci, when
# Node-API's headers are missing) and its native part for linux-x64 built
# into bindings/node/native/linux-x64, where the package looks for it. Run
# from the top.
node_package_ready() {
    if [ ! -f bindings/node/node_modules/node-api-headers/include/node_api.h ]; then
        (cd bindings/node && npm ci --no-audit --no-fund --loglevel=error) >&2 || return 1
    fi
    scripts/build-node-addon linux-x64 bindings/node/native/linux-x64
}
