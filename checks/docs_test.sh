#!/usr/bin/env bash
# Runs the documented commands that are quick, as README.md and docs/usage.md
# write them, so that they stay true:
# - the README has one demo and one test command, and .ci/run runs the latter;
# - the README's table names every build option of the CMake files;
# - the README's Install section: build the libraries, install them under a
#   prefix, reach it through the lines for a custom prefix, and build and run
#   the README's C example with its cc line;
# - the clang-tidy line of docs/usage.md, where clang-tidy is installed.
#
# usage: docs_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# blocks FILE LANGUAGE [HEADING]: the lines of the FILE's ```LANGUAGE blocks,
# only those in the section under HEADING when given.
blocks() {
    awk -v lang="$2" -v heading="${3:-}" '
        /^#+ / { if (heading != "") keep = ($0 ~ "^#+ " heading "$") }
        /^```/ { if (inside) { inside = 0; next } if ($0 == "```" lang && (heading == "" || keep)) inside = 1; next }
        inside' "$1"
}
# local_build: a documented command, run on this build instead of build/x86_64
# (which the default build preset names).
local_build() { sed "s|build/x86_64|$build|g; s|--build --preset default|--build $build -j4|g" <<<"$1"; }

readme=$src/README.md
# One test command, which installs what it needs.
test_command=$(blocks "$readme" sh |
    grep '^\(dpkg --add-architecture [a-z0-9]* && \)*apt-get update && apt-get install -y .* && cmake --workflow --preset default')
[[ $(wc -l <<<"$test_command") == 1 ]] || fail "README.md needs one test command that installs its packages"
grep -Fxq -- "$test_command" "$src/.ci/run" || fail ".ci/run does not run the README's test command: $test_command"
echo "ok: .ci/run runs the README's test command, which installs its packages"

mapfile -t options < <(find "$src" -path "$src/build" -prune -o -name CMakeLists.txt -print |
    xargs sed -n 's/^ *option(\(VOKTIMER_[A-Z_]*\).*/\1/p; s/^ *set(\(VOKTIMER_[A-Z_]*\) .* CACHE .*/\1/p' | sort -u)
for option in "${options[@]}"; do
    grep -q "^| \`$option\` |" "$readme" || fail "the README's table of build options lacks $option"
done
echo "ok: the README's table names the build options ${options[*]}"

# The Install section, on this build and under a prefix of our own.
install=$(blocks "$readme" sh Install)
build_line=$(grep '^cmake --preset default && ' <<<"$install")
eval "$(local_build "${build_line#cmake --preset default && }")" >/dev/null
install_line=$(grep '^cmake --install ' <<<"$install" | sed 's/ *#.*//')
prefix=$work/prefix
eval "$(local_build "$install_line" | sed "s|--prefix [^ ]*|--prefix $prefix|")" >/dev/null
# in_prefix: a documented line with our prefix for the word PREFIX.
in_prefix() { sed "s|\bPREFIX\b|$prefix|g; s/ *#.*//" <<<"$1"; }
while read -r line; do
    eval "$(in_prefix "$line")"
done < <(grep '^export ' <<<"$install")
blocks "$readme" c >"$work/my.c"
cd "$work"
eval "$(grep '^cc my.c ' <<<"$install" | head -n 1)"
output=$(./my) || fail "the README's example failed: $output"
[[ $output == "timer 3: 1 s is up" ]] || fail "the README's example printed '$output'"
rpath_line=$(grep '^cc my.c .*-Wl,-rpath,PREFIX' <<<"$install")
eval "$(in_prefix "$rpath_line")"
output=$(env -u LD_LIBRARY_PATH ./my) || fail "the example linked with a run path failed: $output"
echo "ok: the Install section builds, installs and serves the README's example under $prefix"

cd "$src"
tidy_line=$(grep -o '`clang-tidy [^`]*`' docs/usage.md | tr -d '`')
[[ -n $tidy_line ]] || fail "docs/usage.md has no clang-tidy line"
if command -v clang-tidy >/dev/null; then
    tidy_command=$(local_build "$tidy_line")
    tidy_output=$(eval "$tidy_command" 2>&1) || { echo "$tidy_output"; fail "$tidy_line failed"; }
    # clang-tidy checks a file once per entry in the compilation database.
    read -r _ _ database sources <<<"$(local_build "$tidy_line")"
    eval "files=($sources)"
    for file in "${files[@]}"; do
        entries=$(grep -c "\"file\" *: *\"$src/$file\"" "$database/compile_commands.json" || true)
        [[ $entries == 1 ]] || fail "$database has $entries entries for $file, clang-tidy checks it that often"
    done
    echo "ok: $tidy_line checks each of its ${#files[@]} files once"
else
    echo "skipped: $tidy_line (clang-tidy is not installed)"
fi
