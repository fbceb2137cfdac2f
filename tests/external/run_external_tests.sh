#!/usr/bin/env bash
# The scripts run by bash -c take their values as arguments, in single quotes.
# shellcheck disable=SC2016
# tree-condense on its external path, black box. The tool goes through
# scratch files only when its tables do not fit in the memory it can obtain,
# so every run here is under an address-space limit that the in-memory path
# cannot fit in: the output is the unlimited run's, byte for byte; the
# scratch directory ($TMPDIR) holds no name after the run, nor while the run
# holds its files, nor after the run is killed; a scratch directory that
# cannot be used ends the run with its message.
#
#   bash run_external_tests.sh PATH_TO_tree-condense PATH_TO_examples_dir
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
harness_init "$@"

# A random tree pair on 300000 nodes with sparse ids of both signs (a
# bijection of 0..N-1 into the 32-bit range): each node's parent is uniform
# among the nodes before it, and the second tree keeps about half of the
# first one's edges, so that the components of shared edges stay small.
nNodes=300000
awk -v n="$nNodes" -v first="$work/first.tree" -v second="$work/second.tree" 'BEGIN {
    srand(1)
    for (k = 0; k < n; k++) id[k] = (k * 2654435761) % 4294967295 - 2147483647
    printf "5\n%d\n", id[0] >first
    printf "6\n%d\n", id[0] >second
    for (k = 1; k < n; k++) {
        p = int(rand() * k)
        printf "%d %d %d\n", id[p], id[k], int(rand() * 100) >first
        printf "%d %d 0\n", rand() < 0.5 ? id[p] : id[int(rand() * k)], id[k] >second
    }
    print "0 0 0" >first
    print "0 0 0" >second
}'
# The same first tree with its last record entering the root's first child,
# whose head then repeats: refused as short of memory once both files are in
# scratch files, since only the in-memory path condenses such a table.
awk -v n="$nNodes" 'NR == 3 { head = $2 } NR == n + 1 { $2 = head } { print }' \
    "$work/first.tree" >"$work/repeated.tree"

check unlimited-run 0 '*' "" "$tool" "$work/first.tree" "$work/second.tree" "$nNodes"
cp "$case_out" "$work/expected.out"

# A sanitizer's runtime reserves terabytes of address space, so the limit
# below means nothing for its builds.
if ! { (ulimit -v $((1024 * 1024)) && "$tool" --version) >/dev/null; } 2>/dev/null; then
    skip external-path "the tool does not start under a 1 GiB address-space limit (a sanitizer build?)"
    harness_summary
    exit
fi

# The in-memory path's check wants some 28 MiB for these tables (37 bytes a
# node and an eighth more, plus 16 MiB), more than the whole limit of 20 MiB;
# the external run takes half of what is left after the tool's start (some
# 6 MiB of address space with glibc) and needs some 4 MiB in all. ulimit -v
# is in KiB.
limit=$((20 * 1024))
underAddressLimit='ulimit -v "$1"; shift; exec "$@"'
# scratchIsEmpty [WHEN]: appends to problems when the run's TMPDIR, $scratch,
# holds anything; WHEN, default "after the run", goes into the text.
scratchIsEmpty() {
    local left
    left=$(ls -A "$scratch")
    [[ -z $left ]] || problems+=("TMPDIR holds $(printf '%q' "$left") ${1:-after the run}")
}

scratch=$work/scratch-ok
mkdir "$scratch"
CHECK_EXTRA=scratchIsEmpty check external-run-writes-the-unlimited-output 0 "@$work/expected.out" "" \
    env TMPDIR="$scratch" bash -c "$underAddressLimit" _ "$limit" \
    "$tool" "$work/first.tree" "$work/second.tree" "$nNodes"

scratch=$work/scratch-refused
mkdir "$scratch"
CHECK_EXTRA=scratchIsEmpty check external-run-refuses-a-repeated-head 1 "" \
    "~^tree-condense: node count $nNodes needs about [0-9]+ MiB of memory, but only [0-9]+ MiB are available"$'\n''$' \
    env TMPDIR="$scratch" bash -c "$underAddressLimit" _ "$limit" \
    "$tool" "$work/repeated.tree" "$work/second.tree" "$nNodes"

# A closed standard output is a write error, as in memory: no scratch file
# may take descriptor 1 and receive the result.
scratch=$work/scratch-closed-stdout
mkdir "$scratch"
CHECK_EXTRA=scratchIsEmpty STDOUT_TO=closed check external-run-to-a-closed-stdout 1 '*' \
    $'tree-condense: write error: Bad file descriptor\n' \
    env TMPDIR="$scratch" bash -c "$underAddressLimit" _ "$limit" \
    "$tool" "$work/first.tree" "$work/second.tree" "$nNodes"

# A file's own error comes first, whatever the run would refuse: a missing
# second file, and first files far too short for the node count (their
# unfilled slots would repeat node 0), malformed or not.
printf '5\n1\n1 2 3\n0 0 0\n' >"$work/short.tree"
printf '5\n1\n1 2 x\n' >"$work/short-malformed.tree"
scratch=$work/scratch-errors
mkdir "$scratch"
CHECK_EXTRA=scratchIsEmpty check external-run-second-file-missing 1 "" "Unable to open file" \
    env TMPDIR="$scratch" bash -c "$underAddressLimit" _ "$limit" \
    "$tool" "$work/first.tree" "$work/missing.tree" "$nNodes"
