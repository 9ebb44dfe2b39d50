#!/usr/bin/env bash
# Compares each built library file with its committed ABI baseline and fails
# on any difference: removed, changed or added functions, variables or types.
# Exit code 77 (skipped) where libabigail's abidiff is not installed.
#
# usage: abi_test.sh BASELINE_DIR LIBRARY_FILE...
# After an intended change: cmake --build build/x86_64 --target abi-baseline
set -uo pipefail
baseline=$1
shift
if ! command -v abidiff >/dev/null; then
    echo "SKIPPED: abidiff not found (Debian package abigail-tools)"
    exit 77
fi
status=0
for file in "$@"; do
    # The types come from the debug information; without it only names could
    # be compared, and every type would look removed.
    if ! readelf -S "$file" | grep -q '\.debug_info'; then
        echo "SKIPPED: $(basename "$file") was built without debug information"
        exit 77
    fi
    name=$(basename "$file" .so.1.0.0)
    if abidiff --no-show-locs "$baseline/$name.abi" "$file"; then
        echo "ok: $(basename "$file") matches $name.abi"
    else
        echo "FAIL: the ABI of $(basename "$file") differs from $baseline/$name.abi (report above)."
        echo "If the change is intended: cmake --build build/x86_64 --target abi-baseline, and commit it."
        status=1
    fi
done
exit $status
