#!/usr/bin/env bash
# Whole-process benchmark of tree-condense against the floor (tc_floor: map
# both files, parse every number, keep the first tree's records, write them
# back), the baseline (tc_baseline: the tool's own reader and writer, no
# condensing) and, up to 10^5 nodes, the literal tool (the test suite's nested
# scans built as a program).
#
# Usage: bench/run_bench.sh [--quick] [--long | --external-only] [--reps R]
#                           [--paused-reps P]
#   --quick          up to 10^6 nodes, 3 repetitions, one paused repetition of
#                    the random pair only; results not written to bench/
#   --long           adds the 10^8 random pair (about 2 GB a file), the shape,
#                    id and share cases at 10^7, the step-by-step tables at
#                    10^7 and the external path (below); checks disk space and
#                    memory first
#   --external-only  the external path alone, as --long runs it: the tool in
#                    memory against the tool under a memory limit of
#                    EXTERNAL_LIMIT_MIB at 10^8 nodes, and against tc_external
#                    with a budget of EXTERNAL_BUDGET_MIB at 10^7, on the
#                    random pair and on every other shape; about 25 minutes;
#                    results printed and kept in TC_BENCH_DATA, not written
#                    to bench/
#   --reps R         back-to-back repetitions per case (default 11; at most 5
#                    at 10^8)
#   --paused-reps P  repetitions with a pause before every run (default 3) for
#                    the random pair from 10^6 nodes on; the other cases from
#                    10^6 nodes on get a third as many, at least one
# Environment:
#   BUILD_DIR     build directory (default: build-b in the checkout); configured
#                 and built in Release here when the programs are missing
#   TOOL          the tree-condense binary to measure (default BUILD_DIR's,
#                 built here); for comparing two builds
#   TC_BENCH_DATA where the tree files and outputs go (default /tmp/tc-bench)
#   PAUSE         seconds of idle time before each paused run (default 5)
#   JOBS          parallel build jobs (default 4)
#   EXTERNAL_LIMIT
#                 how the external run at 10^8 is held to its memory: cgroup
#                 (a child memory cgroup, v1 or v2, made as
#                 tests/limits/cgroup.sh makes it), ulimit (ulimit -v) or auto
#                 (default: cgroup when one can be made, else ulimit)
#   EXTERNAL_LIMIT_MIB
#                 that limit in MiB (default 1024)
#   EXTERNAL_BUDGET_MIB
#                 tc_external's memory budget in MiB at 10^7 (default 190)
#   TMPDIR        where the external runs put their scratch files (else /tmp)
#
# Every case runs its programs one after another in each repetition, in
# reverse order every other repetition, so that drifts of the machine hit all
# of them alike and none is always first: first back to back, then with a
# pause of PAUSE seconds before each run (tc_measure --sleep; the pause is not
# timed). This machine hands freed huge pages back to its host some seconds
# after they are freed, so fresh memory costs more after idle time than right
# after another run; user CPU time does not see that and is the steady figure.
# Each program writes to a file under TC_BENCH_DATA (not /dev/null, which a
# program may treat specially). Every output of the tool must equal its first,
# the literal tool's must equal the tool's, and the floor's and the baseline's
# must equal the first input file. The input files sit in the page cache (they
# were just written or read), so the figures are those of warm reads.
#
# Absolute figures are medians over the repetitions. Every ratio is a paired
# median: the median over the repetitions of the ratio of the two runs made
# in that repetition, which a drift of the machine between repetitions does
# not move. Ratios between two cases are taken the same way: the shape, id,
# share and step-by-step cases also run the tool and the floor on the random
# pair of the same size in each back-to-back repetition ("reftool",
# "reffloor"), and the 10^8 case runs them on the 10^7 pair, for the cost per
# input byte.
#
# The external path's runs must write the in-memory run's output byte for
# byte. Their scratch figures (partitions, rounds of the search for tops, bytes
# written to and read from scratch, the scratch files' peak) come from
# tc_external: at 10^7 every run is one, and at 10^8 it runs once more under
# the same limit after the repetitions, where it must report the external
# path. A run under the limit that is refused memory part way through is
# run again (twice at most) and listed in the report.
#
# Writes (full runs, with or without --long): bench/results.md (tables,
# targets, machine, date) and bench/scaling.dat (medians against N, for
# bench/plot.sh).
set -euo pipefail

benchDir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repoDir="$(cd "$benchDir/.." && pwd)"
buildDir="${BUILD_DIR:-$repoDir/build-b}"
dataDir="${TC_BENCH_DATA:-/tmp/tc-bench}"
jobs="${JOBS:-4}"
pause="${PAUSE:-5}"

quick=0
long=0
externalOnly=0
reps=11
pausedReps=3
while (($# > 0)); do
    case "$1" in
        --quick) quick=1 ;;
        --long) long=1 ;;
        --external-only) externalOnly=1 ;;
        --reps) reps="$2"; shift ;;
        --paused-reps) pausedReps="$2"; shift ;;
        -h | --help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run_bench.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done
if ((quick + long + externalOnly > 1)); then
    echo "run_bench.sh: --quick, --long and --external-only do not go together" >&2
    exit 2
fi
# The external path's cases run with --long and --external-only.
external=$((long || externalOnly))
externalLimit="${EXTERNAL_LIMIT:-auto}"
externalLimitMib="${EXTERNAL_LIMIT_MIB:-1024}"
externalBudgetMib="${EXTERNAL_BUDGET_MIB:-190}"
case $externalLimit in
    auto | cgroup | ulimit) ;;
    *) echo "run_bench.sh: EXTERNAL_LIMIT is auto, cgroup or ulimit, not $externalLimit" >&2; exit 2 ;;
esac
scratchDir="${TMPDIR:-/tmp}"
if ((quick)); then
    reps=3
    pausedReps=1
fi
startSeconds=$SECONDS

gen="$buildDir/bench/tc_gen_trees"
check="$buildDir/bench/tc_check_tree"
measure="$buildDir/bench/tc_measure"
floor="$buildDir/bench/tc_floor"
baseline="$buildDir/bench/tc_baseline"
treeCheck="$buildDir/tree-check"
literal="$buildDir/bench/tc_literal_tool"
externalRun="$buildDir/bench/tc_external"
tool="${TOOL:-$buildDir/tree-condense}"

if [[ ! -f $buildDir/CMakeCache.txt ]]; then
    cmake -S "$repoDir" -B "$buildDir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# Always bring the build up to date, so the figures are those of the sources.
# The helpers need only the standard library; the floor, the baseline, the
# literal tool and tree-check link the tool's library, which may not build
# while it is being changed: the last three are then left out, with a
# warning.
cmake --build "$buildDir" -j "$jobs" --target tc_gen_trees tc_check_tree tc_measure tc_floor \
    >/dev/null
if [[ -z ${TOOL:-} ]]; then
    if ! cmake --build "$buildDir" -j "$jobs" --target tree-condense >/dev/null; then
        echo "run_bench.sh: tree-condense does not build; set TOOL=path to measure a given binary" >&2
        exit 1
    fi
fi
if [[ ! -x $tool ]]; then
    echo "run_bench.sh: no tool binary at $tool" >&2
    exit 1
fi
haveBaseline=1
haveLiteral=1
if ! cmake --build "$buildDir" -j "$jobs" --target tc_baseline >/dev/null 2>&1; then
    echo "run_bench.sh: warning: tc_baseline does not build; left out" >&2
    haveBaseline=0
fi
if ! cmake --build "$buildDir" -j "$jobs" --target tc_literal_tool >/dev/null 2>&1; then
    echo "run_bench.sh: warning: tc_literal_tool does not build; left out" >&2
    haveLiteral=0
fi
if ! cmake --build "$buildDir" -j "$jobs" --target tree-check >/dev/null 2>&1; then
    echo "run_bench.sh: warning: tree-check does not build; left out" >&2
fi
# The external cases need tc_external (built from this checkout, also when
# TOOL names another binary) for their scratch figures.
if ((external)) && ! cmake --build "$buildDir" -j "$jobs" --target tc_external >/dev/null; then
    echo "run_bench.sh: tc_external does not build; the external cases need it" >&2
    exit 1
