#!/usr/bin/env bash
# The scripts run by bash -c take their values as arguments, in single quotes.
# shellcheck disable=SC2016
# tree-condense under limits, black box: output that fails part way (a file
# size limit, a full small filesystem, a reader that goes away) and memory
# limits (an address-space limit, and a cgroup memory limit where this
# machine lets the script make one). A failed write leaves no partial tree in
# a regular file; a memory limit ends the run with the memory message, never
# with a signal, on the tree path and on the step-by-step path alike.
#
#   bash run_limit_tests.sh PATH_TO_tree-condense PATH_TO_examples_dir
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
harness_init "$@"

# A chain of N nodes 1 -> 2 -> ... -> N rooted at 1: as both files every edge
# but the root's is shared, and the chain condenses into one edge. Header
# files with nonzero roots and no records: every slot is a zero edge, all of
# them shared, which repeats the head 0 and so goes step by step.
nNodes=2000000
awk -v n="$nNodes" 'BEGIN { print 5; print 1; for (i = 1; i < n; i++) print i, i + 1, i % 7; print "0 0 0" }' \
    >"$work/chain.tree"
printf '5\n7\n0 0 0\n' >"$work/header1.tree"
printf '3\n9\n0 0 0\n' >"$work/header2.tree"
chainResult=$'5\n1\n1 '"$nNodes"$' '"$(awk -v n="$nNodes" 'BEGIN { s = 0; for (i = 1; i < n; i++) s += i % 7; print s }')"$'\n0 0 0\n'
headerResult=$'5\n7\n0 0 0\n'
memoryMessage="~^tree-condense: node count $nNodes needs about [0-9]+ MiB of memory, but only [0-9]+ MiB are available"$'\n''$'

# --- output that fails part way ---------------------------------------------------
# The chain against a second tree that shares nothing: the whole chain, some
# 1.4 MB, is written back byte for byte as the file holds it.
small=100000
awk -v n="$small" 'BEGIN { print 5; print 1; for (i = 1; i < n; i++) print i, i + 1, 1; print "0 0 0" }' \
    >"$work/long.tree"
printf '5\n1\n0 0 0\n' >"$work/nothing-shared.tree"
# A shorter chain against a second tree rooted at 0, for a node count of
# 220000: the output is the chain file, then 200000 lines "0 0 0" (the zero
# slots that touch that root and the terminator), some 1.5 MB in all.
awk 'BEGIN { print 5; print 1; for (i = 1; i < 20000; i++) print i, i + 1, 1; print "0 0 0" }' \
    >"$work/short.tree"
printf '5\n0\n0 0 0\n' >"$work/root-zero.tree"
{
    cat "$work/short.tree"
    awk 'BEGIN { for (i = 0; i < 200000; i++) print "0 0 0" }'
} >"$work/short.out"
incomplete=" (the output is incomplete)"

# Every command below is a small bash script run by the harness (which runs
# programs, not shell functions), its arguments after "_".

# A failed write cuts back what the run wrote past the file's end, when it
# began writing there (">" after what the shell wrote before it); a run that
# began inside the file ("1<>", at its start) leaves it as it stands, the data
# the run never reached included, and says that the output is incomplete. A
# file opened for appending is left as it is.
#
# writeRun LIMIT SIGXFSZ OPEN FILE COMMAND...: runs COMMAND with its output on
# FILE under a file size limit of LIMIT KiB, with SIGXFSZ "ignored" or left
# at its "default" in the calling shell (the programs ignore it themselves).
# OPEN ">" and ">>" write "kept" to the file before the run; "1<>" opens it
# for reading and writing at its start, as it stands.
writeRun='ulimit -f "$1"; [[ $2 == default ]] || trap "" XFSZ
    case $3 in
        ">") exec 3>"$4"; printf "kept\n" >&3 ;;
        ">>") exec 3>>"$4"; printf "kept\n" >&3 ;;
        "1<>") exec 3<>"$4" ;;
    esac
    shift 4; exec "$@" >&3'
# written FILE WANT: the case's file holds exactly the contents of WANT.
written() {
    cmp -s "$1" "$2" ||
        problems+=("the file holds $(stat -c %s "$1") bytes, not what it should: $(cmp "$1" "$2" 2>&1 | head -n 1)")
}
# writtenOver FILE OUTPUT MIN: the case's file holds at least MIN bytes, all
# of them the start of OUTPUT: what the run wrote over it and past it, none
# of it cut back.
writtenOver() {
    local size
    size=$(stat -c %s "$1")
    ((size >= $3)) || problems+=("the file holds $size bytes, want at least $3")
    cmp -s -n "$size" "$1" "$2" || problems+=("the file is not the start of the output: $(cmp -n "$size" "$1" "$2" 2>&1 | head -n 1)")
}

