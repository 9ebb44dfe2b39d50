# 64-bit ARM (Debian arm64) with Debian's cross toolchain (debian-cross.cmake).
set(VOKTIMER_TRIPLET aarch64-linux-gnu)
set(VOKTIMER_PROCESSOR aarch64)
set(VOKTIMER_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
