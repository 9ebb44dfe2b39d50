#!/usr/bin/env bash
# The manual pages of a build: every C function and every class that the
# headers declare has a page of its own or a .so link to one, as have the
# functions of the blocks' header but its internal ones and every installed
# tool; man finds each of them by its name and formats every page without
# a warning (man --warnings, groff -ww). Names are read from the headers
# themselves, not from the pages' generator: a declaration at the start of
# a line before any namespace, and a class at the start of a line.
# The pages say what the headers say: each function's page has a NAME line
# of its own (not a stand-in), its SYNOPSIS holds the function's prototype
# as the header declares it, and its ERRORS section says what the header's
# head comment says of rejected calls ("Rejected calls ..."), the words on
# diagnostic lines coming from the function's own comment where that has
# some; the C11 trace macros have pages, and the blocks' page has an
# example, which compiles with --cc (against --include DIR).
# Exit code 77 (skipped) where man (Debian package man-db) is not installed.
#
# usage: man_test.sh MANDIR [--blocks HEADER --internal PREFIX] [--cc CC --include DIR]
#                    [--tool SCRIPT]... HEADER...
set -euo pipefail
mandir=$1
shift
blocks= internal= cc= include= tools=() headers=()
while (($#)); do
    case $1 in
        --blocks) blocks=$2; shift 2 ;;
        --internal) internal=$2; shift 2 ;;
        --tool) tools+=("$2"); shift 2 ;;
        --cc) cc=$2; shift 2 ;;
        --include) include=$2; shift 2 ;;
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

# The content of the pages, against the headers. shown PAGE: the page as
# man formats it, one line a paragraph, whitespace collapsed.
shown() { MANWIDTH=4000 man -l "$mandir/man3/$1.3.gz" 2>/dev/null | sed 's/^ *//; s/  */ /g'; }
# section TEXT NAME: the lines of section NAME.
section() { awk -v name="$2" '/^[A-Z][A-Z ]*$/ { inside = ($0 == name); next } inside && NF' <<<"$1"; }
# facts HEADER: "name<TAB>prototype<TAB>clause|clause..." for each function
# declared at the start of a line: its prototype collapsed, and what its
# ERRORS must say: the clauses of the head comment's paragraph on rejected
# calls but those on lines, and the sentences on lines of the function's
# own comment, or else those of that paragraph.
facts() {
    perl -0777 -ne '
        my ($head) = m{\A\s*(?:/\*(.*?)\*/|((?://[^\n]*\n)+))}s;
        $head = ($1 // $2 // "") =~ s{^[ \t]*(?:\*|//) ?}{}mgr;
        my ($rejected) = grep { /^Rejected calls/ } split /\n\s*\n/, $head;
        my @general = map { ucfirst s/;$/./r } split /(?<=[.;])\s+/, ($rejected // "") =~ s/\s+/ /gr;
        s/\bnamespace\b.*//s;
        while (m~(?:/\*((?:(?!\*/).)*)\*/\s*(?:typedef[^;]*;\s*)?)?^((?!typedef|return|extern|enum|struct)[A-Za-z_][\w \t*&]*?\b(\w+)[ \t]*\([^;{]*\))~msg) {
            my ($comment, $prototype, $name) = ($1 // "", $2, $3);
            $prototype =~ s/\s+/ /g;
            my @own = grep { /\bline\b/ } map { ucfirst s/;$/./r } split /(?<=[.;])\s+/, $comment =~ s/^[ \t]*\* ?//mgr =~ s/\s+/ /gr;
            my @lines = @own ? @own : grep { /\bline\b/ } @general;
            print join("\t", $name, $prototype, join("|", grep { !/\bline\b/ } @general, @lines)), "\n";
        }' "$1"
}
checked=0
for header in "${headers[@]}"; do
    while IFS=$'\t' read -r name prototype said; do
        page=$(shown "$name")
        name_line=$(section "$page" NAME)
        [[ $name_line == *"$name"* && $name_line != *"a function of"* ]] || fail "$name(3) has the NAME line '$name_line'"
        grep -Fq -- "$prototype" <<<"$(section "$page" SYNOPSIS)" || fail "$name(3)'s SYNOPSIS lacks '$prototype'"
        errors=$(section "$page" ERRORS | tr '\n' ' ')
        if [[ -n $errors ]]; then
            IFS='|' read -r -a clauses <<<"$said"
            for text in "${clauses[@]}"; do
                text=${text%[.;]}
                [[ $errors == *"${text:1}"* ]] || fail "$name(3)'s ERRORS does not say what its header says: '$text' (it says: $errors)"
            done
        fi
        checked=$((checked + 1))
    done < <(facts "$header")
done
((checked > 20)) || fail "only $checked functions read from the headers"
echo "ok: the pages of $checked functions have their NAME line, prototype and their header's ERRORS"

# A header's page has its thread-safety paragraph in NOTES, not in its
# DESCRIPTION.
for header in "${headers[@]}" $blocks; do
    page=$(basename "$header" .h)
    [[ $page == voktimer* ]] || page=voktimer-$page
    [[ -f $mandir/man3/$page.3.gz ]] || continue
    threads=$(perl -0777 -ne 'my ($head) = m{\A\s*/\*(.*?)\*/}s or exit;
        $head =~ s/^[ \t]*\* ?//mg;
        my ($p) = grep { /^Thread[\w -]*:/ } split /\n\s*\n/, $head;
        print(($p // "") =~ s/\s+/ /gr =~ s/[.;].*//r);' "$header")
    [[ -n $threads ]] || continue
    text=$(shown "$page")
    [[ $(section "$text" NOTES) == *"$threads"* ]] || fail "$page(3)'s NOTES lacks '$threads'"
    [[ $(section "$text" DESCRIPTION) != *"$threads"* ]] || fail "$page(3)'s DESCRIPTION has '$threads'"
    echo "ok: $page(3) has its thread-safety paragraph in NOTES"
done

for macro in VOK_SIM_TRACE VOK_SIM_TRACE_BLOCK; do
    man -w "$macro" >/dev/null 2>&1 || fail "no manual page for $macro"
    grep -q "#define $macro(" <<<"$(section "$(shown "$macro")" SYNOPSIS)" || fail "$macro's page does not show the macro"
done
if [[ -n $blocks ]]; then
    page=$(basename "$blocks" .h)
    blocks_page=$(MANWIDTH=200 man -l "$mandir/man3/voktimer-$page.3.gz" 2>/dev/null)
    grep -q '^ *namespace vok {' <<<"$(section "$blocks_page" SYNOPSIS)" || fail "voktimer-$page(3) shows no C++ classes"
    example=$(section "$blocks_page" EXAMPLES | sed -n '/^ *#include/,$p' | sed 's/^       //')
    [[ -n $example ]] || fail "voktimer-$page(3) has no example"
    if [[ -n $cc ]]; then
        "$cc" -c -o /dev/null -Wall -Wextra -Werror -I"$include" -x c - <<<"$example" ||
            fail "the example of voktimer-$page(3) does not compile"
        echo "ok: voktimer-$page(3) shows the C++ classes, and its example compiles"
    fi
fi
