# Makes the Windows ZIP with cpack from the build, checks that it holds what
# a user of the DLL needs, and unpacks it for the tests that build hosts
# against it.
#   cmake -DBUILD_DIR=... -DCONFIG=... -DCPACK=cpack -DZIP_NAME=olvadi-2.1.0-win64.zip
#         -DUNPACK=dir -DWITH_MSVC_LIB=ON|OFF -P zip_package.cmake
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../support/run.cmake)

set(zip ${BUILD_DIR}/${ZIP_NAME})
file(REMOVE ${zip})
run(${CMAKE_COMMAND} -E chdir ${BUILD_DIR} ${CPACK} -G ZIP -C ${CONFIG} --config ${BUILD_DIR}/CPackConfig.cmake -B ${BUILD_DIR})
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack made no ${zip}:\n${run_output}")
endif()

run(${CMAKE_COMMAND} -E tar tf ${zip})
string(REPLACE "\n" ";" entries "${run_output}")
list(FILTER entries EXCLUDE REGEX "/$|^$")
list(SORT entries)
string(REPLACE ";" "\n  " listing "${entries}")
message(STATUS "${ZIP_NAME}:\n  ${listing}")

set(wanted
  bin/olvadi.dll bin/olvadi.exe bin/olvadi-sim.exe
  lib/olvadi.dll.a lib/olvadi.def
  lib/cmake/olvadi/olvadiConfig.cmake lib/cmake/olvadi/olvadiConfigVersion.cmake
  lib/cmake/olvadi/olvadiTargets.cmake
  include/olvadi.h include/olvadi.hpp
  README.md LICENSE CHANGELOG.md BENCHMARKS.md doc/windows.md doc/c-cpp.md doc/overview.svg doc/man/olvadi.3
  share/olvadi/sample-values.txt share/olvadi/mingw-w64-x86_64.cmake share/olvadi/wine/loopback_bind.c)
if(WITH_MSVC_LIB)
  list(APPEND wanted lib/olvadi.lib)
endif()
foreach(entry IN LISTS wanted)
  if(NOT entry IN_LIST entries)
    message(FATAL_ERROR "${ZIP_NAME} lacks ${entry}")
  endif()
endforeach()
# Only what a user of the library gets: no tests, no examples, no build files.
foreach(entry IN LISTS entries)
  if(entry MATCHES "_tests?\\.exe$|read_write|CMakeFiles|googletest|gtest|_CPack_")
    message(FATAL_ERROR "${ZIP_NAME} holds ${entry}")
  endif()
endforeach()

file(REMOVE_RECURSE ${UNPACK})
file(MAKE_DIRECTORY ${UNPACK})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${UNPACK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not unpack ${zip}")
endif()
# Unpacked anywhere, olvadi.pc still points at it.
file(STRINGS ${UNPACK}/lib/pkgconfig/olvadi.pc pc_prefix REGEX "^prefix=")
if(NOT pc_prefix STREQUAL "prefix=\${pcfiledir}/../..")
  message(FATAL_ERROR "olvadi.pc in ${ZIP_NAME}: ${pc_prefix}")
endif()
message(STATUS "unpacked into ${UNPACK}")
# Every relative link of the ZIP's documents (outside code blocks) names a
# file in the ZIP.
file(GLOB_RECURSE documents RELATIVE ${UNPACK} ${UNPACK}/*.md)
set(broken "")
foreach(document IN LISTS documents)
  file(READ ${UNPACK}/${document} text)
  string(REGEX REPLACE "```[^`]*```" "" text "${text}")
  # Brackets and semicolons would split CMake's lists wrongly.
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REGEX MATCHALL ">\\([^)# ]+" links "${text}")
  get_filename_component(folder ${UNPACK}/${document} DIRECTORY)
  foreach(link IN LISTS links)
    string(SUBSTRING "${link}" 2 -1 target)
    if(NOT target MATCHES "^[a-z]+:" AND NOT EXISTS ${folder}/${target})
      string(APPEND broken "\n  ${document}: ${target}")
    endif()
  endforeach()
endforeach()
if(broken)
  message(FATAL_ERROR "links in ${ZIP_NAME} that name no file in it:${broken}")
endif()
list(LENGTH documents document_count)
message(STATUS "${document_count} documents in ${ZIP_NAME}, every relative link resolves")