fi

mkdir -p "$dataDir/out"
# One line per run: LABEL N PROGRAM MODE REPETITION WALL_S USER_S SYS_S RSS_KIB
runsFile="$dataDir/runs.txt"
: >"$runsFile"
# One line per case: LABEL N INPUT_BYTES
sizesFile="$dataDir/sizes.txt"
: >"$sizesFile"
# One line per run of tc_external: LABEL N PROGRAM MODE REPETITION EXTERNAL
# PARTITIONS JUMP_ROUNDS SCRATCH_WRITTEN SCRATCH_READ SCRATCH_PEAK (bytes; the
# peak is what the scratch files held at once)
externalFile="$dataDir/external.txt"
: >"$externalFile"
# One line per run under the limit that was refused memory part way and run
# again: LABEL N PROGRAM MODE REPETITION WALL_S MESSAGE
refusalsFile="$dataDir/refusals.txt"
: >"$refusalsFile"
# One line per external case whose tc_external run was refused (a shape the
# external path does not take within its budget): LABEL N MESSAGE. The case
# stops there; the report lists it.
missesFile="$dataDir/external-misses.txt"
: >"$missesFile"

# ---- The floor's own check ---------------------------------------------------
# A floor that skipped a check would flatter every ratio: each parser must
# read the tool's grammar and refuse what the tool refuses. Cases: NAME|NODES|
# INPUT (printf format)|EXIT|OUTPUT (printf format, for exit 0).
checkFloor() {
    local dir="$dataDir/floor-check" parser entry name nodes input code expected rc
    mkdir -p "$dir"
    printf '0\n0\n0 0 0\n' >"$dir/second.tree"
    local cases=(
        "usual layout|3|14\n0\n0 1 2\n1 2 3\n0 0 0\n|0|14\n0\n0 1 2\n1 2 3\n0 0 0\n"
        "any white space, any skipped byte|5|  14\n\n0\n0,1,2\n1-2 3\n\t0 0|0|14\n0\n0 1 2\n1 2 3\n0 0 0\n"
        "a record over lines|5|1\n0\n7\n8\n9\n0 0 0\n|0|1\n0\n7 8 9\n0 0 0\n"
        "signs|3|+5\n-3\n-7 +8 -9\n0 0 0|0|5\n-3\n-7 8 -9\n0 0 0\n"
        "32-bit extremes|2|2147483647\n-2147483648\n-2147483648 2147483647 -2147483648\n0 0|0|2147483647\n-2147483648\n-2147483648 2147483647 -2147483648\n0 0 0\n"
        "8 to 10 digits|3|1\n0\n12345678 123456789 1234567890\n99999999 100000000 1000000000\n0 0|0|1\n0\n12345678 123456789 1234567890\n99999999 100000000 1000000000\n0 0 0\n"
        "leading zeros|2|00000000000000000007\n0\n0012 000000000000034 0\n0 0|0|7\n0\n12 34 0\n0 0 0\n"
        "nothing read after the terminator|2|1\n0\n0 0 junk|0|1\n0\n0 0 0\n"
        "records up to NODES - 1|3|1\n0\n1 2 3\n4 5 6\n0 0 0\n|0|1\n0\n1 2 3\n4 5 6\n0 0 0\n"
        "more than NODES - 1 records|2|1\n0\n1 2 3\n4 5 6\n0 0 0\n|1|"
        "out of range|2|1\n0\n-2147483649 1 1\n0 0|1|"
        "not a number|3|1\n0\n1 x 3\n0 0 0\n|1|"
        "a sign alone|3|1\n0\n- 2 3\n0 0 0\n|1|"
        "no terminator|3|1\n0\n1 2 3\n|1|"
        "the end inside a record|3|1\n0\n1 2|1|"
        "node count out of range|99999999999|1\n0\n0 0 0\n|2|"
    )
    for parser in swar loop from_chars; do
        for entry in "${cases[@]}"; do
            IFS='|' read -r name nodes input code expected <<<"$entry"
            # shellcheck disable=SC2059  # the inputs are printf formats
            printf "$input" >"$dir/first.tree"
            rc=0
            "$floor" --parser "$parser" "$dir/first.tree" "$dir/second.tree" "$nodes" \
                >"$dir/out" 2>/dev/null || rc=$?
            # shellcheck disable=SC2059
            if ((rc != code)) || { ((code == 0)) && ! cmp -s "$dir/out" <(printf "$expected"); } ||
                { ((code != 0)) && [[ -s $dir/out ]]; }; then
                echo "run_bench.sh: tc_floor --parser $parser is wrong on: $name (exit $rc)" >&2
                exit 1
            fi
        done
        # The second file is checked as well.
        printf '1\n0\n1 2 3\n' >"$dir/first.tree"
        if "$floor" --parser "$parser" "$dir/second.tree" "$dir/first.tree" 3 >"$dir/out" 2>/dev/null; then
            echo "run_bench.sh: tc_floor --parser $parser takes a second file without terminator" >&2
            exit 1
        fi
    done
}
checkFloor

# ---- Inputs --------------------------------------------------------------------

# Tree files are kept between runs under a name that holds every parameter.
# DEFECT is one of tc_gen_trees's defects (or none); those pairs are not trees
# and make the tool take its step-by-step path. tc_check_tree checks the trees
# up to 10^6 nodes and the shape of every defect.
generate() {  # N SHAPE IDS SHARE [DEFECT] -> sets pairFirst, pairSecond
    local n=$1 shape=$2 ids=$3 share=$4 defect=${5:-none}
    local stem="$dataDir/t-$n-$shape-$ids-$share"
    [[ $defect != none ]] && stem+="-$defect"
    pairFirst="$stem-first.tree"
    pairSecond="$stem-second.tree"
    if [[ -s $pairFirst && -s $pairSecond ]]; then return; fi
    "$gen" --nodes "$n" --shape "$shape" --ids "$ids" --share "$share" --seed 1 \
        --defect "$defect" "$pairFirst.tmp" "$pairSecond.tmp"
    if [[ $defect == none ]]; then
        if ((n <= 1000000)); then
            "$check" "$pairFirst.tmp" "$n" >/dev/null
            "$check" "$pairSecond.tmp" "$n" >/dev/null
        fi
    else
        local summary multiHeads maxInDegree tailless cycleNodes ok=1
        summary=$("$check" --pair "$pairFirst.tmp" "$pairSecond.tmp" "$n")
        read -r _ multiHeads _ maxInDegree _ _ _ tailless _ cycleNodes <<<"$summary"
        case $defect in
            repeated-head) ((multiHeads == 1 && maxInDegree == 2 && cycleNodes == 0)) || ok=0 ;;
            many-into-one) ((multiHeads == 1 && maxInDegree > n / 200 && tailless == 0 &&
                cycleNodes == 0)) || ok=0 ;;
            tailless) ((multiHeads == 0 && tailless == 1 && cycleNodes == 0)) || ok=0 ;;
            marked-cycle) ((multiHeads == 0 && tailless == 0 && cycleNodes >= 2)) || ok=0 ;;
        esac
        if ((!ok)); then
            echo "run_bench.sh: the $defect pair at $n nodes has the wrong shape: $summary" >&2
            exit 1
        fi
    fi
    mv "$pairFirst.tmp" "$pairFirst"
    mv "$pairSecond.tmp" "$pairSecond"
}

