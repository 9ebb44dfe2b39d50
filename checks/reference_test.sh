#!/usr/bin/env bash
# The function reference of docs/usage.md ("## Function reference") against
# the public headers: every function that a header declares, and every
# public member of its classes, has a row whose first cell is its exact
# prototype, and every row's prototype is declared, so that the reference
# cannot go stale. Members are written qualified, as
# `int CVokTimer::Initialize(int nTimerCount, VokTimerResolution res)`;
# whitespace is compared collapsed, a trailing semicolon is optional.
#
# usage: reference_test.sh DOC HEADER...
set -euo pipefail
doc=$1
shift
fail() { echo "FAIL: $*" >&2; exit 1; }

# normalise: one prototype a line, whitespace collapsed, no trailing ";".
normalise() {
    sed -E 's/[[:space:]]+/ /g; s/^ //; s/ ?;? ?$//; s/ ?([(),]) ?/\1/g; s/,/, /g; s/\)=/) =/g' | sort -u
}

# declared HEADER: the prototypes of HEADER's functions and of its classes'
# public members. Comments, preprocessor lines, extern "C" and the bodies of
# enums, structs and inline functions are dropped; a body ends a statement.
declared() {
    perl -0777 -ne '
        s{/\*.*?\*/}{ }gs; s{//[^\n]*}{}g;
        s{^[ \t]*#(?:[^\n]*\\\n)*[^\n]*}{}gm;
        s{extern\s+"C"\s*\{}{}g;
        my @out;
        # Classes first: the public parts of each body, members qualified.
        while (/\bclass\s+(\w+)\s*(?::[^{;]*)?\{/g) {
            my ($name, $start, $depth, $i) = ($1, pos, 1, pos);
            for (; $depth && $i < length; $i++) {
                my $c = substr($_, $i, 1);
                $depth++ if $c eq "{"; $depth-- if $c eq "}";
            }
            my $body = substr($_, $start, $i - 1 - $start);
            1 while $body =~ s/\{[^{}]*\}/;/g;
            my $public = 0;
            for my $part (split /\b(public|private|protected)\s*:/, $body) {
                if ($part =~ /^(public|private|protected)$/) { $public = $part eq "public"; next }
                next unless $public;
                for my $member (split /;/, $part) {
                    next unless $member =~ /\(/ && $member !~ /^\s*(friend|typedef|using)\b/;
                    $member =~ s/((?:~\s*)?\w+|operator\s*[^\s(]+)\s*\(/${name}::$1(/;
                    push @out, $member;
                }
            }
            substr($_, $-[0], $i - $-[0]) = ";";
            pos = 0;
        }
        1 while s/\{[^{}]*\}/;/g;
        tr/{}//d;
        for my $statement (split /;/) {
            push @out, $statement if $statement =~ /\(/ && $statement !~ /^\s*(typedef|using|static_assert)\b/;
        }
        print "$_\n" for map { s/\s+/ /gr } @out;
    ' "$1"
}

# documented: the first cells of the reference's table rows, in backticks.
documented() {
    awk '/^## / { inside = ($0 == "## Function reference") } inside && /^\| `/' "$doc" |
        sed -E 's/^\| `([^`]*)`.*/\1/'
}

headers=$(for header in "$@"; do declared "$header"; done | normalise)
rows=$(documented | normalise)
[[ -n $rows ]] || fail "$doc has no table under '## Function reference'"
missing=$(comm -23 <(echo "$headers") <(echo "$rows"))
stale=$(comm -13 <(echo "$headers") <(echo "$rows"))
[[ -z $missing ]] || echo "declared in ${*##*/} but not in $doc's reference:"$'\n'"$missing" >&2
[[ -z $stale ]] || echo "in $doc's reference but declared in no header:"$'\n'"$stale" >&2
[[ -z $missing && -z $stale ]] || fail "docs/usage.md's function reference and the headers differ"
echo "ok: $(wc -l <<<"$rows") prototypes in $doc's reference, each declared in ${*##*/}"
