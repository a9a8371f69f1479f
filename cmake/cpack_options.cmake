# Read by cpack once per generator, with CPACK_GENERATOR set to it.

# The ZIP with its entries sorted and no packager's time, uid or gid in it.
if(CPACK_GENERATOR STREQUAL "ZIP" AND CPACK_OLVADI_PYTHON)
  set(CPACK_POST_BUILD_SCRIPTS ${CPACK_OLVADI_CMAKE_DIR}/sorted_zip.cmake)
endif()