median() {  # numbers on stdin -> median
    sort -g | awk '{ a[NR] = $1 } END {
        if (NR == 0) { print "nan"; exit }
        if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# ---- Running ---------------------------------------------------------------------

# recordExternal LABEL N PROGRAM MODE REPETITION ERR_FILE: tc_external's
# figures from its standard error, as a line of externalFile; the run must
# have taken the external path.
recordExternal() {
    local line
    if ! line=$(grep -m1 '^external=' "$6"); then
        echo "run_bench.sh: $3 gave no scratch figures on $1 at $2 nodes" >&2
        exit 1
    fi
    if [[ $line != external=1\ * ]]; then
        echo "run_bench.sh: $3 did not take the external path on $1 at $2 nodes: $line" >&2
        exit 1
    fi
    echo "$1 $2 $3 $4 $5 $(awk '{ gsub(/[a-z_]+=/, ""); print }' <<<"$line")" >>"$externalFile"
}

# measureRun PROGRAM LABEL N MODE REPETITION ERR_FILE TC_MEASURE_ARGS...:
# tc_measure's line in result, the program's standard error in ERR_FILE. A
# run under the limit (PROGRAM limited...) may be refused memory part way
# through where the tool's checks count as used what the kernel could still
# reclaim (in a memory cgroup, the dirty pages of its own scratch writes
# until they are written back). Such a run is noted in refusalsFile, for the
# report, and run again, twice at most.
measureRun() {
    local prog=$1 label=$2 n=$3 mode=$4 rep=$5 err=$6 attempt
    shift 6
    for ((attempt = 1; ; attempt++)); do
        result=$("$measure" "$@" 2>"$err")
        if [[ $prog == limited* ]] && ((attempt < 3)) && [[ $(cut -d' ' -f3 <<<"$result") == 1 ]] &&
            grep -q '^tree-condense: node count [0-9]* needs about [0-9]* MiB of memory' "$err"; then
            echo "$label $n $prog $mode $rep $(cut -d' ' -f1 <<<"$result") $(grep -m1 '^tree-condense:' "$err")" \
                >>"$refusalsFile"
            echo "run_bench.sh: warning: $prog refused memory on $label at $n nodes ($mode, repetition $rep): $(grep -m1 '^tree-condense:' "$err"); running it again" >&2
            continue
        fi
        return
    done
}

# runSeries LABEL N MODE REPS PROGRAMS...: REPS repetitions of the programs in
# turn, in reverse order every other repetition; MODE paused sleeps PAUSE
# seconds before each run. The literal tool runs in the first nLiteralReps
# back-to-back repetitions only. limited is the tool under the external
# cases' memory limit, budget tc_external with EXTERNAL_BUDGET_MIB; both must
# write what the tool writes in memory. A budget run refused memory (a shape
# the external path does not take) goes to missesFile and ends the case.
runSeries() {
    local label=$1 n=$2 mode=$3 nReps=$4
    shift 4
    local programs=("$@") rep prog k result wall kib code user sys
    local outDir="$dataDir/out" sleepArgs=()
    [[ $mode == paused ]] && sleepArgs=(--sleep "$pause")
    for ((rep = 1; rep <= nReps; rep++)); do
        local order=("${programs[@]}")
        if ((rep % 2 == 0)); then
            order=()
            for ((k = ${#programs[@]} - 1; k >= 0; k--)); do order+=("${programs[k]}"); done
        fi
        for prog in "${order[@]}"; do
            [[ $prog == literal ]] && { [[ $mode == paused ]] || ((rep > nLiteralReps)); } && continue
            [[ $prog == ref* && $mode == paused ]] && continue
            local exe inputs=("$pairFirst" "$pairSecond" "$n")
            case $prog in
                tool) exe=$tool ;;
                floor) exe=$floor ;;
                baseline) exe=$baseline ;;
                literal) exe=$literal ;;
                reftool) exe=$tool inputs=("$refFirst" "$refSecond" "$refNodes") ;;
                reffloor) exe=$floor inputs=("$refFirst" "$refSecond" "$refNodes") ;;
                check) exe=$treeCheck inputs=("$pairFirst" "$n") ;;
                reader) exe=$baseline inputs=(--read "$pairFirst" "$n") ;;
                limited) exe=sh inputs=("${limitWrap[@]}" "$tool" "${inputs[@]}") ;;
                budget) exe=$externalRun inputs+=("$externalBudgetMib") ;;
            esac
            local out="$outDir/$prog.out" err="$outDir/$prog.err"
            measureRun "$prog" "$label" "$n" "$mode" "$rep" "$err" "${sleepArgs[@]}" "$out" "$exe" "${inputs[@]}"
            read -r wall kib code user sys <<<"$result"
            if [[ $prog == budget ]] && ((code == 1)) &&
                grep -q '^tree-condense: .*needs about [0-9]* MiB of memory' "$err"; then
                echo "$label $n $(grep -m1 '^tree-condense:' "$err")" >>"$missesFile"
                echo "run_bench.sh: tc_external refused $label at $n nodes: $(grep -m1 '^tree-condense:' "$err")" >&2
                caseMissed=1
                rm -f "$out" "$err"
                return
            fi
            if ((code != 0)); then
                echo "run_bench.sh: $prog failed (exit $code) on $label at $n nodes" >&2
                cat "$err" >&2
                exit 1
            fi
            case $prog in
                tool | reftool)
                    if [[ ! -e $outDir/$prog.first ]]; then
                        mv "$out" "$outDir/$prog.first"
                    elif ! cmp -s "$out" "$outDir/$prog.first"; then
                        echo "run_bench.sh: the tool's output changed between runs on $label ($prog)" >&2
                        exit 1
                    fi
                    ;;
                literal)
                    if ! cmp -s "$out" "$outDir/tool.first"; then
                        echo "run_bench.sh: the tool and the literal tool disagree on $label" >&2
                        exit 1
                    fi
                    ;;
                limited | budget)
                    if ! cmp -s "$out" "$outDir/tool.first"; then
                        echo "run_bench.sh: $prog and the tool in memory disagree on $label at $n nodes" >&2
                        exit 1
                    fi
                    [[ $prog == budget ]] && recordExternal "$label" "$n" "$prog" "$mode" "$rep" "$err"
                    ;;
                floor | baseline)
                    if [[ $mode == b2b ]] && ((rep == 1)) && ! cmp -s "$out" "$pairFirst"; then
                        echo "run_bench.sh: $prog did not write back the first file of $label" >&2
                        exit 1
                    fi
                    ;;
            esac
            rm -f "$out" "$err"
            echo "$label $n $prog $mode $rep $wall $user $sys $kib" >>"$runsFile"
        done
    done
}

# runCase LABEL N SHAPE IDS SHARE DEFECT REPS PAUSED_REPS PROGRAMS...
runCase() {
    local label=$1 n=$2 shape=$3 ids=$4 share=$5 defect=$6 nReps=$7 nPaused=$8
    shift 8
    generate "$n" "$shape" "$ids" "$share" "$defect"
    rm -f "$dataDir/out/tool.first" "$dataDir/out/reftool.first"
    echo "$label $n $(($(stat -c %s "$pairFirst") + $(stat -c %s "$pairSecond")))" >>"$sizesFile"
    caseMissed=0
    runSeries "$label" "$n" b2b "$nReps" "$@"
    ((nPaused > 0 && !caseMissed)) && runSeries "$label" "$n" paused "$nPaused" "$@"
    ((caseMissed)) && return
    # The progress line: the user CPU of the tool and of the case's second
    # program (the floor, or the external run).
    local other=$2 toolUser otherUser
    toolUser=$(awk -v l="$label" -v n="$n" '$1 == l && $2 == n && $3 == "tool" && $4 == "b2b" { print $7 }' \
        "$runsFile" | median)
    otherUser=$(awk -v l="$label" -v n="$n" -v p="$other" '$1 == l && $2 == n && $3 == p && $4 == "b2b" { print $7 }' \
        "$runsFile" | median)
    printf '  %-36s %10s  user: tool %8.3fs  %s %8.3fs  (%ds)\n' "$label" "$n" "$toolUser" "$other" "$otherUser" \
        $((SECONDS - startSeconds)) >&2
}

# limitedStats LABEL N: tc_external once under the limit, after the case's
# repetitions, for the scratch figures of a run that budgets as the tool
# does: it must take the external path and write what the tool writes.
limitedStats() {
    local label=$1 n=$2 out="$dataDir/out/limited-stats.out" err="$dataDir/out/limited-stats.err"
    local result wall kib code user sys
    measureRun limited-stats "$label" "$n" once 1 "$err" "$out" sh "${limitWrap[@]}" "$externalRun" "$pairFirst" \
        "$pairSecond" "$n"
    read -r wall kib code user sys <<<"$result"
    if ((code != 0)); then
        echo "run_bench.sh: tc_external failed (exit $code) under $limitText at $n nodes" >&2
        cat "$err" >&2
        exit 1
    fi
    if ! cmp -s "$out" "$dataDir/out/tool.first"; then
        echo "run_bench.sh: tc_external under the limit and the tool in memory disagree at $n nodes" >&2
        exit 1
    fi
    recordExternal "$label" "$n" limited-stats once 1 "$err"
    rm -f "$out" "$err"
    echo "$label $n limited-stats once 1 $wall $user $sys $kib" >>"$runsFile"
}

