#!/bin/sh
# diagram_test.sh - one timing diagram drawn afresh from a fresh dump.
#
#   diagram_test.sh VCD2PNG OUTDIR NAME TITLE PROGRAM [ARG ...] -- [SIGNAL ...]
#
# Runs PROGRAM ARG ... OUTDIR/NAME.vcd (a test in virtual time that writes
# its trace to the file named by its last argument, or, for a GoogleTest
# program, which ignores that argument, by $VOKTEST_DIAGRAM_DUMP), has a VCD reader read
# the dump where GTKWave's vcd2fst is installed, and draws OUTDIR/NAME.png
# from it with VCD2PNG (tools/voktimer-vcd2png) and the SIGNALs. The
# drawing's value labels fit their stretches: no two on a row overlap at
# the picture's scale, and a row of values that has a stretch wide enough
# shows a label. Drawn once more with -P, the picture has the program's
# rows only. Exits 77 (skipped) when gnuplot is missing.
set -eu

vcd2png=$1 outdir=$2 name=$3 title=$4
shift 4
program=$1
shift
args=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    args="$args $1"
    shift
done
[ $# -gt 0 ] && shift

if ! command -v gnuplot >/dev/null 2>&1; then
    echo "gnuplot is missing (Debian: gnuplot-nox): diagram $name not drawn"
    exit 77
fi
mkdir -p "$outdir"
dump=$outdir/$name.vcd
picture=$outdir/$name.png
rm -f "$dump" "$picture"
# shellcheck disable=SC2086 # the arguments are words
VOKTEST_DIAGRAM_DUMP=$dump "$program" $args "$dump" >/dev/null || { echo "FAIL: $program did not pass"; exit 1; }
[ -s "$dump" ] || { echo "FAIL: $program wrote no dump to $dump"; exit 1; }
if command -v vcd2fst >/dev/null 2>&1; then
    vcd2fst "$dump" "$outdir/$name.fst" >"$outdir/$name.vcd2fst.log" 2>&1 ||
        { echo "FAIL: vcd2fst cannot read $dump:"; cat "$outdir/$name.vcd2fst.log"; exit 1; }
    [ -s "$outdir/$name.fst" ] || { echo "FAIL: vcd2fst made nothing of $dump"; exit 1; }
else
    echo "note: vcd2fst (Debian: gtkwave) not found, the dump is not read by a VCD reader"
fi
data=$outdir/$name.data
rm -rf "$data"
"$vcd2png" -o "$picture" -t "$title" -d "$data" "$dump" "$@" >/dev/null
[ "$(head -c 8 "$picture" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    { echo "FAIL: $picture is no PNG"; exit 1; }

# The labels against the scale the drawing used (its rows.gp): each label
# is centred in its stretch, 6 px a character.
awk -v settings="$data/rows.gp" -v buses="$data/bus.dat" '
BEGIN {
    while ((getline line < settings) > 0)
        if (line ~ /^# px_per_t/) { gsub(/[=,]/, " ", line); split(line, f, " "); px = f[3]; char = f[5] }
    if (px <= 0) { print "FAIL: the drawing names no scale"; exit 1 }
    # The widest stretch of each bus row: its band runs from one crossing
    # (at the middle of the row) to the next.
    while ((getline line < buses) > 0) {
        split(line, p, " ")
        if (line == "") { n = 0; continue }
        if (++n == 1) t0 = p[1]
        if (n == 4 && (p[1] - t0) * px > widest[p[2]]) widest[p[2]] = (p[1] - t0) * px
    }
}
{
    if (($2 in last) && ($1 - last[$2]) * px < (length($3) + lastw[$2]) * char / 2) {
        print "FAIL: the labels " lastv[$2] " and " $3 " overlap (at " last[$2] " and " $1 ")"; bad = 1
    }
    last[$2] = $1; lastw[$2] = length($3); lastv[$2] = $3; labelled[$2] = 1
}
END {
    if (bad) exit 1
    for (y in widest) if (widest[y] >= 60 && !(y in labelled)) { print "FAIL: a row of values without a label"; exit 1 }
}' "$data/labels.dat"

# The program's rows alone.
"$vcd2png" -P -o "$outdir/$name.program.png" -d "$data.program" "$dump" >/dev/null
grep -q "'program\." "$data.program/rows.gp" || { echo "FAIL: -P drew none of the program's rows"; exit 1; }
! grep -q "'engine" "$data.program/rows.gp" || { echo "FAIL: -P drew an engine's rows"; exit 1; }
echo "$picture"
