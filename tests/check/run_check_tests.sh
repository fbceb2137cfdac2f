#!/usr/bin/env bash
# The scripts run by bash -c take their values as arguments, in single quotes.
# shellcheck disable=SC2016
# Black-box tests of tree-check: arguments, the report on trees and on
# tables that are not trees, the exit statuses (0 a tree, 1 not a tree, 2
# trouble), and every message: files that cannot be opened, malformed files,
# NODES out of range, memory short, output that cannot be written. Each case
# checks the exit status, the exact standard output and the exact standard
# error.
#
#   bash run_check_tests.sh PATH_TO_tree-check PATH_TO_examples_dir
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
harness_init "$@"

usage=$'usage: tree-check FILE NODES\nTry \'tree-check --help\' for more information.\n'

# mk NAME TEXT: the file NAME in the temp dir, holding TEXT byte for byte.
mk() {
    printf '%s' "$2" >"$work/$1"
}

# report RECORDS DISTINCT ROOT SMALLEST VERDICT: sets reported to the report
# as printed.
report() {
    printf -v reported 'records: %s\ndistinct node values: %s\nroot: %s\nsmallest NODES: %s\ntree: %s\n' "$@"
}

# --- The examples ------------------------------------------------------------------

# The shipped pairs are trees; a condensed result read with the original NODES
# has zero slots, and read with its own smallest NODES is a tree again.
# NAME|FILE|NODES|STATUS|RECORDS|DISTINCT|ROOT|SMALLEST|VERDICT
examplesTable=(
    "small-first|small-first|5|0|4|5|0|5|yes"
    "small-second|small-second|5|0|4|5|0|5|yes"
    "small-expected|small-expected|5|1|2|3|0|3|no: slot 3 (an unfilled zero edge): the edge 0 -> 0 enters the root 0"
    "small-expected-own-nodes|small-expected|3|0|2|3|0|3|yes"
    "medium-first|medium-first|30|0|29|30|-19|30|yes"
    "medium-second|medium-second|30|0|29|30|-19|30|yes"
    "medium-expected|medium-expected|30|1|14|16|-19|15|no: slot 15 (an unfilled zero edge): the edge 0 -> 0 leaves node 0, which lies on a cycle the root does not reach"
    "medium-expected-own-nodes|medium-expected|15|0|14|15|-19|15|yes"
)
for row in "${examplesTable[@]}"; do
    IFS='|' read -r name file nodes status records distinct root smallest verdict <<<"$row"
    report "$records" "$distinct" "$root" "$smallest" "$verdict"
    check "example-$name" "$status" "$reported" "" \
        "$tool" "$examples/$file.tree" "$nodes"
done

# --- Arguments ---------------------------------------------------------------------

small=$examples/small-first.tree
report 4 5 0 5 yes
smallReport=$reported
check no-args 2 "" "$usage" "$tool"
check one-arg 2 "" "$usage" "$tool" "$small"
check three-args 2 "" "$usage" "$tool" "$small" 5 extra
check help-with-more 2 "" "$usage" "$tool" --help 5 extra
check unknown-option 2 "" "$usage" "$tool" --helpme
for opt in --help -h; do
    check "help$opt" 0 '~^usage: tree-check FILE NODES'$'\n' "" "$tool" "$opt"
done
# It ends as GNU programs' help does: where to report bugs, the home page.
check help-ends-with-addresses 0 \
    $'~\nReport bugs to: <https://[^>]+/issues>\ntree-condense home page: <https://[^>]+/>\n$' "" \
    "$tool" --help
check version 0 \
    "~^tree-check \(tree-condense\) [0-9]+\.[0-9]+\.[0-9]+"$'\n''Copyright \(C\) 2026 The tree-condense authors'$'\n''License MIT: <https://opensource\.org/licenses/MIT>\.'$'\n''This is free software: you are free to change and redistribute it\.'$'\n''There is NO WARRANTY, to the extent permitted by law\.'$'\n''$' \
    "" "$tool" --version
