#!/usr/bin/env bash
# Draws scale_benchmark's table: for each contender, the CPU time of its
# ticking thread against the number of timers, and its ratio to the floor
# with the range of the per-round ratios, both axes logarithmic.
# Needs gnuplot with its cairo terminals (Debian: gnuplot-nox).
#   bench/plot_scale.sh [SCALE_CSV] [OUTPUT_PNG]
# SCALE_CSV is what scale_benchmark --csv=FILE writes.
set -euo pipefail
table=${1:-scale_benchmark.csv}
output=${2:-docs/scale.png}
source "${BASH_SOURCE[0]%/*}/plot_common.sh"
require_inputs "${0##*/}" "$table" "scale_benchmark --csv=$table writes it"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file per contender, in the order of the table: timers cpu ratio min max.
awk -F, -v dir="$work" 'NR > 1 {
    if (!($2 in file)) { file[$2] = sprintf("%s/%02d", dir, ++count); print $2 > (file[$2] ".name") }
    print $1, $3, $4, $5, $6 > file[$2]
}' "$table"

plot() {
    local using=$1 style=$2 first=1 command="plot"
    for data in "$work"/[0-9][0-9]; do
        ((first)) || command+=","
        first=0
        command+=" '$data' using $using with $style lw 2 pt 7 title '$(cat "$data.name")'"
    done
    echo "$command"
}

{
    echo "set terminal pngcairo size 1400,600 font ',10' noenhanced"
    echo "set output '$output'"
    echo "set multiplot layout 1,2"
    echo "set logscale xy"
    echo "set xrange [0.7:400]"
    echo "set xtics (1, 32, 256)"
    echo "set xlabel 'timers of 10 ms'"
    echo "set grid"
    echo "set key top left"
    echo "set title 'CPU time of the ticking thread (median of the turns)'"
    echo "set ylabel 'CPU ms per second'"
    plot 1:2 linespoints
    echo "set title 'CPU time against the floor (bars: range of the per-round ratios)'"
    echo "set ylabel 'ratio to the floor'"
    plot 1:3:4:5 yerrorlines
    echo "unset multiplot"
} | gnuplot
echo "wrote $output"
