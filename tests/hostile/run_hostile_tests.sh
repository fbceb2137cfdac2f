#!/usr/bin/env bash
# Abusive inputs for tree-condense, black box: binary bytes, NUL bytes, a
# 100 MB number, truncated files, node counts far beyond the machine and
# millions of zero slots. Every case checks the exit status, the exact
# standard error and what reached standard output (nothing, on a failure).
# Files that cannot be opened and output that cannot be written, large
# output included, are in tests/cli/run_cli_tests.sh.
#
#   bash run_hostile_tests.sh PATH_TO_tree-condense PATH_TO_examples_dir
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
harness_init "$@"

first=$examples/small-first.tree
second=$examples/small-second.tree
expected=$examples/small-expected.tree

# Bytes from a fixed linear congruential generator, the same on every machine.
lcg_bytes() {
    local state=$1 count=$2 i hex out=""
    for ((i = 0; i < count; i++)); do
        state=$(((state * 1103515245 + 12345) & 0x7fffffff))
        printf -v hex '\\x%02x' $(((state >> 16) & 0xff))
        out+=$hex
    done
    printf '%b' "$out"
}

# --- binary and NUL bytes -------------------------------------------------------
# The generator's first byte is 0x89: not white space, sign or digit.
lcg_bytes 42 4096 >"$work/random.bin"
{
    printf '14\n0\n0 1 '
    cat "$work/random.bin"
} >"$work/random-after-record.bin"
# NUL bytes where the edge cost should start and inside the header.
printf '14\n0\n0 1 2\n1 2 \0003\n0 0 0\n' >"$work/nul-cost.tree"
printf '14\0000\n0 0 0\n' >"$work/nul-header.tree"
# NAME|FILE|AS|LINE|FIELD|BYTE
#   FILE, in the temp dir, is given AS "first" (the example second file
#   after it), "first, second missing" (a second path that does not exist:
#   the first file is read completely before the second is opened) or
#   "second" (the example first file before it). The run fails with
#   "tree-condense: FILE:LINE: expected a number for the FIELD, found byte 0xBYTE".
bytes=(
    "random bytes as first file (second missing)|random.bin|first, second missing|1|tree cost|89"
    "random bytes as second file|random.bin|second|1|tree cost|89"
    "random bytes where an edge cost belongs|random-after-record.bin|first|3|edge cost|89"
    "NUL byte before an edge cost|nul-cost.tree|first|4|edge cost|00"
    "NUL byte between the header numbers|nul-header.tree|first|1|root node|00"
)
for row in "${bytes[@]}"; do
    IFS='|' read -r name file as line field byte <<<"$row"
    case $as in
        first) files=("$work/$file" "$second") ;;
        "first, second missing") files=("$work/$file" "$work/missing.tree") ;;
        second) files=("$first" "$work/$file") ;;
    esac
    check "$name" 1 "" \
        "tree-condense: $work/$file:$line: expected a number for the $field, found byte 0x$byte"$'\n' \
        "$tool" "${files[@]}" 5
done
# A NUL byte as the single character discarded after each of a record's first
# two numbers is legal: "1\0002 5" is the edge 1 -> 2 of cost 5.
printf '14\n0\n0\0001 2\n1\0002 3\n2\0003\0004\n2 4 5\n0 0 0\n' >"$work/nul-separator.tree"
check "NUL bytes as discarded separators" 0 "@$expected" "" \
    "$tool" "$work/nul-separator.tree" "$second" 5

# --- a 100 MB run of digits -----------------------------------------------------
# As leading zeros of the tree cost the number is 14 and the run succeeds; with
# a 1 in front it is far out of range.
{
    head -c 100000000 /dev/zero | tr '\0' '0'
    printf '14\n'
    tail -n +2 "$first"
} >"$work/zeros.tree"
check "100 MB of leading zeros" 0 "@$expected" "" "$tool" "$work/zeros.tree" "$second" 5
rm "$work/zeros.tree"
{
    printf '14\n0\n0 1'
    head -c 100000000 /dev/zero | tr '\0' '0'
    printf ' 2\n0 0 0\n'
} >"$work/huge-number.tree"
check "100 MB number out of range" 1 "" \
    "tree-condense: $work/huge-number.tree:3: the head node is out of the 32-bit signed range"$'\n' \
    "$tool" "$work/huge-number.tree" "$second" 5
rm "$work/huge-number.tree"

