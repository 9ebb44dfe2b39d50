#!/bin/sh
# diagram_test.sh - one timing diagram drawn afresh from a fresh dump.
#
#   diagram_test.sh VCD2PNG OUTDIR NAME TITLE PROGRAM [ARG ...] -- [SIGNAL ...]
#
# Runs PROGRAM ARG ... OUTDIR/NAME.vcd (a test in virtual time that writes
# its trace to the file named by its last argument, or, for a GoogleTest
# program, which ignores that argument, by $VOKTEST_DIAGRAM_DUMP), has a VCD reader read
# the dump where GTKWave's vcd2fst is installed, and draws OUTDIR/NAME.png
# from it with VCD2PNG (tools/voktimer-vcd2png) and the SIGNALs. Exits 77 (skipped)
# when gnuplot is missing.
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
"$vcd2png" -o "$picture" -t "$title" "$dump" "$@" >/dev/null
[ "$(head -c 8 "$picture" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    { echo "FAIL: $picture is no PNG"; exit 1; }
echo "$picture"
