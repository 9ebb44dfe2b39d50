#!/usr/bin/env bash
# Runs one benchmark briefly and checks what it printed: the rows and fields
# that the program promises, with values that make sense (counts that add
# up, percentiles in order, the scheduling and CPUs the tick thread ran
# with). Timing targets are not checked: a short run on a busy machine says
# nothing about them.
#   bench/smoke_check.sh operations|tick|tick-rt|tick-cost|scale|overload|sim|recorder PROGRAM [ARG...]
# Exits with the program's status when it fails; 77 from the real-time mode
# (SCHED_FIFO not permitted) passes through, for CTest to count as skipped.
set -uo pipefail
kind=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$@" >"$out" 2>&1
status=$?
cat "$out"
if ((status != 0)); then
    echo "smoke check: $1 exited with $status"
    exit "$status"
fi

fail() {
    echo "smoke check ($kind): $*"
    exit 1
}

# awk over the output; a program that prints "FAIL: ..." lines fails the check.
check() {
    local problems
    problems=$(awk "$@" "$out") || fail "awk failed"
    [[ -z $problems ]] || fail "$problems"
}

case $kind in
operations)
    check '
        /^(C|class)\// && NF == 6 && $6 ~ /^(met|MISSED)$/ { medians++; if (!($2 > 0 && $3 > 0)) print "FAIL: no time for " $1 }
        /^(C|class|baseline)\// && NF == 7 {
            latencies++
            if (!($2 > 0)) print "FAIL: no samples for " $1
            for (i = 3; i < 7; ++i) if ($i > $(i + 1)) print "FAIL: percentiles out of order for " $1
        }
        END {
            if (medians != 22) print "FAIL: " medians " operations in the median table, not 22"
            if (latencies != 13) print "FAIL: " latencies " calls in the latency table, not 13"
        }'
    ;;
tick | tick-rt)
    check -v rt=$([[ $kind == tick-rt ]] && echo 1 || echo 0) '
        /^tick benchmark: / { ticks = $3 }
        /^real-time mode: SCHED_FIFO / { priority = $4; sub(/,/, "", priority) }
        /^load: / { print "FAIL: a smoke run must stay idle" }
        / \| .* \| .* \| / && !/^contender/ {
            name = substr($0, 1, 36); sub(/ +$/, "", name)
            split(substr($0, 38), f, /[ |]+/)
            # f: load due deliv drift p50 p99 p99.9 max est.off est-p50 est-p99 cpu [sched]
            rows[name] = 1
            if (f[1] != "idle") print "FAIL: " name " ran " f[1]
            if (!(f[2] > 0 && f[3] > 0)) print "FAIL: " name " delivered no ticks"
            if (!(f[5] <= f[6] && f[6] <= f[7] && f[7] <= f[8])) print "FAIL: " name " percentiles out of order"
            if ($0 !~ /grid estimated/ && f[5] < 0) print "FAIL: " name " woke before its deadline"
            if (!(f[12] > 0)) print "FAIL: " name " used no CPU time"
            if (name ~ /timer callback|slack 1 ns|^timerfd|FIFO/ && f[3] != ticks)
                print "FAIL: " name " delivered " f[3] " of " ticks " ticks"
            if (rt && name ~ /FIFO [0-9]+( at init)?$/ && f[13] " " f[14] != "FIFO " priority)
                print "FAIL: " name " ran " f[13] " " f[14] ", not FIFO " priority
        }
        /from the end of the tick thread.s sleep to the callback p50/ { from_sleep++ }
        /^  voktimer.* idle +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+$/ { ratios++ }
        END {
            split(rt ? "raw clock_nanosleep, FIFO " priority "|voktimer, FIFO " priority " at init" \
                     : "voktimer, timer callback|voktimer, pulse callback|raw clock_nanosleep, slack 1 ns|timerfd",
                  wanted, "|")
            for (i in wanted) if (!(wanted[i] in rows)) print "FAIL: no row for " wanted[i]
            if (!from_sleep) print "FAIL: no line from the end of the sleep to the callback"
            if (rt && !ratios) print "FAIL: no ratios to the raw loop"
        }'
    samples=$(sed -n 's/^wrote .* and \(.*_samples\.csv\)$/\1/p' "$out")
    [[ -f $samples ]] || fail "no samples file"
    head -1 "$samples" | grep -qx 'contender,load,tick,late_us' || fail "$samples has no header"
    ;;
