# 32-bit ARM with hardware floating point (Debian armhf) with Debian's cross
# toolchain (debian-cross.cmake).
set(VOKTIMER_TRIPLET arm-linux-gnueabihf)
set(VOKTIMER_PROCESSOR armv7l)
set(VOKTIMER_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
