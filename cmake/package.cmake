# Debian packages from the install rules, laid out as Debian's own library
# packages are: `cpack -G DEB` in a build directory makes
#   libvoktimer1.0.0      the library files (Debian names a library package
#                         after its soname), Multi-Arch: same, stripped;
#   libvoktimer-dev       headers, development links, pkg-config files and
#                         the CMake package;
#   *-dbgsym              the debug information split off the libraries,
#                         found by build id under /usr/lib/debug/.build-id/.
# Depends comes from the libraries' needs (dpkg-shlibdeps). The libraries go
# to the multiarch directory CMAKE_INSTALL_LIBDIR names (lib/<triplet>).
# cmake/debian/ holds the copyright file, the changelog template and the
# scripts that split off the debug information and mark the packages
# Multi-Arch: same.
set(CPACK_PACKAGE_NAME voktimer)
set(CPACK_PACKAGE_VENDOR "voktimer developers")
# No common summary: CPack would put it before the descriptions below, whose
# first lines are the packages' own synopses.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "voktimer developers <voktimer@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packages are for the build's target (VOKTIMER_DEBIAN_ARCH, the
# top-level CMakeLists.txt), which in a cross build is not the build
# machine's; dpkg-shlibdeps then reads the target's libraries.
if(VOKTIMER_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VOKTIMER_DEBIAN_ARCH})
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/host_arch.cmake)
set(VOKTIMER_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(VOKTIMER_DEB_RUNTIME libvoktimer${PROJECT_VERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VOKTIMER_DEB_RUNTIME})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvoktimer-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${VOKTIMER_DEB_RUNTIME} (= ${VOKTIMER_DEB_VERSION})")
# voktimer-monitor attaches with bpftrace; voktimer-vcd2png draws with gnuplot.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS bpftrace)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS gnuplot-nox)

set(runtime_files "")
foreach(library IN LISTS VOKTIMER_LIBRARIES)
  string(APPEND runtime_files "\nlib${library}.so.${PROJECT_VERSION}: ${VOKTIMER_SUMMARY_${library}}.")
endforeach()
# The first line of each description is the package's synopsis.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}
A table of software timers, each with a flag and a word, and eight clock
pulses, all driven by one background tick thread at 10, 25 or 50 ms.
Each library file has its whole file name as its soname.${runtime_files}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${PROJECT_DESCRIPTION}: development files
The headers, the development links, the pkg-config files and the CMake
package of the voktimer libraries; link libvoktimersim, the library on a
virtual clock, into the tests of programs that use voktimer (or
libvoktimersimd, which also prints every rejected call); the manual
pages of every function. voktimer-monitor shows the tick figures of the
engines of a running program (with bpftrace); voktimer-vcd2png draws a
test's trace as a timing diagram (with gnuplot).")
set(CPACK_DEBIAN_DEBUG_DESCRIPTION "debug symbols for ${VOKTIMER_DEB_RUNTIME}")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "${VOKTIMER_DEB_RUNTIME} (= ${VOKTIMER_DEB_VERSION})")
# The control files of the run-time package: the shlibs file tells packages
# built against the libraries what to depend on, this very version, since
# every release has its own soname; dpkg runs ldconfig once for all packages
# that activate its trigger.
set(shlibs "")
foreach(library IN LISTS VOKTIMER_LIBRARIES)
  string(APPEND shlibs "lib${library} ${PROJECT_VERSION} ${VOKTIMER_DEB_RUNTIME} (= ${VOKTIMER_DEB_VERSION})\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/debian/shlibs "${shlibs}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/shlibs ${PROJECT_BINARY_DIR}/debian/triggers)

# Reproducible packages: one commit gives byte-identical .deb files. Every
# timestamp in them, the changelog's date included, is SOURCE_DATE_EPOCH:
# taken from the environment when set, else from the last commit's date, and
# in a tree that is not a git checkout from the top-level CMakeLists.txt's
# modification time (which an unpacked source archive keeps).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(VOKTIMER_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE VOKTIMER_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT VOKTIMER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt VOKTIMER_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
# The post-build script (control.cmake) reads it from the CPack configuration.
set(CPACK_VOKTIMER_SOURCE_DATE_EPOCH ${VOKTIMER_SOURCE_DATE_EPOCH})
set(ENV{SOURCE_DATE_EPOCH} ${VOKTIMER_SOURCE_DATE_EPOCH})
string(TIMESTAMP VOKTIMER_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Every package carries its copyright file and changelog in
# /usr/share/doc/<package>/; they belong to the packages only, so
# `cmake --install` leaves them out. gzip -n leaves the name and time out of
# the compressed changelog, as Debian's own tools do.
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
find_program(VOKTIMER_GZIP gzip REQUIRED)
execute_process(COMMAND ${VOKTIMER_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME ${VOKTIMER_DEB_RUNTIME}-dbgsym)
foreach(component runtime development debug)
  string(TOUPPER ${component} upper)
  install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/split_debug.cmake)
# The binutils of the target, which the split needs (the cross toolchain's
# in a cross build).
foreach(tool OBJCOPY READELF)
  if(NOT CMAKE_${tool})
    message(FATAL_ERROR "the Debian packages need ${tool} (CMAKE_${tool}) from binutils")
  endif()
  set(CPACK_VOKTIMER_${tool} ${CMAKE_${tool}})
endforeach()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/control.cmake)
include(CPack)
