#!/usr/bin/env bash
# Plots bench/time_vs_n.png: median wall time (back to back) against N,
# log-log, for the tool, the floor, the baseline and the literal tool, from
# bench/scaling.dat as written by bench/run_bench.sh (columns: N, then the wall
# times of those four, then the user CPU times of the tool and the floor).
# Installs gnuplot (Debian package gnuplot-nox) when it is missing.
#
# Usage: bench/plot.sh [DATA [PNG]]
set -euo pipefail

benchDir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
data="${1:-$benchDir/scaling.dat}"
png="${2:-$benchDir/time_vs_n.png}"

if [[ ! -s $data ]]; then
    echo "plot.sh: no data in $data; run bench/run_bench.sh first" >&2
    exit 1
fi
if ! command -v gnuplot >/dev/null; then
    if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null; then
        echo "plot.sh: gnuplot is missing; install the Debian package gnuplot-nox" >&2
        exit 1
    fi
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gnuplot-nox >/dev/null
fi

# pngcairo draws smoother text; plain png is the fallback.
terminal="png size 900,620"
if gnuplot -e "set terminal" 2>&1 | grep -qw pngcairo; then
    terminal="pngcairo size 900,620 font 'Sans,11'"
fi

gnuplot <<GNUPLOT
set terminal $terminal
set output '$png'
set datafile missing '-'
set logscale xy
set format x '10^{%L}'
set format y '10^{%L}'
set xrange [5e3:2e8]
set grid xtics ytics mxtics mytics lc rgb '#dddddd'
set key bottom right box opaque
set xlabel 'nodes N (random tree, dense ids, 50% of edges shared)'
set ylabel 'median wall time of the whole process, back to back (s)'
set title 'tree-condense: time against N'
plot '$data' using 1:5 with linespoints lw 2 pt 9 ps 1.4 lc rgb '#d62728' title 'literal tool (nested scans)', \
     '$data' using 1:2 with linespoints lw 2 pt 7 ps 1.2 lc rgb '#1f77b4' title 'tree-condense', \
     '$data' using 1:4 with linespoints lw 2 pt 5 ps 1.2 lc rgb '#2ca02c' title 'baseline (the tool reading both, writing one)', \
     '$data' using 1:3 with linespoints lw 2 pt 13 ps 1.2 lc rgb '#9467bd' title 'floor (map, parse, write back)'
GNUPLOT
echo "wrote $png" >&2
