#!/usr/bin/env bash
# Compares each built library file with its committed ABI baseline and fails
# on any difference: an exported symbol removed, added, or changed in its
# binding, type, size or visibility (read from the symbol tables), or a
# function, variable or type changed (abidiff, from the debug information).
# Exit code 77 (skipped) where libabigail is not installed.
#
# usage: abi_test.sh BASELINE_DIR LIBRARY_FILE...
# After an intended change: cmake --build build/x86_64 --target abi-baseline
set -uo pipefail
baseline=$1
shift
if ! command -v abidiff >/dev/null || ! command -v abidw >/dev/null; then
    echo "SKIPPED: abidiff or abidw not found (Debian package abigail-tools)"
    exit 77
fi
# The exported symbols as abidw records them, one line each.
symbols() { grep -o "<elf-symbol [^>]*>" "$1" | sort; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for file in "$@"; do
    # The types come from the debug information; without it only names could
    # be compared, and every type would look removed.
    if ! readelf -S "$file" | grep -q '\.debug_info'; then
        echo "SKIPPED: $(basename "$file") was built without debug information"
        exit 77
    fi
    name=$(basename "$file")
    abi=$baseline/${name%%.so.*}.abi
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs --out-file "$work/$name.abi" "$file"
    ok=1
    if ! diff -u <(symbols "$abi") <(symbols "$work/$name.abi") >"$work/symbols.diff"; then
        echo "The exported symbols of $name differ from $abi (- baseline, + built):"
        tail -n +3 "$work/symbols.diff"
        ok=0
    fi
    abidiff --no-show-locs "$abi" "$file" || ok=0
    if ((ok)); then
        echo "ok: $name matches $(basename "$abi")"
    else
        echo "FAIL: the ABI of $name differs from $abi (report above)."
        echo "If the change is intended: cmake --build build/x86_64 --target abi-baseline, and commit it."
        status=1
    fi
done
exit $status
