# Writes OUTPUT, the compilation database for clang-tidy: one entry per
# source file of DATABASE (compile_commands.json), so that each file is
# checked once; the diagnostic variant's entry where there is one, since its
# objects are compiled without link-time optimisation, whose GCC flags
# clang-tidy does not know (and drops from any other entry kept).
#
# usage: cmake -DDATABASE=... -DOUTPUT=... -DPREFERRED=voktimerd_objects -P tidy_database.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${DATABASE} database)
string(JSON count LENGTH "${database}")
math(EXPR last "${count} - 1")
set(seen "")
set(entries "")
foreach(pass preferred other)
  foreach(index RANGE ${last})
    string(JSON entry GET "${database}" ${index})
    string(JSON source GET "${entry}" file)
    string(JSON command GET "${entry}" command)
    string(FIND "${command}" "/${PREFERRED}.dir/" at)
    if(source IN_LIST seen OR (pass STREQUAL "preferred" AND at EQUAL -1))
      continue()
    endif()
    list(APPEND seen ${source})
    string(REGEX REPLACE " -flto(=[a-z0-9]+)?| -fno-fat-lto-objects" "" command "${command}")
    string(REPLACE "\\" "\\\\" command "${command}")
    string(REPLACE "\"" "\\\"" command "${command}")
    string(JSON entry SET "${entry}" command "\"${command}\"")
    list(APPEND entries "${entry}")
  endforeach()
endforeach()
list(JOIN entries ",\n" entries)
file(WRITE ${OUTPUT} "[\n${entries}\n]\n")
