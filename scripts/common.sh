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
    if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >/tmp/olvadi-apt.log 2>&1; then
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

jobs_for_machine() {
    nproc 2>/dev/null || echo 2
}
