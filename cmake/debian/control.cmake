# CPack post-build script: gives the packages the two control parts that
# CPack before CMake 3.31 cannot write as Debian's own packages have them.
# - Multi-Arch: same. The packages install only into the multiarch
#   directory or files that are the same on every architecture, so one of
#   each architecture can be installed side by side.
# - ldconfig through its trigger alone, without the maintainer scripts that
#   CPack adds to call it.
# It also makes them reproducible: every file, directory and archive member
# gets the time SOURCE_DATE_EPOCH (package.cmake), and dpkg-deb writes the
# members in name order.
find_program(dpkg_deb dpkg-deb REQUIRED)
find_program(find find REQUIRED)
find_program(touch touch REQUIRED)
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_VOKTIMER_SOURCE_DATE_EPOCH})
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${dpkg_deb} --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "(^|\n)Multi-Arch:")
    string(STRIP "${control}" control)
    file(WRITE ${tree}/DEBIAN/control "${control}\nMulti-Arch: same\n")
  endif()
  if(EXISTS ${tree}/DEBIAN/triggers)
    file(STRINGS ${tree}/DEBIAN/triggers triggers)
    if("activate-noawait ldconfig" IN_LIST triggers)
      file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    endif()
  endif()
  execute_process(COMMAND ${find} ${tree} -exec ${touch} --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} {} +
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${dpkg_deb} --root-owner-group --build ${tree} ${package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
