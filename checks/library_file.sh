#!/bin/sh
# library_file.sh CHECK FILE [ARG] - checks one property of a built library
# file, or of a program linked against one, from its ELF tables; prints what
# differs and exits 1 when it fails.
#
#   soname FILE                    the soname is the whole file name
#   needed FILE SANITIZERS         the libraries the file needs
#   exports FILE EXPECTED...       the exported names equal the lists EXPECTED together
#   untagged FILE                  no exported name carries a version tag
#   engine-local FILE              the process-wide engine is not exported
#   stdio FILE quiet|diagnostic    only the diagnostic file imports stdio output
#   records PROGRAM NAME           among the voktimer files, PROGRAM needs NAME
#                                  only (NAME - : none at all)
set -eu

check=$1
file=$2
name=$(basename "$file")

fail() {
    printf '%s: %s\n' "$name" "$*" >&2
    exit 1
}

dynamic_names() {
    # Column 3 of nm is the name; c++filt demangles it as a whole line.
    nm -D "$@" "$file" | awk '{ print $NF }' | c++filt
}

# The dynamic loader of the file's target.
loader() {
    case $(readelf -h "$file" | sed -n 's/^ *Machine: *//p') in
    *X86-64) echo ld-linux-x86-64.so.2 ;;
    AArch64) echo ld-linux-aarch64.so.1 ;;
    ARM) echo ld-linux-armhf.so.3 ;;
    *) fail "a file for an unknown target" ;;
    esac
}

case $check in
soname)
    soname=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "$name" ] || fail "soname is '$soname', expected the file name"
    ;;
needed)
    sanitizers=${3:-}
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    # The language runtime, the compiler support library and the C library.
    # Since glibc 2.34 the threads library is part of libc.so.6, so there is
    # no libpthread entry; the dynamic loader is listed for the symbols that
    # thread-local storage needs from it, under the file's target's name.
    allowed="libstdc++.so.6 libgcc_s.so.1 libc.so.6 $(loader)"
    if [ -n "$sanitizers" ]; then
        # A sanitizer build links its runtime, which brings libm along and
        # takes the loader's place; everything else stays as in a plain build.
        allowed="$allowed libasan.so.8 libubsan.so.1 libtsan.so.2 liblsan.so.0 libm.so.6"
    fi
    for lib in $needed; do
        case " $allowed " in
        *" $lib "*) ;;
        *) fail "needs $lib, which is not one of: $allowed" ;;
        esac
    done
    for lib in libstdc++.so.6 libgcc_s.so.1 libc.so.6; do
        case " $(echo $needed) " in
        *" $lib "*) ;;
        *) fail "does not need $lib (needs: $(echo $needed))" ;;
        esac
    done
    ;;
exports)
    shift 2
    expected="$*"
    actual=$(dynamic_names --defined-only | LC_ALL=C sort)
    wanted=$(sed '/^#/d' "$@" | LC_ALL=C sort)
    if [ "$actual" != "$wanted" ]; then
        wanted_file=$(mktemp)
        printf '%s\n' "$wanted" > "$wanted_file"
        printf '%s\n' "$actual" | diff -u "$wanted_file" - >&2 || true
        rm -f "$wanted_file"
        fail "exported names differ from $expected (- expected, + exported)"
    fi
    ;;
untagged)
    if readelf -V "$file" | grep -q "Version definition section"; then
        fail "has a version definition section"
    fi
    tagged=$(nm -D --defined-only "$file" | awk '{ print $NF }' | grep '@' || true)
    [ -z "$tagged" ] || fail "exports names with version tags: $tagged"
    ;;
engine-local)
    if dynamic_names | grep -q 'g_vokTimer'; then
        fail "exports g_vokTimer"
    fi
    # The engine must still be in the file's own symbol table, as a local
    # object: otherwise the check above would pass for the wrong reason.
    # Link-time optimisation may split the file's code into partitions; a
    # local that several of them use keeps its name with a suffix.
    nm "$file" | grep -Eq ' [bd] (_ZL10)?g_vokTimer(\.lto_priv\.[0-9]+)?$' || fail "has no local object g_vokTimer"
    ;;
stdio)
    variant=$3
    imported=$(dynamic_names --undefined-only | sed 's/@.*//' |
        grep -Ex '(_IO_)?(v?f?printf|__v?f?printf_chk|v?dprintf|puts|fputs|_IO_puts|fwrite|putchar|putc|fputc|vfprintf|fflush|stdout|stderr|perror|fputs_unlocked|fwrite_unlocked)' || true)
    case $variant in
    quiet) [ -z "$imported" ] || fail "imports stdio output: $(echo $imported)" ;;
    diagnostic) [ -n "$imported" ] || fail "imports no stdio output function" ;;
    *) fail "unknown variant $variant" ;;
    esac
    ;;
records)
    wanted=$3
    [ "$wanted" = - ] && wanted=
    recorded=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(libvoktimer[^]]*\)\].*/\1/p' | tr '\n' ' ')
    recorded=${recorded% }
    [ "$recorded" = "$wanted" ] || fail "records '$recorded', expected '$wanted'"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
