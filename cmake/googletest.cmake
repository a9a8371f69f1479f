# GoogleTest for the tests: the installed package, or for a cross build its
# sources compiled with the same toolchain (the system's copy is built for the
# build machine). Found here, at the top, so that every test directory sees
# the same GTest:: targets. Without it, OLVADI_BUILD_TESTS=AUTO says so in
# one line and builds no tests; ON stops with one line saying what to
# install (the messages start with a space so that CMake keeps each on one
# line).
macro(olvadi_no_googletest what)
  if(olvadi_tests_mode STREQUAL "AUTO")
    message(STATUS "${what} (Debian: googletest): the tests are not built")
    set(OLVADI_BUILD_TESTS OFF)
    return()
  endif()
  message(FATAL_ERROR " ${what}: install it (Debian: googletest or libgtest-dev) or configure with -DOLVADI_BUILD_TESTS=AUTO or OFF")
endmacro()
set(olvadi_tests_mode ${OLVADI_BUILD_TESTS})
set(OLVADI_BUILD_TESTS ON)
if(CMAKE_CROSSCOMPILING)
  set(OLVADI_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(CMAKE_DISABLE_FIND_PACKAGE_GTest OR NOT EXISTS ${OLVADI_GOOGLETEST_SOURCE}/CMakeLists.txt)
    olvadi_no_googletest("GoogleTest sources not found in ${OLVADI_GOOGLETEST_SOURCE}")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # It defines the same GTest:: targets as the installed package.
  add_subdirectory(${OLVADI_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    olvadi_no_googletest("GoogleTest not found")
  endif()
endif()