# Under a file size limit of 64 KiB. The file that is longer than the limit
# keeps what lies past it; the first input, written over with the same bytes
# up to the limit, comes out whole.
limit=64
out=$work/limited.out
want=$work/limited.want
head -c $((512 * 1024)) < <(yes 'an older line') >"$work/older"
# NAME|SIGXFSZ|OPEN|FILE BEFORE|REASON
#   FILE BEFORE: absent, older (the file above), input (a copy of the chain,
#   which is then the first file) or empty.
limitRows=(
    "write-fails-in-a-regular-file|ignored|>|absent|File too large"
    "write-fails-in-an-appended-file|ignored|>>|absent|File too large"
    "write-fails-in-a-regular-file-sigxfsz-default|default|>|absent|File too large"
    "write-fails-over-a-longer-file|ignored|1<>|older|File too large$incomplete"
    "write-fails-over-the-first-input|ignored|1<>|input|File too large$incomplete"
    "write-fails-over-an-empty-file|default|1<>|empty|File too large"
)
limitedFile() { written "$out" "$want"; }
for row in "${limitRows[@]}"; do
    IFS='|' read -r name signal open before reason <<<"$row"
    rm -f "$out"
    first=$work/long.tree
    case $before in
        older) cp "$work/older" "$out" ;;
        input) cp "$work/long.tree" "$out" && first=$out ;;
        empty) : >"$out" ;;
    esac
    case $open/$before in
        ">/absent") printf 'kept\n' >"$want" ;;
        ">>/absent") { printf 'kept\n'; head -c $((limit * 1024 - 5)) "$work/long.tree"; } >"$want" ;;
        "1<>/older") { head -c $((limit * 1024)) "$work/long.tree"; tail -c +$((limit * 1024 + 1)) "$work/older"; } >"$want" ;;
        "1<>/input") cp "$work/long.tree" "$want" ;;
        "1<>/empty") : >"$want" ;;
    esac
    CHECK_EXTRA=limitedFile check "$name" 1 "" "tree-condense: write error: $reason"$'\n' \
        bash -c "$writeRun" _ "$limit" "$signal" "$open" "$out" \
        "$tool" "$first" "$work/nothing-shared.tree" "$small"
done

