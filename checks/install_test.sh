#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds, against that tree only,
# a C program through pkg-config and a program through find_package for each
# library file; runs them and checks the soname each one recorded.
#
# usage: install_test.sh BUILD_DIR CONSUMER_DIR C_COMPILER CXX_COMPILER [SANITIZE [TOOLCHAIN_FILE]]
# (the toolchain file of a cross build, for the CMake consumer)
set -euo pipefail
build=$1 consumer=$2 cc=$3 cxx=$4 sanitize=${5:-} toolchain=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
flags=()
[[ -n $sanitize ]] && flags=("-fsanitize=$sanitize")

fail() { echo "FAIL: $*" >&2; exit 1; }
library_file() { sh "$(dirname "$0")/library_file.sh" "$@"; }

# needed PROGRAM FILE: PROGRAM records FILE, and no other voktimer file.
needed() {
    library_file records "$1" "$2" || fail "$1 records another library file"
    echo "ok: $(basename "$1") records $2"
}

# variant_output PROGRAM LIBRARY OUTPUT: a diagnostic file reports its
# lock on loading, a quiet one writes nothing of its own.
variant_output() {
    if [[ $2 == voktimerd || $2 == voktimersimd ]]; then
        grep -qx 'CLocalMutex::Create: Created Mutex (recursive=true)' <<<"$3" ||
            fail "$1 did not load the diagnostic library"
    else
        [[ $(grep -c . <<<"$3") == 1 ]] || fail "$1 printed library lines with the quiet library: $3"
    fi
}

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libvoktimer.so.1.0.0)")
for library in voktimer voktimerd voktimersim voktimersimd; do
    file=lib$library.so.1.0.0
    [[ -f $libdir/$file && ! -L $libdir/$file ]] || fail "$file is not installed as a file"
    [[ $(readlink "$libdir/lib$library.so") == "$file" ]] || fail "lib$library.so does not link to $file"
    library_file soname "$libdir/$file" || fail "$file has another soname"
done
[[ -z $(find "$prefix" -name 'lib*.so.1') ]] || fail "a link with the major version alone is installed"
[[ -z $(find "$prefix" -name trace.h) ]] || fail "the internal trace.h is installed"
for header in voktimer.h timer.h mutex.h voktimersim.h iec.h; do
    [[ -f $prefix/include/voktimer/$header ]] || fail "include/voktimer/$header is missing"
done

# The tools, each with its manual page, and the pages of the functions.
for page in man1/voktimer-monitor.1 man1/voktimer-vcd2png.1 man3/tf_set.3 man3/VokTimerAdvance.3 man3/CVokTimer.3; do
    [[ -f $prefix/share/man/$page.gz ]] || fail "share/man/$page.gz is missing"
done
for tool in voktimer-monitor voktimer-vcd2png; do
    [[ -x $prefix/bin/$tool ]] || fail "bin/$tool is missing"
done
# The drawing tool without gnuplot names the package to install.
nognuplot=$work/nognuplot
mkdir "$nognuplot"
for command in sh awk basename mktemp rm cat sed; do ln -s "$(command -v "$command")" "$nognuplot/$command"; done
printf '$timescale 1 ms $end\n$var wire 1 ! a $end\n$enddefinitions $end\n#0\n0!\n#10\n1!\n' >"$work/a.vcd"
status=0
message=$(PATH=$nognuplot "$prefix/bin/voktimer-vcd2png" "$work/a.vcd" 2>&1) || status=$?
[[ $status == 3 && $message == *"gnuplot is missing"*gnuplot-nox* ]] ||
    fail "voktimer-vcd2png without gnuplot: status $status, '$message'"
echo "ok: the tools and their pages are installed; without gnuplot: $message"

# C through pkg-config, seeing only the installed tree.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH=
for library in voktimer voktimerd voktimersim voktimersimd; do
    program=$work/c_$library
    source=$consumer/consumer.c
    [[ $library == voktimersim* ]] && source=$consumer/consumer_sim.c
    # shellcheck disable=SC2046
    "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" -o "$program" "$source" \
        $(pkg-config --cflags --libs "$library")
    needed "$program" "lib$library.so.1.0.0"
    output=$(LD_LIBRARY_PATH=$(pkg-config --variable=libdir "$library") "$program") || fail "$program: $output"
    variant_output "$program" "$library" "$output"
done

# Where programs need the library's time_t switches (a 32-bit target whose
# C library defaults to a 32-bit time_t; pkg-config's Cflags name them), a
# C++ program that leaves them out does not compile: it would see another
# layout of CVokTimer.
cflags=$(pkg-config --cflags voktimer)
if [[ $cflags == *-D_TIME_BITS=64* ]]; then
    echo '#include <voktimer/timer.h>' >"$work/layout.cpp"
    if "$cxx" -fsyntax-only -I"$prefix/include" "$work/layout.cpp" 2>"$work/layout.err"; then
        fail "timer.h compiles with the C library's 32-bit time_t"
    fi
    grep -q 'CVokTimer needs a 64-bit time_t' "$work/layout.err" || fail "timer.h refuses a 32-bit time_t otherwise: $(cat "$work/layout.err")"
    # shellcheck disable=SC2086
    "$cxx" -fsyntax-only $cflags "$work/layout.cpp" || fail "timer.h does not compile with pkg-config's Cflags"
    echo "ok: timer.h needs the library's time_t, which pkg-config's Cflags give"
fi

# C++ through find_package, with no registry and no other prefix to find.
cmake -S "$consumer" -B "$work/cmake" -DCMAKE_CXX_COMPILER="$cxx" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
    -DCMAKE_PREFIX_PATH="$prefix" -DEXPECTED_PREFIX="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${flags[*]}" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
for variant in q d sim simd; do
    library=voktimer
    [[ $variant == d ]] && library=voktimerd
    [[ $variant == sim ]] && library=voktimersim
    [[ $variant == simd ]] && library=voktimersimd
    program=$work/cmake/consumer_$variant
    needed "$program" "lib$library.so.1.0.0"
    output=$("$program") || fail "$program: $output"
    variant_output "$program" "$library" "$output"
done
echo "install tree, pkg-config and CMake package: all checks passed"
