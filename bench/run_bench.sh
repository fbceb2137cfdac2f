#!/usr/bin/env bash
# Whole-process benchmark of tree-condense against the floor (tc_floor: map
# both files, parse every number, keep the first tree's records, write them
# back), the baseline (tc_baseline: the tool's own reader and writer, no
# condensing) and, up to 10^5 nodes, the literal tool (the test suite's nested
# scans built as a program).
#
# Usage: bench/run_bench.sh [--quick] [--long] [--reps R] [--paused-reps P]
#   --quick          up to 10^6 nodes, 3 repetitions, one paused repetition of
#                    the random pair only; results not written to bench/
#   --long           adds the 10^8 random pair (about 2 GB a file), the shape,
#                    id and share cases at 10^7 and the step-by-step tables at
#                    10^7; checks disk space and memory first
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
reps=11
pausedReps=3
while (($# > 0)); do
    case "$1" in
        --quick) quick=1 ;;
        --long) long=1 ;;
        --reps) reps="$2"; shift ;;
        --paused-reps) pausedReps="$2"; shift ;;
        -h | --help) sed -n '2,49p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run_bench.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done
if ((quick && long)); then
    echo "run_bench.sh: --quick and --long do not go together" >&2
    exit 2
fi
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

mkdir -p "$dataDir/out"
# One line per run: LABEL N PROGRAM MODE REPETITION WALL_S USER_S SYS_S RSS_KIB
runsFile="$dataDir/runs.txt"
: >"$runsFile"
# One line per case: LABEL N INPUT_BYTES
sizesFile="$dataDir/sizes.txt"
: >"$sizesFile"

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

# runSeries LABEL N MODE REPS PROGRAMS...: REPS repetitions of the programs in
# turn, in reverse order every other repetition; MODE paused sleeps PAUSE
# seconds before each run. The literal tool runs in the first nLiteralReps
# back-to-back repetitions only.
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
            esac
            local out="$outDir/$prog.out"
            result=$("$measure" "${sleepArgs[@]}" "$out" "$exe" "${inputs[@]}")
            read -r wall kib code user sys <<<"$result"
            if ((code != 0)); then
                echo "run_bench.sh: $prog failed (exit $code) on $label at $n nodes" >&2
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
                floor | baseline)
                    if [[ $mode == b2b ]] && ((rep == 1)) && ! cmp -s "$out" "$pairFirst"; then
                        echo "run_bench.sh: $prog did not write back the first file of $label" >&2
                        exit 1
                    fi
                    ;;
            esac
            rm -f "$out"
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
    runSeries "$label" "$n" b2b "$nReps" "$@"
    ((nPaused > 0)) && runSeries "$label" "$n" paused "$nPaused" "$@"
    local toolUser floorUser
    toolUser=$(awk -v l="$label" -v n="$n" '$1 == l && $2 == n && $3 == "tool" && $4 == "b2b" { print $7 }' \
        "$runsFile" | median)
    floorUser=$(awk -v l="$label" -v n="$n" '$1 == l && $2 == n && $3 == "floor" && $4 == "b2b" { print $7 }' \
        "$runsFile" | median)
    printf '  %-36s %10s  user: tool %8.3fs  floor %8.3fs  (%ds)\n' "$label" "$n" "$toolUser" "$floorUser" \
        $((SECONDS - startSeconds)) >&2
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

if ((long)); then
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
    for entry in "${shapeCases[@]}"; do
        # shellcheck disable=SC2086  # SHAPE IDS SHARE
        needBytes=$((needBytes + $(missing 10000000 $entry)))
    done
    for defect in "${defects[@]}"; do
        needBytes=$((needBytes + $(missing 10000000 random dense 50 "$defect")))
    done
    # Outputs of the 10^8 case: the tool's two (a copy is kept for the
    # comparison), the floor's (the whole first file) and slack.
    needBytes=$((needBytes + 3 * $(pairBytes 100000000 dense) / 2 + (1 << 30)))
    availBytes=$(($(df --output=avail -k "$dataDir" | tail -1) * 1024))
    if ((availBytes < needBytes)); then
        printf 'run_bench.sh: --long needs about %.1f GB free under %s, which has %.1f GB; free some space or set TC_BENCH_DATA\n' \
            "$(awk -v b="$needBytes" 'BEGIN { print b / 1e9 }')" "$dataDir" \
            "$(awk -v b="$availBytes" 'BEGIN { print b / 1e9 }')" >&2
        exit 1
    fi
    # The tool holds about 36 bytes per node at 10^8 nodes (it asks for 64
    # before it starts) and the page cache the two files.
    availKiB=$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)
    if ((availKiB < 8 * 1024 * 1024)); then
        echo "run_bench.sh: --long needs about 8 GiB of available memory for 10^8 nodes; $((availKiB / 1024)) MiB are available" >&2
        exit 1
    fi
fi

# ---- The cases -----------------------------------------------------------------------
echo "benchmark: tool $tool, data $dataDir, $reps repetitions back to back, $pausedReps after $pause s" >&2
nLiteralReps=$((reps < 3 ? reps : 3))
((quick)) && nLiteralReps=1
otherPaused=$(((pausedReps + 2) / 3))
((quick)) && otherPaused=0

# Scaling on the random, dense, half-shared pair. At 10^5 the literal tool
# takes seconds, the others milliseconds: they run three times as often, the
# literal tool alternating with the first of them.
# shellcheck disable=SC2046  # the program list
runCase random-dense-50 10000 random dense 50 none "$reps" 0 $(scalingPrograms 10000)
# shellcheck disable=SC2046
runCase random-dense-50 100000 random dense 50 none $((3 * reps)) 0 $(scalingPrograms 100000)
# shellcheck disable=SC2046
runCase random-dense-50 1000000 random dense 50 none "$reps" "$pausedReps" $(scalingPrograms 1000000)
if ((!quick)); then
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

# Every shape, id pattern and share, and the step-by-step tables.
sizesAt=(1000000)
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
        nProgs = split("tool floor baseline literal reftool reffloor check reader", progs, " ")
        nPairs = split("tool/floor baseline/floor literal/tool tool/reftool floor/reffloor tool/baseline check/reader", pairs, " ")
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
                    if (count > 0) print c, prog "." modes[m] "." fields[f], med(values, count)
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
                    if (count > 0) print c, pairs[q] "." modes[m] "." fields[f], med(values, count)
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
                if (count > 0) print c, "tool/floor/ref." modes[m] "." fields[f], med(values, count)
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
((quick)) && command+=" --quick"
((reps != 11 && !quick)) && command+=" --reps $reps"
((pausedReps != 3 && !quick)) && command+=" --paused-reps $pausedReps"
missingPrograms=""
((haveBaseline)) || missingPrograms+=" tc_baseline"
((haveLiteral)) || missingPrograms+=" tc_literal_tool"
elapsed=$((SECONDS - startSeconds))

report=$(
    echo "# Benchmark results"
    echo
    echo "Produced by \`$command\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $toolText, in $((elapsed / 60)) min $((elapsed % 60)) s."
    echo
    echo "Machine: $(nproc) cores ($cpuModel), $memTotal memory, $(uname -sr)."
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
