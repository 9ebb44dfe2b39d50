#!/bin/sh
# vcd2png.sh - draws a value change dump (VCD) as a timing diagram (PNG).
#
#   tools/vcd2png.sh [-o out.png] [-t title] [-f from_ms] [-u until_ms] [-w width] in.vcd [signal ...]
#
# One row per signal, top to bottom in the order given: a 1-bit signal as a
# waveform (unknown, x or z, as a grey band), a wider one as a step line
# with its value written at each change. A signal is named scope.name
# (engine0.t1_tf, program.motor); * in a name matches any text
# (engine0.t1_*), [..] any one of the characters listed (engine0.t[1-4]_tf).
# Without names, every signal that changes after the start
# of the dump is drawn, in the order of the dump's header. Times are the
# dump's time units; libvoktimersim's dumps are in virtual milliseconds.
# The picture goes to in.png unless -o says where.
#
# Needs only a POSIX shell, awk and gnuplot (Debian: gnuplot-nox; its
# pngcairo terminal, else png).
set -eu

usage() {
    echo "usage: $0 [-o out.png] [-t title] [-f from_ms] [-u until_ms] [-w width] in.vcd [signal ...]" >&2
    exit 2
}

out= title= from= until= width=1200
while getopts o:t:f:u:w: option; do
    case $option in
    o) out=$OPTARG ;;
    t) title=$OPTARG ;;
    f) from=$OPTARG ;;
    u) until=$OPTARG ;;
    w) width=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
in=$1
shift
[ -r "$in" ] || { echo "$0: cannot read $in" >&2; exit 1; }
[ -n "$out" ] || out=${in%.vcd}.png
[ -n "$title" ] || title=$(basename "$in")
case $width in '' | *[!0-9]*) echo "$0: -w takes a width in pixels, not $width" >&2; exit 2 ;; esac
case $from$until in *[!0-9.]*) echo "$0: -f and -u take times in ms" >&2; exit 2 ;; esac

if ! command -v gnuplot >/dev/null 2>&1; then
    echo "$0: gnuplot is missing: install it (Debian: apt-get install gnuplot-nox) to draw $in" >&2
    exit 3
