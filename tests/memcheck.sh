#!/usr/bin/env bash
# Runs every case of the quiet variant's test programs under valgrind's
# memcheck, each in its own process as CTest runs them, several at a time:
# any memory error, and any leak that is definitely or indirectly lost,
# fails the run. Usage: tests/memcheck.sh [build directory]
#
# Left out are the cases that put their own allocation functions in front
# of the runtime's, which memcheck replaces in the program as well: the
# allocation counter and the failing table allocation; the forks beside a
# thread of the test's own, or from several threads at once, whose child has
# lost what the other threads held; and the catch-up cases, whose bound on
# how soon the late ticks are made up memcheck's slowdown breaks (they run
# in every other build).
set -euo pipefail
build=${1:-build/x86_64}
excluded='(Allocation\.|Fault\.TableAllocation|Fork/(ForkWhileBusy\..*/(InOperations|Both)|ForkBehindBusyCallback\..*/FourThreadsAtOnce)$|Overload\.ForkedChildHasNoWaiters$|CatchUp\.)'
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# "program case" pairs, one a line, from each program's own list.
list_cases() {
  local program
  for program in "$build"/tests/*_q; do
    [[ -x $program ]] || continue
    "$program" --gtest_list_tests | awk -v program="$program" '
      /^[^ ]/ { suite = $1; next }
      /^  /   { print program, suite $1 }'
  done | grep -Ev " $excluded" || true
}

run_case() {
  local program=$1 name=$2 log
  log="$logs/$(basename "$program").${name//\//_}.log"
  # Most of a case's time under valgrind is its start-up; reading the debug
  # information's inlined frames is a fifth of that and only names frames in
  # a report.
  if timeout 600 valgrind --quiet --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --read-inline-info=no \
      "$program" --gtest_filter="$name" >"$log" 2>&1; then
    echo "memcheck: passed $(basename "$program") $name"
  else
    echo "memcheck: FAILED $(basename "$program") $name"
    cat "$log"
    return 1
  fi
}
export -f run_case
export logs

cases=$(list_cases)
count=$(wc -l <<<"$cases")
echo "memcheck: $count cases"
# One more than the cores: the cases that wait for ticks leave a core idle.
xargs -P "$(($(nproc) + 1))" -L 1 bash -c 'run_case "$0" "$1"' <<<"$cases"
