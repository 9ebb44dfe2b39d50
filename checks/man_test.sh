#!/usr/bin/env bash
# The manual pages of a build: every C function and every class that the
# headers declare has a page of its own or a .so link to one, as have the
# functions of the blocks' header but its internal ones and every installed
# tool; man finds each of them by its name and formats every page without
# a warning (man --warnings, groff -ww). Names are read from the headers
# themselves, not from the pages' generator: a declaration at the start of
# a line before any namespace, and a class at the start of a line.
# Exit code 77 (skipped) where man (Debian package man-db) is not installed.
#
# usage: man_test.sh MANDIR [--blocks HEADER --internal PREFIX] [--tool SCRIPT]... HEADER...
set -euo pipefail
mandir=$1
shift
blocks= internal= tools=() headers=()
while (($#)); do
    case $1 in
        --blocks) blocks=$2; shift 2 ;;
        --internal) internal=$2; shift 2 ;;
        --tool) tools+=("$2"); shift 2 ;;
        *) headers+=("$1"); shift ;;
    esac
done
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v man >/dev/null || { echo "SKIPPED: man not found (Debian package man-db)"; exit 77; }
[[ -s $mandir/pages.txt ]] || fail "$mandir/pages.txt is missing: the pages were not made"

# names HEADER: its C functions and its classes, one a line.
names() {
    perl -0777 -ne '
        s{/\*.*?\*/}{ }gs; s{//[^\n]*}{}g; s/\bnamespace\b.*//s;
        print "$1\n" while /^(?!typedef|return|extern|enum|struct)[A-Za-z_][\w \t*&]*?\b(\w+)[ \t]*\(/mg;
        print "$1\n" while /^class[ \t]+(\w+)/mg;' "$1" | sort -u
}
expected=()
for header in "${headers[@]}"; do mapfile -t -O ${#expected[@]} expected < <(names "$header"); done
if [[ -n $blocks ]]; then
    mapfile -t -O ${#expected[@]} expected < <(names "$blocks" | grep -v "^$internal")
fi
for tool in "${tools[@]}"; do expected+=("$(basename "$tool")"); done
((${#expected[@]} > 20)) || fail "only ${#expected[@]} names read from the headers: ${expected[*]}"

# man finds every name in this tree alone, and formats what it finds.
export MANPATH=$mandir MANWIDTH=80 LC_ALL=C.UTF-8
missing=()
for name in "${expected[@]}"; do
    man -w "$name" >/dev/null 2>&1 || missing+=("$name")
done
((${#missing[@]} == 0)) || fail "no manual page for: ${missing[*]}"
echo "ok: man finds a page for each of the ${#expected[@]} names: ${expected[*]}"

status=0
while read -r page; do
    file=$mandir/$page
    if zcat "$file" | grep -q '^\.so '; then
        target=$mandir/$(zcat "$file" | sed -n 's/^\.so //p')
        [[ -f $target.gz ]] || { echo "$page: .so to a missing page ${target#"$mandir"/}" >&2; status=1; }
        continue
    fi
    warnings=$(man --warnings -l "$file" 2>&1 >/dev/null) || { echo "$page: man failed: $warnings" >&2; status=1; }
    [[ -z $warnings ]] || { echo "$page:"$'\n'"$warnings" >&2; status=1; }
    zcat "$file" | grep -q '^\.SH DESCRIPTION$' || { echo "$page has no DESCRIPTION" >&2; status=1; }
done <"$mandir/pages.txt"
((status == 0)) || fail "some pages are wrong (above)"
echo "ok: $(wc -l <"$mandir/pages.txt") pages and links, each formatted without a warning"
