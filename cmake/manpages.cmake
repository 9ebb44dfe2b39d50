# The manual pages, made at build time by cmake/manpages.pl from the public
# headers, the function reference of docs/usage.md and the tools' head
# comments: section 3 for the C functions, the engine class and the blocks,
# section 1 for the tools. Installed with the development files; the check
# man.pages (checks/man_test.sh) finds a page for every declaration.
find_program(VOKTIMER_PERL perl)
find_program(VOKTIMER_GZIP_MAN gzip)
if(NOT VOKTIMER_PERL OR NOT VOKTIMER_GZIP_MAN)
  voktimer_skip("manual pages" "perl or gzip not found (Debian packages perl, gzip)")
  return()
endif()

set(VOKTIMER_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(VOKTIMER_MAN_GENERATOR ${PROJECT_SOURCE_DIR}/cmake/manpages.pl)
# The pages' date is the packages' (SOURCE_DATE_EPOCH), so that one commit
# gives the same pages; none where the packaging is not configured.
set(date_option "")
if(DEFINED VOKTIMER_SOURCE_DATE_EPOCH)
  string(TIMESTAMP date "%Y-%m-%d" UTC)
  set(date_option --date ${date})
endif()
set(VOKTIMER_MAN_OPTIONS --out ${VOKTIMER_MAN_DIR} --version ${PROJECT_VERSION} ${date_option}
    --reference ${PROJECT_SOURCE_DIR}/docs/usage.md
    --blocks ${PROJECT_SOURCE_DIR}/${VOKTIMER_BLOCKS_HEADER} --internal ${VOKTIMER_BLOCKS_INTERNAL})
set(sources ${PROJECT_SOURCE_DIR}/docs/usage.md ${PROJECT_SOURCE_DIR}/${VOKTIMER_BLOCKS_HEADER})
foreach(header IN LISTS VOKTIMER_REFERENCE_HEADERS)
  list(APPEND VOKTIMER_MAN_OPTIONS --functions ${PROJECT_SOURCE_DIR}/${header})
  list(APPEND sources ${PROJECT_SOURCE_DIR}/${header})
endforeach()
foreach(tool IN LISTS VOKTIMER_TOOLS)
  list(APPEND VOKTIMER_MAN_OPTIONS --tool ${PROJECT_SOURCE_DIR}/${tool})
  list(APPEND sources ${PROJECT_SOURCE_DIR}/${tool})
endforeach()
add_custom_command(OUTPUT ${VOKTIMER_MAN_DIR}/pages.txt
  COMMAND ${VOKTIMER_PERL} ${VOKTIMER_MAN_GENERATOR} ${VOKTIMER_MAN_OPTIONS}
  DEPENDS ${VOKTIMER_MAN_GENERATOR} ${sources}
  COMMENT "Writing the manual pages to man/"
  VERBATIM)
add_custom_target(voktimer-manpages ALL DEPENDS ${VOKTIMER_MAN_DIR}/pages.txt)
# The install rules need them.
add_dependencies(voktimer-libraries voktimer-manpages)
install(DIRECTORY ${VOKTIMER_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.gz")
