#!/usr/bin/env bash
# A board developer's own programs, built on the build machine against the
# Debian packages of a board target, unpacked as docs/usage.md ("Your own
# program for a board") tells, and run there under qemu-user through the
# kernel's binfmt_misc handler, as a program started on the board would
# run:
# - C and C++ through pkg-config, with the cross compilers and
#   PKG_CONFIG_LIBDIR in the unpacked tree (the .pc files are relocatable;
#   on armhf their Cflags carry the 64-bit time_t that timer.h needs);
# - C and C++ through find_package, with a conventional toolchain file
#   (the target's compilers, CMAKE_FIND_ROOT_PATH the cross toolchain's
#   tree, every find but programs in the root only) and voktimer_DIR
#   pointing into the unpacked tree; found as well, without voktimer_DIR,
#   by a toolchain file that adds the unpacked tree to CMAKE_FIND_ROOT_PATH;
# - the target's loader and C library from its multiarch packages
#   (libc6:<arch>, libstdc++6:<arch>) where installed, else from the cross
#   toolchain's tree through QEMU_LD_PREFIX, never both.
# Each program is the target's, records its library file and runs; the
# diagnostic one reports its lock on loading.
#
# usage: board_test.sh PACKAGE_DIR CONSUMER_DIR TRIPLET PROCESSOR QEMU
# (PACKAGE_DIR: the .deb files of the target; QEMU: the emulator's
# architecture, aarch64 or arm)
set -euo pipefail
packages=$1 consumer=$2 triplet=$3 processor=$4 qemu=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
library_file() { sh "$(dirname "$0")/library_file.sh" "$@"; }

[[ -e /proc/sys/fs/binfmt_misc/qemu-$qemu ]] ||
    fail "qemu-user's binfmt handler for $qemu is not registered (sh cmake/toolchains/qemu-binfmt.sh, as root)"
root=$work/root
for deb in "$packages"/libvoktimer[0-9.]*_*.deb "$packages"/libvoktimer-dev_*.deb; do
    [[ -f $deb ]] || fail "no package $deb"
    dpkg-deb -x "$deb" "$root"
done
libdir=$root/usr/lib/$triplet
unset QEMU_LD_PREFIX
if [[ ! -e /lib/$triplet/libc.so.6 ]]; then
    export QEMU_LD_PREFIX=/usr/$triplet
fi
echo "ok: the packages unpacked; the target's C library ${QEMU_LD_PREFIX:+from QEMU_LD_PREFIX=$QEMU_LD_PREFIX}${QEMU_LD_PREFIX:-from its multiarch packages}"

# run PROGRAM LIBRARY: PROGRAM records LIBRARY's file and runs through binfmt.
run() {
    [[ $(readelf -h "$1" | sed -n 's/^ *Machine: *//p') != "$(readelf -h /bin/sh | sed -n 's/^ *Machine: *//p')" ]] ||
        fail "$1 is a program of the build machine"
    library_file records "$1" "lib$2.so.1.0.0" || fail "$1 records another library file"
    local output
    output=$(LD_LIBRARY_PATH=$libdir "$1") || fail "$1: $output"
    if [[ $2 == voktimerd ]]; then
        grep -qx 'CLocalMutex::Create: Created Mutex (recursive=true)' <<<"$output" ||
            fail "$1 did not load the diagnostic library: $output"
    fi
    echo "ok: $(basename "$1") ran: $(tail -n 1 <<<"$output")"
}

# pkg-config, the cross compilers.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=
# shellcheck disable=SC2046 # pkg-config's words
"$triplet-gcc" -o "$work/c_voktimerd" "$consumer/consumer.c" $(pkg-config --cflags --libs voktimerd)
run "$work/c_voktimerd" voktimerd
# shellcheck disable=SC2046
"$triplet-g++" -o "$work/cpp_voktimer" "$consumer/consumer.cpp" $(pkg-config --cflags --libs voktimer)
run "$work/cpp_voktimer" voktimer

# CMake, a conventional toolchain file and voktimer_DIR.
# toolchain FILE ROOT...: a conventional toolchain file whose find root
# path is ROOT...
toolchain() {
    local file=$1
    shift
    cat >"$file" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_FIND_ROOT_PATH $*)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}
toolchain "$work/toolchain.cmake" "/usr/$triplet"
cmake -S "$consumer" -B "$work/cmake" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -Dvoktimer_DIR="$libdir/cmake/voktimer" -DEXPECTED_PREFIX="$root" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "the CMake consumer does not configure"; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "the CMake consumer does not build"; }
run "$work/cmake/consumer_q" voktimer
run "$work/cmake/consumer_d" voktimerd
run "$work/cmake/consumer_sim" voktimersim
toolchain "$work/rooted.cmake" "/usr/$triplet" "$root"
cmake -S "$consumer" -B "$work/rooted" -DCMAKE_TOOLCHAIN_FILE="$work/rooted.cmake" -DEXPECTED_PREFIX="$root" \
    >"$work/rooted.log" 2>&1 || { cat "$work/rooted.log" >&2; fail "the tree in CMAKE_FIND_ROOT_PATH does not serve"; }
echo "ok: the unpacked tree in CMAKE_FIND_ROOT_PATH serves find_package as well"
echo "$triplet: programs built against the unpacked packages with pkg-config and CMake run under qemu-user"
