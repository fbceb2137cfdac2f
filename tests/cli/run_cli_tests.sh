#!/usr/bin/env bash
# Black-box tests of the documented behaviour of tree-condense: arguments,
# NODES conversion, every message and exit status (files that cannot be
# opened, malformed files, output that cannot be written), cost sums, zero
# slots and output fed back. Each case checks the exit status, the exact
# standard output and the exact standard error. Abusive inputs are in
# tests/hostile/run_hostile_tests.sh.
#
#   bash run_cli_tests.sh PATH_TO_tree-condense PATH_TO_examples_dir
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
harness_init "$@"

usage=$'usage: tree-condense FIRST SECOND NODES\nTry \'tree-condense --help\' for more information.\n'
first=$examples/small-first.tree
second=$examples/small-second.tree
expected=$examples/small-expected.tree

# mk NAME TEXT: the file NAME in the temp dir, holding TEXT byte for byte.
mk() {
    printf '%s' "$2" >"$work/$1"
}

# --- Worked example and argument handling -----------------------------------

check worked-example 0 "@$expected" "" "$tool" "$first" "$second" 5
# Files that are pipes: standard input by its path, and process substitution.
# shellcheck disable=SC2016
check first-from-dev-stdin 0 "@$expected" "" \
    bash -c 'exec "$1" /dev/stdin "$3" 5 <"$2"' _ "$tool" "$first" "$second"
# shellcheck disable=SC2016
check both-through-process-substitution 0 "@$expected" "" \
    bash -c 'exec "$1" <(cat "$2") <(cat "$3") 5' _ "$tool" "$first" "$second"

# A producer that keeps its pipe open after the terminator line (for 20 s
# here) does not hold the run, whichever file it feeds: the files are read up
# to their terminators and no further. The short timeout fails a run that
# waits for the pipe's end.
# shellcheck disable=SC2016
keptOpen='"$1" "$2" "$3" 5 < <(cat "$4"; exec sleep 20); status=$?; kill $! 2>/dev/null; exit $status'
CHECK_TIMEOUT=5 check first-from-a-pipe-kept-open 0 "@$expected" "" \
    bash -c "$keptOpen" _ "$tool" /dev/stdin "$second" "$first"
CHECK_TIMEOUT=5 check second-from-a-pipe-kept-open 0 "@$expected" "" \
    bash -c "$keptOpen" _ "$tool" "$first" /dev/stdin "$second"

check no-args 2 "" "$usage" "$tool"
check one-arg 2 "" "$usage" "$tool" "$first"
check two-args 2 "" "$usage" "$tool" "$first" "$second"
check two-args-help-first 2 "" "$usage" "$tool" --help "$second"
check one-unknown-option 2 "" "$usage" "$tool" --helpme

# The help text itself is free; it must exist, go to stdout and mention the
# usage (in any case of letters).
for opt in --help -h; do
    check "help$opt" 0 '~[Uu][Ss][Aa][Gg][Ee]' "" "$tool" "$opt"
done
# It ends as GNU programs' help does: where to report bugs, the home page.
check help-ends-with-addresses 0 \
    $'~\nReport bugs to: <https://[^>]+/issues>\ntree-condense home page: <https://[^>]+/>\n$' "" \
    "$tool" --help
check version 0 \
    "~^tree-condense \(tree-condense\) [0-9]+\.[0-9]+\.[0-9]+"$'\n''Copyright \(C\) 2026 The tree-condense authors'$'\n''License MIT: <https://opensource\.org/licenses/MIT>\.'$'\n''This is free software: you are free to change and redistribute it\.'$'\n''There is NO WARRANTY, to the extent permitted by law\.'$'\n''$' \
    "" "$tool" --version

# With three or more arguments every argument is a path or a count.
cp "$first" "$work/--help"
# shellcheck disable=SC2016
check file-named-help 0 "@$expected" "" \
    bash -c 'cd "$1" && exec "$2" --help "$3" 5' _ "$work" "$tool" "$second"
check fourth-arg-ignored 0 "@$expected" "" "$tool" "$first" "$second" 5 extra
check fourth-and-fifth-args-ignored 0 "@$expected" "" \
    "$tool" "$first" "$second" 5 --version -h

# --- NODES conversion ----------------------------------------------------------

