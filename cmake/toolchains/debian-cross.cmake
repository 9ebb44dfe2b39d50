# Building for a board: cross-compiling with Debian's cross toolchains
# (crossbuild-essential-<arch>), or natively on the board (below),
# for the triplet VOKTIMER_TRIPLET, which the toolchain file of each target
# sets before it includes this one, and its Debian architecture
# (../targets.cmake). The target's libraries (GoogleTest and
# the like) come from Debian's multiarch packages, <package>:<arch>, which
# put them under /usr/lib/<triplet>; the cross toolchain's own C library and
# C++ runtime live under /usr/<triplet>.
#
# The programs built here run under qemu-user: the build's own runs (the
# tests' discovery) and CTest's through the emulator below, and every
# program they start in turn through the kernel's binfmt_misc handler,
# which qemu-user-binfmt registers. The emulator finds the target's loader
# and libraries where a board has them when Debian's multiarch packages
# libc6:<arch> and libstdc++6:<arch> are installed (the packages' Depends
# need them too); without them, in the cross toolchain's tree, through
# QEMU_LD_PREFIX, which the tests get from CTest (the top-level
# CMakeLists.txt). Never both: that tree's loader does not go with the
# multiarch C library, which the loader's cache would find.

# On the board itself (its Debian architecture is the target's) the same
# presets build natively, with the board's own compilers, which Debian
# names <triplet>-gcc as well, and without an emulator.
include(${CMAKE_CURRENT_LIST_DIR}/../targets.cmake)
list(GET voktimer_target_${VOKTIMER_TRIPLET} 1 VOKTIMER_DEBIAN_ARCH)
find_program(VOKTIMER_DPKG dpkg)
if(VOKTIMER_DPKG)
  execute_process(COMMAND ${VOKTIMER_DPKG} --print-architecture OUTPUT_VARIABLE VOKTIMER_BUILD_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(VOKTIMER_BUILD_ARCH STREQUAL VOKTIMER_DEBIAN_ARCH)
  set(CMAKE_C_COMPILER ${VOKTIMER_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${VOKTIMER_TRIPLET}-g++)
  return()
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VOKTIMER_PROCESSOR})
set(CMAKE_C_COMPILER ${VOKTIMER_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VOKTIMER_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VOKTIMER_TRIPLET})

# Programs (the compilers' helpers, cmake, sh) from the build machine;
# libraries, headers and packages from the target's multiarch directories
# and the cross toolchain's tree, never the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${VOKTIMER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

if(EXISTS /lib/${VOKTIMER_TRIPLET}/libc.so.6)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VOKTIMER_QEMU})
else()
  set(VOKTIMER_QEMU_LD_PREFIX /usr/${VOKTIMER_TRIPLET})
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VOKTIMER_QEMU} -L ${VOKTIMER_QEMU_LD_PREFIX})
endif()
