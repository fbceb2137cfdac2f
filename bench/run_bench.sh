#!/usr/bin/env bash
# Whole-process benchmark of tree-condense against the baseline (read both
# files, write the first back) and, up to 10^5 nodes, the literal tool (the
# test suite's nested scans built as a program).
#
# Usage: bench/run_bench.sh [--quick] [--reps R]
#   --quick   only up to 10^6 nodes, 3 repetitions, results not written to bench/
#   --reps R  repetitions per case (default 11; single runs here vary by a third)
# Environment:
#   BUILD_DIR     build directory (default: build-b in the checkout); configured
#                 and built in Release here when the programs are missing
#   TC_BENCH_DATA where the tree files and outputs go (default /tmp/tc-bench)
#   JOBS          parallel build jobs (default 6)
#
# For each case the programs run one after another in each repetition, in
# reverse order every other repetition, so that drifts of the machine hit all
# of them alike and none is always first. Each program writes to a
# file under TC_BENCH_DATA (not /dev/null, which a program may treat
# specially); every output of the tool must be identical to its first, and the
# literal tool's must equal the tool's. Times are wall times of the whole
# process (tc_measure: fork to exit), medians over the repetitions; peak RSS is
# the process's ru_maxrss. The input files sit in the page cache (they were just
# written), so the figures are those of warm reads. The 10^7 case and the shape
# cases also run the tool on the random-dense-50 pair of 10^6 nodes in every
# repetition ("reference"); the targets that compare two tool times divide by
# that interleaved run. Each target ratio is given twice: as the ratio of the
# two medians, and as the median over the repetitions of the ratio of the two
# runs made one after the other in that repetition ("paired"), which a drift
# of the machine's speed between repetitions does not move.
#
# Writes (full runs): bench/results.md (table, target ratios, machine, date)
# and bench/scaling.dat (median seconds against N, for bench/plot.sh).
set -euo pipefail

benchDir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repoDir="$(cd "$benchDir/.." && pwd)"
buildDir="${BUILD_DIR:-$repoDir/build-b}"
dataDir="${TC_BENCH_DATA:-/tmp/tc-bench}"
jobs="${JOBS:-6}"

quick=0
reps=11
while (($# > 0)); do
    case "$1" in
        --quick) quick=1; reps=3 ;;
        --reps) reps="$2"; shift ;;
        -h | --help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run_bench.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done

tool="$buildDir/tree-condense"
gen="$buildDir/bench/tc_gen_trees"
check="$buildDir/bench/tc_check_tree"
measure="$buildDir/bench/tc_measure"
baseline="$buildDir/bench/tc_baseline"
literal="$buildDir/bench/tc_literal_tool"

if [[ ! -x $tool || ! -x $gen || ! -x $check || ! -x $measure || ! -x $baseline ||
    ! -x $literal ]]; then
    cmake -S "$repoDir" -B "$buildDir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# Always bring the build up to date, so the figures are those of the sources.
cmake --build "$buildDir" -j "$jobs" \
    --target tree-condense tc_gen_trees tc_check_tree tc_measure tc_baseline tc_literal_tool \
    >/dev/null

mkdir -p "$dataDir"
rawFile="$dataDir/raw.txt"
: >"$rawFile"
# One line per run: LABEL N PROGRAM REPETITION SECONDS
runsFile="$dataDir/runs.txt"
: >"$runsFile"

# Tree files are kept between runs under a name that holds every parameter.
# SHAPE "repeated" is the random pair with one head of the first tree entered
# twice (its second record's head made that of its first): no longer a tree,
# it takes the tool's step-by-step path.
generate() {  # N SHAPE IDS SHARE -> sets pairFirst, pairSecond
    local n=$1 shape=$2 ids=$3 share=$4
    if [[ $shape == repeated ]]; then
        generate "$n" random "$ids" "$share"
        local derived="$dataDir/t-$n-repeated-$ids-$share-first.tree"
        if [[ ! -s $derived ]]; then
            awk 'NR == 3 { head = $2 } NR == 4 { $2 = head } { print }' "$pairFirst" >"$derived.tmp"
            mv "$derived.tmp" "$derived"
        fi
        pairFirst=$derived
        return
    fi
    local stem="$dataDir/t-$n-$shape-$ids-$share"
    pairFirst="$stem-first.tree"
    pairSecond="$stem-second.tree"
    if [[ ! -s $pairFirst || ! -s $pairSecond ]]; then
        "$gen" --nodes "$n" --shape "$shape" --ids "$ids" --share "$share" --seed 1 \
            "$pairFirst.tmp" "$pairSecond.tmp"
        if ((n <= 1000000)); then
            "$check" "$pairFirst.tmp" "$n" >/dev/null
            "$check" "$pairSecond.tmp" "$n" >/dev/null
        fi
        mv "$pairFirst.tmp" "$pairFirst"
        mv "$pairSecond.tmp" "$pairSecond"
    fi
}