fi
if ! command -v awk >/dev/null 2>&1; then
    echo "$0: awk is missing: install it (Debian: apt-get install mawk)" >&2
    exit 3
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Pass 1 (awk): the dump to one gnuplot data block per row (time, level),
# the value labels of the wide rows, and the script's row settings.
if ! awk -v from="$from" -v until="$until" -v work="$work" -v want_list="$*" '
# A gnuplot string in single quotes, where nothing is substituted: the
# signal names of a dump are text, never commands.
function quoted(text,    q) {
    q = "\047"
    gsub(q, q q, text)
    return q text q
}
function glob_to_re(g,    re, i, c) {
    re = "^"
    for (i = 1; i <= length(g); ++i) {
        c = substr(g, i, 1)
        if (c == "*") re = re ".*"
        else if (c ~ /[\\.^$+?(){}|]/) re = re "\\" c
        else re = re c
    }
    return re "$"
}
function set_value(code, v,    k, s) {
    if (!(code in ncode)) return
    for (k = 1; k <= ncode[code]; ++k) {
        s = bycode[code, k]
        if (t > start && (s in value) && value[s] != v) changes[s] = 1
        value[s] = v
        nev[s]++
        evt[s, nev[s]] = t
        evv[s, nev[s]] = v
    }
}
BEGIN {
    nsig = 0; depth = 0; t = 0; start = -1; inheader = 1
    nwant = split(want_list, globs, " ")
    for (w = 1; w <= nwant; ++w) want[w] = glob_to_re(globs[w])
}
inheader {
    for (i = 1; i <= NF; ++i) {
        if ($i == "$scope") { scope[++depth] = $(i + 2); i += 3 }
        else if ($i == "$upscope") { --depth; i += 1 }
        else if ($i == "$var") {
            name = ""
            for (d = 1; d <= depth; ++d) name = name scope[d] "."
            name = name $(i + 4)
            ++nsig; signame[nsig] = name; sigwidth[nsig] = $(i + 2) + 0
            code = $(i + 3)
            bycode[code, ++ncode[code]] = nsig
            i += 5
        } else if ($i == "$enddefinitions") { inheader = 0; next }
    }
    next
}
/^#/ { t = substr($1, 2) + 0; if (start < 0) start = t; next }
/^\$/ { next }
/^[bBrR]/ { set_value($2, substr($1, 2)); next }
/^[01xXzZ]/ { set_value(substr($1, 2), tolower(substr($1, 1, 1))); next }
END {
    if (nsig == 0) { print "no signals in the dump" > "/dev/stderr"; exit 1 }
    if (start < 0) start = 0
    tmin = (from != "") ? from + 0 : start
    tmax = (until != "") ? until + 0 : t
    if (tmax <= tmin) tmax = tmin + 1
    nrow = 0
    if (nwant > 0) {
        for (w = 1; w <= nwant; ++w)
            for (s = 1; s <= nsig; ++s)
                if (signame[s] ~ want[w] && !(s in picked)) { picked[s] = 1; row[++nrow] = s }
    } else {
        for (s = 1; s <= nsig; ++s) if (s in changes) row[++nrow] = s
    }
    if (nrow == 0) { print "none of the signals asked for is in the dump (or none changes)" > "/dev/stderr"; exit 1 }
    data = work "/rows.dat"; labels = work "/labels.dat"; unknown = work "/unknown.dat"; settings = work "/rows.gp"
    printf "" > labels; printf "" > unknown
    ytics = ""
    for (r = 1; r <= nrow; ++r) {
        s = row[r]
        base = nrow - r
        # The wide rows scale their numeric values into the row.
        lo = ""; hi = ""
        if (sigwidth[s] > 1)
            for (k = 1; k <= nev[s]; ++k) {
                v = evv[s, k]
                if (v ~ /^[01]+$/) {
                    n = 0
                    for (c = 1; c <= length(v); ++c) n = n * 2 + substr(v, c, 1)
                    num[s, k] = n
                    if (lo == "" || n < lo) lo = n
                    if (hi == "" || n > hi) hi = n
                }
            }
        printf "# %s\n", signame[s] > data
        last = ""; lastt = tmin
        for (k = 1; k <= nev[s]; ++k) {
            et = evt[s, k]; v = evv[s, k]
            if (et > tmax) break
            if (et < tmin) { last = v; lastk = k; continue }
            emit(s, base, last, lastk, lastt, et, lo, hi)
            last = v; lastk = k; lastt = et
            if (sigwidth[s] > 1 && et >= tmin) printf "%s %s %s\n", et, base + 0.4, label_of(v) >> labels
        }
        emit(s, base, last, lastk, lastt, tmax, lo, hi)
        if (sigwidth[s] > 1 && nev[s] > 0 && evt[s, 1] < tmin && last != "")
            printf "%s %s %s\n", tmin, base + 0.4, label_of(last) >> labels
        printf "\n\n" > data
        ytics = ytics (r > 1 ? ", " : "") sprintf("%s %d.4", quoted(signame[s]), base)
    }
    print "rows = " nrow > settings
    print "tmin = " tmin > settings
    print "tmax = " tmax > settings
    print "set ytics (" ytics ")" > settings
}
# One segment of a row from t0 to t1 at the value v (event index k).
function emit(s, base, v, k, t0, t1, lo, hi,    y) {
    if (v == "" || v ~ /[xz]/) {
        if (t1 > t0) printf "%s %s\n%s %s\n\n", t0, base, t1, base >> unknown
        printf "\n" >> data
        return
    }
    if (sigwidth[s] == 1) y = base + 0.8 * v
    else if ((s, k) in num) y = base + ((hi > lo) ? 0.8 * (num[s, k] - lo) / (hi - lo) : 0.4)
    else y = base + 0.4
    printf "%s %s\n%s %s\n", t0, y, t1, y >> data
}
function label_of(v,    n, c) {
    if (v ~ /^[01]+$/) {
        n = 0
        for (c = 1; c <= length(v); ++c) n = n * 2 + substr(v, c, 1)
        return n
    }
    return v
}
' "$in" 2>"$work/awk.err"; then
    echo "$0: cannot draw $in: $(cat "$work/awk.err")" >&2
    exit 1
fi

# Pass 2 (gnuplot): the unknown stretches, the rows and the labels.
rows=$(sed -n 's/^rows = //p' "$work/rows.gp")
height=$((70 + 34 * rows))
if gnuplot -e "set terminal" 2>/dev/null | grep -q pngcairo; then
    terminal="pngcairo size $width,$height font 'sans,10'"
else
    terminal="png size $width,$height"
fi
# Single-quoted gnuplot strings, the quote itself doubled: gnuplot runs
# backquoted text everywhere else.
quoted() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/''/g")"; }
cat >"$work/plot.gp" <<EOF
set terminal $terminal
set output $(quoted "$out")
load $(quoted "$work/rows.gp")
set title $(quoted "$title")
set xrange [tmin:tmax]
set yrange [-0.3:rows]
set xlabel 'time (ms)'
set grid xtics lc rgb '#dddddd'
set xtics nomirror out
set ytics nomirror scale 0
set key off
set termoption noenhanced
set lmargin 20
set style fill transparent solid 0.35 noborder
plot '$work/unknown.dat' using 1:2:(\$2+0.8) with filledcurves lc rgb '#999999', \\
     for [i=0:rows-1] '$work/rows.dat' index i using 1:2 with lines lw 1.5 lc rgb '#1f4e9a', \\
     '$work/labels.dat' using 1:2:3 with labels left offset 0.3,0 font ',8' tc rgb '#7a2020'
EOF
if ! gnuplot "$work/plot.gp" 2>"$work/gnuplot.err"; then
    echo "$0: gnuplot failed on $in: $(cat "$work/gnuplot.err")" >&2
    exit 1
fi
echo "$out"
