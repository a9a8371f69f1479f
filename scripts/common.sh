# Shared by the scripts: installing what a fresh machine lacks, and timing steps.

# need_packages PKG...: installs the Debian packages that are not installed yet.
need_packages() {
    local missing=()
    local p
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

# step NAME COMMAND...: runs a command and reports how long it took.
step() {
    local name=$1
    shift
    local start=$SECONDS
    echo "== $name"
    "$@"
    echo "== $name: done in $((SECONDS - start)) s"
}

# olvadi_version: MAJOR.MINOR.0 from OLVADI_VERSION in the public header
# (major in the high byte, minor in the low), the one place the version is
# set; prints nothing when the header has none. Run from the top of the tree.
olvadi_version() {
    local v
    v=$(sed -n 's/^#define OLVADI_VERSION 0x\([0-9A-Fa-f]\{4\}\)u\{0,1\}$/\1/p' include/olvadi.h)
    [ -z "$v" ] || echo "$((16#${v:0:2})).$((16#${v:2:2})).0"
}

jobs_for_machine() {
    nproc 2>/dev/null || echo 2
}

# tally RAN FAILED: adds a leg's counts to OLVADI_TALLY when it names a file,
# for the closing line of scripts/test.
tally() {
    if [ -n "${OLVADI_TALLY:-}" ]; then
        echo "$1 $2" >>"$OLVADI_TALLY"
    fi
}

# counted_ctest ARGS...: runs ctest and, when OLVADI_TALLY names a file, adds
# the number of tests it ran to it, for the closing line of scripts/test.
counted_ctest() {
    local out
    out=$(mktemp)
    local rc=0
    ctest "$@" | tee "$out" || rc=$?
    local counts
    counts=$(sed -n 's/^.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\2 \1/p' "$out")
    [ -z "$counts" ] || tally $counts
    rm -f "$out"
    return $rc
}

# counted_pytest PYTHON DIR ARGS...: runs PYTHON -m pytest ARGS from DIR and,
# when OLVADI_TALLY names a file, adds the tests it ran and those that failed
# to it; fails when pytest fails or passes nothing.
counted_pytest() {
    local python=$1 dir=$2
    shift 2
    local out rc=0
    out=$(mktemp)
    (cd "$dir" && "$python" -m pytest -p no:cacheprovider -q -rfEs "$@") | tee "$out" || rc=$?
    local summary
    summary=$(tail -n 1 "$out")
    rm -f "$out"
    _pytest_count() { echo "$summary" | grep -Eo "[0-9]+ $1" | grep -Eo '^[0-9]+' || echo 0; }
    local passed failed
    passed=$(_pytest_count passed)
    failed=$(($(_pytest_count failed) + $(_pytest_count 'errors?')))
    echo "pytest: $summary"
    tally $((passed + failed)) "$failed"
    if [ "$rc" -ne 0 ] || [ "$passed" -eq 0 ]; then
        echo "error: pytest failed (exit status $rc)" >&2
        return 1
    fi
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
