# Installs the build into a fresh prefix under the build directory and uses
# it as an outsider would: a CMake project with find_package, programs built
# with pkg-config's flags, and the installed tools themselves. The Debian
# package is scripts/test-deb's.
#
# In: BUILD_DIR, CONFIG, WORK, SOURCE_DIR (this directory), LIBDIR,
# C_COMPILER, CXX_COMPILER, PKG_CONFIG, PYTHON, CLI_TEST, WARNINGS_AS_ERRORS,
# MANDIR, DOCDIR, MANDOC (empty when the pages are not rendered to HTML).

include(${CMAKE_CURRENT_LIST_DIR}/../support/run.cmake)

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})

foreach(file include/olvadi.h include/olvadi.hpp ${LIBDIR}/libolvadi.so ${LIBDIR}/libolvadi.so.2
    ${LIBDIR}/cmake/olvadi/olvadiConfig.cmake ${LIBDIR}/cmake/olvadi/olvadiConfigVersion.cmake
    ${LIBDIR}/pkgconfig/olvadi.pc bin/olvadi share/doc/olvadi/LICENSE)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The manual pages, and their HTML when mandoc rendered it.
set(man_pages ${MANDIR}/man1/olvadi.1 ${MANDIR}/man1/olvadi-sim.1)
foreach(page olvadi olvadi_create olvadi_destroy olvadi_version_get olvadi_timestamp_get olvadi_values_get
    olvadi_values_set olvadi_result_text)
  list(APPEND man_pages ${MANDIR}/man3/${page}.3)
endforeach()
set(html_pages "")
if(MANDOC)
  foreach(page IN LISTS man_pages)
    get_filename_component(name ${page} NAME)
    list(APPEND html_pages ${DOCDIR}/html/${name}.html)
  endforeach()
  list(APPEND html_pages ${DOCDIR}/html/index.html)
endif()
foreach(file IN LISTS man_pages html_pages)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ_SYMLINK ${prefix}/${LIBDIR}/libolvadi.so.2 soname_target)
if(NOT soname_target STREQUAL "libolvadi.so.2.1.0")
  message(FATAL_ERROR "libolvadi.so.2 points to ${soname_target}")
endif()

# CMake: find_package(olvadi 2.1 CONFIG REQUIRED), from this prefix only.
set(consumer ${WORK}/cmake-consumer)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${consumer} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_PREFIX_PATH=${prefix} -DWARNINGS_AS_ERRORS=${WARNINGS_AS_ERRORS} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
file(STRINGS ${consumer}/CMakeCache.txt found_at REGEX "^olvadi_DIR:")
if(NOT found_at MATCHES "${prefix}/")
  message(FATAL_ERROR "find_package took another olvadi: ${found_at}")
endif()
run(${CMAKE_COMMAND} --build ${consumer})
run(${consumer}/consumer_c)
message(STATUS "find_package: ${run_output}")
run(${consumer}/consumer_cxx)
message(STATUS "find_package: ${run_output}")

# pkg-config, seeing only this prefix's .pc files.
set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig PKG_CONFIG_PATH=)
run(${pc_env} ${PKG_CONFIG} --modversion olvadi)
string(STRIP "${run_output}" modversion)
if(NOT modversion STREQUAL "2.1.0")
  message(FATAL_ERROR "pkg-config --modversion olvadi gave ${modversion}")
endif()
run(${pc_env} ${PKG_CONFIG} --cflags --libs olvadi)
string(STRIP "${run_output}" pc_flags)
message(STATUS "pkg-config --cflags --libs olvadi: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
set(werror "")
if(WARNINGS_AS_ERRORS)
  set(werror -Werror)
endif()
run(${C_COMPILER} -std=c11 -Wall -Wextra ${werror} -pedantic ${SOURCE_DIR}/consumer.c ${pc_flags} -o ${WORK}/pc_consumer_c)
run(${CXX_COMPILER} -std=c++17 -Wall -Wextra ${werror} -pedantic ${SOURCE_DIR}/consumer.cpp ${pc_flags} -o ${WORK}/pc_consumer_cxx)
set(lib_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR})
run(${lib_env} ${WORK}/pc_consumer_c)
message(STATUS "pkg-config: ${run_output}")
run(${lib_env} ${WORK}/pc_consumer_cxx)
message(STATUS "pkg-config: ${run_output}")

# The installed tools find the installed library on their own.
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/olvadi version)
if(NOT run_output STREQUAL "2.1\n")
  message(FATAL_ERROR "installed olvadi version printed '${run_output}'")
endif()
if(EXISTS ${prefix}/bin/olvadi-sim)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH OLVADI_CLI=${prefix}/bin/olvadi OLVADI_SIM=${prefix}/bin/olvadi-sim
    ${PYTHON} ${CLI_TEST} RoundTrips Failures.test_silent_device_times_out_with_16
    Failures.test_malformed_command_lines_exit_64_and_send_nothing)
  message(STATUS "installed olvadi against installed olvadi-sim: passed")
else()
  message(STATUS "no olvadi-sim in this build: the installed client is checked with version only")
endif()