median() {  # numbers on stdin -> median
    sort -g | awk '{ a[NR] = $1 } END {
        if (NR == 0) { print "nan"; exit }
        if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# The tool on the random, dense, half-shared pair of 10^6 nodes, run inside
# other cases as "reference": ratios of one case's tool time to another's are
# taken against it, so that both times come from the same minutes of a
# machine whose speed drifts.
generate 1000000 random dense 50
refFirst=$pairFirst
refSecond=$pairSecond

# runCase LABEL N SHAPE IDS SHARE LITERAL_REPS REPS [WITH_REFERENCE]
# The literal tool runs in the first LITERAL_REPS repetitions only (0: never).
# Appends to rawFile one line per program: LABEL N PROGRAM MEDIAN_S MAX_RSS_KIB
runCase() {
    local label=$1 n=$2 shape=$3 ids=$4 share=$5 nLiteralReps=$6 nReps=$7 withRef=${8:-0}
    generate "$n" "$shape" "$ids" "$share"
    local outDir="$dataDir/out"
    mkdir -p "$outDir"
    local programs=(tool baseline)
    ((nLiteralReps > 0)) && programs+=(literal)
    ((withRef)) && programs+=(reference)
    local -A times=() rss=()
    local rep prog result seconds kib code
    for ((rep = 1; rep <= nReps; rep++)); do
        # Every other repetition runs the programs in reverse order: on this
        # machine the first of two runs back to back measured faster.
        local order=("${programs[@]}")
        if ((rep % 2 == 0)); then
            order=()
            local k
            for ((k = ${#programs[@]} - 1; k >= 0; k--)); do order+=("${programs[k]}"); done
        fi
        for prog in "${order[@]}"; do
            [[ $prog == literal ]] && ((rep > nLiteralReps)) && continue
            local exe inputs=("$pairFirst" "$pairSecond" "$n")
            case $prog in
                tool) exe=$tool ;;
                baseline) exe=$baseline ;;
                literal) exe=$literal ;;
                reference) exe=$tool inputs=("$refFirst" "$refSecond" 1000000) ;;
            esac
            local out="$outDir/$prog.out"
            result=$("$measure" "$out" "$exe" "${inputs[@]}")
            read -r seconds kib code <<<"$result"
            if ((code != 0)); then
                echo "run_bench.sh: $prog failed (exit $code) on $label" >&2
                exit 1
            fi
            if [[ $prog == tool ]]; then
                if ((rep == 1)); then
                    cp "$out" "$outDir/tool.first"
                elif ! cmp -s "$out" "$outDir/tool.first"; then
                    echo "run_bench.sh: the tool's output changed between runs on $label" >&2
                    exit 1
                fi
            fi
            if [[ $prog == literal ]] && ! cmp -s "$out" "$outDir/tool.first"; then
                echo "run_bench.sh: the tool and the literal tool disagree on $label" >&2
                exit 1
            fi
            times[$prog]+="$seconds "
            echo "$label $n $prog $rep $seconds" >>"$runsFile"
            if [[ -z ${rss[$prog]:-} ]] || ((kib > rss[$prog])); then rss[$prog]=$kib; fi
        done
    done
    for prog in "${programs[@]}"; do
        local med
        med=$(tr ' ' '\n' <<<"${times[$prog]}" | grep . | median)
        echo "$label $n $prog $med ${rss[$prog]}" >>"$rawFile"
    done
    printf '  %-28s %9s  tool %8.3fs\n' "$label" "$n" \
        "$(awk -v l="$label" -v n="$n" '$1 == l && $2 == n && $3 == "tool" { print $4 }' "$rawFile")" >&2
}

echo "benchmark: build $buildDir, data $dataDir, $reps repetitions" >&2

# Literal tool: up to 10^5 nodes; at 10^5 it takes seconds per run, so fewer
# repetitions there.
literalReps=$((reps < 3 ? reps : 3))
if ((quick)); then literalReps=1; fi