# A full small filesystem. A file the run began writing at its end leaves
# nothing on it. One written over in place holds what the run wrote: the
# filesystem is full but for the file's own room, so the write fails where
# the file ends; the first input, written over with the same bytes, is kept.
mnt=$work/small-fs
mkdir "$mnt"
if mount -t tmpfs -o size=1m tmpfs "$mnt" 2>/dev/null; then
    fileIsEmpty() {
        [[ ! -s $mnt/out.tree ]] || problems+=("$(stat -c %s "$mnt/out.tree") bytes left on the full filesystem")
    }
    CHECK_EXTRA=fileIsEmpty check write-fills-a-small-filesystem 1 "" \
        $'tree-condense: write error: No space left on device\n' \
        bash -c 'exec "$1" "$2" "$3" "$4" >"$5"' _ \
        "$tool" "$work/long.tree" "$work/nothing-shared.tree" "$small" "$mnt/out.tree"

    # NAME|FILE BEFORE|REASON, FILE BEFORE as above, the input a copy of the
    # short chain.
    fullRows=(
        "write-fills-a-filesystem-over-a-file|older|No space left on device$incomplete"
        "write-fills-a-filesystem-over-the-first-input|input|No space left on device$incomplete"
        "write-fills-a-filesystem-over-an-empty-file|empty|No space left on device"
    )
    out=$mnt/out.tree
    for row in "${fullRows[@]}"; do
        IFS='|' read -r name before reason <<<"$row"
        rm -f "$mnt"/*
        args=("$work/long.tree" "$work/nothing-shared.tree" "$small")
        case $before in
            older)
                cp "$work/older" "$out"
                overWant=("$work/long.tree" "$(stat -c %s "$work/older")")
                ;;
            input)
                cp "$work/short.tree" "$out"
                args=("$out" "$work/root-zero.tree" 220000)
                overWant=("$work/short.out" "$(stat -c %s "$work/short.tree")")
                ;;
            empty) : >"$out" ;;
        esac
        if [[ $before != empty ]]; then
            head -c $((2 * 1024 * 1024)) /dev/zero >"$mnt/filler" 2>/dev/null || true
            fullFile() { writtenOver "$out" "${overWant[@]}"; }
        else
            fullFile() { [[ ! -s $out ]] || problems+=("$(stat -c %s "$out") bytes left on the full filesystem"); }
        fi
        CHECK_EXTRA=fullFile check "$name" 1 "" "tree-condense: write error: $reason"$'\n' \
            bash -c 'exec 3<>"$1"; shift; exec "$@" >&3' _ "$out" "$tool" "${args[@]}"
    done
    rm -f "$mnt"/*
    umount "$mnt"
else
    why="cannot mount a 1 MiB tmpfs here (needs root in a mount namespace)"
    for name in write-fills-a-small-filesystem write-fills-a-filesystem-over-a-file \
        write-fills-a-filesystem-over-the-first-input write-fills-a-filesystem-over-an-empty-file; do
        skip "$name" "$why"
    done
fi

# A reader that stops early: with SIGPIPE ignored the run reports the broken
# pipe; otherwise it ends of SIGPIPE, as cat and sort do (128 + 13).
pipeRun='if [[ $1 == ignored ]]; then trap "" PIPE; fi
    "$2" "$3" "$4" "$5" | head -c 10 >/dev/null; exit "${PIPESTATUS[0]}"'
check reader-gone-sigpipe-ignored 1 "" $'tree-condense: write error: Broken pipe\n' \
    bash -c "$pipeRun" _ ignored "$tool" "$work/long.tree" "$work/nothing-shared.tree" "$small"
check reader-gone-sigpipe-default 141 "" "" \
    bash -c "$pipeRun" _ default "$tool" "$work/long.tree" "$work/nothing-shared.tree" "$small"

# --- memory limits -----------------------------------------------------------------
# A sanitizer's runtime reserves terabytes of address space and touches its
# own shadow memory, so neither kind of limit means anything for its builds.
if ! (ulimit -v $((1024 * 1024)) && "$tool" --version >/dev/null 2>&1); then
    skip memory-limits "the tool does not start under a 1 GiB address-space limit (a sanitizer build?)"
    harness_summary
    exit
fi

# At 2*10^6 nodes a tree needs some 80 MiB, the step-by-step path some
# 130 MiB; the check before reading estimates a tree's need with a margin.
# ulimit -v is in KiB.
underAddressLimit='ulimit -v $(($1 * 1024)); shift; exec "$@"'
check address-limit-tree-fits 0 "$chainResult" "" \
    bash -c "$underAddressLimit" _ 116 "$tool" "$work/chain.tree" "$work/chain.tree" "$nNodes"
# Under 60 MiB the chain does not fit in memory and goes through scratch
# files, one component of 2*10^6 shared edges and all, within the limit.
check address-limit-tree-goes-external 0 "$chainResult" "" \
    bash -c "$underAddressLimit" _ 60 "$tool" "$work/chain.tree" "$work/chain.tree" "$nNodes"
check address-limit-step-path-refused 1 "" "$memoryMessage" \
    bash -c "$underAddressLimit" _ 116 "$tool" "$work/header1.tree" "$work/header2.tree" "$nNodes"
check address-limit-step-path-fits 0 "$headerResult" "" \
    bash -c "$underAddressLimit" _ 200 "$tool" "$work/header1.tree" "$work/header2.tree" "$nNodes"

# A cgroup with a memory limit, v1 or v2, below the script's own.
# shellcheck source=SCRIPTDIR/cgroup.sh
source "$(dirname "${BASH_SOURCE[0]}")/cgroup.sh"
make_cgroup
if [[ -z $cgroup ]]; then
    skip cgroup-limits "$cgroup_why"
else
    trap 'rmdir "$cgroup" 2>/dev/null; harness_cleanup' EXIT
    set_cgroup_limit 116
    check cgroup-limit-tree-fits 0 "$chainResult" "" \
        sh -c "$in_cgroup" _ "$cgroup" "$tool" "$work/chain.tree" "$work/chain.tree" "$nNodes"
    check cgroup-limit-step-path-refused 1 "" "$memoryMessage" \
        sh -c "$in_cgroup" _ "$cgroup" "$tool" "$work/header1.tree" "$work/header2.tree" "$nNodes"
    set_cgroup_limit 60
    check cgroup-limit-tree-goes-external 0 "$chainResult" "" \
        sh -c "$in_cgroup" _ "$cgroup" "$tool" "$work/chain.tree" "$work/chain.tree" "$nNodes"
    # Scratch files on a tmpfs are charged to the cgroup as they are
    # written: a run that does not fit goes through them, and must count
    # them as memory and refuse before it reads, rather than be killed.
    # /dev/shm is a tmpfs on most systems; else one is mounted where root
    # may.
    shm=""
    if [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]] && shm=$(mktemp -d /dev/shm/tc-limits.XXXXXX 2>/dev/null); then
        :
    elif mkdir "$work/shm" && mount -t tmpfs -o size=1g tmpfs "$work/shm" 2>/dev/null; then
        shm=$work/shm
    fi
    if [[ -z $shm ]]; then
        skip cgroup-limit-scratch-on-tmpfs-refused "no tmpfs at /dev/shm, and none can be mounted"
    else
        shmIsEmpty() { [[ -z $(ls -A "$shm") ]] || problems+=("the tmpfs holds $(ls -A "$shm")"); }
        CHECK_EXTRA=shmIsEmpty check cgroup-limit-scratch-on-tmpfs-refused 1 "" \
            "~^tree-condense: $shm: the scratch directory is held in memory: with its files the run needs about [0-9]+ MiB of memory, but only [0-9]+ MiB are available; set TMPDIR to a directory on disk"$'\n''$' \
            env TMPDIR="$shm" sh -c "$in_cgroup" _ "$cgroup" \
            "$tool" "$work/chain.tree" "$work/chain.tree" "$nNodes"
        if [[ $shm == "$work/shm" ]]; then umount "$shm"; else rmdir "$shm"; fi
    fi
fi

harness_summary
