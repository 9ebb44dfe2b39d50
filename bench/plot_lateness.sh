#!/usr/bin/env bash
# Draws the lateness distributions of all contenders from tick_benchmark's
# samples CSV: for each contender, the share of its ticks that came later
# than x, idle and loaded side by side, both axes logarithmic so that the
# median and the tail show on one picture.
# Needs gnuplot with its cairo terminals (Debian: gnuplot-nox).
#   bench/plot_lateness.sh [SAMPLES_CSV] [OUTPUT_PNG]
# SAMPLES_CSV is what tick_benchmark writes as PREFIX_samples.csv (by
# default tick_benchmark_samples.csv in the directory it ran in).
set -euo pipefail
samples=${1:-tick_benchmark_samples.csv}
output=${2:-docs/tick_lateness.png}
source "${BASH_SOURCE[0]%/*}/plot_common.sh"
require_inputs "${0##*/}" "$samples" "tick_benchmark writes it (--csv=PREFIX gives PREFIX_samples.csv)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file per load and contender: "lateness share_later", sorted.
# The contender's name is quoted and may hold commas: read the fields from
# the right.
awk -F, -v dir="$work" 'NR > 1 {
    name = $1; for (i = 2; i <= NF - 3; ++i) name = name "," $i; gsub(/"/, "", name)
    load = $(NF - 2); late = $NF < 1 ? 1 : $NF
    key = load "|" name
    if (!(key in file)) { file[key] = sprintf("%s/%s.%03d", dir, load, ++count[load]); print name > (file[key] ".name") }
    print late > file[key]
}' "$samples"
for data in "$work"/*.[0-9][0-9][0-9]; do
    sort -g "$data" | awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; ++i) print v[i], (NR - i + 1) / NR }' > "$data.ccdf"
done

plot_load() {
    local load=$1 first=1 command="plot"
    for data in "$work/$load".[0-9][0-9][0-9]; do
        [[ -e $data ]] || continue
        ((first)) || command+=","
        first=0
        command+=" '$data.ccdf' using 1:2 with lines lw 2 title '$(cat "$data.name")'"
    done
    ((first)) && return
    echo "set title 'ticks later than x: $load'"
    echo "$command"
}

loads=0
for load in idle loaded; do
    compgen -G "$work/$load.[0-9][0-9][0-9]" >/dev/null && loads=$((loads + 1))
done

{
    echo "set terminal pngcairo size 1600,700 font ',10' noenhanced"
    echo "set output '$output'"
    echo "set multiplot layout 1,$loads"
    echo "set logscale xy"
    echo "set xrange [1:1e7]"
    echo "set yrange [1e-4:1.05]"
    echo "set xlabel 'lateness against the ideal deadline (us)'"
    echo "set ylabel 'share of ticks later than x'"
    echo "set grid"
    echo "set key bottom left"
    plot_load idle
    plot_load loaded
    echo "unset multiplot"
} | gnuplot
echo "wrote $output"
