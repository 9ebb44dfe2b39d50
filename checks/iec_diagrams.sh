#!/usr/bin/env bash
# Draws the timing diagram of each standard block of <voktimer/iec.h> from
# the test run that checks it: runs each virtual-time case Diagrams.*, which
# writes the block's dump, and draws it with tools/vcd2png.sh into
# OUT_DIR as iec_<block>.png (docs/ holds the pictures usage.md shows;
# target iec-diagrams draws them there again).
#
# usage: iec_diagrams.sh TEST_PROGRAM DRAW_SCRIPT OUT_DIR
set -euo pipefail
program=$1 draw=$2 out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "skipped: gnuplot is not installed (Debian package gnuplot-nox)"; exit 77; }

mkdir -p "$out"
timer=(engine0.t1_tf engine0.t1_expired)
# Each case in a process of its own, so that its dump starts at virtual 0.
draw() { # block title signal...
    local block=$1 title=$2 case=Diagrams.TraceTheBlocksSequence/$1
    shift 2
    VOKTEST_DIAGRAM_DIR=$work "$program" --gtest_filter="$case" >"$work/run.log" 2>&1 ||
        { cat "$work/run.log"; fail "$program --gtest_filter=$case"; }
    grep -q '^\[  PASSED  \] 1 test' "$work/run.log" || fail "$case did not run"
    [[ -s $work/iec_$block.vcd ]] || fail "no dump iec_$block.vcd"
    sh "$draw" -w 900 -o "$out/iec_$block.png" -t "$title" "$work/iec_$block.vcd" "$@" ||
        fail "drawing iec_$block.vcd"
    [[ $(head -c 8 "$out/iec_$block.png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
        fail "iec_$block.png is no PNG"
    echo "ok: iec_$block.png"
}
draw ton "TON, PT = 300 ms, 50 ms ticks" program.IN program.Q program.ET "${timer[@]}"
draw tof "TOF, PT = 300 ms, 50 ms ticks" program.IN program.Q program.ET "${timer[@]}"
draw tp "TP, PT = 300 ms, 50 ms ticks" program.IN program.Q program.ET "${timer[@]}"
draw trig "R_TRIG and F_TRIG, one call per 50 ms tick" program.CLK program.R_TRIG_Q program.F_TRIG_Q
