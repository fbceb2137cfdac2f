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
# 30 MB, is written.
small=100000
awk -v n="$small" 'BEGIN { print 5; print 1; for (i = 1; i < n; i++) print i, i + 1, 1; print "0 0 0" }' \
    >"$work/long.tree"
printf '5\n1\n0 0 0\n' >"$work/nothing-shared.tree"

# Every command below is a small bash script run by the harness (which runs
# programs, not shell functions), its arguments after "_".

# A regular file whose size limit (64 KiB) stops the output: the file is cut
# back to where the run began writing, after what the shell wrote before it.
# A file opened for appending is left as it is.
out=$work/limited.out
limitedRun='ulimit -f 64; trap "" XFSZ
    if [[ $1 == an-appended ]]; then exec 3>>"$2"; else exec 3>"$2"; fi
    printf "kept\n" >&3; exec "$3" "$4" "$5" "$6" >&3'
fileIsKept() {
    [[ $(cat "$out") == kept ]] || problems+=("the file holds $(stat -c %s "$out") bytes, want only 'kept'")
}
fileIsAppended() {
    local size
    size=$(stat -c %s "$out")
    ((size == 64 * 1024)) || problems+=("the file holds $size bytes, want 65536")
}
for mode in a-regular an-appended; do
    rm -f "$out"
    extra=fileIsKept
    [[ $mode == an-appended ]] && extra=fileIsAppended
    CHECK_EXTRA=$extra check "write-fails-in-$mode-file" 1 "" \
        $'tree-condense: write error: File too large\n' \
        bash -c "$limitedRun" _ "$mode" "$out" "$tool" "$work/long.tree" "$work/nothing-shared.tree" "$small"
done

# A full small filesystem: nothing is left on it.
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
    umount "$mnt"
else
    skip write-fills-a-small-filesystem "cannot mount a 1 MiB tmpfs here (needs root in a mount namespace)"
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
check address-limit-tree-refused-before-reading 1 "" "$memoryMessage" \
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
    check cgroup-limit-tree-refused-before-reading 1 "" "$memoryMessage" \
        sh -c "$in_cgroup" _ "$cgroup" "$tool" "$work/chain.tree" "$work/chain.tree" "$nNodes"
fi

harness_summary
