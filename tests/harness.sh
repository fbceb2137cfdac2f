# shellcheck shell=bash
# The variables this file sets are read by the scripts that source it.
# shellcheck disable=SC2034
#
# Shared machinery of the black-box test scripts; source it, do not run it.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
#   harness_init "$@"          # SCRIPT BINARY EXAMPLES_DIR
#   check NAME STATUS STDOUT STDERR COMMAND...
#   ...
#   harness_summary            # last command: its status is the script's
#
# After harness_init the script has:
#   tool      absolute path of the tree-condense binary under test
#   examples  absolute path of the examples directory
#   work      a fresh temporary directory, removed on exit whatever its modes
#
# Every case ends in exactly one of pass, fail or skip, each printing one line
# (PASS NAME, FAIL NAME: REASON, SKIP NAME: REASON); a name used twice is a
# failure, so that no case is silently run twice or shadowed. The summary line
# is "N passed, M failed, K skipped"; the script fails when M > 0 or when no
# case ran at all.

harness_passed=0
harness_failed=0
harness_skipped=0
declare -A harness_names=()

# harness_init ARGS...: checks the script's arguments (BINARY EXAMPLES_DIR),
# sets tool, examples and work, and installs the clean-up. Wrong arguments end
# the script with status 2 and a usage line, before any case runs.
harness_init() {
    local script
    script=$(basename "$0")
    if (($# != 2)); then
        echo "usage: $script TREE_CONDENSE EXAMPLES_DIR" >&2
        exit 2
    fi
    if [[ ! -f $1 || ! -x $1 ]]; then
        echo "$script: not an executable file: $1" >&2
        exit 2
    fi
    if [[ ! -d $2 ]]; then
        echo "$script: not a directory: $2" >&2
        exit 2
    fi
    tool=$(realpath "$1")
    examples=$(realpath "$2")
    work=$(mktemp -d "${TMPDIR:-/tmp}/tc-${script%.sh}.XXXXXX")
    trap harness_cleanup EXIT
    # The captured output of the last command run by capture (or check).
    case_out=$work/.stdout
    case_err=$work/.stderr
}

# Cases lock files and directories (mode 000); access is restored so that
# rm can remove them.
harness_cleanup() {
    chmod -R u+rwx "$work" 2>/dev/null || true
    rm -rf "$work"
}

# harness_new_name NAME: refuses a name already used, as a failed case.
harness_new_name() {
    if [[ -n ${harness_names[$1]:-} ]]; then
        harness_failed=$((harness_failed + 1))
        echo "FAIL $1: case name used twice"
        return 1
    fi
    harness_names[$1]=1
}

# pass NAME / fail NAME REASON / skip NAME REASON: the verdict of one case.
pass() {
    harness_new_name "$1" || return 0
    harness_passed=$((harness_passed + 1))
    echo "PASS $1"
}
fail() {
    harness_new_name "$1" || return 0
    harness_failed=$((harness_failed + 1))
    echo "FAIL $1: $2"
}
skip() {
    harness_new_name "$1" || return 0
    harness_skipped=$((harness_skipped + 1))
    echo "SKIP $1: $2"
}

# harness_summary: prints the summary line; its status is 0 only when no case
# failed and at least one case ran, so it belongs last in the script.
harness_summary() {
    echo "$harness_passed passed, $harness_failed failed, $harness_skipped skipped"
    if ((harness_passed + harness_failed == 0)); then
        echo "FAIL: no case ran"
        return 1
    fi
    ((harness_failed == 0))
}

# shown FILE: the first 200 bytes of FILE on one line, escapes visible.
shown() {
    local text
    text=$(head -c 200 "$1"; printf x)
    printf '%q' "${text%x}"
}

# capture COMMAND...: runs COMMAND under a timeout of CHECK_TIMEOUT seconds
# (default 60, a guard against hangs, not a speed test), stderr into
# $case_err, stdout according to STDOUT_TO:
#   capture (default)  into the file $case_out
#   /dev/full          to /dev/full, where every write fails with ENOSPC
#   closed             a closed descriptor 1, where every write fails with EBADF
# Sets case_status to the exit status (124 on a timeout). COMMAND must be a
# program, not a shell function (timeout runs it).
capture() {
    local limit=${CHECK_TIMEOUT:-60}
    : >"$case_out"
    case_status=0
    case ${STDOUT_TO:-capture} in
        capture) timeout "$limit" "$@" >"$case_out" 2>"$case_err" || case_status=$? ;;
        /dev/full) timeout "$limit" "$@" >/dev/full 2>"$case_err" || case_status=$? ;;
        closed) timeout "$limit" "$@" >&- 2>"$case_err" || case_status=$? ;;
        *)
            echo "harness: unknown STDOUT_TO '$STDOUT_TO'" >&2
            exit 2
            ;;
    esac
}

