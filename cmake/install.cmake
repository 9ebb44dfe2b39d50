# Installation: the library files with their development links, the headers
# under include/voktimer/, a pkg-config file per library and a CMake package
# with an imported target voktimer::<library> for each.
#
# Users include <voktimer/voktimer.h> (C) or <voktimer/timer.h> (the engine
# class), <voktimer/iec.h> (the standard timer and edge blocks, header only),
# and tests <voktimer/voktimersim.h> (the virtual clock, in libvoktimersim
# and libvoktimersimd); timer.h finds
# mutex.h and voktimer.h beside itself, iec.h both of them.
include(CMakePackageConfigHelpers)

# The library files the project ships are the rows of the table of variants
# (voktimer_add_variant); the install rules, the pkg-config files, the ABI
# check and the Debian packages all follow them, so a new library is one more
# row, and one more line here with the words its pkg-config file and the
# package description use for it.
get_property(VOKTIMER_LIBRARIES GLOBAL PROPERTY VOKTIMER_VARIANTS)
set(VOKTIMER_SUMMARY_voktimer "quiet variant")
set(VOKTIMER_SUMMARY_voktimerd "diagnostic variant, prints every notable event")
set(VOKTIMER_SUMMARY_voktimersim "quiet variant on a virtual clock that tests advance")
set(VOKTIMER_SUMMARY_voktimersimd "diagnostic variant on a virtual clock that tests advance")
foreach(library IN LISTS VOKTIMER_LIBRARIES)
  if(NOT DEFINED VOKTIMER_SUMMARY_${library})
    set(VOKTIMER_SUMMARY_${library} "${library}")
  endif()
endforeach()

# What the install rules need, and nothing else:
# cmake --build --preset default --target voktimer-libraries
add_custom_target(voktimer-libraries DEPENDS ${VOKTIMER_LIBRARIES})

set(VOKTIMER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/voktimer)
set(VOKTIMER_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The soname is the whole file name, so there is no link with the major
# version alone: the run-time package holds the files, the development
# package the plain .so links that -l and the imported targets resolve to.
# Shared libraries need no execute permission (Debian policy).
install(TARGETS ${VOKTIMER_LIBRARIES} EXPORT voktimerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${VOKTIMER_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/voktimer COMPONENT development)
# The tools: the task monitor for running programs (docs/usage.md,
# "Watching the tick") and the drawing of a test's trace ("Timing diagrams
# of a test"); each has a manual page from its head comment.
set(VOKTIMER_TOOLS tools/voktimer-monitor tools/voktimer-vcd2png)
install(PROGRAMS ${VOKTIMER_TOOLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)

install(EXPORT voktimerTargets NAMESPACE voktimer::
  DESTINATION ${VOKTIMER_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/voktimerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/voktimerConfig.cmake
  INSTALL_DESTINATION ${VOKTIMER_CMAKE_DIR})
# Every release has its own soname, so a program is relinked for each; its
# sources stay compatible within one major version (docs/usage.md).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/voktimerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/voktimerConfig.cmake ${PROJECT_BINARY_DIR}/voktimerConfigVersion.cmake
  DESTINATION ${VOKTIMER_CMAKE_DIR} COMPONENT development)

# The .pc files locate the prefix from their own directory, so a tree
# installed with --prefix or DESTDIR anywhere works as it lies.
file(RELATIVE_PATH VOKTIMER_PC_TO_PREFIX /prefix/${VOKTIMER_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" VOKTIMER_PC_TO_PREFIX "${VOKTIMER_PC_TO_PREFIX}")
# The switches that give programs the library's time_t, where they are
# needed (the top-level CMakeLists.txt).
list(TRANSFORM VOKTIMER_TIME_DEFINITIONS PREPEND " -D" OUTPUT_VARIABLE VOKTIMER_PC_DEFINITIONS)
list(JOIN VOKTIMER_PC_DEFINITIONS "" VOKTIMER_PC_DEFINITIONS)
foreach(VOKTIMER_PC_LIBRARY IN LISTS VOKTIMER_LIBRARIES)
  set(VOKTIMER_PC_SUMMARY "${VOKTIMER_SUMMARY_${VOKTIMER_PC_LIBRARY}}")
  configure_file(cmake/voktimer.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${VOKTIMER_PC_LIBRARY}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${VOKTIMER_PC_LIBRARY}.pc
    DESTINATION ${VOKTIMER_PKGCONFIG_DIR} COMPONENT development)
endforeach()