# The programs of the random pair's cases: the baseline and (up to 10^5) the
# literal tool when they are built, and from 10^6 on tree-check on the first
# file and the tool's reader alone on it.
scalingPrograms() {  # N
    local programs=(tool floor)
    ((haveBaseline)) && programs+=(baseline)
    ((haveLiteral && $1 <= 100000)) && programs+=(literal)
    ((haveBaseline && $1 >= 1000000 && $1 <= 10000000)) && [[ -x $treeCheck ]] && programs+=(check reader)
    echo "${programs[@]}"
}

# ---- The long run's preconditions ---------------------------------------------------
shapeCases=()
for shape in random deep star broom; do
    for ids in dense sparse lowzero; do
        [[ $shape == random && $ids == dense ]] && continue
        shapeCases+=("$shape $ids 50")
    done
done
shapeCases+=("random dense 0" "random dense 100")
defects=(repeated-head many-into-one tailless marked-cycle)
# The external path's other shapes at 10^7: each generated shape, and the
# shares where its components of shared edges are largest.
externalShapes=("random dense 95" "deep dense 50" "deep dense 100" "star dense 50" "star dense 100"
    "broom dense 50" "broom dense 70" "broom dense 100" "random sparse 50")

if ((long || externalOnly)); then
    # Bytes of a pair not yet generated: records of two ids of d digits (a
    # sign on about half the sparse ones) and a cost of up to two digits.
    pairBytes() {  # N IDS
        awk -v n="$1" -v ids="$2" 'BEGIN {
            d = ids == "dense" ? length(sprintf("%d", n - 1)) : 10.5
            printf "%.0f", 2 * n * (2 * d + 5) }'
    }
    needBytes=0
    missing() {  # N SHAPE IDS SHARE [DEFECT] -> bytes to generate
        local stem="$dataDir/t-$1-$2-$3-$4"
        [[ ${5:-none} != none ]] && stem+="-$5"
        if [[ -s $stem-first.tree && -s $stem-second.tree ]]; then echo 0; else pairBytes "$1" "$3"; fi
    }
    needBytes=$(($(missing 100000000 random dense 50)))
    if ((long)); then
        for entry in "${shapeCases[@]}"; do
            # shellcheck disable=SC2086  # SHAPE IDS SHARE
            needBytes=$((needBytes + $(missing 10000000 $entry)))
        done
        for defect in "${defects[@]}"; do
            needBytes=$((needBytes + $(missing 10000000 random dense 50 "$defect")))
        done
    fi
    # Outputs of the 10^8 case: the tool's two (a copy is kept for the
    # comparison), the floor's (the whole first file) and slack.
    needBytes=$((needBytes + 3 * $(pairBytes 100000000 dense) / 2 + (1 << 30)))
    # The external run at 10^8 holds about 72 bytes a node of scratch files at
    # its peak, where TMPDIR says, but refuses to start without 96 a node free
    # (kScratchBytesPerSlot); when that is another file system, it is checked
    # on its own.
    scratchBytes=$((96 * 100000000))
    spaceLeft() {  # DIR -> bytes free
        echo $(($(df --output=avail -k "$1" | tail -1) * 1024))
    }
    mountOf() {  # DIR -> its file system's mount point
        df --output=target "$1" | tail -1
    }
    if [[ ! -d $scratchDir ]]; then
        echo "run_bench.sh: the scratch directory $scratchDir (TMPDIR, else /tmp) does not exist" >&2
        exit 1
    fi
    scratchFree=$(spaceLeft "$scratchDir")
    if [[ $(mountOf "$scratchDir") == $(mountOf "$dataDir") ]]; then
        needBytes=$((needBytes + scratchBytes))
    elif ((scratchFree < scratchBytes)); then
        printf 'run_bench.sh: the external run needs about %.1f GB free under %s (TMPDIR, else /tmp), which has %.1f GB\n' \
            "$(awk -v b="$scratchBytes" 'BEGIN { print b / 1e9 }')" "$scratchDir" \
            "$(awk -v b="$scratchFree" 'BEGIN { print b / 1e9 }')" >&2
        exit 1
    fi
    availBytes=$(spaceLeft "$dataDir")
    if ((availBytes < needBytes)); then
        printf 'run_bench.sh: this run needs about %.1f GB free under %s, which has %.1f GB; free some space or set TC_BENCH_DATA\n' \
            "$(awk -v b="$needBytes" 'BEGIN { print b / 1e9 }')" "$dataDir" \
            "$(awk -v b="$availBytes" 'BEGIN { print b / 1e9 }')" >&2
        exit 1
    fi
    # The tool holds about 36 bytes per node at 10^8 nodes (it asks for 64
    # before it starts) and the page cache the two files.
    availKiB=$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)
    if ((availKiB < 8 * 1024 * 1024)); then
        echo "run_bench.sh: 10^8 nodes need about 8 GiB of available memory; $((availKiB / 1024)) MiB are available" >&2
        exit 1
    fi
    printf 'benchmark: %.1f GB free under %s, %.1f GB needed\n' "$(awk -v b="$availBytes" 'BEGIN { print b / 1e9 }')" \
        "$dataDir" "$(awk -v b="$needBytes" 'BEGIN { print b / 1e9 }')" >&2
fi

# ---- The external cases' memory limit -----------------------------------------------
# limitWrap: the arguments of sh that run a command under the limit;
# limitText says which limit it is.
limitWrap=()
limitText=""
cgroup=""
if ((external)); then
    if [[ $externalLimit != ulimit ]]; then
        # shellcheck source=SCRIPTDIR/../tests/limits/cgroup.sh
        source "$repoDir/tests/limits/cgroup.sh"
        make_cgroup
        if [[ -n $cgroup ]]; then
            trap 'rmdir "$cgroup" 2>/dev/null || true' EXIT
            set_cgroup_limit "$externalLimitMib"
            limitWrap=(-c "$in_cgroup" _ "$cgroup")
            version=v2
            [[ -e $cgroup/memory.limit_in_bytes ]] && version=v1
            limitText="a child memory cgroup ($version) with a limit of $externalLimitMib MiB"
        elif [[ $externalLimit == cgroup ]]; then
            echo "run_bench.sh: EXTERNAL_LIMIT=cgroup, but: $cgroup_why" >&2
            exit 1
        fi
    fi
    if [[ -z $cgroup ]]; then
        # shellcheck disable=SC2016  # expanded by that sh
        limitWrap=(-c 'ulimit -v "$1" && shift && exec "$@"' _ $((externalLimitMib * 1024)))
        limitText="ulimit -v of $externalLimitMib MiB"
        [[ $externalLimit == auto ]] && limitText+=" (no memory cgroup: $cgroup_why)"
    fi
    echo "benchmark: the external run at 10^8 under $limitText; scratch files in $scratchDir" >&2
fi

# ---- The cases -----------------------------------------------------------------------
echo "benchmark: tool $tool, data $dataDir, $reps repetitions back to back, $pausedReps after $pause s" >&2
nLiteralReps=$((reps < 3 ? reps : 3))
((quick)) && nLiteralReps=1
otherPaused=$(((pausedReps + 2) / 3))
externalShapeReps=$((reps < 3 ? reps : 3))
((quick)) && otherPaused=0

# Scaling on the random, dense, half-shared pair. At 10^5 the literal tool
# takes seconds, the others milliseconds: they run three times as often, the
# literal tool alternating with the first of them.
if ((!externalOnly)); then
    # shellcheck disable=SC2046  # the program list
    runCase random-dense-50 10000 random dense 50 none "$reps" 0 $(scalingPrograms 10000)
    # shellcheck disable=SC2046
    runCase random-dense-50 100000 random dense 50 none $((3 * reps)) 0 $(scalingPrograms 100000)
    # shellcheck disable=SC2046
    runCase random-dense-50 1000000 random dense 50 none "$reps" "$pausedReps" $(scalingPrograms 1000000)