# harness_compare WHAT FILE WANT: appends to the caller's array `problems`
# when FILE does not match WANT, which is one of
#   TEXT     exactly TEXT, byte for byte (no line break is added)
#   @PATH    exactly the contents of the file PATH
#   ~ERE     the whole contents match the extended regular expression ERE
#            (bash =~, so anchor it with ^ and $ for an exact match)
#   *        anything: not checked
# A TEXT that starts with @ or ~, or is a lone *, cannot be given; no case
# of these scripts needs one.
harness_compare() {
    local what=$1 file=$2 want=$3 wantFile
    case $want in
        '*') return 0 ;;
        '~'*)
            local text
            text=$(cat "$file"; printf x)
            text=${text%x}
            [[ $text =~ ${want#\~} ]] ||
                problems+=("$what $(shown "$file"), want a match of $(printf '%q' "${want#\~}")")
            return 0
            ;;
        @*) wantFile=${want#@} ;;
        *)
            wantFile=$work/.want
            printf '%s' "$want" >"$wantFile"
            ;;
    esac
    # cmp names the first difference, which matters when the heads are alike.
    local differ
    if ! differ=$(cmp "$file" "$wantFile" 2>&1); then
        case $differ in
            *" differ: "*) differ="first difference at ${differ##* differ: }" ;;
            *"EOF on $file which is empty"*) differ="empty" ;;
            *"EOF on $wantFile which is empty"*) differ="want it empty" ;;
            *"EOF on $file "*) differ="ends early, after ${differ##*EOF on "$file" after }" ;;
            *"EOF on $wantFile "*) differ="goes on where the wanted text ends, after ${differ##*EOF on "$wantFile" after }" ;;
        esac
        problems+=("$what $(shown "$file"), want $(shown "$wantFile") ($differ)")
    fi
}

# check NAME STATUS STDOUT STDERR COMMAND...
#   Runs COMMAND with capture (STDOUT_TO and CHECK_TIMEOUT apply) and passes
#   when the exit status is exactly STATUS, standard output matches STDOUT and
#   standard error matches STDERR (forms as for harness_compare). With
#   STDOUT_TO=/dev/full or closed nothing can be captured, so STDOUT must be *.
#   CHECK_EXTRA may name a shell function run after the comparisons, with
#   $case_status, $case_out and $case_err at hand, that appends a text to the
#   array `problems` for each further fault it finds.
check() {
    local name=$1 wantStatus=$2 wantOut=$3 wantErr=$4
    shift 4
    if [[ ${STDOUT_TO:-capture} != capture && $wantOut != '*' ]]; then
        echo "harness: $name: STDOUT must be * with STDOUT_TO=$STDOUT_TO" >&2
        exit 2
    fi
    capture "$@"
    local -a problems=()
    if [[ $case_status != "$wantStatus" ]]; then
        local why=""
        ((case_status != 124)) || why=" (timed out after ${CHECK_TIMEOUT:-60} s)"
        problems+=("status $case_status$why, want $wantStatus")
    fi
    if [[ ${STDOUT_TO:-capture} == capture ]]; then
        harness_compare stdout "$case_out" "$wantOut"
    fi
    harness_compare stderr "$case_err" "$wantErr"
    if [[ -n ${CHECK_EXTRA:-} ]]; then
        "$CHECK_EXTRA" || problems+=("$CHECK_EXTRA returned $?")
    fi
    if ((${#problems[@]} == 0)); then
        pass "$name"
    else
        local IFS=';'
        fail "$name" "${problems[*]}"
    fi
}

# need_unprivileged NAME: makes sure the case NAME can run a command as a
# user who cannot read a file of mode 000 (root reads anything). On success
# returns 0 with
#   as_nobody   the command prefix (setpriv to uid and gid 65534, else
#               runuser -u nobody; empty when the script already runs as
#               such a user)
#   nobody_tool a copy of the tool that user can execute: the original's
#               directory may be closed to it
# and $work searchable by everyone, so files the caller puts there with mode
# 644 are readable to that user and those with mode 000 are not. Otherwise it
# records `skip NAME REASON` and returns 1. The probe runs once per script.
need_unprivileged() {
    if [[ -z ${unprivileged_state:-} ]]; then
        unprivileged_state=no
        unprivileged_why=""
        as_nobody=()
        local -a candidate=()
        if (($(id -u) != 0)); then
            : # already unprivileged, unless the probe below says otherwise
        elif setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
            candidate=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        elif runuser -u nobody -- true 2>/dev/null; then
            candidate=(runuser -u nobody --)
        else
            unprivileged_why="running as root, and neither setpriv nor runuser can switch to an unprivileged user"
        fi
        if [[ -z $unprivileged_why ]]; then
            chmod 755 "$work"
            mkdir -p "$work/nobody"
            chmod 755 "$work/nobody"
            nobody_tool=$work/nobody/$(basename "$tool")
            cp "$tool" "$nobody_tool"
            chmod 755 "$nobody_tool"
            printf 'probe\n' >"$work/nobody/probe"
            chmod 000 "$work/nobody/probe"
            if ${candidate[@]+"${candidate[@]}"} cat "$work/nobody/probe" >/dev/null 2>&1; then
                unprivileged_why="the unprivileged user can still read a file of mode 000"
            elif ! ${candidate[@]+"${candidate[@]}"} test -x "$nobody_tool"; then
                unprivileged_why="the unprivileged user cannot execute a copy of the tool"
            else
                unprivileged_state=yes
                as_nobody=(${candidate[@]+"${candidate[@]}"})
            fi
        fi
    fi
    if [[ $unprivileged_state == yes ]]; then
        return 0
    fi
    skip "$1" "$unprivileged_why"
    return 1
}
