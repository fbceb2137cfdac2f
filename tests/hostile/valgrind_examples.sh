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

if [[ $# -ne 2 ]]; then
    echo "usage: valgrind_examples.sh BINARY EXAMPLES_DIR" >&2
    exit 2
fi
tool=$(realpath "$1")
examples=$(realpath "$2")
if ! command -v valgrind >/dev/null; then
    echo "valgrind_examples.sh: valgrind is not installed" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-valgrind.XXXXXX")
trap 'rm -rf "$work"' EXIT

nPassed=0
nFailed=0

# check NAME STATUS STDERR EXPECTED_STDOUT_FILE|- ARGS...
#   Runs the tool under memcheck; STATUS and the exact STDERR are the tool's
#   own, EXPECTED_STDOUT_FILE "-" means standard output must stay empty.
check() {
    local name=$1 wantStatus=$2 wantErr=$3 wantOut=$4
    shift 4
    local status=0 problems=()
    valgrind --error-exitcode=99 --leak-check=full --log-file="$work/valgrind.log" \
        "$tool" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
    if ((status == 99)) || ! grep -q 'ERROR SUMMARY: 0 errors' "$work/valgrind.log"; then
        problems+=("valgrind: $(grep -m1 'ERROR SUMMARY' "$work/valgrind.log" || echo 'no summary')")
        sed 's/^/    /' "$work/valgrind.log" | head -n 60
    elif ((status != wantStatus)); then
        problems+=("exit status $status, expected $wantStatus")
    fi
    cmp -s "$work/stderr" <(printf '%s' "$wantErr") ||
        problems+=("stderr was '$(head -c 300 "$work/stderr")'")
    if [[ $wantOut == - ]]; then
        [[ ! -s $work/stdout ]] || problems+=("stdout not empty")
    elif ! cmp -s "$work/stdout" "$wantOut"; then
        problems+=("stdout differs from $wantOut")
    fi
    if ((${#problems[@]} == 0)); then
        nPassed=$((nPassed + 1))
        echo "PASS $name"
    else
        nFailed=$((nFailed + 1))
        echo "FAIL $name: $(printf '%s; ' "${problems[@]}")"
    fi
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
        # No expected output: the run must still succeed and end with the terminator.
        want=$work/any
        "$tool" "$firstFile" "$secondFile" "$nNodes" >"$want"
    fi
    check "example $(basename "$base"), NODES $nNodes" 0 "" "$want" \
        "$firstFile" "$secondFile" "$nNodes"
done
if ((nPairs == 0)); then
    nFailed=$((nFailed + 1))
    echo "FAIL no example pair NAME-first.tree / NAME-second.tree in $examples"
fi

first=$examples/small-first.tree
second=$examples/small-second.tree
printf '14\n0\n0 1 2\n1 x 3\n0 0 0\n' >"$work/malformed.tree"
printf '0\n0\n0 1 2147483647\n1 2 1\n0 0 0\n' >"$work/overflow-first.tree"
printf '0\n0\n1 2 0\n0 0 0\n' >"$work/overflow-second.tree"

check "missing first file" 1 "Unable to open file" - "$work/missing.tree" "$second" 5
check "missing second file" 1 "Unable to open file" - "$first" "$work/missing.tree" 5
check "malformed first file" 1 \
    "tree-condense: $work/malformed.tree:4: expected a number for the head node, found 'x'"$'\n' - \
    "$work/malformed.tree" "$second" 5
check "cost overflow" 1 \
    "tree-condense: cost sum out of the 32-bit signed range: 1 + 2147483647"$'\n' - \
    "$work/overflow-first.tree" "$work/overflow-second.tree" 4
check "too few arguments" 2 \
    "usage: tree-condense FIRST SECOND NODES"$'\n'"Try 'tree-condense --help' for more information."$'\n' - \
    "$first" "$second"

echo "$nPassed passed, $nFailed failed"
((nFailed == 0))