fi
if ((!quick && !externalOnly)); then
    # shellcheck disable=SC2046
    runCase random-dense-50 10000000 random dense 50 none "$reps" "$pausedReps" \
        $(scalingPrograms 10000000)
fi
if ((long)); then
    generate 10000000 random dense 50
    refFirst=$pairFirst refSecond=$pairSecond refNodes=10000000
    runCase random-dense-50 100000000 random dense 50 none $((reps < 5 ? reps : 5)) "$pausedReps" \
        tool floor reftool reffloor
fi
# The external path: at 10^7 against tc_external with a budget and no limit,
# at 10^8 against the tool under the limit, then tc_external once under it.
if ((external)); then
    runCase external 10000000 random dense 50 none "$reps" "$pausedReps" tool budget
    runCase external 100000000 random dense 50 none $((reps < 5 ? reps : 5)) "$pausedReps" \
        tool limited
    limitedStats external 100000000
    # Every other shape at 10^7, paired against the tool in memory.
    for entry in "${externalShapes[@]}"; do
        read -r shape ids share <<<"$entry"
        runCase "external-$shape-$ids-$share" 10000000 "$shape" "$ids" "$share" none \
            "$externalShapeReps" "$otherPaused" tool budget
    done
fi

# Every shape, id pattern and share, and the step-by-step tables.
sizesAt=()
((externalOnly)) || sizesAt+=(1000000)
((long)) && sizesAt+=(10000000)
for n in "${sizesAt[@]}"; do
    generate "$n" random dense 50
    refFirst=$pairFirst refSecond=$pairSecond refNodes=$n
    for entry in "${shapeCases[@]}"; do
        read -r shape ids share <<<"$entry"
        runCase "$shape-$ids-$share" "$n" "$shape" "$ids" "$share" none "$reps" "$otherPaused" \
            tool floor reftool reffloor
    done
    for defect in "${defects[@]}"; do
        runCase "random-dense-50-$defect" "$n" random dense 50 "$defect" "$reps" "$otherPaused" \
            tool floor reftool reffloor
    done
done

# ---- Statistics ----------------------------------------------------------------------
# stats.txt: LABEL N KEY VALUE with the keys
#   PROG.MODE.FIELD  median (FIELD wall, user or sys)
#   A/B.MODE.FIELD   paired median of A over B
#   KEY.min, KEY.max the least and the largest value of each of those
#   tool/floor/ref.MODE.FIELD  paired median of tool/floor over reftool/reffloor
#   PROG.rss         largest peak RSS (KiB)
#   input.bytes      bytes of both input files
statsFile="$dataDir/stats.txt"
awk '
    function med(values, count,    i, j, t) {
        for (i = 2; i <= count; i++) {
            t = values[i]
            for (j = i - 1; j >= 1 && values[j] > t; j--) values[j + 1] = values[j]
            values[j + 1] = t
        }
        return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    function emit(c, key, values, count,    m) {
        m = med(values, count)  # sorts values
        print c, key, m
        print c, key ".min", values[1]
        print c, key ".max", values[count]
    }
    FNR == NR { bytes[$1 " " $2] = $3; next }
    {
        c = $1 " " $2; prog = $3; mode = $4; rep = $5
        if (!(c in seen)) { seen[c] = 1; order[++nCases] = c }
        has[c, prog] = 1
        if (!((c, mode, rep) in seenRep)) { seenRep[c, mode, rep] = 1; repList[c, mode] = repList[c, mode] " " rep }
        value[c, prog, mode, rep, "wall"] = $6
        value[c, prog, mode, rep, "user"] = $7
        value[c, prog, mode, rep, "sys"] = $8
        if ($9 > rss[c, prog]) rss[c, prog] = $9
    }
    END {
        nProgs = split("tool floor baseline literal reftool reffloor check reader limited budget", progs, " ")
        nPairs = split("tool/floor baseline/floor literal/tool tool/reftool floor/reffloor tool/baseline check/reader limited/tool budget/tool", pairs, " ")
        split("b2b paused", modes, " ")
        split("wall user sys", fields, " ")
        for (i = 1; i <= nCases; i++) {
            c = order[i]
            print c, "input.bytes", bytes[c]
            for (m = 1; m <= 2; m++) {
                nReps[m] = split(repList[c, modes[m]], repNames, " ")
                for (r = 1; r <= nReps[m]; r++) repsOf[m, r] = repNames[r]
            }
            for (p = 1; p <= nProgs; p++) {
                prog = progs[p]
                if (!((c, prog) in has)) continue
                print c, prog ".rss", rss[c, prog]
                for (m = 1; m <= 2; m++) for (f = 1; f <= 3; f++) {
                    count = 0
                    for (r = 1; r <= nReps[m]; r++) {
                        k = c SUBSEP prog SUBSEP modes[m] SUBSEP repsOf[m, r] SUBSEP fields[f]
                        if (k in value) values[++count] = value[k]
                    }
                    if (count > 0) emit(c, prog "." modes[m] "." fields[f], values, count)
                }
            }
            for (q = 1; q <= nPairs; q++) {
                split(pairs[q], ab, "/")
                for (m = 1; m <= 2; m++) for (f = 1; f <= 3; f++) {
                    count = 0
                    for (r = 1; r <= nReps[m]; r++) {
                        ka = c SUBSEP ab[1] SUBSEP modes[m] SUBSEP repsOf[m, r] SUBSEP fields[f]
                        kb = c SUBSEP ab[2] SUBSEP modes[m] SUBSEP repsOf[m, r] SUBSEP fields[f]
                        # A zero is a run below the clock tick, not a time.
                        if ((ka in value) && (kb in value) && value[ka] > 0 && value[kb] > 0)
                            values[++count] = value[ka] / value[kb]
                    }
                    if (count > 0) emit(c, pairs[q] "." modes[m] "." fields[f], values, count)
                }
            }
            for (m = 1; m <= 2; m++) for (f = 1; f <= 3; f++) {
                count = 0
                for (r = 1; r <= nReps[m]; r++) {
                    split("tool floor reftool reffloor", four, " ")
                    ok = 1
                    for (t = 1; t <= 4; t++) {
                        k4[t] = c SUBSEP four[t] SUBSEP modes[m] SUBSEP repsOf[m, r] SUBSEP fields[f]
                        if (!(k4[t] in value) || value[k4[t]] <= 0) ok = 0
                    }
                    if (ok) values[++count] = value[k4[1]] / value[k4[2]] / (value[k4[3]] / value[k4[4]])
                }
                if (count > 0) emit(c, "tool/floor/ref." modes[m] "." fields[f], values, count)
            }
        }
    }' "$sizesFile" "$runsFile" >"$statsFile"

declare -A stat=()
while read -r label n key val; do stat["$label $n $key"]=$val; done <"$statsFile"

get() { echo "${stat["$1 $2 $3"]:-}"; }  # LABEL N KEY -> value or empty
fmt() {                                   # FORMAT VALUE -> formatted, "-" when empty
    # shellcheck disable=SC2059  # the format is the argument
    if [[ -z $2 ]]; then echo "-"; else LC_ALL=C printf "$1" "$2"; fi
}
quot() {  # A B -> A / B, or empty
    [[ -z $1 || -z $2 ]] && return
    awk -v a="$1" -v b="$2" 'BEGIN { if (b != 0) printf "%.6g", a / b }'
}
pow10() {  # N -> 10^k for powers of ten, else N
    awk -v n="$1" 'BEGIN { k = log(n) / log(10); r = int(k + 0.5)
        if (10 ^ r == n) printf "10^%d", r; else printf "%d", n }'
}

mapfile -t caseOrder < <(awk '{ print $1 " " $2 }' "$sizesFile")

