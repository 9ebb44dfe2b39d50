# Debian packages from the install rules: `cpack -G DEB` in a build
# directory makes libvoktimer1.0.0 (both shipped library files; Debian names a
# library package after its soname) and libvoktimer-dev (headers,
# development links, pkg-config files, the CMake package and the
# virtual-time file libvoktimersim.so.1.0.0).
set(CPACK_PACKAGE_NAME voktimer)
set(CPACK_PACKAGE_VENDOR "voktimer developers")
set(CPACK_PACKAGE_CONTACT "voktimer developers <voktimer@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvoktimer${PROJECT_VERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvoktimer-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvoktimer${PROJECT_VERSION} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "${PROJECT_DESCRIPTION}\n libvoktimer.so.1.0.0 (quiet) and libvoktimerd.so.1.0.0 (diagnostic).")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "${PROJECT_DESCRIPTION}: development files\n Headers, pkg-config files, the CMake package and libvoktimersim.so.1.0.0,\n the quiet library on a virtual clock for tests.")
include(CPack)
