#!/usr/bin/env bash
# The trace points (provider voktimer) of the library files.
#   probes_test.sh notes FILE             every probe, with its number of
#                                          arguments, in FILE's stapsdt notes
#   probes_test.sh bpftrace TARGET        bpftrace attached to the running
#                                          tick_target sees each probe with
#                                          the arguments that the program's
#                                          calls give it
#   probes_test.sh monitor TARGET MONITOR voktimer-monitor's counts against
#                                          the target's own VokTimerGetStats
# The last two need root, bpftrace and uprobes; without them they print why
# and exit 77 (skipped).
set -uo pipefail
fail() { echo "FAILED: $*"; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

# name:arguments of every probe.
probes="init:3 release:1 tick_start:3 tick_end:3 timer_callback_start:2 timer_callback_end:3 pulse_edge:3 scan_end:3 reject:3 stats:2"

# An argument is SIZE@OPERAND; an ARM operand may hold a space ([sp, #16]),
# so the arguments are counted by their SIZE@.
check_notes() {
  local file=$1 notes row found
  notes=$(readelf -n "$file" | awk '
    /Provider:/ { provider = $2 } /Name:/ { name = $2 }
    /Arguments:/ { if (provider == "voktimer") print name ":" gsub(/ -?[0-9]+@/, "&") }' | sort -u)
  [[ -n $notes ]] || fail "$file has no voktimer probes"
  for row in $probes; do
    grep -qx "$row" <<<"$notes" || fail "$file: no probe ${row%%:*} with ${row##*:} arguments (has: ${notes//$'\n'/ })"
  done
  while read -r found; do
    grep -qw "$found" <<<"$probes" || fail "$file: probe $found is not one of the documented ones"
  done <<<"$notes"
  echo "$file: ${notes//$'\n'/ }"
}

can_trace() {
  ((EUID == 0)) || skip "needs root to attach probes"
  command -v bpftrace >/dev/null || skip "bpftrace not found (Debian package bpftrace)"
  [[ -d /sys/bus/event_source/devices/uprobe ]] || skip "the kernel has no uprobes"
  bpftrace -e 'BEGIN { exit(); }' >/dev/null 2>&1 || skip "bpftrace cannot load a program here"
}

work=$(mktemp -d)
target_pid=
cleanup() {
  [[ -n $target_pid ]] && kill "$target_pid" 2>/dev/null
  [[ -n ${keeper:-} ]] && kill "$keeper" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the target with its commands coming from a pipe; waits for "ready".
start_target() {
  mkfifo "$work/in"
  "$1" <"$work/in" >"$work/out" 2>&1 &
  target_pid=$!
  exec 3>"$work/in"
  wait_for "$work/out" '^ready$' || fail "the target did not start: $(cat "$work/out")"
}

command_target() { echo "$1" >&3; }

# wait_for_count FILE REGEX N: until N lines of FILE match, 20 s at most.
wait_for_count() {
  local tries=200
  while ((tries-- > 0)); do
    (($(grep -Ec "$2" "$1" 2>/dev/null) >= $3)) && return 0
    sleep 0.1
  done
  return 1
}

# wait_for FILE REGEX [TENTHS]: until a line of FILE matches, 20 s at most.
wait_for() {
  local tries=${3:-200}
  while ((tries-- > 0)); do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

library_of() {
  awk '$6 ~ /libvoktimer(d|sim)?\.so/ { print $6; exit }' "/proc/$1/maps"
}

check_bpftrace() {
  can_trace
  start_target "$1"
  local lib
  lib=/proc/$target_pid/root$(library_of "$target_pid")
  local u="usdt:$lib:voktimer"
  bpftrace -B line -p "$target_pid" -e "
    BEGIN { printf(\"attached\n\"); }
    $u:init { printf(\"init %lu %d %lu\n\", arg0, arg1, arg2); @engine = arg0; @ticks = 0; }
    $u:release { printf(\"release %lu\n\", arg0); }
    $u:reject { printf(\"reject %lu %s %d\n\", arg0, str(arg1), arg2); }
    $u:tick_start /@engine != 0 && arg1 <= 3/ { printf(\"tick_start %lu %lu %s\n\", arg0, arg1, arg2 < 1000000000 ? \"ok\" : \"huge\"); }
    $u:tick_end /@engine != 0 && arg1 <= 3/ { printf(\"tick_end %lu %lu %s\n\", arg0, arg1, arg2 < 1000000000 ? \"ok\" : \"huge\"); }
    $u:timer_callback_start /@engine != 0 && @cbs < 1/ { printf(\"callback_start %lu %d\n\", arg0, arg1); }
    $u:timer_callback_end /@engine != 0 && @cbs < 1/ { printf(\"callback_end %lu %d\n\", arg0, arg1); @cbs = 1; }
    $u:pulse_edge /@engine != 0 && arg1 == 0 && @edges < 2/ { printf(\"pulse_edge %lu %d %d\n\", arg0, arg1, arg2); @edges++; }
    END { clear(@engine); clear(@ticks); clear(@cbs); clear(@edges); }" >"$work/trace" 2>"$work/trace.err" &
  local tracer=$!
  wait_for "$work/trace" '^attached$' || fail "bpftrace did not attach: $(cat "$work/trace.err")"
  command_target again
  wait_for "$work/out" '^ok$' || fail "the target did not answer"
  # The first edge of bit 0 comes 250 ms after the new Initialize, its second 250 ms later.
  wait_for "$work/trace" '^pulse_edge .* 0 0$' || fail "no second edge of pulse bit 0: $(cat "$work/trace")"
  command_target quit
  wait "$target_pid"
  target_pid=
  # The last release's event may still be on its way out of bpftrace's
  # buffers when the target has ended: on a loaded machine an interrupt at
  # once loses it now and then.
  wait_for_count "$work/trace" '^release ' 2
  kill -INT "$tracer" 2>/dev/null
  wait "$tracer"
  cat "$work/trace"
  local engine
  engine=$(awk '$1 == "init" { print $2; exit }' "$work/trace")
  [[ -n $engine ]] || fail "no init probe"
  local expected="release $engine
reject $engine tf_test 99
reject $engine cp_test -1
init $engine 8 25
tick_start $engine 1 ok
tick_end $engine 1 ok
callback_start $engine 3
callback_end $engine 3
tick_start $engine 2 ok
tick_end $engine 2 ok
tick_start $engine 3 ok
tick_end $engine 3 ok
pulse_edge $engine 0 1
pulse_edge $engine 0 0
release $engine"
  # bpftrace's buffers are per CPU: the lines of two threads come in any order.
  diff <(echo "$expected" | sort) <(grep -Ev '^(attached|Attaching .*|)$' "$work/trace" | sort) ||
    fail "the probes' events differ from the calls"
  echo "bpftrace saw every probe with its arguments"
}

# The last row of the monitor's tables that begins with LABEL: "ticks late
# overruns lateness work slowest", the last three as the table writes them.
last_row() {
  awk -v label="$1" 'index($0, "  " label) == 1 { sub("^  " label " *", ""); row = $0 } END { print row }'
}

# Figures of the target's own line, as the monitor writes them: the
# lateness and work "min/mean/max" in us.
own_figures() {
  awk '{ us = "%.0f/%.0f/%.0f"
         printf "%d %d %d " us " " us "\n", $2, $4, $6, $10 / 1000, $12 / $2 / 1000, $11 / 1000,
                $14 / 1000, $16 / $2 / 1000, $15 / 1000 }'
}

# "last/min/mean/max[/p99]" to "min/mean/max".
middle() { awk -F/ '{ print $2 "/" $3 "/" $4 }' <<<"$1"; }

check_monitor() {
  can_trace
  local monitor=$2
  start_target "$1"
  "$monitor" --once "$target_pid" >"$work/once" 2>&1 || fail "--once failed: $(cat "$work/once")"
  [[ $(grep -c '^  since attaching' "$work/once") == 1 ]] || fail "--once printed not one table: $(cat "$work/once")"

  # The monitor counts from when it attaches, the target from its Initialize:
  # the engine is stopped while the monitor attaches and started again, and
  # stopped before the last table, so that both count the same ticks.
  command_target stop
  wait_for_count "$work/out" '^ok$' 1 || fail "the target did not stop"
  timeout --preserve-status -s INT 30 "$monitor" "$target_pid" >"$work/tables" 2>"$work/tables.err" &
  local runner=$!
  wait_for "$work/tables" 'no tick seen yet' || fail "no table: $(cat "$work/tables.err")"
  command_target start
  wait_for_count "$work/out" '^ok$' 2 || fail "the target did not start again"
  local tables
  tables=$(grep -c '^voktimer-monitor' "$work/tables")
  wait_for_count "$work/tables" '^voktimer-monitor' $((tables + 4)) || fail "the monitor stopped: $(cat "$work/tables.err")"
  command_target stop
  wait_for_count "$work/out" '^ok$' 3 || fail "the target did not stop"
  command_target stats
  wait_for "$work/out" '^ticks' || fail "the target gave no figures"
  # A table begun after the stop: the second one from now.
  tables=$(grep -c '^voktimer-monitor' "$work/tables")
  wait_for_count "$work/tables" '^voktimer-monitor' $((tables + 2)) || fail "the monitor stopped: $(cat "$work/tables.err")"
  kill -INT "$runner"
  wait "$runner"
  local status=$?
  cat "$work/tables"
  ((status == 0)) || fail "the monitor ended with status $status after Ctrl-C: $(cat "$work/tables.err")"
  local own
  own=$(grep '^ticks' "$work/out")
  echo "target: $own"
  local ticks late overruns lateness busy slowest scans
  read -r ticks late overruns lateness busy <<<"$(own_figures <<<"$own")"
  slowest=$(awk '{ print $8 }' <<<"$own")
  scans=$(awk '{ print $18 "/" $20 }' <<<"$own")
  within() { local d=$(($1 - $2)); ((d < 0)) && d=$((-d)); ((d <= $3)); }

  # Since attaching: the same ticks, lateness and work as the target's own;
  # late ticks and overruns once the monitor has learnt the interval from
  # the first two ticks it saw.
  local mticks mlate moverruns mlateness mbusy mscans
  read -r mticks mlate moverruns mlateness mbusy mscans _ <<<"$(last_row "since attaching" <"$work/tables")"
  echo "monitor since attaching: ticks $mticks late $mlate overruns $moverruns lateness $mlateness work $mbusy scans $mscans"
  ((mticks == ticks)) || fail "ticks: monitor $mticks, target $ticks"
  within "$moverruns" "$overruns" 1 || fail "overruns: monitor $moverruns, target $overruns"
  within "$mlate" "$late" 1 || fail "late ticks: monitor $mlate, target $late"
  [[ $(middle "$mlateness") == "$lateness" ]] || fail "lateness min/mean/max: monitor $mlateness, target $lateness"
  [[ $(middle "$mbusy") == "$busy" ]] || fail "work min/mean/max: monitor $mbusy, target $busy"
  [[ $mlateness =~ /\<[0-9]+$ ]] || fail "no 99th percentile in $mlateness"
  ((overruns >= 3)) || fail "the target made only $overruns overruns"
  [[ $slowest == 3 ]] || fail "slowest timer $slowest, not 3"
  grep -q 'since attaching .*timer 3$' "$work/tables" || fail "the monitor names no slowest timer 3"
  [[ $mscans == "$scans" ]] || fail "scans/overruns: monitor $mscans, target $scans"
  [[ ${scans%/*} -gt 0 ]] || fail "the target made no scan"

  # Since the engine started: the library's own figures, exactly.
  local since
  since=$(grep -E '^  since [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$work/tables" | tail -n 1)
  [[ -n $since ]] || fail "no row of the library's own figures"
  read -r _ _ mticks mlate moverruns mlateness mbusy mscans _ <<<"$since"
  echo "monitor since the start: ticks $mticks late $mlate overruns $moverruns lateness $mlateness work $mbusy scans $mscans"
  [[ "$mticks $mlate $moverruns" == "$ticks $late $overruns" ]] ||
    fail "the library's counts: monitor $mticks $mlate $moverruns, target $ticks $late $overruns"
  [[ $(middle "$mlateness") == "$lateness" && $(middle "$mbusy") == "$busy" ]] ||
    fail "the library's lateness and work: monitor $mlateness $mbusy, target $lateness $busy"
  [[ $since == *"timer 3" ]] || fail "the library's slowest timer is not 3: $since"
  [[ $mscans == "$scans" ]] || fail "the library's scans/overruns: monitor $mscans, target $scans"

  # The worst tick: the most late one, at a time of day.
  local worst
  worst=$(grep '^  worst tick since attaching: ' "$work/tables" | tail -n 1)
  [[ $worst =~ tick\ [0-9]+\ at\ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6},\ ([0-9]+)\ us\ late$ ]] ||
    fail "no worst tick: '$worst'"
  [[ ${BASH_REMATCH[1]} == "$(awk -F/ '{ print $4 }' <<<"$mlateness")" ]] || fail "the worst tick is not the most late: $worst"
  echo "the monitor's figures agree with the target's own"

  # The end of the process: a last table with what came just before it.
  # The engine stops right after the monitor's first table and the process
  # ends at once, well before the next one.
  command_target start
  wait_for_count "$work/out" '^ok$' 4 || fail "the target did not start again"
  "$monitor" "$target_pid" >"$work/last" 2>"$work/last.err" &
  runner=$!
  wait_for "$work/last" '^voktimer-monitor' || fail "no table: $(cat "$work/last.err")"
  command_target stop
  command_target stats
  command_target quit
  wait "$target_pid"
  target_pid=
  own=$(grep '^ticks' "$work/out" | tail -n 1)
  timeout 20 tail --pid="$runner" -f /dev/null
  wait "$runner"
  status=$?
  cat "$work/last"
  ((status == 0)) || fail "the monitor ended with status $status at the process's end: $(cat "$work/last.err")"
  (($(grep -c '^voktimer-monitor: pid' "$work/last") >= 2)) || fail "no table after the first: $(cat "$work/last")"
  since=$(grep -E '^  since [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$work/last" | tail -n 1)
  read -r _ _ mticks _ <<<"$since"
  [[ "ticks $mticks" == "$(awk '{ print $1, $2 }' <<<"$own")" ]] ||
    fail "the last table has the library's $mticks ticks, the target ended with: $own"
  echo "the monitor printed a last table at the process's end"
}

case ${1:-} in
  notes) check_notes "$2" ;;
  bpftrace) check_bpftrace "$2" ;;
  monitor) check_monitor "$2" "$3" ;;
  *) echo "usage: $0 notes FILE | bpftrace TARGET | monitor TARGET MONITOR" >&2; exit 2 ;;
esac
