# Installation: the three library files with their development links, the
# headers under include/voktimer/, a pkg-config file per file and a CMake
# package with the imported targets voktimer::voktimer, voktimer::voktimerd
# and voktimer::voktimersim.
#
# Users include <voktimer/voktimer.h> (C) or <voktimer/timer.h> (the engine
# class), and tests <voktimer/voktimersim.h> (the virtual clock); timer.h
# finds mutex.h and voktimer.h beside itself.
include(CMakePackageConfigHelpers)

set(VOKTIMER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/voktimer)
set(VOKTIMER_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The soname is the whole file name, so there is no link with the major
# version alone: the run-time package holds the files, the development
# package the plain .so links that -l and the imported targets resolve to.
install(TARGETS voktimer voktimerd EXPORT voktimerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
# The virtual-time file serves tests, which are built where the development
# package is: it goes there whole.
install(TARGETS voktimersim EXPORT voktimerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${VOKTIMER_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/voktimer COMPONENT development)

install(EXPORT voktimerTargets NAMESPACE voktimer::
  DESTINATION ${VOKTIMER_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/voktimerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/voktimerConfig.cmake
  INSTALL_DESTINATION ${VOKTIMER_CMAKE_DIR})
# Every release has its own soname; within one major version the headers
# stay source compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/voktimerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/voktimerConfig.cmake ${PROJECT_BINARY_DIR}/voktimerConfigVersion.cmake
  DESTINATION ${VOKTIMER_CMAKE_DIR} COMPONENT development)

# The .pc files locate the prefix from their own directory, so a tree
# installed with --prefix or DESTDIR anywhere works as it lies.
file(RELATIVE_PATH VOKTIMER_PC_TO_PREFIX /prefix/${VOKTIMER_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" VOKTIMER_PC_TO_PREFIX "${VOKTIMER_PC_TO_PREFIX}")
foreach(VOKTIMER_PC_LIBRARY voktimer voktimerd voktimersim)
  if(VOKTIMER_PC_LIBRARY STREQUAL "voktimerd")
    set(VOKTIMER_PC_VARIANT "diagnostic variant: one line on standard output per notable event")
  elseif(VOKTIMER_PC_LIBRARY STREQUAL "voktimersim")
    set(VOKTIMER_PC_VARIANT "quiet variant on a virtual clock that tests advance")
  else()
    set(VOKTIMER_PC_VARIANT "quiet variant")
  endif()
  configure_file(cmake/voktimer.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${VOKTIMER_PC_LIBRARY}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${VOKTIMER_PC_LIBRARY}.pc
    DESTINATION ${VOKTIMER_PKGCONFIG_DIR} COMPONENT development)
endforeach()