table=$(
    echo "| case | N | input MB | tool user s | floor user s | tool / floor user | tool wall s | floor wall s | tool / floor wall | tool wall after ${pause} s | floor wall after ${pause} s | tool / floor wall after ${pause} s | tool sys s | tool RSS B/node |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for entry in "${caseOrder[@]}"; do
        read -r label n <<<"$entry"
        [[ $label == external* ]] && continue
        echo "| $label | $(pow10 "$n") | $(fmt %.1f "$(quot "$(get "$label" "$n" input.bytes)" 1e6)") |" \
            "$(fmt %.3f "$(get "$label" "$n" tool.b2b.user)") | $(fmt %.3f "$(get "$label" "$n" floor.b2b.user)") |" \
            "$(fmt %.2f "$(get "$label" "$n" tool/floor.b2b.user)") |" \
            "$(fmt %.3f "$(get "$label" "$n" tool.b2b.wall)") | $(fmt %.3f "$(get "$label" "$n" floor.b2b.wall)") |" \
            "$(fmt %.2f "$(get "$label" "$n" tool/floor.b2b.wall)") |" \
            "$(fmt %.3f "$(get "$label" "$n" tool.paused.wall)") | $(fmt %.3f "$(get "$label" "$n" floor.paused.wall)") |" \
            "$(fmt %.2f "$(get "$label" "$n" tool/floor.paused.wall)") |" \
            "$(fmt %.3f "$(get "$label" "$n" tool.b2b.sys)") |" \
            "$(fmt %.1f "$(quot "$(($(get "$label" "$n" tool.rss) * 1024))" "$n")") |"
    done
)

otherTable=$(
    echo "| case | N | baseline user s | baseline / floor user | baseline wall s | baseline / floor wall | baseline / floor wall after ${pause} s | tool / baseline user | literal wall s | literal / tool wall |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for entry in "${caseOrder[@]}"; do
        read -r label n <<<"$entry"
        [[ -z $(get "$label" "$n" baseline.b2b.user) && -z $(get "$label" "$n" literal.b2b.wall) ]] && continue
        echo "| $label | $(pow10 "$n") | $(fmt %.3f "$(get "$label" "$n" baseline.b2b.user)") |" \
            "$(fmt %.2f "$(get "$label" "$n" baseline/floor.b2b.user)") |" \
            "$(fmt %.3f "$(get "$label" "$n" baseline.b2b.wall)") |" \
            "$(fmt %.2f "$(get "$label" "$n" baseline/floor.b2b.wall)") |" \
            "$(fmt %.2f "$(get "$label" "$n" baseline/floor.paused.wall)") |" \
            "$(fmt %.2f "$(get "$label" "$n" tool/baseline.b2b.user)") |" \
            "$(fmt %.3f "$(get "$label" "$n" literal.b2b.wall)") |" \
            "$(fmt %.0f "$(get "$label" "$n" literal/tool.b2b.wall)") |"
    done
)

# verdict VALUE LIMIT -> "yes" when VALUE <= LIMIT, "no", or "-" without a value
verdict() {
    [[ -z $1 ]] && { echo "-"; return; }
    awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l + 1e-9) ? "yes" : "**no**" }'
}
# worst N: the shape, id or share case with the largest tool/floor user over
# that of the random pair run with it, at N -> "LABEL RATIO WALL_RATIO"
worst() {
    local n=$1 entry shape ids share label r w best="" bestR="" bestW=""
    for entry in "${shapeCases[@]}"; do
        read -r shape ids share <<<"$entry"
        label="$shape-$ids-$share"
        r=$(get "$label" "$n" tool/floor/ref.b2b.user)
        w=$(get "$label" "$n" tool/floor/ref.b2b.wall)
        [[ -z $r ]] && continue
        if [[ -z $bestR ]] || awk -v a="$r" -v b="$bestR" 'BEGIN { exit !(a > b) }'; then
            best=$label bestR=$r bestW=$w
        fi
    done
    echo "$best $bestR $bestW"
}
targetRow() {  # MEASURE LIMIT_TEXT LIMIT VALUE NOTE
    echo "| $1 | ≤ $2 | $(fmt %.2f "$4") | $(verdict "$4" "$3") | $5 |"
}

targets=$(
    echo "| measure | target | measured | met | note |"
    echo "|---|---:|---:|---|---|"
    n7=10000000 n8=100000000
    targetRow "tool / floor, user CPU, 10^7 random" 1.4 1.4 "$(get random-dense-50 $n7 tool/floor.b2b.user)" ""
    targetRow "tool / floor, user CPU, 10^8 random" 1.5 1.5 "$(get random-dense-50 $n8 tool/floor.b2b.user)" \
        "$( ((long)) || echo "--long only")"
    targetRow "tool / floor, wall, 10^7, back to back" 1.4 1.4 "$(get random-dense-50 $n7 tool/floor.b2b.wall)" ""
    targetRow "tool / floor, wall, 10^7, each run after ${pause} s idle" 1.4 1.4 \
        "$(get random-dense-50 $n7 tool/floor.paused.wall)" "paused repetitions: $pausedReps"
    # Cost per input byte: the 10^8 run over the interleaved 10^7 run, each
    # per byte of its two input files.
    perByte() {  # PROG/REFPROG -> its paired ratio scaled by the input bytes of 10^7 over 10^8
        local r
        r=$(get random-dense-50 $n8 "$1.b2b.user")
        [[ -z $r ]] && return
        quot "$(awk -v r="$r" -v b7="$(get random-dense-50 $n7 input.bytes)" 'BEGIN { print r * b7 }')" \
            "$(get random-dense-50 $n8 input.bytes)"
    }
    targetRow "cost per input byte, 10^8 over 10^7, user CPU, tool" 1.03 1.03 "$(perByte tool/reftool)" \
        "$( ((long)) && echo "10^7 runs interleaved; the floor's: $(fmt %.2f "$(perByte floor/reffloor)")" || echo "--long only")"
    for n in 1000000 $n7; do
        ((n == n7 && !long)) && { targetRow "worst shape, id or share case / random dense, tool / floor, user CPU, 10^7" 1.1 1.1 "" "--long only"; continue; }
        read -r worstLabel worstRatio worstWall <<<"$(worst "$n")"
        targetRow "worst shape, id or share case / random dense, tool / floor, user CPU, $(pow10 "$n")" 1.1 1.1 \
            "$worstRatio" "$worstLabel; wall back to back: $(fmt %.2f "$worstWall")"
    done
    for n in 1000000 $n7; do
        for defect in "${defects[@]}"; do
            label="random-dense-50-$defect"
            r=$(get "$label" "$n" tool/floor/ref.b2b.user)
            rssPerNode=""
            [[ -n $(get "$label" "$n" tool.rss) ]] && rssPerNode=$(quot "$(($(get "$label" "$n" tool.rss) * 1024))" "$n")
            if ((n == n7)); then
                note="peak RSS $(fmt %.1f "$rssPerNode") B/node, target ≤ 48: $(verdict "$rssPerNode" 48)"
                ((long)) || note="--long only"
                targetRow "step-by-step, $defect / random dense, tool / floor, user CPU, 10^7" 1.5 1.5 "$r" "$note"
            else
                echo "| (for reference) step-by-step, $defect / random dense, tool / floor, user CPU, 10^6 | - | $(fmt %.2f "$r") | - | peak RSS $(fmt %.1f "$rssPerNode") B/node |"
            fi
        done
    done
    rss7=""
    [[ -n $(get random-dense-50 $n7 tool.rss) ]] && rss7=$(quot "$(($(get random-dense-50 $n7 tool.rss) * 1024))" $n7)
    echo "| peak RSS of a tree, 10^7 random, bytes per node | ≤ 32 | $(fmt %.1f "$rss7") | $(verdict "$rss7" 32) | |"
    echo "| (for reference) literal / tool, wall, 10^5 | ≥ 1000 | $(fmt %.0f "$(get random-dense-50 100000 literal/tool.b2b.wall)") | - | |"
    echo "| (for reference) baseline / floor, user CPU, 10^7 random | - | $(fmt %.2f "$(get random-dense-50 $n7 baseline/floor.b2b.user)") | - | the tool's reader and writer over the floor |"
    for n in 1000000 $n7; do
        echo "| (for reference) tree-check / the tool's reader on the same file, user CPU, $(pow10 "$n") | - | $(fmt %.2f "$(get random-dense-50 "$n" check/reader.b2b.user)") | - | wall: $(fmt %.2f "$(get random-dense-50 "$n" check/reader.b2b.wall)") |"
    done
)

