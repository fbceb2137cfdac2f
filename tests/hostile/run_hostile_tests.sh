#!/usr/bin/env bash
# Hostile inputs for tree-condense, black box: unreadable paths, binary bytes,
# NUL bytes, a 100 MB number, truncated files, huge node counts and outputs
# that cannot be written. Every case checks the exact standard error text,
# the exit status and what reached standard output (nothing, on a failure).
#
#   bash run_hostile_tests.sh PATH_TO_tree-condense PATH_TO_examples_dir
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: run_hostile_tests.sh TREE_CONDENSE EXAMPLES_DIR" >&2
    exit 2
fi
tool=$(realpath "$1")
examples=$(realpath "$2")

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-hostile.XXXXXX")
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
cp "$examples/small-first.tree" "$examples/small-second.tree" "$examples/small-expected.tree" \
    "$work/"
first=$work/small-first.tree
second=$work/small-second.tree
expected=$work/small-expected.tree

nPassed=0
nFailed=0
pass() {
    nPassed=$((nPassed + 1))
    echo "PASS $1"
}
fail() {
    nFailed=$((nFailed + 1))
    echo "FAIL $1: $2"
}

# expect NAME STATUS STDERR STDOUT -- COMMAND...
#   STDERR is the exact text expected on standard error (no line break is
#   added). STDOUT is one of:
#     empty       standard output is captured and must be empty
#     file:PATH   standard output must equal the file PATH
#     full        standard output is /dev/full
#     closed      standard output is closed
expect() {
    local name=$1 wantStatus=$2 wantErr=$3 outMode=$4
    shift 5
    local out=$work/stdout err=$work/stderr status=0
    case $outMode in
        full) "$@" >/dev/full 2>"$err" || status=$? ;;
        closed) "$@" 2>"$err" >&- || status=$? ;;
        *) "$@" >"$out" 2>"$err" || status=$? ;;
    esac
    local problems=()
    ((status == wantStatus)) || problems+=("exit status $status, expected $wantStatus")
    if ! cmp -s "$err" <(printf '%s' "$wantErr"); then
        problems+=("stderr was '$(head -c 300 "$err")', expected '$wantErr'")
    fi
    case $outMode in
        empty) [[ ! -s $out ]] || problems+=("stdout not empty: '$(head -c 100 "$out")'") ;;
        file:*) cmp -s "$out" "${outMode#file:}" || problems+=("stdout differs from ${outMode#file:}") ;;
    esac
    if ((${#problems[@]} == 0)); then
        pass "$name"
    else
        fail "$name" "$(printf '%s; ' "${problems[@]}")"
    fi
}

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

unopenable="Unable to open file"

# --- paths that cannot be read as files -------------------------------------
mkdir "$work/a-directory"
expect "directory as first file" 1 "$unopenable" empty -- \
    "$tool" "$work/a-directory" "$second" 5
expect "directory as second file" 1 "$unopenable" empty -- \
    "$tool" "$first" "$work/a-directory" 5

# Root reads anything, so the unreadable file is tried as an unprivileged
# user, from a directory that user can enter, with a copy of the binary.
as_nobody=()
if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
elif runuser -u nobody -- true 2>/dev/null; then
    as_nobody=(runuser -u nobody --)
fi
open=$work/open
mkdir "$open"
cp "$tool" "$first" "$second" "$open/"
cp "$first" "$open/locked.tree"
chmod 755 "$work" "$open"
chmod 755 "$open/$(basename "$tool")"
chmod 644 "$open/small-first.tree" "$open/small-second.tree"
chmod 000 "$open/locked.tree"
if ((${#as_nobody[@]} == 0)); then
    echo "SKIP file without read permission: cannot run as an unprivileged user"
elif "${as_nobody[@]}" cat "$open/locked.tree" >/dev/null 2>&1; then
    echo "SKIP file without read permission: the unprivileged user can still read it"
else
    unprivileged=("${as_nobody[@]}" "$open/$(basename "$tool")")
    expect "unreadable first file" 1 "$unopenable" empty -- \
        "${unprivileged[@]}" "$open/locked.tree" "$open/small-second.tree" 5
    expect "unreadable second file" 1 "$unopenable" empty -- \
        "${unprivileged[@]}" "$open/small-first.tree" "$open/locked.tree" 5
    # The same user reads the readable copies, so the refusal above is the permission.
    expect "readable files as the same user" 0 "" "file:$expected" -- \
        "${unprivileged[@]}" "$open/small-first.tree" "$open/small-second.tree" 5
fi

# --- binary bytes -------------------------------------------------------------
# The generator's first byte is 0x89: not white space, sign or digit.
lcg_bytes 42 4096 >"$work/random.bin"
expect "random bytes as first file (second missing)" 1 \
    "tree-condense: $work/random.bin:1: expected a number for the tree cost, found byte 0x89"$'\n' \
    empty -- "$tool" "$work/random.bin" "$work/missing.tree" 5
expect "random bytes as second file" 1 \
    "tree-condense: $work/random.bin:1: expected a number for the tree cost, found byte 0x89"$'\n' \
    empty -- "$tool" "$first" "$work/random.bin" 5
{
    printf '14\n0\n0 1 '
    cat "$work/random.bin"
} >"$work/random-after-record.bin"
expect "random bytes where an edge cost belongs" 1 \
    "tree-condense: $work/random-after-record.bin:3: expected a number for the edge cost, found byte 0x89"$'\n' \
    empty -- "$tool" "$work/random-after-record.bin" "$second" 5

# NUL bytes: one where the edge cost should start, one inside the header, and
# one as the single character discarded after a record's first number, which
# is legal ("1\0002 5" is the edge 1 -> 2 of cost 5).
printf '14\n0\n0 1 2\n1 2 \0003\n0 0 0\n' >"$work/nul-cost.tree"
expect "NUL byte before an edge cost" 1 \
    "tree-condense: $work/nul-cost.tree:4: expected a number for the edge cost, found byte 0x00"$'\n' \
    empty -- "$tool" "$work/nul-cost.tree" "$second" 5
printf '14\0000\n0 0 0\n' >"$work/nul-header.tree"
expect "NUL byte between the header numbers" 1 \
    "tree-condense: $work/nul-header.tree:1: expected a number for the root node, found byte 0x00"$'\n' \
    empty -- "$tool" "$work/nul-header.tree" "$second" 5
printf '14\n0\n0\0001 2\n1\0002 3\n2\0003\0004\n2 4 5\n0 0 0\n' >"$work/nul-separator.tree"
expect "NUL bytes as discarded separators" 0 "" "file:$expected" -- \
    "$tool" "$work/nul-separator.tree" "$second" 5

# --- a 100 MB run of digits -----------------------------------------------------
# As leading zeros of the tree cost the number is 14 and the run succeeds; with
# a 1 in front it is far out of range.
{
    head -c 100000000 /dev/zero | tr '\0' '0'
    printf '14\n'
    tail -n +2 "$first"
} >"$work/zeros.tree"
expect "100 MB of leading zeros" 0 "" "file:$expected" -- "$tool" "$work/zeros.tree" "$second" 5
rm "$work/zeros.tree"
{
    printf '14\n0\n0 1'
    head -c 100000000 /dev/zero | tr '\0' '0'
    printf ' 2\n0 0 0\n'
} >"$work/huge-number.tree"
expect "100 MB number out of range" 1 \
    "tree-condense: $work/huge-number.tree:3: the head node is out of the 32-bit signed range"$'\n' \
    empty -- "$tool" "$work/huge-number.tree" "$second" 5
rm "$work/huge-number.tree"

# --- truncated files ----------------------------------------------------------
# The line of an end of file is the line holding the file's last byte.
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
    expect "truncated: $name" 1 \
        "tree-condense: $work/truncated.tree:$line: unexpected end of file $where"$'\n' empty -- \
        "$tool" "$work/truncated.tree" "$second" 5
done

# --- node counts --------------------------------------------------------------
# Far more than this machine has: a clear message, status 1, quickly, and no
# kill by the kernel. The time bound only catches a hang or a slow first touch.
for count in 2000000000 2147483647; do
    name="NODES $count with small files"
    start=$(date +%s%N)
    status=0
    timeout 60 "$tool" "$first" "$second" "$count" >"$work/stdout" 2>"$work/stderr" || status=$?
    elapsed=$((($(date +%s%N) - start) / 1000000))
    message=$(cat "$work/stderr")
    pattern="^tree-condense: node count $count needs about ([0-9]+) MiB of memory, but only ([0-9]+) MiB are available$"
    if ((status != 1)); then
        fail "$name" "exit status $status, expected 1; stderr '$message'"
    elif ! [[ $message =~ $pattern ]] || [[ $(tail -c 1 "$work/stderr" | od -An -c) != *'\n'* ]]; then
        fail "$name" "stderr was '$message'"
    elif ((BASH_REMATCH[1] <= BASH_REMATCH[2])); then
        fail "$name" "needs ${BASH_REMATCH[1]} MiB but refused with ${BASH_REMATCH[2]} MiB available"
    elif ((BASH_REMATCH[1] < count * 16 / 1048576)); then
        fail "$name" "claims only ${BASH_REMATCH[1]} MiB, below two 16-byte edge tables"
    elif [[ -s $work/stdout ]]; then
        fail "$name" "stdout not empty"
    elif ((elapsed > 20000)); then
        fail "$name" "took ${elapsed} ms"
    else
        pass "$name (${elapsed} ms)"
    fi
done

# Millions of nodes with files holding only a header and the terminator: every
# slot is a zero slot, the edge 0 -> 0 of cost 0.
count=3000000
printf '5\n7\n0 0 0\n' >"$work/roots-nonzero-1.tree"
printf '3\n9\n0 0 0\n' >"$work/roots-nonzero-2.tree"
printf '5\n0\n0 0 0\n' >"$work/root-zero.tree"
# Both roots differ from 0: every zero slot matches the second table's zero
# slots, so all are marked and condensed away; only the header and the
# terminator remain.
printf '5\n7\n0 0 0\n' >"$work/want-header-only"
expect "NODES $count, header-only files, roots not 0" 0 "" "file:$work/want-header-only" -- \
    "$tool" "$work/roots-nonzero-1.tree" "$work/roots-nonzero-2.tree" "$count"

# A root of 0 in either file: every zero slot touches a root, none is marked,
# and all NODES - 1 are written as "0 0 0" before the terminator.
zero_slot_output() {
    local name=$1 header=$2
    shift 2
    local status=0
    "$tool" "$@" "$count" >"$work/stdout" 2>"$work/stderr" || status=$?
    local nLines first2 nOther
    nLines=$(wc -l <"$work/stdout")
    first2=$(head -n 2 "$work/stdout" | tr '\n' ' ')
    nOther=$(tail -n +3 "$work/stdout" | grep -cvx '0 0 0' || true)
    if ((status != 0)) || [[ -s $work/stderr ]]; then
        fail "$name" "exit status $status, stderr '$(head -c 200 "$work/stderr")'"
    elif ((nLines != count + 2)); then
        fail "$name" "$nLines lines, expected $((count + 2))"
    elif [[ $first2 != "$header" ]] || [[ $(tail -n 1 "$work/stdout") != "0 0 0" ]]; then
        fail "$name" "header '$first2', last line '$(tail -n 1 "$work/stdout")'"
    elif ((nOther != 0)) || [[ $(tail -c 1 "$work/stdout" | od -An -c) != *'\n'* ]]; then
        fail "$name" "$nOther lines after the header are not '0 0 0', or no final line break"
    else
        pass "$name"
    fi
}
zero_slot_output "NODES $count, header-only files, first root 0" "5 0 " \
    "$work/root-zero.tree" "$work/roots-nonzero-2.tree"
zero_slot_output "NODES $count, header-only files, second root 0" "5 7 " \
    "$work/roots-nonzero-1.tree" "$work/root-zero.tree"

# --- output that cannot be written ----------------------------------------------
enospc="tree-condense: write error: No space left on device"$'\n'
ebadf="tree-condense: write error: Bad file descriptor"$'\n'
expect "stdout is /dev/full" 1 "$enospc" full -- "$tool" "$first" "$second" 5
expect "stdout is closed" 1 "$ebadf" closed -- "$tool" "$first" "$second" 5
expect "large result to /dev/full" 1 "$enospc" full -- \
    "$tool" "$work/root-zero.tree" "$work/roots-nonzero-2.tree" "$count"
expect "large result to closed stdout" 1 "$ebadf" closed -- \
    "$tool" "$work/root-zero.tree" "$work/roots-nonzero-2.tree" "$count"
expect "--help to /dev/full" 1 "$enospc" full -- "$tool" --help
expect "--version to /dev/full" 1 "$enospc" full -- "$tool" --version
expect "--help to closed stdout" 1 "$ebadf" closed -- "$tool" --help

echo "$nPassed passed, $nFailed failed"
((nFailed == 0))