# With two arguments both are positional, so a file may be named --help.
cp "$small" "$work/--help"
check file-named-help 0 "$smallReport" "" bash -c 'cd "$1" && exec "$2" --help 5' _ "$work" "$tool"

# NODES as atoi reads it.
for nodes in 5x "  +5" 5.9; do
    check "nodes-as-5:'$nodes'" 0 "$smallReport" "" "$tool" "$small" "$nodes"
done
mk header.tree $'5\n7\n0 0 0\n'
report 0 0 7 1 yes
for nodes in x "" -3 0 1; do
    check "nodes-as-0-or-1:'$nodes'" 0 "$reported" "" "$tool" "$work/header.tree" "$nodes"
done
for nodes in 2147483648 -2147483649 99999999999 "  2147483648x"; do
    check "nodes-out-of-range:'$nodes'" 2 "" "tree-check: node count out of range: $nodes"$'\n' \
        "$tool" "$small" "$nodes"
done

# --- Tables that are not trees -------------------------------------------------------

# NAME|NODES|TEXT (printf %b)|RECORDS|DISTINCT|ROOT|SMALLEST|VERDICT
notTrees=(
    "repeated-head|5|10\n1\n1 2 1\n2 3 1\n\n1 4 1\n3 4 1\n0 0 0\n|4|4|1|5|no: line 7: the edge 3 -> 4 enters node 4 a second time (first entered on line 6)"
    "edge-into-root|4|6\n1\n1 2 1\n2 3 1\n3 1 1\n0 0 0\n|3|3|1|4|no: line 5: the edge 3 -> 1 enters the root 1"
    "unreached-cycle|4|3\n1\n1 2 1\n5 6 1\n6 5 1\n0 0 0\n|3|4|1|4|no: line 4: the edge 5 -> 6 leaves node 5, which lies on a cycle the root does not reach"
    "unreached-chain|4|3\n1\n1 2 1\n7 8 1\n8 9 1\n0 0 0\n|3|5|1|4|no: line 4: the edge 7 -> 8 leaves node 7, which the root does not reach"
    "root-in-no-record|3|2\n9\n1 2 1\n2 3 1\n0 0 0\n|2|3|9|3|no: line 3: the edge 1 -> 2 leaves node 1, which the root does not reach"
    "record-over-lines|3|2\n1\n1 2 1\n\n2\n\n2\n1\n0 0 0\n|2|2|1|3|no: line 5: the edge 2 -> 2 enters node 2 a second time (first entered on line 3)"
    "zero-slot-enters-leaf|4|2\n1\n1 0 1\n1 2 1\n0 0 0\n|2|3|1|3|no: slot 3 (an unfilled zero edge): the edge 0 -> 0 enters node 0 a second time (first entered on line 3)"
)
for row in "${notTrees[@]}"; do
    IFS='|' read -r name nodes text records distinct root smallest verdict <<<"$row"
    printf '%b' "$text" >"$work/$name.tree"
    report "$records" "$distinct" "$root" "$smallest" "$verdict"
    check "not-a-tree-$name" 1 "$reported" "" \
        "$tool" "$work/$name.tree" "$nodes"
done

# A file read through a pipe, as /dev/stdin.
check tree-from-a-pipe 0 "$smallReport" "" bash -c 'exec "$1" /dev/stdin 5 <"$2"' _ "$tool" "$small"
report 2 3 0 3 "no: slot 3 (an unfilled zero edge): the edge 0 -> 0 enters the root 0"
check not-a-tree-from-a-pipe 1 "$reported" "" \
    bash -c 'cat "$2" | "$1" /dev/stdin 5' _ "$tool" "$examples/small-expected.tree"