# Scaling on the random, dense, half-shared pair.
runCase "random-dense-50" 10000 random dense 50 "$reps" "$reps"
# At 10^5 the literal tool takes seconds, the others milliseconds: they run
# three times as often, the literal tool alternating with the first of them.
runCase "random-dense-50" 100000 random dense 50 "$literalReps" $((3 * reps))
runCase "random-dense-50" 1000000 random dense 50 0 "$reps"
if ((!quick)); then
    runCase "random-dense-50" 10000000 random dense 50 0 "$reps" 1
fi

# Every shape and id pattern at 10^6 (random-dense-50 at 10^6 is above).
for shape in random deep star broom; do
    for ids in dense sparse lowzero; do
        [[ $shape == random && $ids == dense ]] && continue
        runCase "$shape-$ids-50" 1000000 "$shape" "$ids" 50 0 "$reps" 1
    done
done
runCase "random-dense-0" 1000000 random dense 0 0 "$reps"
runCase "random-dense-100" 1000000 random dense 100 0 "$reps"
# Not a target: the step-by-step path, so that a change that slows it shows.
runCase "random-dense-50-repeated-head" 1000000 repeated dense 50 0 "$reps"

# ---- Report ----------------------------------------------------------------
value() {  # LABEL N PROGRAM FIELD(4 = seconds, 5 = KiB) -> value or empty
    awk -v l="$1" -v n="$2" -v p="$3" -v f="$4" \
        '$1 == l && $2 == n && $3 == p { print $f }' "$rawFile"
}

table=$(
    echo "| case | N | tool s | baseline s | tool / baseline | tool peak RSS MiB | tool RSS B/node | baseline peak RSS MiB | literal s | literal / tool |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    awk '{ key = $1 " " $2; if (!(key in seen)) { seen[key] = 1; order[++k] = key }
           t[key, $3] = $4; m[key, $3] = $5 }
         END {
           for (i = 1; i <= k; i++) {
             split(order[i], parts, " "); key = order[i]; n = parts[2]
             lit = ((key, "literal") in t) ? sprintf("%.3f", t[key, "literal"]) : "-"
             litRatio = ((key, "literal") in t) ? sprintf("%.0f", t[key, "literal"] / t[key, "tool"]) : "-"
             printf "| %s | %d | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f | %s | %s |\n",
               parts[1], n, t[key, "tool"], t[key, "baseline"], t[key, "tool"] / t[key, "baseline"],
               m[key, "tool"] / 1024, m[key, "tool"] * 1024 / n, m[key, "baseline"] / 1024, lit, litRatio
           }
         }' "$rawFile"
)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# paired LABEL N A B -> median over the repetitions of A's time over B's time
# in the same repetition.
paired() {
    awk -v l="$1" -v n="$2" -v a="$3" -v b="$4" \
        '$1 == l && $2 == n && ($3 == a || $3 == b) { t[$3, $4] = $5; r[$4] = 1 }
         END { for (k in r) if ((a, k) in t && (b, k) in t && t[b, k] > 0) print t[a, k] / t[b, k] }' \
        "$runsFile" | median | awk '{ if ($1 == "nan") print "n/a"; else printf "%.2f", $1 }'
}

# slowestShape MODE -> the shape case at 10^6 whose tool time is largest
# against the reference run interleaved with it, and that ratio. MODE
# "medians" divides the two medians, "paired" takes the paired median.
slowestShape() {
    local label worst="" worstRatio=0 r
    for label in $(awk '$2 == 1000000 && $3 == "reference" && $1 ~ /-50$/ { print $1 }' "$rawFile"); do
        if [[ $1 == paired ]]; then
            r=$(paired "$label" 1000000 tool reference)
        else
            r=$(ratio "$(value "$label" 1000000 tool 4)" "$(value "$label" 1000000 reference 4)")
        fi
        if awk -v a="$r" -v b="$worstRatio" 'BEGIN { exit !(a > b) }'; then
            worst=$label worstRatio=$r
        fi
    done
    echo "$worst $worstRatio"
}