# Three shared edges 0->1->2->3: the chain after the root condenses into 0->3.
mk chain1.tree $'7\n0\n0 1 2\n1 2 3\n2 3 4\n0 0 0\n'
mk chain2.tree $'10\n0\n0 1 1\n1 2 1\n2 3 1\n0 0 0\n'
# Read like atoi: each of these is 4, three slots for the three edges.
for nodes in 4 4x "  +4" 4.9; do
    check "nodes-as-4:'$nodes'" 0 $'7\n0\n0 3 9\n0 0 0\n' "" \
        "$tool" "$work/chain1.tree" "$work/chain2.tree" "$nodes"
done
# One zero slot more, kept: 0->0 touches the root.
check nodes-5 0 $'7\n0\n0 3 9\n0 0 0\n0 0 0\n' "" "$tool" "$work/chain1.tree" "$work/chain2.tree" 5

mk head1.tree $'5\n1\n0 0 0\n'
mk head2.tree $'8\n2\n0 0\n'
for nodes in x "" -3 -2147483648 0 1; do
    check "nodes-as-0-or-1:'$nodes'" 0 $'5\n1\n0 0 0\n' "" "$tool" "$work/head1.tree" "$work/head2.tree" "$nodes"
done
for nodes in 99999999999 2147483648 -2147483649 -99999999999 "  2147483648x"; do
    check "nodes-out-of-range:'$nodes'" 2 "" "tree-condense: node count out of range: $nodes"$'\n' \
        "$tool" "$work/head1.tree" "$work/head2.tree" "$nodes"
done
check nodes-1-leaves-no-slot 1 "" \
    "tree-condense: $work/chain1.tree:3: more than 0 edge records before the terminator (node count 1)"$'\n' \
    "$tool" "$work/chain1.tree" "$work/chain2.tree" 1

# --- Files that cannot be opened -------------------------------------------------

# Readable copies of the example pair, a directory and a file nobody but root
# may read. Root reads anything, so the locked file is tried as an
# unprivileged user (need_unprivileged); the other rows run as the caller.
declare -A path=(
    [ok1]=$work/ok1.tree [ok2]=$work/ok2.tree
    [missing]=$work/missing.tree [missing2]=$work/missing2.tree
    [directory]=$work/dir.tree [locked]=$work/locked.tree
)
cp "$first" "${path[ok1]}"
cp "$second" "${path[ok2]}"
cp "$first" "${path[locked]}"
mkdir "${path[directory]}"
chmod 644 "${path[ok1]}" "${path[ok2]}"
chmod 000 "${path[locked]}"
# NAME|FIRST|SECOND, FIRST and SECOND being keys of path.
unopenable=(
    "missing-first|missing|ok2"
    "missing-second|ok1|missing"
    "missing-both|missing|missing2"
    "directory-first|directory|ok2"
    "directory-second|ok1|directory"
    "unreadable-first|locked|ok2"
    "unreadable-second|ok1|locked"
)
for row in "${unopenable[@]}"; do
    IFS='|' read -r name a b <<<"$row"
    if [[ $a == locked || $b == locked ]]; then
        need_unprivileged "$name" || continue
        check "$name" 1 "" "Unable to open file" \
            "${as_nobody[@]}" "$nobody_tool" "${path[$a]}" "${path[$b]}" 5
    else
        check "$name" 1 "" "Unable to open file" "$tool" "${path[$a]}" "${path[$b]}" 5
    fi
done
# The same user reads the readable copies, so the refusals above are the permission.
if need_unprivileged readable-as-nobody; then
    check readable-as-nobody 0 "@$expected" "" \
        "${as_nobody[@]}" "$nobody_tool" "${path[ok1]}" "${path[ok2]}" 5
fi

# --- Malformed contents ------------------------------------------------------------