CHECK_EXTRA=scratchIsEmpty check external-run-short-first-file-malformed 1 "" \
    "tree-condense: $work/short-malformed.tree:3: expected a number for the edge cost, found 'x'"$'\n' \
    env TMPDIR="$scratch" bash -c "$underAddressLimit" _ "$limit" \
    "$tool" "$work/short-malformed.tree" "$work/second.tree" "$nNodes"
"$tool" "$work/short.tree" "$work/second.tree" "$nNodes" >"$work/short.out"
CHECK_EXTRA=scratchIsEmpty check external-run-short-first-file 0 "@$work/short.out" "" \
    env TMPDIR="$scratch" bash -c "$underAddressLimit" _ "$limit" \
    "$tool" "$work/short.tree" "$work/second.tree" "$nNodes"

# Scratch directories that cannot be used. The message names the directory
# and is the same, whichever check turns it away, as the file system
# words it.
: >"$work/a-file"
# NAME|TMPDIR|PROBLEM
badRows=(
    "scratch-directory-missing|$work/missing|cannot use the scratch directory: No such file or directory"
    "scratch-directory-a-file|$work/a-file|cannot create a scratch file: Not a directory"
)
for row in "${badRows[@]}"; do
    IFS='|' read -r name dir problem <<<"$row"
    check "$name" 1 "" "tree-condense: $dir: $problem"$'\n' \
        env TMPDIR="$dir" bash -c "$underAddressLimit" _ "$limit" \
        "$tool" "$work/first.tree" "$work/second.tree" "$nNodes"
done
if need_unprivileged scratch-directory-not-writable; then
    mkdir "$work/closed"
    chmod 555 "$work/closed"
    check scratch-directory-not-writable 1 "" \
        "tree-condense: $work/closed: cannot create a scratch file: Permission denied"$'\n' \
        ${as_nobody[@]+"${as_nobody[@]}"} env TMPDIR="$work/closed" bash -c "$underAddressLimit" _ \
        "$limit" "$nobody_tool" "$work/first.tree" "$work/second.tree" "$nNodes"
fi

# --- a run killed while it holds its scratch files --------------------------------
# Two points where the run waits, so that the signal finds it there whatever
# the machine's speed: reading the second file (a FIFO that gets no data),
# after the first is spilled; and writing the result into a FIFO that no one
# reads, once its first byte has come out. The script holds both ends of the
# FIFO, so that no open waits and the pipe never breaks.

# scratchFiles PID DIR: the descriptors of PID open on files in DIR.
scratchFiles() {
    local fd link n=0
    for fd in /proc/"$1"/fd/*; do
        link=$(readlink "$fd" 2>/dev/null) || continue
        [[ $link != "$2"/* ]] || n=$((n + 1))
    done
    echo "$n"
}
# opened PID PATH: whether PID has PATH open.
opened() {
    local fd
    for fd in /proc/"$1"/fd/*; do
        [[ $(readlink "$fd" 2>/dev/null) != "$2" ]] || return 0
    done
    return 1
}

# NAME|SIGNAL|WHERE the run waits (reading or writing)
signalRows=(
    "sigkill-while-reading-the-second-file|KILL|reading"
    "sigterm-while-reading-the-second-file|TERM|reading"
    "sigkill-while-writing-the-result|KILL|writing"
    "sigterm-while-writing-the-result|TERM|writing"
)
for row in "${signalRows[@]}"; do
    IFS='|' read -r name signal where <<<"$row"
    scratch=$work/scratch-$name
    fifo=$work/fifo-$name
    mkdir "$scratch"
    mkfifo "$fifo"
    exec {hold}<>"$fifo"
    second=$work/second.tree
    out=/dev/null
    if [[ $where == reading ]]; then second=$fifo; else out=$fifo; fi
    TMPDIR=$scratch bash -c "$underAddressLimit" _ "$limit" \
        "$tool" "$work/first.tree" "$second" "$nNodes" >"$out" 2>"$work/stderr-$name" &
    pid=$!
    problems=()
    waited=no
    if [[ $where == reading ]]; then
        for _ in $(seq 2000); do
            if opened "$pid" "$fifo"; then waited=yes && break; fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.01
        done
    elif read -r -N 1 -t 20 -u "$hold" _; then
        waited=yes
    fi
    if [[ $waited == yes ]]; then
        held=$(scratchFiles "$pid" "$scratch")
        ((held > 0)) || problems+=("no scratch file open in TMPDIR when the signal was sent")
        scratchIsEmpty "while the run holds $held scratch files"
    else
        problems+=("the run never waited $where: $(shown "$work/stderr-$name")")
    fi
    kill -s "$signal" "$pid" 2>/dev/null || true
    status=0
    wait "$pid" 2>/dev/null || status=$?
    exec {hold}<&-
    want=$((128 + $(kill -l "$signal")))
    ((status == want)) || problems+=("status $status, want $want")
    scratchIsEmpty
    if ((${#problems[@]} == 0)); then
        pass "$name"
    else
        fail "$name" "$(IFS=';' && echo "${problems[*]}")"
    fi
done

harness_summary
