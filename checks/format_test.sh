#!/usr/bin/env bash
# Checks that every C and C++ source in the tree is formatted as .clang-format
# says. Exit code 77 (skipped) where clang-format is not installed.
# To format the whole tree: checks/format_test.sh --fix
#
# usage: format_test.sh [--fix] [SOURCE_DIR]
set -uo pipefail
fix=0
if [[ ${1:-} == --fix ]]; then
    fix=1
    shift
fi
cd "${1:-$(dirname "$0")/..}" || exit 1
format=$(command -v clang-format-14 || command -v clang-format) || {
    echo "SKIPPED: clang-format not found (Debian package clang-format)"
    exit 77
}
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- \
    '*.c' '*.h' '*.cpp' '*.hpp' 2>/dev/null || find . -path ./build -prune -o \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print)
if ((fix)); then
    exec "$format" -i "${sources[@]}"
fi
if "$format" --dry-run --Werror "${sources[@]}"; then
    echo "ok: ${#sources[@]} sources formatted"
else
    echo "FAIL: run checks/format_test.sh --fix to format the tree"
    exit 1
fi
