# The machinery of scripts/test: its table of steps, choosing steps, running
# them and the summary. Sourced after scripts/common.sh.
#
# step ID WHAT [after=ID,...] [needs=NEED,...] [packages=PKG,...] COMMAND...
#   ID        the name to select the step by (scripts/test ID)
#   WHAT      one line on what it checks, for scripts/test --list
#   after=    steps whose output this one uses (the Release libraries, the
#             default build): selecting this step selects them too, and it is
#             skipped when one of them did not pass. Only steps above it.
#   needs=    what the step cannot do without and apt cannot give: root, a
#             command on PATH (dotnet), a file (/dev/net/tun); when one is
#             missing the step is skipped with that as its reason
#   packages= the Debian packages it uses, installed before it runs
#   COMMAND   a scripts/test-SOMETHING leg or a function of scripts/test

step_ids=()
declare -A step_what=() step_after=() step_needs=() step_packages=() step_command=() step_status=()

step() {
    local id=$1 what=$2
    shift 2
    if [ -n "${step_what[$id]+x}" ]; then
        echo "scripts/test: step $id is in the table twice" >&2
        exit 64
    fi
    local after="" needs="" packages=""
    while [ $# -gt 0 ]; do
        case $1 in
            after=*) after=${1#after=} ;;
            needs=*) needs=${1#needs=} ;;
            packages=*) packages=${1#packages=} ;;
            *) break ;;
        esac
        shift
    done
    if [ $# -eq 0 ]; then
        echo "scripts/test: step $id has no command" >&2
        exit 64
    fi
    local d
    for d in ${after//,/ }; do
        if [ -z "${step_what[$d]+x}" ]; then
            echo "scripts/test: step $id comes after $d, which is not a step above it" >&2
            exit 64
        fi
    done
    step_ids+=("$id")
    step_what[$id]=$what
    step_after[$id]=${after//,/ }
    step_needs[$id]=${needs//,/ }
    step_packages[$id]=${packages//,/ }
    step_command[$id]=$(printf '%q ' "$@")
}

list_steps() {
    local id line
    for id in "${step_ids[@]}"; do
        printf '%-16s %s\n' "$id" "${step_what[$id]}"
        line=""
        [ -z "${step_after[$id]}" ] || line+="after: ${step_after[$id]}; "
        [ -z "${step_needs[$id]}" ] || line+="needs: ${step_needs[$id]}; "
        [ -z "${step_packages[$id]}" ] || line+="packages: ${step_packages[$id]}"
        [ -z "$line" ] || printf '%-16s %s\n' "" "${line%; }"
    done
}

# missing_need NEED...: prints the reason to skip for the first need that is
# not met.
missing_need() {
    local need
    for need in "$@"; do
        case $need in
            root) [ "$(id -u)" -eq 0 ] || { echo "needs root"; return; } ;;
            /*) [ -e "$need" ] || { echo "no $need"; return; } ;;
            *) command -v "$need" >/dev/null || { echo "no $need on PATH"; return; } ;;
        esac
    done
}

# record ID STATUS DETAIL: the step's result, for scripts/results.
record() {
    step_status[$1]=$2
    printf '%s\n%s\n' "$2" "$3" >"$results/$1/step"
}

run_step() {
    local id=$1 dir=$results/$1
    local start=$SECONDS reason="" d rc=0
    echo "== $id: ${step_what[$id]}"
    for d in ${step_after[$id]}; do
        if [ -n "${step_status[$d]+x}" ] && [ "${step_status[$d]}" != passed ]; then
            reason="needs step $d, which ${step_status[$d]}"
            break
        fi
    done
    [ -n "$reason" ] || reason=$(missing_need ${step_needs[$id]})
    if [ -n "$reason" ]; then
        echo "== $id: skipped, $reason"
        record "$id" skipped "$reason"
        return
    fi
    # In a subshell of its own, with -e, so that a failing step ends itself
    # and not the run (set -e would not hold inside a `|| rc=$?`).
    set +e
    (
        set -e
        export OLVADI_RESULTS=$dir OLVADI_STEP=$id OLVADI_STEP_PACKAGES="${step_packages[$id]}"
        # shellcheck disable=SC2086 # one package a word
        [ -z "${step_packages[$id]}" ] || need_packages ${step_packages[$id]}
        eval "${step_command[$id]}"
    )
    rc=$?
    set -e
    if [ -s "$dir/skipped" ]; then
        record "$id" skipped "$(head -n 1 "$dir/skipped")"
    elif [ "$rc" -eq 0 ]; then
        record "$id" passed ""
    else
        record "$id" failed "exit status $rc"
    fi
    echo "== $id: ${step_status[$id]} in $((SECONDS - start)) s"
}

usage() {
    cat <<EOF
usage: scripts/test [--no-deps] [STEP...]   the steps named (and those they come after), else all
       scripts/test --list                  the steps, what each needs and comes after
EOF
}

# drive ARGS...: scripts/test's command line.
drive() {
    local no_deps=0 id
    local wanted=()
    while [ $# -gt 0 ]; do
        case $1 in
            --list) list_steps; return 0 ;;
            --no-deps) no_deps=1 ;;
            -h | --help) usage; return 0 ;;
            -*) usage >&2; return 64 ;;
            *)
                if [ -z "${step_what[$1]+x}" ]; then
                    echo "scripts/test: no step $1; the steps: ${step_ids[*]}" >&2
                    return 64
                fi
                wanted+=("$1") ;;
        esac
        shift
    done
    declare -A chosen=()
    if [ ${#wanted[@]} -eq 0 ]; then
        for id in "${step_ids[@]}"; do chosen[$id]=1; done
    else
        for id in "${wanted[@]}"; do chosen[$id]=1; done
        if [ "$no_deps" -eq 0 ]; then
            # The table lists a step after those it comes after, so one pass
            # from the bottom up takes in dependencies of dependencies.
            local i d
            for ((i = ${#step_ids[@]} - 1; i >= 0; --i)); do
                id=${step_ids[i]}
                [ -n "${chosen[$id]+x}" ] || continue
                for d in ${step_after[$id]}; do chosen[$d]=1; done
            done
        fi
    fi
    local selected=()
    for id in "${step_ids[@]}"; do
        [ -z "${chosen[$id]+x}" ] || selected+=("$id")
    done

    # scripts/results reads the runners' files.
    need_packages python3
    results=$PWD/build/test-results
    for id in "${selected[@]}"; do
        rm -rf "${results:?}/$id"
        mkdir -p "$results/$id"
    done
    local start=$SECONDS
    for id in "${selected[@]}"; do
        run_step "$id"
    done
    echo "== summary: ${#selected[@]} steps in $((SECONDS - start)) s; results in build/test-results/STEP"
    python3 scripts/results summary "$results" "${selected[@]}"
}
