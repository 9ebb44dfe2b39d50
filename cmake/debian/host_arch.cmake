# CPack project configuration file: dpkg's tools take the packages'
# architecture for the host's. In a cross build it is not the build
# machine's, and dpkg-shlibdeps then reads the needs of the library files
# from the target's libraries, which Debian's multiarch packages
# (libstdc++6:<arch>) put under /usr/lib/<triplet>.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
