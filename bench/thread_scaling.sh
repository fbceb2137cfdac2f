#!/usr/bin/env bash
# Thread scaling of tree-condense: whole processes of one build on 1, 2, 4,
# 8 and all CPUs (taskset -c 0-(K-1), and no taskset for all), and the
# one-thread floor (tc_floor under taskset -c 0), paired and alternating: each
# repetition runs every configuration once, in reverse order every other
# repetition, and every ratio is the median over the repetitions of the ratio
# within one. The tool takes as many threads as the CPUs it may use, so
# taskset alone sets its thread count.
#
# Usage: bench/thread_scaling.sh [--nodes N] [--reps R] [--shape S]
# Environment: BUILD_DIR (default build-b, configured and built here when the
# programs are missing), TC_BENCH_DATA (default /tmp/tc-bench), JOBS (4).
set -euo pipefail
cd "$(dirname "$0")/.."
nodes=10000000
reps=7
shape=random
while (($#)); do
    case $1 in
        --nodes) nodes=$2; shift 2 ;;
        --reps) reps=$2; shift 2 ;;
        --shape) shape=$2; shift 2 ;;
        *) echo "usage: bench/thread_scaling.sh [--nodes N] [--reps R] [--shape S]" >&2; exit 2 ;;
    esac
done
build=${BUILD_DIR:-build-b}
data=${TC_BENCH_DATA:-/tmp/tc-bench}
mkdir -p "$data"
if [[ ! -x $build/tree-condense || ! -x $build/bench/tc_measure ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTREE_CONDENSE_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j "${JOBS:-4}" --target tree-condense tc_floor tc_measure tc_gen_trees >/dev/null
fi
first=$data/scaling-$shape-$nodes-a.tree
second=$data/scaling-$shape-$nodes-b.tree
[[ -s $first && -s $second ]] ||
    "$build/bench/tc_gen_trees" --nodes "$nodes" --shape "$shape" "$first" "$second"

cpus=$(nproc)
configs=(1 2 4 8)

kept=()
for k in "${configs[@]}"; do ((k < cpus)) && kept+=("$k"); done
kept+=(all floor)
run() {  # CONFIG: prints "wall rss status user sys"
    local out=$data/scaling-out-$1.txt
    case $1 in
        all) "$build/bench/tc_measure" "$out" "$build/tree-condense" "$first" "$second" "$nodes" ;;
        floor) "$build/bench/tc_measure" "$out" taskset -c 0 "$build/bench/tc_floor" "$first" "$second" "$nodes" ;;
        *) "$build/bench/tc_measure" "$out" taskset -c "0-$(($1 - 1))" "$build/tree-condense" "$first" "$second" "$nodes" ;;
    esac
}
declare -A wall user rss
for ((r = 0; r < reps; r++)); do
    order=("${kept[@]}")
    if ((r % 2)); then
        reversed=()
        for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[i]}"); done
        order=("${reversed[@]}")
    fi
    for c in "${order[@]}"; do
        read -r w m status u s < <(run "$c")
        ((status == 0)) || { echo "run $c failed with status $status" >&2; exit 1; }
        wall[$c]+="$w "
        user[$c]+="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') "
        rss[$c]+="$m "
    done
    for c in "${kept[@]}"; do
        [[ $c == floor ]] && continue
        cmp -s "$data/scaling-out-$c.txt" "$data/scaling-out-1.txt" ||
            { echo "output on $c CPUs differs from the one-CPU output" >&2; exit 1; }
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }
ratios() {  # A B FIELD: the median of A's over B's, repetition by repetition
    local -n field=$3
    paste <(tr ' ' '\n' <<<"${field[$1]}" | grep .) <(tr ' ' '\n' <<<"${field[$2]}" | grep .) |
        awk '{ print $1 / $2 }' | median
}
printf '%s %s, %d repetitions, %d CPUs; ratios are paired medians\n\n' "$shape" "$nodes" "$reps" "$cpus"
echo "| CPUs | wall s | wall / 1 CPU | CPU s (user + sys) | CPU / 1 CPU | wall / one-thread floor | peak RSS MiB |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for c in "${kept[@]}"; do
    label=$c
    [[ $c == all ]] && label="all ($cpus)"
    [[ $c == floor ]] && label="tc_floor, 1 CPU"
    printf '| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.0f |\n' "$label" \
        "$(median <<<"${wall[$c]}")" "$(ratios "$c" 1 wall)" "$(median <<<"${user[$c]}")" \
        "$(ratios "$c" 1 user)" "$(ratios "$c" floor wall)" "$(($(median <<<"${rss[$c]}" | cut -d. -f1) / 1024))"
done
