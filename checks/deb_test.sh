#!/usr/bin/env bash
# Builds the Debian packages of a build directory with cpack and checks them
# as Debian checks its own: lintian reports no error, every package is
# Multi-Arch: same, the run-time package holds the library files stripped in
# the multiarch directory with Depends computed from their needs, and the
# -dbgsym package holds the debug information of each by its build id.
# The packages are reproducible: a second build of the same sources, in a
# build directory elsewhere with the same compilers, build type and
# generator, and a second or more later, makes byte-identical files.
# With --board, for a board target, programs of one's own are then built
# against the packages and run under qemu-user (board_test.sh).
# Exit code 77 (skipped) where lintian is not installed.
#
# usage: deb_test.sh [--board CONSUMER_DIR PROCESSOR QEMU] BUILD_DIR DEBIAN_ARCH LIBRARY_FILE...
# (DEBIAN_ARCH: the build's target, amd64, arm64 or armhf)
set -euo pipefail
board=()
if [[ $1 == --board ]]; then
    board=("$2" "$3" "$4")
    shift 4
fi
build=$1 architecture=$2
shift 2
command -v lintian >/dev/null || { echo "SKIPPED: lintian not found (Debian package lintian)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# make_packages BUILD DIR: the packages of BUILD, made in DIR; their
# checksums on stdout.
make_packages() {
    mkdir -p "$2"
    cpack --config "$1/CPackConfig.cmake" -G DEB -B "$2" >"$2/cpack.log" 2>&1 ||
        { cat "$2/cpack.log" >&2; fail "cpack failed"; }
    (cd "$2" && sha256sum -- *.deb)
}
# rebuild DIR: the libraries once more, from the sources of this build and
# as it was configured (its SOURCE_DATE_EPOCH too, which a commit made since
# would change), in DIR.
rebuild() {
    local setting options=() epoch
    for setting in CMAKE_HOME_DIRECTORY CMAKE_GENERATOR CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_BUILD_TYPE \
        CMAKE_TOOLCHAIN_FILE; do
        options+=("-D$setting=$(sed -n "s/^$setting:[A-Z]*=//p" "$build/CMakeCache.txt")")
    done
    epoch=$(sed -n 's/^set(CPACK_VOKTIMER_SOURCE_DATE_EPOCH "\([0-9]*\)")$/\1/p' "$build/CPackConfig.cmake")
    SOURCE_DATE_EPOCH=$epoch cmake -S "${options[0]#*=}" -B "$1" -G "${options[1]#*=}" "${options[@]:2}" -DVOKTIMER_BUILD_TESTS=OFF \
        -DVOKTIMER_BUILD_EXAMPLES=OFF -DVOKTIMER_BUILD_BENCHMARKS=OFF >"$1.log" 2>&1 &&
        cmake --build "$1" -j "$(nproc)" --target voktimer-libraries >>"$1.log" 2>&1 ||
        { cat "$1.log" >&2; fail "the second build failed"; }
}
first=$(make_packages "$build" "$work/first")
rebuild "$work/build"
second=$(make_packages "$work/build" "$work/second")
echo "sha256 of the packages, built twice:"
echo "$first"
[[ $first == "$second" ]] || { diff <(echo "$first") <(echo "$second") >&2; fail "two builds of the packages differ"; }
echo "ok: the second build's packages are byte-identical"
mapfile -t packages < <(find "$work/first" -maxdepth 1 -name '*.deb' | sort)
((${#packages[@]} == 3)) || fail "expected 3 packages, cpack made: ${packages[*]##*/}"
echo "lintian ${packages[*]##*/}:"
status=0
report=$(lintian --fail-on error "${packages[@]}" 2>&1) || status=$?
grep -v 'running with root privileges' <<<"$report" || true
((status == 0)) || fail "lintian reports errors"

field() { dpkg-deb --field "$1" "$2"; }
runtime= dbgsym=
for package in "${packages[@]}"; do
    [[ $(field "$package" Multi-Arch) == same ]] || fail "${package##*/} is not Multi-Arch: same"
    [[ $(field "$package" Architecture) == "$architecture" ]] || fail "${package##*/} is not for $architecture"
    case $(field "$package" Package) in
        *-dbgsym) dbgsym=$package ;;
        *-dev) ;;
        *) runtime=$package ;;
    esac
done
[[ $(field "$runtime" Depends) == *libc6* ]] || fail "the run-time package's Depends lacks libc6"
triplet=$(dpkg-architecture -a "$architecture" -qDEB_HOST_MULTIARCH 2>/dev/null)
dpkg-deb -x "$runtime" "$work/runtime"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
for file in "$@"; do
    name=$(basename "$file")
    installed=$work/runtime/usr/lib/$triplet/$name
    [[ -f $installed ]] || fail "$name is not in /usr/lib/$triplet"
    ! readelf -S "$installed" | grep -q '\.debug_info' || fail "$name is not stripped"
    id=$(readelf -n "$installed" | sed -n 's/.*Build ID: *//p')
    [[ -f $work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] ||
        fail "the -dbgsym package has no debug information for $name (build id $id)"
    echo "ok: $name stripped in /usr/lib/$triplet, its debug information in the -dbgsym package"
done
echo "ok: ${#packages[@]} packages for $architecture, Multi-Arch: same, Depends: $(field "$runtime" Depends)"
if ((${#board[@]})); then
    bash "$(dirname "$0")/board_test.sh" "$work/first" "${board[0]}" "$triplet" "${board[1]}" "${board[2]}"
fi
