#!/usr/bin/env bash
# Runs tree-condense under valgrind memcheck on every example pair and on a
# few failing runs; any memory error or leak fails the case. Meant for a build
# without sanitizers.
#
#   bash valgrind_examples.sh BINARY EXAMPLES_DIR
#
# An example pair is NAME-first.tree with NAME-second.tree; its node count is
# the first file's record count plus one (the usual layout: header on two
# lines, one record per line, the terminator line). NAME-expected.tree, when
# present, is the output the run must give.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
harness_init "$@"
if ! command -v valgrind >/dev/null; then
    echo "valgrind_examples.sh: valgrind is not installed" >&2
    exit 1
fi

log=$work/valgrind.log

# Valgrind's exit status 99 marks an error or a leak; its log must also hold
# the summary of a clean run, so that a run valgrind did not complete counts
# as a failure too. On a fault the head of the log is shown.
memcheck_clean() {
    if ((case_status == 99)) || ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
        problems+=("valgrind: $(grep -m1 'ERROR SUMMARY' "$log" || echo 'no summary')")
        sed 's/^/    /' "$log" | head -n 60
    fi
}

# memcheck NAME STATUS STDOUT STDERR ARGS...: check, for the tool under
# memcheck; STATUS, STDOUT and STDERR are the tool's own.
memcheck() {
    local name=$1 wantStatus=$2 wantOut=$3 wantErr=$4
    shift 4
    rm -f "$log" # a stale log must not speak for a run that wrote none
    CHECK_TIMEOUT=300 CHECK_EXTRA=memcheck_clean check "$name" "$wantStatus" "$wantOut" "$wantErr" \
        valgrind --error-exitcode=99 --leak-check=full --log-file="$log" "$tool" "$@"
}

nPairs=0
for firstFile in "$examples"/*-first.tree; do
    [[ -e $firstFile ]] || continue
    base=${firstFile%-first.tree}
    secondFile=$base-second.tree
    [[ -f $secondFile ]] || continue
    nPairs=$((nPairs + 1))
    nNodes=$(($(grep -c '[^[:space:]]' "$firstFile") - 2))
    if [[ -f $base-expected.tree ]]; then
        want=$base-expected.tree
    else
        # No expected output: the run must give what the tool gives natively.
        want=$work/any
        "$tool" "$firstFile" "$secondFile" "$nNodes" >"$want"
    fi
    memcheck "example $(basename "$base"), NODES $nNodes" 0 "@$want" "" \
        "$firstFile" "$secondFile" "$nNodes"
done
if ((nPairs == 0)); then
    fail "example pairs" "no pair NAME-first.tree / NAME-second.tree in $examples"
fi

first=$examples/small-first.tree
second=$examples/small-second.tree
printf '14\n0\n0 1 2\n1 x 3\n0 0 0\n' >"$work/malformed.tree"
printf '0\n0\n0 1 2147483647\n1 2 1\n0 0 0\n' >"$work/overflow-first.tree"
printf '0\n0\n1 2 0\n0 0 0\n' >"$work/overflow-second.tree"

memcheck "missing first file" 1 "" "Unable to open file" "$work/missing.tree" "$second" 5
memcheck "missing second file" 1 "" "Unable to open file" "$first" "$work/missing.tree" 5
memcheck "malformed first file" 1 "" \
    "tree-condense: $work/malformed.tree:4: expected a number for the head node, found 'x'"$'\n' \
    "$work/malformed.tree" "$second" 5
memcheck "cost overflow" 1 "" \
    "tree-condense: cost sum out of the 32-bit signed range: 1 + 2147483647"$'\n' \
    "$work/overflow-first.tree" "$work/overflow-second.tree" 4
memcheck "too few arguments" 2 "" \
    "usage: tree-condense FIRST SECOND NODES"$'\n'"Try 'tree-condense --help' for more information."$'\n' \
    "$first" "$second"

harness_summary