# A producer that keeps its pipe open after the terminator line (for 20 s)
# does not hold the check; the short timeout fails one that waits.
CHECK_TIMEOUT=5 check tree-from-a-pipe-kept-open 0 "$smallReport" "" \
    bash -c '"$1" /dev/stdin 5 < <(cat "$2"; exec sleep 20); status=$?; kill $! 2>/dev/null; exit $status' \
    _ "$tool" "$small"

# --- Files that cannot be opened ------------------------------------------------------

mkdir "$work/dir.tree"
check missing-file 2 "" "Unable to open file" "$tool" "$work/missing.tree" 5
check directory 2 "" "Unable to open file" "$tool" "$work/dir.tree" 5
if need_unprivileged unreadable-file; then
    cp "$small" "$work/locked.tree"
    chmod 000 "$work/locked.tree"
    cp "$small" "$work/readable.tree"
    chmod 644 "$work/readable.tree"
    check unreadable-file 2 "" "Unable to open file" \
        "${as_nobody[@]}" "$nobody_tool" "$work/locked.tree" 5
    check readable-as-nobody 0 "$smallReport" "" \
        "${as_nobody[@]}" "$nobody_tool" "$work/readable.tree" 5
fi

# --- Malformed contents ---------------------------------------------------------------

# NAME|NODES|CONTENT (printf %b)|LINE|MESSAGE, printed as
# "tree-check: FILE:LINE: MESSAGE".
malformed=(
    "letter-for-cost|5|14\n0\n0 1 2\n1 2 x\n0 0 0\n|4|expected a number for the edge cost, found 'x'"
    "control-byte|5|14\n0\n1 2 \001\n0 0 0\n|3|expected a number for the edge cost, found byte 0x01"
    "lone-sign|5|14\n0\n- 2 3\n0 0 0\n|3|expected a number for the tail node, found a sign without digits"
    "out-of-range|5|14\n0\n1 2147483648 2\n0 0 0\n|3|the head node is out of the 32-bit signed range"
    "too-many-records|3|14\n0\n0 1 2\n1 2 3\n\n2 3 4\n0 0 0\n|6|more than 2 edge records before the terminator (node count 3)"
    "eof-in-records|5|10\n0\n0 1|3|unexpected end of file before the terminator record 0 0"
    "eof-in-header|5|10\n|1|unexpected end of file in the header"
    "empty-file|5||1|unexpected end of file in the header"
)
for row in "${malformed[@]}"; do
    IFS='|' read -r name nodes content line message <<<"$row"
    bad=$work/$name.tree
    printf '%b' "$content" >"$bad"
    check "malformed-$name" 2 "" "tree-check: $bad:$line: $message"$'\n' "$tool" "$bad" "$nodes"
done
check malformed-nodes-one-leaves-no-slot 2 "" \
    "tree-check: $small:3: more than 0 edge records before the terminator (node count 1)"$'\n' \
    "$tool" "$small" 1
# The path is written as given, here relative.
check malformed-relative-path 2 "" \
    "tree-check: ./letter-for-cost.tree:4: expected a number for the edge cost, found 'x'"$'\n' \
    bash -c 'cd "$1" && exec "$2" ./letter-for-cost.tree 5' _ "$work" "$tool"

# --- Output that cannot be written ----------------------------------------------------

for what in report help version; do
    case $what in
        report) args=("$small" 5) ;;
        help) args=(--help) ;;
        version) args=(--version) ;;
    esac
    STDOUT_TO=/dev/full check "$what-to-dev-full" 2 '*' \
        $'tree-check: write error: No space left on device\n' "$tool" "${args[@]}"
    STDOUT_TO=closed check "$what-to-closed-stdout" 2 '*' \
        $'tree-check: write error: Bad file descriptor\n' "$tool" "${args[@]}"
done

