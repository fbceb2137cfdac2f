#!/usr/bin/env bash
# Thread scaling of tree-condense: whole processes of one build on 1, 2, 4,
# 8 and all CPUs (taskset -c 0-(K-1), and no taskset for all), each against
# the floor on as many CPUs (tc_floor, which takes as many threads as the
# tool: the same parse of both files and write of the first through the
# library's threaded reader and writer, or on one CPU its own one-thread
# floor), paired and alternating: each repetition runs every configuration
# once, in reverse order every other repetition, and every ratio is the
# median over the repetitions of the ratio within one. Both take as many
# threads as the CPUs they may use, so taskset alone sets the count.
#
# Usage: bench/thread_scaling.sh [--nodes N] [--reps R] [--shape S] [--floor-only]
# --floor-only runs the floors alone: the parallel floor against the
# one-thread floor.
# Environment: BUILD_DIR (default build-b, configured and built here when the
# programs are missing), TC_BENCH_DATA (default /tmp/tc-bench), JOBS (4).
set -euo pipefail
cd "$(dirname "$0")/.."
nodes=10000000
reps=7
shape=random
floorOnly=false
while (($#)); do
    case $1 in
        --nodes) nodes=$2; shift 2 ;;
        --reps) reps=$2; shift 2 ;;
        --shape) shape=$2; shift 2 ;;
        --floor-only) floorOnly=true; shift ;;
        *) echo "usage: bench/thread_scaling.sh [--nodes N] [--reps R] [--shape S] [--floor-only]" >&2; exit 2 ;;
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
counts=()
for k in 1 2 4 8; do ((k < cpus)) && counts+=("$k"); done
counts+=(all)
# Configurations: tool-K and floor-K, K a CPU count or all.
kept=()
for k in "${counts[@]}"; do
    $floorOnly || kept+=("tool-$k")
    kept+=("floor-$k")
done
run() {  # CONFIG: prints "wall rss status user sys"
    local out=$data/scaling-out-$1.txt program=$build/tree-condense cpus=${1#*-}
    [[ $1 == floor-* ]] && program=$build/bench/tc_floor
    if [[ $cpus == all ]]; then
        "$build/bench/tc_measure" "$out" "$program" "$first" "$second" "$nodes"
    else
        "$build/bench/tc_measure" "$out" taskset -c "0-$((cpus - 1))" "$program" "$first" "$second" "$nodes"
    fi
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
        reference=$data/scaling-out-tool-1.txt
        [[ $c == floor-* ]] && reference=$data/scaling-out-floor-1.txt
        cmp -s "$data/scaling-out-$c.txt" "$reference" ||
            { echo "output of $c differs from its one-CPU output" >&2; exit 1; }
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }
ratios() {  # A B FIELD: the median of A's over B's, repetition by repetition
    local -n field=$3
    paste <(tr ' ' '\n' <<<"${field[$1]}" | grep .) <(tr ' ' '\n' <<<"${field[$2]}" | grep .) |
        awk '{ print $1 / $2 }' | median
}
label() { if [[ $1 == all ]]; then echo "all ($cpus)"; else echo "$1"; fi; }
mib() { echo $(($(median <<<"${rss[$1]}" | cut -d. -f1) / 1024)); }
printf '%s %s, %d repetitions, %d CPUs; ratios are paired medians\n\n' "$shape" "$nodes" "$reps" "$cpus"
if ! $floorOnly; then
    echo "| CPUs | wall s | wall / 1 CPU | CPU s (user + sys) | CPU / 1 CPU | wall / floor on as many CPUs | wall / one-thread floor | peak RSS MiB |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    for k in "${counts[@]}"; do
        printf '| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %s |\n' "$(label "$k")" \
            "$(median <<<"${wall[tool-$k]}")" "$(ratios "tool-$k" tool-1 wall)" \
            "$(median <<<"${user[tool-$k]}")" "$(ratios "tool-$k" tool-1 user)" \
            "$(ratios "tool-$k" "floor-$k" wall)" "$(ratios "tool-$k" floor-1 wall)" "$(mib "tool-$k")"
    done
    echo
fi
echo "| CPUs | floor wall s | floor wall / one-thread floor | floor CPU s (user + sys) | CPU / one-thread floor | peak RSS MiB |"
echo "|---|---:|---:|---:|---:|---:|"
for k in "${counts[@]}"; do
    printf '| %s | %.3f | %.3f | %.3f | %.3f | %s |\n' "$(label "$k")" \
        "$(median <<<"${wall[floor-$k]}")" "$(ratios "floor-$k" floor-1 wall)" \
        "$(median <<<"${user[floor-$k]}")" "$(ratios "floor-$k" floor-1 user)" "$(mib "floor-$k")"
done
