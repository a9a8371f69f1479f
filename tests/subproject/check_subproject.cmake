# Builds the project in this directory, which adds olvadi's source tree with
# add_subdirectory, as a user's project would (Release, no options, warnings
# not errors), runs its program, and checks that olvadi added nothing but the
# library: no other target, no test, no install rule.
#
# In: SOURCE_DIR (this directory), OLVADI_SOURCE_DIR, WORK, GENERATOR,
# C_COMPILER, CXX_COMPILER.

include(${CMAKE_CURRENT_LIST_DIR}/../support/run.cmake)

set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
# Ask CMake's file API for the targets of the build system it generates.
file(WRITE ${build}/.cmake/api/v1/query/codemodel-v2 "")

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DOLVADI_SOURCE_DIR=${OLVADI_SOURCE_DIR})
run(${CMAKE_COMMAND} --build ${build} -j 2)
run(${build}/consumer)
message(STATUS "${run_output}")

# Every target of the build system, by name and type.
file(GLOB index ${build}/.cmake/api/v1/reply/index-*.json)
file(READ "${index}" json)
string(JSON codemodel_file GET "${json}" reply codemodel-v2 jsonFile)
file(READ ${build}/.cmake/api/v1/reply/${codemodel_file} json)
string(JSON configuration GET "${json}" configurations 0)
string(JSON count LENGTH "${configuration}" targets)
set(targets "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON target_file GET "${configuration}" targets ${i} jsonFile)
  file(READ ${build}/.cmake/api/v1/reply/${target_file} target_json)
  string(JSON name GET "${target_json}" name)
  string(JSON type GET "${target_json}" type)
  list(APPEND targets "${name}:${type}")
endforeach()
list(SORT targets)
string(REPLACE ";" " " listing "${targets}")
message(STATUS "targets: ${listing}")
if(NOT targets STREQUAL "consumer:EXECUTABLE;olvadi:SHARED_LIBRARY;olvadi_objects:OBJECT_LIBRARY")
  message(FATAL_ERROR "the subproject build has more than the library and the consumer: ${listing}")
endif()

# Nothing but the consumer among the programs on disk either.
file(GLOB_RECURSE programs LIST_DIRECTORIES false RELATIVE ${build} ${build}/*)
list(FILTER programs EXCLUDE REGEX "(^|/)CMakeFiles/|^\\.cmake/|\\.(cmake|txt|json|so[.0-9]*|o|a|make|marks|ts|internal|log|bin|out)$|(^|/)Makefile$|(^|/)build\\.ninja$|\\.ninja")
if(NOT programs STREQUAL "consumer")
  string(REPLACE ";" " " listing "${programs}")
  message(FATAL_ERROR "files beside the consumer in the build tree: ${listing}")
endif()

run(${CMAKE_COMMAND} -E chdir ${build} ${CMAKE_CTEST_COMMAND} -N)
if(NOT run_output MATCHES "Total Tests: 0")
  message(FATAL_ERROR "the subproject build registers tests:\n${run_output}")
endif()

# No install rules: installing the build puts nothing anywhere.
run(${CMAKE_COMMAND} --install ${build} --prefix ${WORK}/prefix)
file(GLOB_RECURSE installed ${WORK}/prefix/*)
if(installed)
  message(FATAL_ERROR "the subproject build installs files: ${installed}")
endif()
message(STATUS "the subproject build made only consumer and olvadi's library, and installs nothing")