# A file size limit gives the write error, with SIGXFSZ at its default in the
# calling shell: the program does not die of the signal. (The limit holds for
# the program alone; its standard error goes through a pipe to the file the
# harness reads, which the limit would stop as well.)
check report-over-file-size-limit 2 "" $'tree-check: write error: File too large\n' \
    bash -c '(ulimit -f 0; exec "$1" "$2" 5 >"$3") 2>&1 | cat >&2; exit "${PIPESTATUS[0]}"' \
    _ "$tool" "$small" "$work/limited.out"

# A non-blocking pipe that is full is waited on, as a blocking one would be.
if command -v python3 >/dev/null; then
    check report-to-full-nonblocking-pipe 0 "$smallReport" "" \
        python3 "$(dirname "${BASH_SOURCE[0]}")/../nonblocking_stdout.py" "$tool" "$small" 5
else
    skip report-to-full-nonblocking-pipe "python3 is not installed"
fi

# --- An input as the output --------------------------------------------------------

# As for tree-condense: a file the shell emptied for the report is not read,
# and stays empty; one appended to is read whole before the report is
# written after it.
ioEmpty() { [[ ! -s $work/as-output.tree ]] || problems+=("the file is not empty"); }
cp "$small" "$work/as-output.tree"
CHECK_EXTRA=ioEmpty check input-is-output 2 "" \
    "tree-check: $work/as-output.tree: input file is output file"$'\n' \
    bash -c 'exec "$1" "$2" 5 >"$2"' _ "$tool" "$work/as-output.tree"
ioAppended() {
    cmp -s "$work/as-output.tree" <(cat "$small"; printf '%s' "$smallReport") ||
        problems+=("the file holds $(shown "$work/as-output.tree")")
}
cp "$small" "$work/as-output.tree"
CHECK_EXTRA=ioAppended check input-appended-to 0 "" "" \
    bash -c 'exec "$1" "$2" 5 >>"$2"' _ "$tool" "$work/as-output.tree"

# --- Memory ------------------------------------------------------------------------

# A sanitizer's runtime reserves terabytes of address space, so an
# address-space limit means nothing for its builds. (The probe runs in a
# shell of its own, which keeps the news of an abort to itself.)
if ! bash -c 'ulimit -v $((1024 * 1024)) && "$1" --version || exit 1' _ "$tool" >/dev/null 2>&1; then
    skip memory-limits "the program does not start under a 1 GiB address-space limit (a sanitizer build?)"
    harness_summary
    exit
fi
# At 2*10^6 nodes the check before reading asks for some 145 MiB. A chain is
# a tree; two values a slot that the root does not reach take the search,
# with as many distinct values as a table can have. ulimit -v is in KiB.
nNodes=2000000
awk -v n="$nNodes" 'BEGIN { print 5; print 1; for (i = 1; i < n; i++) print i, i + 1, 1; print "0 0 0" }' \
    >"$work/chain.tree"
awk -v n="$nNodes" 'BEGIN { print 5; print 1; for (i = 1; i < n; i++) print -i, -i - n, 1; print "0 0 0" }' \
    >"$work/wide.tree"
underAddressLimit='ulimit -v $(($1 * 1024)); shift; exec "$@"'
check memory-refused-before-reading 2 "" \
    "~^tree-check: $work/chain.tree: node count $nNodes needs about [0-9]+ MiB of memory, but only [0-9]+ MiB are available"$'\n''$' \
    bash -c "$underAddressLimit" _ 100 "$tool" "$work/chain.tree" "$nNodes"
report $((nNodes - 1)) "$nNodes" 1 "$nNodes" yes
check memory-fits-tree 0 "$reported" "" \
    bash -c "$underAddressLimit" _ 170 "$tool" "$work/chain.tree" "$nNodes"
report $((nNodes - 1)) $((2 * nNodes - 2)) 1 "$nNodes" \
    "no: line 3: the edge -1 -> -$((nNodes + 1)) leaves node -1, which the root does not reach"
check memory-fits-search 1 "$reported" "" \
    bash -c "$underAddressLimit" _ 170 "$tool" "$work/wide.tree" "$nNodes"

harness_summary
