#!/usr/bin/env bash
# Writes the public ABI of each library file to OUT_DIR/lib<name>.abi: its
# exported symbols and the functions, variables and types that the installed
# headers declare, as libabigail's abidw reads them from the debug
# information. Only what those headers declare and what the exported
# functions reach is written, without locations, parameter names, paths or
# the needed libraries, and every type id is a hash of its type: an internal
# change (a new helper, a new internal type, an atomic in an internal struct)
# leaves the files byte-identical, and a change of the public interface
# changes them. The one place for how the baselines are made: the target
# abi-baseline and the checks abi.baseline and abi.unchanged all call it.
#
# usage: abi_dump.sh HEADERS_DIR OUT_DIR LIBRARY_FILE...
# HEADERS_DIR holds the installed headers (the build tree's include/voktimer/
# mirrors them as symbolic links, which are followed).
set -euo pipefail
headers=$1
out=$2
shift 2
# The member functions of a class come in the order of the debug
# information, which link-time optimisation changes with unrelated code:
# each run of them is sorted, one element per line (joined with \036) for
# sort. An element is found by its tags, <member-function ...> to its
# matching </member-function>, never by abidw's indentation, so that another
# layout of the same XML sorts the same.
sort_members() {
    awk '
        function flush() {
            if (n == 0) return
            fflush()
            for (i = 1; i <= n; i++) print block[i] | "LC_ALL=C sort"
            close("LC_ALL=C sort")
            n = 0
        }
        # The depth of member-function elements after this line.
        function nest(line,    opens, closes, empties) {
            opens = gsub(/<member-function[ >]/, "&", line)
            empties = gsub(/<member-function[^>]*\/>/, "&", line)
            closes = gsub(/<\/member-function>/, "&", line)
            depth += opens - empties - closes
        }
        depth > 0 {
            current = current "\036" $0
            nest($0)
            if (depth == 0) block[++n] = current
            next
        }
        /<member-function[ >]/ {
            current = $0
            nest($0)
            if (depth == 0) block[++n] = current
            next
        }
        { flush(); print }
        END { flush() }
    ' "$1" | tr '\036' '\n'
}

# The generator of a baseline, on the line after the corpus's opening tag
# (abidiff reads a file only when that tag comes first): abi_test.sh names
# it when a baseline differs, since another abidw may write the same ABI
# differently.
generator() { echo "  <!-- written by $(abidw --version | head -n 1) -->"; }
with_generator() { awk -v line="$(generator)" '{ print } NR == 1 { print line }' "$1"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/include"
cp -L "$headers"/*.h "$work/include/"
mkdir -p "$out"
for file in "$@"; do
    name=$(basename "$file")
    abidw --headers-dir "$work/include" --drop-private-types --exported-interfaces-only \
        --no-corpus-path --no-comp-dir-path --no-show-locs --no-parameter-names --no-elf-needed \
        --type-id-style hash --out-file "$work/$name.abi" "$file"
    sort_members "$work/$name.abi" >"$work/$name.sorted"
    with_generator "$work/$name.sorted" >"$out/${name%%.so.*}.abi"
done