# ---- The external path's tables -------------------------------------------------------
# spread LABEL N KEY FORMAT -> "median [least-largest]", or "-"
spread() {
    local m
    m=$(get "$1" "$2" "$3")
    [[ -z $m ]] && { echo "-"; return; }
    echo "$(fmt "$4" "$m") [$(fmt "$4" "$(get "$1" "$2" "$3.min")")–$(fmt "$4" "$(get "$1" "$2" "$3.max")")]"
}
# scratchFigure N PROGRAM FIELD [LABEL] -> the median over PROGRAM's lines of
# externalFile for case LABEL (default external) of FIELD (7 partitions, 8
# rounds, 9 bytes written, 10 read, 11 peak)
scratchFigure() {
    local m
    m=$(awk -v n="$1" -v p="$2" -v k="$3" -v l="${4:-external}" '$1 == l && $2 == n && $3 == p { print $k }' \
        "$externalFile" | median)
    [[ $m != nan ]] && echo "$m"
}
# externalRow N PROGRAM RUN_TEXT: a line of the external table for a program
# of the series
externalRow() {
    local n=$1 prog=$2 text=$3 ratioWall="1" ratioPaused="1" ratioUser="1" nB2b nPaused rss
    if [[ $prog != tool ]]; then
        ratioWall=$(spread external "$n" "$prog/tool.b2b.wall" %.2f)
        ratioPaused=$(spread external "$n" "$prog/tool.paused.wall" %.2f)
        ratioUser=$(spread external "$n" "$prog/tool.b2b.user" %.2f)
    fi
    nB2b=$(awk -v n="$n" -v p="$prog" '$1 == "external" && $2 == n && $3 == p && $4 == "b2b"' "$runsFile" | wc -l)
    nPaused=$(awk -v n="$n" -v p="$prog" '$1 == "external" && $2 == n && $3 == p && $4 == "paused"' "$runsFile" | wc -l)
    rss=$(get external "$n" "$prog.rss")
    echo "| $(pow10 "$n") | $text | $nB2b + $nPaused |" \
        "$(spread external "$n" "$prog.b2b.wall" %.2f) | $ratioWall |" \
        "$(spread external "$n" "$prog.paused.wall" %.2f) | $ratioPaused |" \
        "$(spread external "$n" "$prog.b2b.user" %.2f) | $ratioUser |" \
        "$(fmt %.2f "$(get external "$n" "$prog.b2b.sys")") | $(fmt %.0f "$(quot "${rss:-}" 1024)") |"
}
# scratchRow N PROGRAM RUN_TEXT: tc_external's scratch figures
scratchRow() {
    local n=$1 written read peak
    written=$(scratchFigure "$n" "$2" 9)
    read=$(scratchFigure "$n" "$2" 10)
    peak=$(scratchFigure "$n" "$2" 11)
    echo "| $(pow10 "$n") | $3 | $(fmt %.0f "$(scratchFigure "$n" "$2" 7)") | $(fmt %.0f "$(scratchFigure "$n" "$2" 8)") |" \
        "$(fmt %.2f "$(quot "$written" 1e9)") | $(fmt %.2f "$(quot "$read" 1e9)") | $(fmt %.2f "$(quot "$peak" 1e9)") |" \
        "$(fmt %.0f "$(quot "$written" "$n")") | $(fmt %.0f "$(quot "$read" "$n")") | $(fmt %.1f "$(quot "$peak" "$n")") |"
}

# shapeRow ENTRY: the line of the shapes' table for an external shape case
# at 10^7: tc_external against the tool in memory, its scratch per node, or
# its refusal.
shapeRow() {
    local shape ids share label n=10000000 miss written read peak
    read -r shape ids share <<<"$1"
    label="external-$shape-$ids-$share"
    miss=$(awk -v l="$label" '$1 == l { $1 = ""; $2 = ""; sub(/^  /, ""); print; exit }' "$missesFile")
    if [[ -n $miss ]]; then
        echo "| $shape $ids $share | refused: \`$miss\` | - | - | - | - | - | - | - | - |"
        return
    fi
    written=$(scratchFigure $n budget 9 "$label")
    read=$(scratchFigure $n budget 10 "$label")
    peak=$(scratchFigure $n budget 11 "$label")
    echo "| $shape $ids $share | $(fmt %.2f "$(get "$label" $n budget.paused.wall)") |" \
        "$(fmt %.2f "$(get "$label" $n budget/tool.paused.wall)") | $(fmt %.2f "$(get "$label" $n budget/tool.b2b.wall)") |" \
        "$(fmt %.2f "$(get "$label" $n budget/tool.b2b.user)") | $(fmt %.2f "$(get "$label" $n budget.b2b.sys)") |" \
        "$(fmt %.0f "$(quot "$(get "$label" $n budget.rss)" 1024)") |" \
        "$(fmt %.0f "$(quot "$written" $n)") | $(fmt %.0f "$(quot "$read" $n)") | $(fmt %.1f "$(quot "$peak" $n)") |"
}

if ((external)); then
    n7=10000000 n8=100000000
    budgetText="tc_external, budget $externalBudgetMib MiB, no limit"
    limitedText="the tool under $limitText"
    statsLine=$(awk -v n=$n8 '$1 == "external" && $2 == n && $3 == "limited-stats"' "$runsFile")
    read -r _ _ _ _ _ statsWall statsUser statsSys statsKiB <<<"$statsLine"
    externalTable=$(
        echo "| N | run | repetitions | wall s | wall / in memory | wall after ${pause} s | wall after ${pause} s / in memory | user s | user / in memory | sys s | peak RSS MiB |"
        echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
        externalRow $n7 tool "in memory"
        externalRow $n7 budget "$budgetText"
        externalRow $n8 tool "in memory"
        externalRow $n8 limited "$limitedText"
        echo "| 10^8 | tc_external under the same limit, once | 1 | $(fmt %.2f "$statsWall") | - | - | - |" \
            "$(fmt %.2f "$statsUser") | - | $(fmt %.2f "$statsSys") | $(fmt %.0f "$(quot "$statsKiB" 1024)") |"
    )
    scratchTable=$(
        echo "| N | run | partitions | tops' rounds | scratch written GB | scratch read GB | scratch peak GB | written B/node | read B/node | peak B/node |"
        echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
        scratchRow $n7 budget "$budgetText (median of every run)"
        scratchRow $n8 limited-stats "tc_external under $limitText"
    )
    shapesTable=$(
        echo "| shape, ids, share | wall after ${pause} s | wall / in memory after ${pause} s | wall / in memory back to back | user / in memory | sys s | peak RSS MiB | written B/node | read B/node | scratch peak B/node |"
        echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
        for entry in "${externalShapes[@]}"; do shapeRow "$entry"; done
    )
    written8=$(scratchFigure $n8 limited-stats 9)
    read8=$(scratchFigure $n8 limited-stats 10)
    scratchPerNode=""
    [[ -n $written8 && -n $read8 ]] && scratchPerNode=$(quot "$((written8 + read8))" $n8)
    rss8=$(get external $n8 limited.rss)
    rss8Mib=""
    [[ -n $rss8 ]] && rss8Mib=$(quot "$rss8" 1024)
    externalTargets=$(
        echo "| measure | target | measured | met | note |"
        echo "|---|---:|---:|---|---|"
        targetRow "external / in memory, wall, 10^8, each after ${pause} s idle" 2.0 2.0 \
            "$(get external $n8 limited/tool.paused.wall)" \
            "back to back: $(fmt %.2f "$(get external $n8 limited/tool.b2b.wall)"); the budget run at 10^7: $(fmt %.2f "$(get external $n7 budget/tool.paused.wall)") after ${pause} s"
        targetRow "external / in memory, user CPU, 10^8" 1.3 1.3 "$(get external $n8 limited/tool.b2b.user)" \
            "the budget run at 10^7: $(fmt %.2f "$(get external $n7 budget/tool.b2b.user)")"
        echo "| peak RSS of the external run, 10^8, MiB | ≤ 1024 | $(fmt %.0f "$rss8Mib") | $(verdict "$rss8Mib" 1024) | in memory: $(fmt %.0f "$(quot "$(get external $n8 tool.rss)" 1024)") MiB |"
        echo "| scratch written + read, 10^8, bytes per node | ≤ 150 | $(fmt %.0f "$scratchPerNode") | $(verdict "$scratchPerNode" 150) | tc_external's run under the same limit |"
    )
    refusals="No run under the limit was refused memory."
    if [[ -s $refusalsFile ]]; then
        refusals="Runs under the limit refused memory part way through and run again, left out of the figures"
        refusals+=" ($(wc -l <"$refusalsFile") in all):"$'\n'
        refusals+=$(awk '{ msg = $0; for (i = 1; i <= 6; i++) sub(/^[^ ]+ /, "", msg)
            printf "- N = %s, %s repetition %s (%s), refused after %.1f s: `%s`\n", $2, $4, $5, $3, $6, msg }' "$refusalsFile")
    fi
    externalReport=$(
        echo "## The external path"
        echo
        echo "At 10^8 nodes the tool ran in memory and under $limitText, where its tables do not"
        echo "fit and it goes through scratch files; at 10^7 it ran in memory and tc_external ran with a"
        echo "budget of $externalBudgetMib MiB and no memory limit. Scratch"
        echo "files were in $scratchDir (file system at $(mountOf "$scratchDir"), $(fmt %.1f "$(quot "$scratchFree" 1e9)") GB free before the run). In each repetition the two runs"
        echo "of a size ran in turn, in reverse order every other repetition, back to back and then after"
        echo "$pause s of idle time; every output equalled the in-memory run's. Times are medians with the"
        echo "least and the largest value in brackets; ratios are paired medians with the least and the"
        echo "largest ratio of a repetition. The scratch figures are tc_external's (the tool reports none):"
        echo "at 10^7 of its runs above, at 10^8 of one run under the same limit after the repetitions,"
        echo "which takes its budget as the tool does, half of the memory the probe finds."
        echo
        echo "$externalTable"
        echo
        echo "$scratchTable"
        echo
        echo "The other shapes at 10^7, tc_external with the same budget against the tool in memory"
        echo "(${externalShapeReps} back to back and ${otherPaused} after ${pause} s idle; a refused shape is listed with"
        echo "its message):"
        echo
        echo "$shapesTable"
        echo
        echo "$refusals"
        echo
        echo "$externalTargets"
    )
