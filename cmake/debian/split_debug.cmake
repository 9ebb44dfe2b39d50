# CPack pre-build script, on the staged files: Debian ships libraries
# stripped, with their debug information in a -dbgsym package under
# /usr/lib/debug/.build-id/, where debuggers find it by the build id.
# The target's binutils (package.cmake), which a cross build needs: the build
# machine's objcopy reads no other target's files.
set(objcopy ${CPACK_VOKTIMER_OBJCOPY})
set(readelf ${CPACK_VOKTIMER_READELF})
set(stage ${CPACK_TEMPORARY_DIRECTORY})
file(GLOB_RECURSE libraries LIST_DIRECTORIES false ${stage}/runtime/*.so.*)
foreach(library IN LISTS libraries)
  if(IS_SYMLINK ${library})
    continue()
  endif()
  execute_process(COMMAND ${readelf} -n ${library} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${library} has no build id")
  endif()
  set(debug_file ${stage}/debug${CPACK_PACKAGING_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  get_filename_component(debug_dir ${debug_file} DIRECTORY)
  file(MAKE_DIRECTORY ${debug_dir})
  # What dh_strip does: keep the debug sections aside, compressed, strip
  # the library and link it to them.
  execute_process(COMMAND ${objcopy} --only-keep-debug --compress-debug-sections ${library} ${debug_file}
    COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND ${objcopy} --strip-unneeded --remove-section=.comment --remove-section=.note
    --add-gnu-debuglink=${debug_file} ${library} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
