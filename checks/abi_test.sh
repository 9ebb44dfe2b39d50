#!/usr/bin/env bash
# The ABI baselines (written by abi_dump.sh), checked two ways:
#   baseline   each committed file is byte for byte what abi_dump.sh writes
#              for the built file, but for the line that names the abidw
#              that wrote it: a stale or hand-edited baseline fails, and
#              where another abidw wrote it, the report says so (another
#              version may write the same ABI differently: then the
#              unchanged check still passes, and the baselines are
#              regenerated);
#   unchanged  the public ABI of each built file is that of its baseline:
#              an exported symbol removed, added, or changed in its binding,
#              type, size or visibility, or a function, variable or type of
#              the public interface changed (abidiff).
# Exit code 77 (skipped) where libabigail is not installed, or a file has no
# debug information (the types come from it; without it every type would
# look removed).
#
# usage: abi_test.sh baseline|unchanged BASELINE_DIR HEADERS_DIR LIBRARY_FILE...
# BASELINE_DIR is the target's, checks/abi/<target>/. After an intended
# change: cmake --build build/<target> --target abi-baseline, for each target.
set -uo pipefail
mode=$1
baseline=$2
headers=$3
shift 3
here=$(dirname "$0")
if ! command -v abidiff >/dev/null || ! command -v abidw >/dev/null; then
    echo "SKIPPED: abidiff or abidw not found (Debian package abigail-tools)"
    exit 77
fi
for file in "$@"; do
    if ! readelf -S "$file" | grep -q '\.debug_info'; then
        echo "SKIPPED: $(basename "$file") was built without debug information"
        exit 77
    fi
done
# The exported symbols as abidw records them, one line each.
symbols() { grep -o "<elf-symbol [^>]*>" "$1" | sort; }
# The abidw that wrote a dump (abi_dump.sh), and the dump without that line.
written_by() { sed -n 's/^  <!-- written by \(.*\) -->$/\1/p' "$1"; }
without_writer() { grep -v '^  <!-- written by .* -->$' "$1"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/abi_dump.sh" "$headers" "$work" "$@" || exit 1
status=0
for file in "$@"; do
    name=$(basename "$file")
    abi=$baseline/${name%%.so.*}.abi
    built=$work/${name%%.so.*}.abi
    ok=1
    if [[ ! -f $abi ]]; then
        echo "No baseline $abi for $name."
        ok=0
    elif [[ $mode == baseline ]]; then
        if ! diff -u <(without_writer "$abi") <(without_writer "$built"); then
            ok=0
            was=$(written_by "$abi")
            now=$(written_by "$built")
            [[ $was == "$now" ]] ||
                echo "$(basename "$abi") was written by ${was:-an abidw that it does not name}, this is $now:" \
                    "if abi.unchanged passes, only the dump's form changed."
        fi
    else
        if ! diff -u <(symbols "$abi") <(symbols "$built") >"$work/symbols.diff"; then
            echo "The exported symbols of $name differ from $abi (- baseline, + built):"
            tail -n +3 "$work/symbols.diff"
            ok=0
        fi
        abidiff --no-show-locs "$abi" "$built" || ok=0
    fi
    if ((ok)); then
        echo "ok: $name matches $(basename "$abi")"
    else
        echo "FAIL: $name against $abi ($mode, report above)."
        echo "If the change is intended: cmake --build build/<target> --target abi-baseline for each target"
        echo "(x86_64, aarch64, armhf), and commit the baselines."
        status=1
    fi
done
exit $status
