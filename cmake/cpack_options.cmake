# Read by cpack once per generator, with CPACK_GENERATOR set to it.

# The Debian package names its license `copyright` (see cmake/package.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES OLVADI_DEBIAN_PACKAGE=ON)
endif()