# --- truncated files ----------------------------------------------------------
# NAME|WHERE|LINE|TEXT: the first file holds TEXT (printf %b) and the run fails
# with "unexpected end of file WHERE" on LINE, the line holding the file's
# last byte.
truncated=(
    "empty file|in the header|1|"
    "only the tree cost|in the header|1|14\n"
    "tree cost without line break|in the header|1|14"
    "header and nothing else|before the terminator record 0 0|2|14\n0"
    "inside a record|before the terminator record 0 0|4|14\n0\n0 1 2\n1 2"
    "inside a record, blank lines after|before the terminator record 0 0|6|14\n0\n0 1 2\n1 2\n\n\n"
    "after a record's first number|before the terminator record 0 0|4|14\n0\n0 1 2\n1"
    "after the terminator's first zero|before the terminator record 0 0|4|14\n0\n0 1 2\n0 "
)
for row in "${truncated[@]}"; do
    IFS='|' read -r name where line text <<<"$row"
    printf '%b' "$text" >"$work/truncated.tree"
    check "truncated: $name" 1 "" \
        "tree-condense: $work/truncated.tree:$line: unexpected end of file $where"$'\n' \
        "$tool" "$work/truncated.tree" "$second" 5
done

# --- node counts far beyond the machine -----------------------------------------
# A clear message naming a need above what is available, status 1, nothing
# written, and no kill by the kernel. Refusing takes no allocation, so the
# short timeout only catches a hang or a slow first touch of memory. Such a
# count does not fit in memory, so the run goes through scratch files, which
# it refuses first when their directory ($TMPDIR, else /tmp) lacks the 192
# bytes a node they may need; a machine whose disk has that much room would
# write the two billion zero lines of the result, which is no case for here.
scratchDir=${TMPDIR:-/tmp}
scratchFree=$(df --output=avail -B1 "$scratchDir" | tail -n 1)
for count in 2000000000 2147483647; do
    name="NODES $count with small files"
    if ((scratchFree >= count * 192)); then
        skip "$name" "$scratchDir has room for the scratch files of $count nodes"
        continue
    fi
    CHECK_TIMEOUT=20 capture "$tool" "$first" "$second" "$count"
    message=$(cat "$case_err"; printf x)
    message=${message%x}
    memory="^tree-condense: node count $count needs about ([0-9]+) MiB of memory, but only ([0-9]+) MiB are available"$'\n$'
    scratch="^tree-condense: [^:]+: needs about ([0-9]+) MiB of scratch space, but only ([0-9]+) MiB are free"$'\n$'
    if ((case_status != 1)); then
        fail "$name" "exit status $case_status, expected 1; stderr $(shown "$case_err")"
    elif ! [[ $message =~ $memory || $message =~ $scratch ]]; then
        fail "$name" "stderr $(shown "$case_err")"
    elif ((BASH_REMATCH[1] <= BASH_REMATCH[2])); then
        fail "$name" "needs ${BASH_REMATCH[1]} MiB but refused with ${BASH_REMATCH[2]} MiB available"
    elif ((BASH_REMATCH[1] < count * 16 / 1048576)); then
        fail "$name" "claims only ${BASH_REMATCH[1]} MiB, below two 16-byte edge tables"
    elif [[ -s $case_out ]]; then
        fail "$name" "stdout not empty: $(shown "$case_out")"
    else
        pass "$name"
    fi
done

# --- millions of zero slots -------------------------------------------------------
# Files holding only a header and the terminator: every one of the NODES - 1
# slots is a zero slot, the edge 0 -> 0 of cost 0. When both roots differ
# from 0, every zero slot matches the second table's zero slots, so all are
# marked and condensed away; with a root of 0 in either file every zero slot
# touches a root, none is marked, and all are written as "0 0 0".
count=3000000
printf '5\n7\n0 0 0\n' >"$work/roots-nonzero-1.tree"
printf '3\n9\n0 0 0\n' >"$work/roots-nonzero-2.tree"
printf '5\n0\n0 0 0\n' >"$work/root-zero.tree"
# NAME|FIRST|SECOND|HEADER WRITTEN|ZERO SLOTS WRITTEN
zero_slots=(
    "NODES $count, header-only files, roots not 0|roots-nonzero-1|roots-nonzero-2|5\n7|0"
    "NODES $count, header-only files, first root 0|root-zero|roots-nonzero-2|5\n0|$((count - 1))"
    "NODES $count, header-only files, second root 0|roots-nonzero-1|root-zero|5\n7|$((count - 1))"
)
for row in "${zero_slots[@]}"; do
    IFS='|' read -r name a b header slots <<<"$row"
    {
        printf '%b\n' "$header"
        awk -v n="$slots" 'BEGIN { for (i = 0; i < n; i++) print "0 0 0" }'
        printf '0 0 0\n'
    } >"$work/want.tree"
    check "$name" 0 "@$work/want.tree" "" "$tool" "$work/$a.tree" "$work/$b.tree" "$count"
done
rm "$work/want.tree"

harness_summary