mk one1.tree $'1\n0\n0 1 1\n0 0 0\n'
# NAME|FIRST|SECOND|NODES|CONTENT|LINE|MESSAGE
#   The file "bad" holds CONTENT (printf %b); "small" is the example file for
#   its position, "one" a tree of one edge, "missing" a path that does not
#   exist (the first file is read completely before the second is opened).
#   The run fails with "tree-condense: BAD_PATH:LINE: MESSAGE". Files cut
#   short, an empty one included, are the hostile tests' truncated files.
malformed=(
    "malformed-first-missing-second|bad|missing|5|14\n0\n0 1 2\n1 2 x\n0 0 0\n|4|expected a number for the edge cost, found 'x'"
    "control-byte-first|bad|small|5|14\n0\n1 2 \001\n0 0 0\n|3|expected a number for the edge cost, found byte 0x01"
    "out-of-range-first|bad|small|5|14\n0\n1 2 2147483648\n0 0 0\n|3|the edge cost is out of the 32-bit signed range"
    "malformed-second-surplus|one|bad|2|10\n0\n0 1 1\n\n1 2 1\n0 0 0\n|5|more than 1 edge records before the terminator (node count 2)"
    "malformed-second-eof|small|bad|5|10\n0\n0 1|3|unexpected end of file before the terminator record 0 0"
    "malformed-second-header|small|bad|5|10\n|1|unexpected end of file in the header"
)
# row_file KIND SMALL: the path a row's KIND stands for; SMALL is the example
# file of that position.
row_file() {
    case $1 in
        bad) echo "$bad" ;;
        small) echo "$2" ;;
        one) echo "$work/one1.tree" ;;
        missing) echo "$work/missing.tree" ;;
    esac
}
for row in "${malformed[@]}"; do
    IFS='|' read -r name a b nodes content line message <<<"$row"
    bad=$work/$name.tree
    printf '%b' "$content" >"$bad"
    check "$name" 1 "" "tree-condense: $bad:$line: $message"$'\n' \
        "$tool" "$(row_file "$a" "$first")" "$(row_file "$b" "$second")" "$nodes"
done
# The path is written as given, here relative.
mk bad1.tree $'14\n0\n0 1 2\n1 2 x\n0 0 0\n'
# shellcheck disable=SC2016
check malformed-relative-path 1 "" \
    "tree-condense: ./bad1.tree:4: expected a number for the edge cost, found 'x'"$'\n' \
    bash -c 'cd "$1" && exec "$2" ./bad1.tree "$3" 5' _ "$work" "$tool" "$second"
# A terminator without its third number is complete.
mk short-term.tree $'14\n0\n0 1 2\n1 2 3\n2 3 4\n2 4 5\n0 0'
check terminator-without-cost 0 "@$expected" "" "$tool" "$work/short-term.tree" "$second" 5

# --- Standard output that cannot be written ----------------------------------

# Each kind of output, to a full device and to a closed descriptor: status 1
# and the reason, also for the help and version texts. The large result
# (3,000,000 zero slots, some 18 MB; its contents are checked in the hostile
# tests) fails past the first output block.
mk root-zero.tree $'5\n0\n0 0 0\n'
mk root-nine.tree $'3\n9\n0 0 0\n'
for what in run help version large-result; do
    case $what in
        run) args=("$first" "$second" 5) ;;
        help) args=(--help) ;;
        version) args=(--version) ;;
        large-result) args=("$work/root-zero.tree" "$work/root-nine.tree" 3000000) ;;
    esac
    STDOUT_TO=/dev/full check "$what-to-dev-full" 1 '*' \
        $'tree-condense: write error: No space left on device\n' "$tool" "${args[@]}"
    STDOUT_TO=closed check "$what-to-closed-stdout" 1 '*' \
        $'tree-condense: write error: Bad file descriptor\n' "$tool" "${args[@]}"
done

# A non-blocking pipe that is full is waited on, as a blocking one would be:
# the output arrives whole, for the tree (here 300000 lines) and the texts.
nonblocking=$(dirname "${BASH_SOURCE[0]}")/../nonblocking_stdout.py
{
    printf '5\n0\n'
    awk 'BEGIN { for (i = 0; i < 300000; i++) print "0 0 0" }'
} >"$work/root-zero-300000.out"
if command -v python3 >/dev/null; then
    check nonblocking-stdout-full 0 "@$work/root-zero-300000.out" "" \
        python3 "$nonblocking" "$tool" "$work/root-zero.tree" "$work/root-nine.tree" 300000
    check nonblocking-stdout-full-help 0 '~[Uu][Ss][Aa][Gg][Ee]' "" python3 "$nonblocking" "$tool" --help
else
    skip nonblocking-stdout-full "python3 is not installed"
    skip nonblocking-stdout-full-help "python3 is not installed"
fi

# --- An input as the output ---------------------------------------------------

# The shell empties a file opened with ">" (or finds it empty with "1<>")
# before the run begins: the run does not read it, as cat would not, and says
# so; the file stays empty. The file is known by its device and inode, so a
# link to it is found as well, and named as given. Appended to (">>"), or
# written over ("1<>") while it still holds the input, the file is read
# whole before anything is written, and the run goes on.
# shellcheck disable=SC2016
asOutput='cd "$1" && case $2 in
        ">") exec "$3" "$4" "$5" 5 >"$6" ;;
        ">>") exec "$3" "$4" "$5" 5 >>"$6" ;;
        "1<>") exec "$3" "$4" "$5" 5 1<>"$6" ;;
    esac'
