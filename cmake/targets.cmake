# The targets this tree builds for, in one place: for each triplet (the
# multiarch name, CMAKE_LIBRARY_ARCHITECTURE) the name that its build
# directory and ABI baselines carry (build/<name>, checks/abi/<name>/) and
# its Debian architecture, which its packages are for. Read by
# CMakeLists.txt and by the boards' toolchain files
# (toolchains/debian-cross.cmake), so that a cross build and a native build
# on the board agree on both.
set(voktimer_target_x86_64-linux-gnu x86_64 amd64)
set(voktimer_target_aarch64-linux-gnu aarch64 arm64)
set(voktimer_target_arm-linux-gnueabihf armhf armhf)