tool6=$(value random-dense-50 1000000 tool 4)
read -r slowestLabel slowestRatio <<<"$(slowestShape medians)"
read -r slowestPairedLabel slowestPairedRatio <<<"$(slowestShape paired)"
targets=$(
    echo "| measure | target | ratio of medians | paired median |"
    echo "|---|---|---:|---:|"
    if ((!quick)); then
        tool7=$(value random-dense-50 10000000 tool 4)
        base7=$(value random-dense-50 10000000 baseline 4)
        rss7=$(value random-dense-50 10000000 tool 5)
        echo "| tool / baseline wall time, 10^7 random | ≤ 1.5 | $(ratio "$tool7" "$base7") | $(paired random-dense-50 10000000 tool baseline) |"
        ref7=$(value random-dense-50 10000000 reference 4)
        echo "| time at 10^7 / time at 10^6, random (10^6 run interleaved) | ≤ 11 | $(ratio "$tool7" "$ref7") | $(paired random-dense-50 10000000 tool reference) |"
        echo "| (for reference) the same with 10^6 from its own case | - | $(ratio "$tool7" "$tool6") | - |"
    fi
    echo "| slowest shape or id pattern / random dense, 10^6, interleaved (medians: $slowestLabel; paired: $slowestPairedLabel) | ≤ 1.2 | $slowestRatio | $slowestPairedRatio |"
    # Sparse and low-zero ids make longer files, which slow the baseline too;
    # this line divides each case by its own baseline first.
    base6=$(value random-dense-50 1000000 baseline 4)
    slowestRel=$(awk '$2 == 1000000 && $1 ~ /-50$/ { t[$1, $3] = $4; if ($3 == "tool") l[$1] = 1 }
        END { for (c in l) { r = t[c, "tool"] / t[c, "baseline"]; if (r > max) { max = r; w = c } }
              print w, max }' "$rawFile")
    read -r slowestRelLabel slowestRelRatio <<<"$slowestRel"
    echo "| (for reference) slowest tool/baseline over random dense tool/baseline, 10^6 ($slowestRelLabel) | - | $(ratio "$slowestRelRatio" "$(ratio "$tool6" "$base6")") | - |"
    if ((!quick)); then
        echo "| peak RSS at 10^7, bytes per node | ≤ 64 | $(awk -v k="$rss7" 'BEGIN { printf "%.1f", k * 1024 / 1e7 }') | - |"
    fi
    lit5=$(value random-dense-50 100000 literal 4)
    tool5=$(value random-dense-50 100000 tool 4)
    echo "| literal / tool at 10^5 | ≥ 1000 | $(ratio "$lit5" "$tool5") | $(paired random-dense-50 100000 literal tool) |"
)

cpuModel=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
memTotal=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
commit=$(git -C "$repoDir" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [[ -n $(git -C "$repoDir" status --porcelain -- src 2>/dev/null) ]]; then
    commit+=" (src/ with uncommitted changes)"
fi
command="bench/run_bench.sh"
if ((quick)); then command+=" --quick"; fi
if ((reps != 11 && !quick)); then command+=" --reps $reps"; fi

report=$(
    echo "# Benchmark results"
    echo
    echo "Produced by \`$command\` on $(date -u '+%Y-%m-%d %H:%M UTC'), tool at commit $commit."
    echo
    echo "Machine: $(nproc) cores ($cpuModel), $memTotal memory, $(uname -sr)."
    echo
    echo "Median wall time of the whole process over $reps runs ($((3 * reps)) at 10^5,"
    echo "where the literal tool runs $literalReps times), the programs alternating (in reverse order"
    echo "every other repetition); peak RSS is the"
    echo "largest ru_maxrss seen."
    echo "Cases are SHAPE-IDS-SHARE%; -repeated-head: the first tree with one head entered twice, which"
    echo "takes the step-by-step path. The baseline only reads both files and writes the first back."
    echo "The 10^7 case and every shape case at 10^6 also run the tool on the random-dense-50"
    echo "pair of 10^6 nodes in each repetition; the scaling and shape targets divide by that"
    echo "interleaved run, as this machine's speed drifts between cases. Each target ratio is"
    echo "given as the ratio of the two medians and as the paired median: the median over the"
    echo "repetitions of the ratio of the two runs made one after the other in the same repetition."
    echo
    echo "$table"
    echo
    echo "## Targets"
    echo
    echo "$targets"
)

echo
echo "$report"

if ((!quick)); then
    echo "$report" >"$benchDir/results.md"
    {
        echo "# N  tool_s  baseline_s  literal_s   (random tree, dense ids, 50% shared; '-' = not run)"
        awk '$1 == "random-dense-50" { key = $2; if (!(key in seen)) { seen[key] = 1; order[++k] = key }
                                       t[key, $3] = $4 }
             END { for (i = 1; i <= k; i++) { n = order[i]
                     printf "%d %s %s %s\n", n, t[n, "tool"], t[n, "baseline"],
                       ((n, "literal") in t) ? t[n, "literal"] : "-" } }' "$rawFile"
    } >"$benchDir/scaling.dat"
    echo >&2
    echo "wrote $benchDir/results.md and $benchDir/scaling.dat" >&2
fi