io=$work/io
mkdir "$io"
# NAME|OPEN|FIRST|SECOND|OUTPUT|STATUS|STDERR|OUTPUT AFTER
#   Paths in the directory io: a.tree and b.tree copies of the example pair,
#   link.tree a hard link to a.tree, empty.tree an empty file. STDERR is the
#   message after "tree-condense: ". OUTPUT AFTER: empty, appended (a.tree,
#   then the expected result) or over (the expected result over a.tree).
inputAsOutput=(
    "first-is-output|>|a.tree|b.tree|a.tree|1|a.tree: input file is output file|empty"
    "second-is-output|>|a.tree|b.tree|b.tree|1|b.tree: input file is output file|empty"
    "link-to-first-is-output|>|link.tree|b.tree|a.tree|1|link.tree: input file is output file|empty"
    "relative-first-is-output|>|./a.tree|b.tree|a.tree|1|./a.tree: input file is output file|empty"
    "empty-first-is-output-read-write|1<>|empty.tree|b.tree|empty.tree|1|empty.tree: input file is output file|empty"
    "empty-first-appended-to|>>|empty.tree|b.tree|empty.tree|1|empty.tree:1: unexpected end of file in the header|empty"
    "first-appended-to|>>|a.tree|b.tree|a.tree|0||appended"
    "first-written-over|1<>|a.tree|b.tree|a.tree|0||over"
)
ioOutput() {
    local target=$io/$out
    case $after in
        empty) : >"$work/io.want" ;;
        appended) cat "$first" "$expected" >"$work/io.want" ;;
        over) { cat "$expected"; tail -c +$(($(stat -c %s "$expected") + 1)) "$first"; } >"$work/io.want" ;;
    esac
    cmp -s "$target" "$work/io.want" ||
        problems+=("$out holds $(shown "$target"), want $(shown "$work/io.want")")
}
for row in "${inputAsOutput[@]}"; do
    IFS='|' read -r name open a b out status message after <<<"$row"
    rm -f "$io"/*
    cp "$first" "$io/a.tree"
    cp "$second" "$io/b.tree"
    ln "$io/a.tree" "$io/link.tree"
    : >"$io/empty.tree"
    [[ -z $message ]] || message="tree-condense: $message"$'\n'
    CHECK_EXTRA=ioOutput check "$name" "$status" "" "$message" \
        bash -c "$asOutput" _ "$io" "$open" "$tool" "$a" "$b" "$out"
done

# --- Cost sums -------------------------------------------------------------------

# FIRST holds 0->1 then 1->2 with the costs of a row, SECOND shares 1->2: 0->1
# is extended to 0->2 and takes both costs, or the run fails naming both (in
# either order) when their sum leaves the 32-bit range.
mk sum2.tree $'0\n0\n0 1 0\n1 2 0\n0 0 0\n'
# NAME|COST OF 0->1|COST OF 1->2|COST OF 0->2, or - for a sum out of range
sums=(
    "cost-overflow-high|1073741824|1073741824|-"
    "cost-overflow-low|-1073741825|-1073741825|-"
    "cost-overflow-max-plus-one|2147483647|1|-"
    "cost-sum-int-max-fits|2147483646|1|2147483647"
    "cost-sum-int-min-fits|-2147483647|-1|-2147483648"
)
for row in "${sums[@]}"; do
    IFS='|' read -r name c1 c2 sum <<<"$row"
    mk "$name.tree" "0"$'\n'"0"$'\n'"0 1 $c1"$'\n'"1 2 $c2"$'\n'"0 0 0"$'\n'
    if [[ $sum == - ]]; then
        check "$name" 1 "" \
            "~^tree-condense: cost sum out of the 32-bit signed range: ($c1 \\+ $c2|$c2 \\+ $c1)"$'\n$' \
            "$tool" "$work/$name.tree" "$work/sum2.tree" 3
    else
        check "$name" 0 "0"$'\n'"0"$'\n'"0 2 $sum"$'\n'"0 0 0"$'\n' "" \
            "$tool" "$work/$name.tree" "$work/sum2.tree" 3
    fi
done

# --- Zero slots and feeding output back -------------------------------------

# Node 0 in neither file, the second file has all four edges: the three unfilled
# slots of the first table are written as "0 0 0" before the terminator.
mk zero1.tree $'3\n9\n9 8 1\n0 0 0\n'
mk zero2.tree $'4\n9\n9 8 1\n8 7 1\n7 6 1\n6 5 1\n0 0 0\n'
check zero-slots-written 0 $'3\n9\n9 8 1\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n' "" \
    "$tool" "$work/zero1.tree" "$work/zero2.tree" 5
# When both tables have unfilled slots, the zero slots are shared and condensed.
check zero-slots-both-files-condensed 0 $'3\n9\n9 8 1\n0 0 0\n' "" \
    "$tool" "$work/zero1.tree" "$work/zero1.tree" 5
{
    printf '4\n9\n9 8 1\n8 2000 1\n'
    for ((i = 2000; i < 2997; i++)); do printf '%d %d 1\n' "$i" $((i + 1)); done
    printf '0 0 0\n'
} >"$work/zero2-big.tree"
check many-zero-slots 0 "$(printf '3\n9\n9 8 1\n'; for ((i = 0; i < 998; i++)); do printf '0 0 0\n'; done; printf '0 0 0')"$'\n' "" \
    "$tool" "$work/zero1.tree" "$work/zero2-big.tree" 1000
# With unfilled slots in the second table as well, the zero slots are shared.
check many-zero-slots-both-unfilled 0 $'3\n9\n9 8 1\n0 0 0\n' "" \
    "$tool" "$work/zero1.tree" "$work/zero2.tree" 1000

# The output of a run is a valid tree file. Should the run fail (the
# worked-example case reports that), the file is empty or partial and the
# cases below fail on it.
"$tool" "$first" "$second" 5 >"$work/round1.tree" 2>/dev/null || true
check output-fed-back-as-first 0 $'14\n0\n0 3 9\n3 4 5\n0 0 0\n0 0 0\n0 0 0\n' "" "$tool" "$work/round1.tree" "$second" 5
check output-fed-back-as-both 0 $'14\n0\n0 4 14\n0 0 0\n0 0 0\n0 0 0\n' "" "$tool" "$work/round1.tree" "$work/round1.tree" 5
check output-against-itself-nodes-3 0 $'14\n0\n0 4 14\n0 0 0\n' "" "$tool" "$work/round1.tree" "$work/round1.tree" 3

# --- Progress and signals -----------------------------------------------------

# SIGINT and SIGTERM stop a run part way, here one waiting on a silent pipe:
# the tool dies of the signal (the shell sees 128 + its number), with no
# message, its output as after a failed write (a file emptied by > stays
# empty). Job control, so that the background run does not ignore SIGINT.
# shellcheck disable=SC2016
signal_run='set -m
"$1" <(printf "1\n0\n1 2 3\n"; exec sleep 30) "$2" 5 >"$3" 2>"$4" &
run=$!
sleep 0.3
kill -"$5" "$run"
exec 2>/dev/null  # the job-control report of the signal; the run has its own
wait "$run"'
for signal in INT:130 TERM:143; do
    printf 'old\n' >"$work/signal.out"
    check "stopped-by-sig${signal%:*}" "${signal#*:}" "" "" \
        bash -c "$signal_run" _ "$tool" "$second" "$work/signal.out" "$work/signal.err" "${signal%:*}"
    check "stopped-by-sig${signal%:*}-leaves-output-and-stderr-empty" 0 "0 0" "" \
        bash -c 'printf "%s %s" "$(stat -c %s "$1")" "$(stat -c %s "$2")"' _ "$work/signal.out" "$work/signal.err"
done
# A run of more than a second shows its progress line only where standard
# error is a terminal: not a byte here; on a terminal (script's pty), the
# line, erased at the end, and the same output.
# shellcheck disable=SC2016
slow_run='exec "$1" <(printf "14\n0\n0 1 2\n"; sleep 1.3; printf "1 2 3\n2 3 4\n2 4 5\n0 0 0\n") "$2" 5'
check slow-run-quiet-when-stderr-is-not-a-terminal 0 "@$expected" "" \
    bash -c "$slow_run" _ "$tool" "$second"
if command -v script >/dev/null; then
    # shellcheck disable=SC2016
    check slow-run-draws-and-erases-its-line-on-a-terminal 0 "yes" "" \
        bash -c 'script -qec "bash -c '"'"'$3'"'"' _ $1 $2 >$4" /dev/null >"$4.tty" &&
                 cmp -s "$4" "$5" && grep -q "tree-condense: reading the .* file .*%" "$4.tty" &&
                 [[ $(tail -c 4 "$4.tty" | od -An -c | tr -d " ") == "\r033[K" ]] && printf yes' \
        _ "$tool" "$second" "$slow_run" "$work/slow.out" "$expected"
else
    skip slow-run-draws-and-erases-its-line-on-a-terminal "script (util-linux) is not installed"
fi

harness_summary
