# Read by cpack once per generator, with CPACK_GENERATOR set to it.

# The Debian package names its license `copyright` (see cmake/package.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES OLVADI_DEBIAN_PACKAGE=ON)
endif()

# The ZIP with its entries sorted and no packager's time, uid or gid in it
# (the Debian package needs nothing of the kind: cpack sorts its entries and
# takes its times from SOURCE_DATE_EPOCH when that is set).
if(CPACK_GENERATOR STREQUAL "ZIP" AND CPACK_OLVADI_PYTHON)
  set(CPACK_POST_BUILD_SCRIPTS ${CPACK_OLVADI_CMAKE_DIR}/sorted_zip.cmake)
endif()
