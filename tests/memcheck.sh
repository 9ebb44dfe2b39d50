#!/usr/bin/env bash
# Runs every quiet-variant test program of a build under valgrind's
# memcheck: any memory error, and any leak that is definitely or indirectly
# lost, fails the run. Usage: tests/memcheck.sh [build directory]
#
# Left out are the cases that put their own allocation functions in front
# of the runtime's, which memcheck replaces in the program as well: the
# allocation counter and the failing table allocation.
set -euo pipefail
build=${1:-build/x86_64}
status=0
for program in "$build"/tests/*_q; do
  [[ -x $program ]] || continue
  echo "memcheck: $program"
  if ! valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
      --show-leak-kinds=definite,indirect "$program" --gtest_brief=1 --gtest_filter='-Allocation.*:Fault.TableAllocation*'; then
    echo "memcheck: $program FAILED"
    status=1
  fi
done
exit $status