tick-cost)
    check '
        /^(voktimer|raw|loaded|nometer) / && NF >= 4 && $(NF - 2) ~ /^[0-9.]+$/ {
            rows++; if (!($(NF - 2) > 0 && $(NF - 1) <= $(NF - 2) && $(NF - 2) <= $NF)) print "FAIL: bad row: " $0
        }
        /^  (voktimer|loaded) .* median / { ratios++ }
        END {
            if (rows != 20) print "FAIL: " rows " rows, not 20"
            if (ratios != 11) print "FAIL: " ratios " ratios, not 11"
        }'
    ;;
scale)
    check '
        /^scale benchmark: / {
            line = $0; sub(/^scale benchmark: /, "", line); sub(/ timers of.*/, "", line)
            ncounts = split(line, counts, /, /)
        }
        /^ +[0-9]+ [a-z]+ +\| / {
            split($0, f, /[ |]+/)
            # f: "" timers contender cpu ratio range due deliv drift lost wake p50 p99 max
            n = f[2]; name = f[3]; rows[n " " name] = 1
            if (!(f[4] > 0)) print "FAIL: " n " " name " used no CPU time"
            if (name == "floor" && f[5] != "1.00") print "FAIL: the floor is not its own unit"
            if (!(f[7] > 0 && f[7] % n == 0)) print "FAIL: " n " " name ": " f[7] " expirations due"
            if (!(f[8] > 0 && f[8] <= f[7] + n)) print "FAIL: " n " " name ": " f[8] " of " f[7] " delivered"
            if (!(f[11] > 0)) print "FAIL: " n " " name " never woke"
            if (!(f[12] <= f[13] && f[13] <= f[14])) print "FAIL: " n " " name " percentiles out of order"
        }
        /^the library.s tick thread was allowed on CPUs / {
            cpus = $9; initialiser = $NF; sub(/\)$/, "", initialiser)
            if (initialiser != "CPU" && cpus != initialiser)
                print "FAIL: the tick thread ran on CPUs " cpus ", its initialiser on " initialiser
            affinity = 1
        }
        END {
            if (!ncounts) print "FAIL: no header"
            for (i = 1; i <= ncounts; ++i)
                for (j = 1; j <= 3; ++j) {
                    name = j == 1 ? "floor" : j == 2 ? "voktimer" : "timerfd"
                    if (!((counts[i] " " name) in rows)) print "FAIL: no row for " name " at " counts[i]
                }
            if (!affinity) print "FAIL: no line on the tick thread'"'"'s CPUs"
        }'
    ;;
overload)
    check '
        /^overload benchmark: / { header = 1 }
        /^(tw_read|Release) / {
            rows[$1] = 1
            if (!($2 > 0 && $3 >= 0 && $3 <= $4 && $5 >= 0 && $5 <= $6)) print "FAIL: bad row: " $0
        }
        / starved: / { print "FAIL: " $0 }
        END {
            if (!header) print "FAIL: no header"
            if (!("tw_read" in rows) || !("Release" in rows)) print "FAIL: a row is missing"
        }'
    ;;
recorder)
    check '
        /^recorder: / { header = 1 }
        /^(none|tick-rows|8-signals|64-signals) / { rows++; if (!($2 > 0)) print "FAIL: " $0 }
        /^goal: / { goal = 1 }
        END {
            if (!header) print "FAIL: no header"
            if (rows != 4) print "FAIL: " rows " rows, not 4"
            if (!goal) print "FAIL: no goal line"
        }'
    ;;
sim)
    check '
        /^virtual ticks: / { header = 1 }
        /^(32|256) (running|\+ callbacks) / {
            name = $1 " " $2 " " $3; sub(/ [0-9.]+$/, "", name)
            rows++
            for (i = NF - 4; i <= NF; ++i) if (!($i > 0)) print "FAIL: " $0
        }
        /^goal: / { goal = 1 }
        END {
            if (!header) print "FAIL: no header"
            if (rows != 4) print "FAIL: " rows " rows, not 4"
            if (!goal) print "FAIL: no goal line"
        }'
    ;;
*)
    fail "unknown kind"
    ;;
esac
echo "smoke check ($kind): output as expected"
