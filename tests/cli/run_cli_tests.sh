#!/usr/bin/env bash
# Black-box tests of the tree-condense executable: exit status, exact standard
# output and exact standard error of each case.
#
# usage: run_cli_tests.sh PATH_TO_tree-condense PATH_TO_examples_dir
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 PATH_TO_tree-condense PATH_TO_examples_dir" >&2
    exit 2
fi
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$2" && pwd)
[[ -x $bin ]] || { echo "not an executable: $bin" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'chmod -R u+rwx "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT

nPassed=0
nFailed=0

usage=$'usage: tree-condense FIRST SECOND NODES\nTry \'tree-condense --help\' for more information.\n'
first=$examples/small-first.tree
second=$examples/small-second.tree

# A tree file in the temp dir: mk NAME TEXT (TEXT written byte for byte).
mk() {
    printf '%s' "$2" >"$tmp/$1"
}

# Shows a captured file in one line, escapes visible, at most 200 bytes.
show() {
    local text
    text=$(head -c 200 "$1"; printf x)
    text=${text%x}
    printf '%q' "$text"
}

# check NAME STATUS STDOUT STDERR CMD...
#   STDOUT, STDERR: the exact expected text, or @PATH for a file's contents.
#   OUT_MODE (environment): file (default), full (/dev/full) or closed (>&-);
#   with full or closed, STDOUT is not checked.
#   RUN_AS (environment): a command prefix such as a setpriv call.
check() {
    local name=$1 wantStatus=$2 wantOut=$3 wantErr=$4
    shift 4
    local mode=${OUT_MODE:-file}
    local out=$tmp/.out err=$tmp/.err status
    : >"$out"
    local -a prefix=()
    if [[ -n ${RUN_AS:-} ]]; then read -r -a prefix <<<"$RUN_AS"; fi
    case $mode in
        file) if timeout 20 ${prefix[@]+"${prefix[@]}"} "$@" >"$out" 2>"$err"; then status=0; else status=$?; fi ;;
        full) if timeout 20 ${prefix[@]+"${prefix[@]}"} "$@" >/dev/full 2>"$err"; then status=0; else status=$?; fi ;;
        closed) if timeout 20 ${prefix[@]+"${prefix[@]}"} "$@" >&- 2>"$err"; then status=0; else status=$?; fi ;;
    esac

    local -a problems=()
    [[ $status == "$wantStatus" ]] || problems+=("status $status, want $wantStatus")
    if [[ $mode == file ]]; then
        if [[ $wantOut == @* ]]; then cp "${wantOut#@}" "$tmp/.wantOut"; else printf '%s' "$wantOut" >"$tmp/.wantOut"; fi
        cmp -s "$out" "$tmp/.wantOut" || problems+=("stdout $(show "$out"), want $(show "$tmp/.wantOut")")
    fi
    if [[ $wantErr == @* ]]; then cp "${wantErr#@}" "$tmp/.wantErr"; else printf '%s' "$wantErr" >"$tmp/.wantErr"; fi
    cmp -s "$err" "$tmp/.wantErr" || problems+=("stderr $(show "$err"), want $(show "$tmp/.wantErr")")

    if [[ ${#problems[@]} -eq 0 ]]; then
        nPassed=$((nPassed + 1))
    else
        nFailed=$((nFailed + 1))
        local IFS=';'
        echo "FAIL $name: ${problems[*]}"
    fi
}

# Records a failure or a pass for a condition checked outside check().
verdict() {
    local name=$1 ok=$2 detail=$3
    if [[ $ok == yes ]]; then
        nPassed=$((nPassed + 1))
    else
        nFailed=$((nFailed + 1))
        echo "FAIL $name: $detail"
    fi
}

# --- Worked example and argument handling -----------------------------------

check worked-example 0 "@$examples/small-expected.tree" "" "$bin" "$first" "$second" 5

check no-args 2 "" "$usage" "$bin"
check one-arg 2 "" "$usage" "$bin" "$first"
check two-args 2 "" "$usage" "$bin" "$first" "$second"
check two-args-help-first 2 "" "$usage" "$bin" --help "$second"
check one-unknown-option 2 "" "$usage" "$bin" --helpme

for opt in --help -h; do
    name=help$opt
    if timeout 20 "$bin" "$opt" >"$tmp/.out" 2>"$tmp/.err"; then status=0; else status=$?; fi
    if [[ $status -ne 0 ]]; then
        verdict "$name" no "status $status, want 0"
    elif [[ ! -s $tmp/.out ]]; then
        verdict "$name" no "empty stdout"
    elif ! grep -qi usage "$tmp/.out"; then
        verdict "$name" no "stdout does not mention usage: $(show "$tmp/.out")"
    elif [[ -s $tmp/.err ]]; then
        verdict "$name" no "stderr $(show "$tmp/.err"), want empty"
    else
        verdict "$name" yes ""
    fi
done
check version 0 $'tree-condense 1.0.0\n' "" "$bin" --version

cp "$first" "$tmp/--help"
# shellcheck disable=SC2016
check file-named-help 0 "@$examples/small-expected.tree" "" \
    bash -c 'cd "$1" && exec "$2" --help "$3" 5' _ "$tmp" "$bin" "$second"
check fourth-arg-ignored 0 "@$examples/small-expected.tree" "" "$bin" "$first" "$second" 5 extra
check fourth-and-fifth-args-ignored 0 "@$examples/small-expected.tree" "" \
    "$bin" "$first" "$second" 5 --version -h

# --- NODES conversion ----------------------------------------------------------

# Three shared edges 0->1->2->3: the chain after the root condenses into 0->3.
mk chain1.tree $'7\n0\n0 1 2\n1 2 3\n2 3 4\n0 0 0\n'
mk chain2.tree $'10\n0\n0 1 1\n1 2 1\n2 3 1\n0 0 0\n'
chain4=$'7\n0\n0 3 9\n0 0 0\n'
chain5=$'7\n0\n0 3 9\n0 0 0\n0 0 0\n'  # one zero slot, kept: 0->0 touches the root
check nodes-4 0 "$chain4" "" "$bin" "$tmp/chain1.tree" "$tmp/chain2.tree" 4
check nodes-4x 0 "$chain4" "" "$bin" "$tmp/chain1.tree" "$tmp/chain2.tree" 4x
check nodes-leading-blank-plus 0 "$chain4" "" "$bin" "$tmp/chain1.tree" "$tmp/chain2.tree" "  +4"
check nodes-4.9 0 "$chain4" "" "$bin" "$tmp/chain1.tree" "$tmp/chain2.tree" 4.9
check nodes-5 0 "$chain5" "" "$bin" "$tmp/chain1.tree" "$tmp/chain2.tree" 5

mk head1.tree $'5\n1\n0 0 0\n'
mk head2.tree $'8\n2\n0 0\n'
for nodes in x "" -3 -2147483648 0 1; do
    check "nodes-as-0-or-1:'$nodes'" 0 $'5\n1\n0 0 0\n' "" "$bin" "$tmp/head1.tree" "$tmp/head2.tree" "$nodes"
done
for nodes in 99999999999 2147483648 -2147483649 -99999999999 "  2147483648x"; do
    check "nodes-out-of-range:'$nodes'" 2 "" "tree-condense: node count out of range: $nodes"$'\n' \
        "$bin" "$tmp/head1.tree" "$tmp/head2.tree" "$nodes"
done
check nodes-1-leaves-no-slot 1 "" \
    "tree-condense: $tmp/chain1.tree:3: more than 0 edge records before the terminator (node count 1)"$'\n' \
    "$bin" "$tmp/chain1.tree" "$tmp/chain2.tree" 1

# --- Files that cannot be opened -------------------------------------------------

nofile="Unable to open file"
check missing-first 1 "" "$nofile" "$bin" "$tmp/missing.tree" "$second" 5
check missing-second 1 "" "$nofile" "$bin" "$first" "$tmp/missing.tree" 5
check missing-both 1 "" "$nofile" "$bin" "$tmp/missing1.tree" "$tmp/missing2.tree" 5
mkdir "$tmp/dir.tree"
check directory-first 1 "" "$nofile" "$bin" "$tmp/dir.tree" "$second" 5
check directory-second 1 "" "$nofile" "$bin" "$first" "$tmp/dir.tree" 5

mk bad1.tree $'14\n0\n0 1 2\n1 2 x\n0 0 0\n'
check malformed-first-missing-second 1 "" \
    "tree-condense: $tmp/bad1.tree:4: expected a number for the edge cost, found 'x'"$'\n' \
    "$bin" "$tmp/bad1.tree" "$tmp/missing.tree" 5

# Unreadable files: root reads anything, so run the tool as user nobody.
chmod 755 "$tmp"
cp "$first" "$tmp/noperm.tree"
chmod 000 "$tmp/noperm.tree"
cp "$first" "$tmp/ok1.tree"
cp "$second" "$tmp/ok2.tree"
chmod 644 "$tmp/ok1.tree" "$tmp/ok2.tree"
asNobody=""
if command -v setpriv >/dev/null; then
    asNobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
elif command -v runuser >/dev/null && id nobody >/dev/null 2>&1; then
    asNobody="runuser -u nobody --"
fi
# shellcheck disable=SC2086
if [[ -n $asNobody ]] && $asNobody "$bin" --version >/dev/null 2>&1 &&
    ! $asNobody cat "$tmp/noperm.tree" >/dev/null 2>&1; then
    RUN_AS=$asNobody check unreadable-first 1 "" "$nofile" "$bin" "$tmp/noperm.tree" "$tmp/ok2.tree" 5
    RUN_AS=$asNobody check unreadable-second 1 "" "$nofile" "$bin" "$tmp/ok1.tree" "$tmp/noperm.tree" 5
    RUN_AS=$asNobody check readable-as-nobody 0 "@$examples/small-expected.tree" "" \
        "$bin" "$tmp/ok1.tree" "$tmp/ok2.tree" 5
else
    echo "SKIP unreadable-first, unreadable-second: cannot run the tool as an unprivileged user"
fi

# --- Malformed contents ------------------------------------------------------------

mk one1.tree $'1\n0\n0 1 1\n0 0 0\n'
mk bad2-surplus.tree $'10\n0\n0 1 1\n\n1 2 1\n0 0 0\n'
check malformed-second-surplus 1 "" \
    "tree-condense: $tmp/bad2-surplus.tree:5: more than 1 edge records before the terminator (node count 2)"$'\n' \
    "$bin" "$tmp/one1.tree" "$tmp/bad2-surplus.tree" 2
mk bad2-eof.tree $'10\n0\n0 1'
check malformed-second-eof 1 "" \
    "tree-condense: $tmp/bad2-eof.tree:3: unexpected end of file before the terminator record 0 0"$'\n' \
    "$bin" "$first" "$tmp/bad2-eof.tree" 5
mk bad2-header.tree $'10\n'
check malformed-second-header 1 "" \
    "tree-condense: $tmp/bad2-header.tree:1: unexpected end of file in the header"$'\n' \
    "$bin" "$first" "$tmp/bad2-header.tree" 5
mk empty.tree ""
check empty-first 1 "" "tree-condense: $tmp/empty.tree:1: unexpected end of file in the header"$'\n' \
    "$bin" "$tmp/empty.tree" "$second" 5
printf '14\n0\n1 2 \001\n0 0 0\n' >"$tmp/ctl.tree"
check control-byte-first 1 "" \
    "tree-condense: $tmp/ctl.tree:3: expected a number for the edge cost, found byte 0x01"$'\n' \
    "$bin" "$tmp/ctl.tree" "$second" 5
mk range.tree $'14\n0\n1 2 2147483648\n0 0 0\n'
check out-of-range-first 1 "" \
    "tree-condense: $tmp/range.tree:3: the edge cost is out of the 32-bit signed range"$'\n' \
    "$bin" "$tmp/range.tree" "$second" 5
# The path is written as given, here relative.
# shellcheck disable=SC2016
check malformed-relative-path 1 "" \
    "tree-condense: ./bad1.tree:4: expected a number for the edge cost, found 'x'"$'\n' \
    bash -c 'cd "$1" && exec "$2" ./bad1.tree "$3" 5' _ "$tmp" "$bin" "$second"
# A terminator without its third number is complete.
mk short-term.tree $'14\n0\n0 1 2\n1 2 3\n2 3 4\n2 4 5\n0 0'
check terminator-without-cost 0 "@$examples/small-expected.tree" "" "$bin" "$tmp/short-term.tree" "$second" 5

# --- Standard output that cannot be written ----------------------------------

enospc=$'tree-condense: write error: No space left on device\n'
ebadf=$'tree-condense: write error: Bad file descriptor\n'
OUT_MODE=full check stdout-dev-full 1 "" "$enospc" "$bin" "$first" "$second" 5
OUT_MODE=closed check stdout-closed 1 "" "$ebadf" "$bin" "$first" "$second" 5
OUT_MODE=full check help-to-dev-full 1 "" "$enospc" "$bin" --help
OUT_MODE=closed check version-stdout-closed 1 "" "$ebadf" "$bin" --version
OUT_MODE=full check version-to-dev-full 1 "" "$enospc" "$bin" --version

# --- Cost sums -------------------------------------------------------------------

# 0->1 then 1->2, with 1->2 shared: 0->1 is extended to 0->2 and takes both costs.
mk sum2.tree $'0\n0\n0 1 0\n1 2 0\n0 0 0\n'
mk sumhi.tree $'0\n0\n0 1 1073741824\n1 2 1073741824\n0 0 0\n'
check cost-overflow-high 1 "" "tree-condense: cost sum out of the 32-bit signed range: 1073741824 + 1073741824"$'\n' \
    "$bin" "$tmp/sumhi.tree" "$tmp/sum2.tree" 3
mk sumlo.tree $'0\n0\n0 1 -1073741825\n1 2 -1073741825\n0 0 0\n'
check cost-overflow-low 1 "" "tree-condense: cost sum out of the 32-bit signed range: -1073741825 + -1073741825"$'\n' \
    "$bin" "$tmp/sumlo.tree" "$tmp/sum2.tree" 3
# 2147483647 and 1 in a chain: the message names both, in either order.
mk summax.tree $'0\n0\n0 1 2147483647\n1 2 1\n0 0 0\n'
if timeout 20 "$bin" "$tmp/summax.tree" "$tmp/sum2.tree" 3 >"$tmp/.out" 2>"$tmp/.err"; then status=0; else status=$?; fi
pre="tree-condense: cost sum out of the 32-bit signed range:"
if [[ $status -eq 1 && ! -s $tmp/.out ]] &&
    { cmp -s "$tmp/.err" <(printf '%s 1 + 2147483647\n' "$pre") ||
        cmp -s "$tmp/.err" <(printf '%s 2147483647 + 1\n' "$pre"); }; then
    verdict cost-overflow-max-plus-one yes ""
else
    verdict cost-overflow-max-plus-one no "status $status, stdout $(show "$tmp/.out"), stderr $(show "$tmp/.err")"
fi
# Sums that just fit.
mk sumfit.tree $'0\n0\n0 1 2147483646\n1 2 1\n0 0 0\n'
check cost-sum-int-max-fits 0 $'0\n0\n0 2 2147483647\n0 0 0\n' "" "$bin" "$tmp/sumfit.tree" "$tmp/sum2.tree" 3
mk sumfitlo.tree $'0\n0\n0 1 -2147483647\n1 2 -1\n0 0 0\n'
check cost-sum-int-min-fits 0 $'0\n0\n0 2 -2147483648\n0 0 0\n' "" "$bin" "$tmp/sumfitlo.tree" "$tmp/sum2.tree" 3

# --- Zero slots and feeding output back -------------------------------------

# Node 0 in neither file, the second file has all four edges: the three unfilled
# slots of the first table are written as "0 0 0" before the terminator.
mk zero1.tree $'3\n9\n9 8 1\n0 0 0\n'
mk zero2.tree $'4\n9\n9 8 1\n8 7 1\n7 6 1\n6 5 1\n0 0 0\n'
check zero-slots-written 0 $'3\n9\n9 8 1\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n' "" \
    "$bin" "$tmp/zero1.tree" "$tmp/zero2.tree" 5
# When both tables have unfilled slots, the zero slots are shared and condensed.
check zero-slots-both-files-condensed 0 $'3\n9\n9 8 1\n0 0 0\n' "" \
    "$bin" "$tmp/zero1.tree" "$tmp/zero1.tree" 5
{
    printf '4\n9\n9 8 1\n8 2000 1\n'
    for ((i = 2000; i < 2997; i++)); do printf '%d %d 1\n' "$i" $((i + 1)); done
    printf '0 0 0\n'
} >"$tmp/zero2-big.tree"
check many-zero-slots 0 "$(printf '3\n9\n9 8 1\n'; for ((i = 0; i < 998; i++)); do printf '0 0 0\n'; done; printf '0 0 0')"$'\n' "" \
    "$bin" "$tmp/zero1.tree" "$tmp/zero2-big.tree" 1000
# With unfilled slots in the second table as well, the zero slots are shared.
check many-zero-slots-both-unfilled 0 $'3\n9\n9 8 1\n0 0 0\n' "" \
    "$bin" "$tmp/zero1.tree" "$tmp/zero2.tree" 1000

# The output of a run is a valid tree file.
if timeout 20 "$bin" "$first" "$second" 5 >"$tmp/round1.tree" 2>"$tmp/.err"; then
    check output-fed-back-as-first 0 $'14\n0\n0 3 9\n3 4 5\n0 0 0\n0 0 0\n0 0 0\n' "" "$bin" "$tmp/round1.tree" "$second" 5
    check output-fed-back-as-both 0 $'14\n0\n0 4 14\n0 0 0\n0 0 0\n0 0 0\n' "" "$bin" "$tmp/round1.tree" "$tmp/round1.tree" 5
    check output-against-itself-nodes-3 0 $'14\n0\n0 4 14\n0 0 0\n' "" "$bin" "$tmp/round1.tree" "$tmp/round1.tree" 3
else
    verdict output-fed-back no "the worked example failed, stderr $(show "$tmp/.err")"
fi

echo "$nPassed passed, $nFailed failed"
[[ $nFailed -eq 0 ]]