fi

cpuModel=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
memTotal=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
if [[ -n ${TOOL:-} ]]; then
    toolText="tool \`$TOOL\`"
else
    commit=$(git -C "$repoDir" rev-parse --short HEAD 2>/dev/null || echo unknown)
    if [[ -n $(git -C "$repoDir" status --porcelain -- src include 2>/dev/null) ]]; then
        commit+=" (with uncommitted changes)"
    fi
    toolText="tool at commit $commit"
fi
command="bench/run_bench.sh"
((long)) && command+=" --long"
((externalOnly)) && command+=" --external-only"
((quick)) && command+=" --quick"
((reps != 11 && !quick)) && command+=" --reps $reps"
((pausedReps != 3 && !quick)) && command+=" --paused-reps $pausedReps"
missingPrograms=""
((haveBaseline)) || missingPrograms+=" tc_baseline"
((haveLiteral)) || missingPrograms+=" tc_literal_tool"
elapsed=$((SECONDS - startSeconds))

header=$(
    echo "Produced by \`$command\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $toolText, in $((elapsed / 60)) min $((elapsed % 60)) s."
    echo
    echo "Machine: $(nproc) cores ($cpuModel), $memTotal memory, $(uname -sr)."
)
if ((externalOnly)); then
    report=$(
        echo "# Benchmark results: the external path"
        echo
        echo "$header"
        echo
        echo "$externalReport"
    )
    echo
    echo "$report"
    echo "$report" >"$dataDir/external-report.md"
    echo >&2
    echo "wrote $dataDir/external-report.md (bench/ is left as it is)" >&2
    echo "run_bench.sh: done in $((elapsed / 60)) min $((elapsed % 60)) s" >&2
    exit 0
fi

report=$(
    echo "# Benchmark results"
    echo
    echo "$header"
    [[ -n $missingPrograms ]] && echo && echo "Left out because they did not build:$missingPrograms."
    echo
    echo "Each case ran its programs in turn, in reverse order every other repetition: $reps repetitions"
    echo "back to back ($((3 * reps)) at 10^5, where the literal tool runs $nLiteralReps times; at most 5 at 10^8),"
    echo "then $pausedReps with a pause of $pause s before every run for the random pair from 10^6 nodes"
    echo "on and $otherPaused for the other cases from 10^6 nodes on. Times are those of the whole process"
    echo "(tc_measure: fork to exit, user and system CPU from wait4; the kernel splits a run's CPU"
    echo "time into user and system time by its clock ticks, so below about 0.1 s those two are"
    echo "coarse). Absolute figures are medians; every ratio is the median over the repetitions of"
    echo "the ratio within a repetition. Peak RSS is the largest ru_maxrss seen. The floor"
    echo "(tc_floor) maps both files, parses every number (its default parser: the tool's record"
    echo "parser where the CPU runs its vector path, else eight digits at a time), keeps the first"
    echo "tree's records and writes them back; the baseline is the tool's own reader and writer"
    echo "without condensing. Cases are SHAPE-IDS-SHARE%;"
    echo "random-dense-50-DEFECT are the step-by-step tables of tc_gen_trees --defect. Every shape,"
    echo "id, share and step-by-step case also ran the tool and the floor on the random pair of its"
    echo "size in each back-to-back repetition, and the targets that compare two cases divide by"
    echo "those runs; at 10^8 both also ran on the 10^7 pair, for the cost per input byte."
    echo
    echo "$table"
    echo
    echo "## The baseline and the literal tool"
    echo
    echo "$otherTable"
    if ((external)); then
        echo
        echo "$externalReport"
    fi
    echo
    echo "## Targets"
    echo
    echo "$targets"
)

echo
echo "$report"

if ((!quick)); then
    # The notebook of earlier runs, kept by hand below the generated report,
    # survives each new report.
    history=""
    if [[ -f $benchDir/results.md ]]; then
        history=$(sed -n '/^## Earlier runs$/,$p' "$benchDir/results.md")
    fi
    {
        echo "$report"
        if [[ -n $history ]]; then
            echo
            echo "$history"
        fi
    } >"$benchDir/results.md"
    {
        echo "# N  tool_s  floor_s  baseline_s  literal_s  tool_user_s  floor_user_s   (random tree, dense ids, 50% shared; wall times back to back; '-' = not run)"
        for entry in "${caseOrder[@]}"; do
            read -r label n <<<"$entry"
            [[ $label == random-dense-50 ]] || continue
            echo "$n $(fmt %.6f "$(get "$label" "$n" tool.b2b.wall)") $(fmt %.6f "$(get "$label" "$n" floor.b2b.wall)")" \
                "$(fmt %.6f "$(get "$label" "$n" baseline.b2b.wall)") $(fmt %.6f "$(get "$label" "$n" literal.b2b.wall)")" \
                "$(fmt %.6f "$(get "$label" "$n" tool.b2b.user)") $(fmt %.6f "$(get "$label" "$n" floor.b2b.user)")"
        done
    } >"$benchDir/scaling.dat"
    echo >&2
    echo "wrote $benchDir/results.md and $benchDir/scaling.dat" >&2
fi
echo "run_bench.sh: done in $((elapsed / 60)) min $((elapsed % 60)) s" >&2
# The Python package against the tool (bench/python_bench.py, about a minute
# and a half), when TC_PYTHON_BENCH=1.
if [[ ${TC_PYTHON_BENCH:-0} == 1 ]]; then
    JOBS=$jobs "$benchDir/python_bench.py" --build-dir "$buildDir" --data "$dataDir"
fi
