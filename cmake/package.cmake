# What `cmake --install` puts in place (and scripts/make-deb makes the Debian
# package of): the shared library with its SONAME links, both headers, the tools in
# bin/, a CMake package exporting olvadi::olvadi, olvadi.pc and the license.
# Included when OLVADI_INSTALL is on (by default only at the top level).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed tools find the library beside them (bin/../lib), unless it goes
# to a directory the system searches anyway.
set(olvadi_tools olvadi_cli)
if(TARGET olvadi-sim)
  list(APPEND olvadi_tools olvadi-sim)
endif()
# The exporter's systemd unit and configuration are the Debian package's
# (scripts/make-deb); the program is installed with the other tools.
if(TARGET olvadi_exporter)
  list(APPEND olvadi_tools olvadi_exporter)
endif()
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" olvadi_libdir_is_system)
if(olvadi_libdir_is_system EQUAL -1 AND NOT WIN32)
  file(RELATIVE_PATH olvadi_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  foreach(tool IN LISTS olvadi_tools)
    if(TARGET ${tool})
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${olvadi_bin_to_lib}")
    endif()
  endforeach()
endif()

install(TARGETS olvadi EXPORT olvadiTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/olvadi.h include/olvadi.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(tool IN LISTS olvadi_tools)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(olvadi_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/olvadi)
install(EXPORT olvadiTargets NAMESPACE olvadi:: DESTINATION ${olvadi_cmake_dir})
configure_package_config_file(cmake/olvadiConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/olvadiConfig.cmake
  INSTALL_DESTINATION ${olvadi_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/olvadiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/olvadiConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/olvadiConfigVersion.cmake
  DESTINATION ${olvadi_cmake_dir})

# olvadi.pc names the prefix it is installed under (cmake --install --prefix,
# or /usr inside the Debian package), so it is written at install time. The
# Windows ZIP is unpacked anywhere: there it names the prefix by where it lies.
if(WIN32)
  set(olvadi_pc_prefix "\\\${pcfiledir}/../..")
else()
  set(olvadi_pc_prefix "\${CMAKE_INSTALL_PREFIX}")
endif()
install(CODE "
  set(prefix \"${olvadi_pc_prefix}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/olvadi.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/install/olvadi.pc\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/olvadi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The license beside the other documents (share/doc/olvadi/LICENSE;
# scripts/make-deb makes it the Debian package's copyright file). On Windows
# it lies at the top of the tree instead, beside the README (below).
if(NOT WIN32)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The values file that the guides' simulator examples load
# (share/olvadi/sample-values.txt).
if(TARGET olvadi-sim)
  install(FILES tools/sim/sample-values.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/olvadi)
endif()

# The manual pages (share/man/man1, share/man/man3) and their HTML rendering
# (share/doc/olvadi/html), with the tests that check them.
add_subdirectory(doc/man)

# The Windows ZIP: beside the DLL and mingw's import library olvadi.dll.a,
# olvadi.def and (when llvm-dlltool made it) olvadi.lib for MSVC; the README
# and the license at its top.
if(WIN32)
  install(FILES ${OLVADI_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(OLVADI_MSVC_IMPORT_LIBRARY)
    install(FILES ${OLVADI_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  # The README and the documents it and the guides link to, at the paths
  # the links name, so that every relative link works in the unpacked ZIP
  # too: the guides with their pictures, the manual pages' sources (also
  # installed as HTML, above), the change log and the benchmarks.
  install(FILES README.md LICENSE CHANGELOG.md BENCHMARKS.md DESTINATION .)
  install(FILES tools/sim/README.md DESTINATION tools/sim)
  # The cases that every binding's tests run, which doc/bindings.md links to.
  install(FILES bindings/contract-cases.json DESTINATION bindings)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/ DESTINATION doc FILES_MATCHING PATTERN "*.md" PATTERN "*.svg"
    PATTERN "*.png" PATTERN "*.[13]" PATTERN tests EXCLUDE)
  # Wine 8.0's wineserver binds a socket meant for 127.0.0.2 (or any address
  # that is not an interface's) to the any-address: olvadi-sim.exe under
  # Wine then holds its port on 127.0.0.1 too, and every client fails with
  # 15. The fix the tests preload, as a source to build on the Linux host
  # (doc/windows.md says how).
  install(FILES ${PROJECT_SOURCE_DIR}/tests/wine/loopback_bind.c DESTINATION share/olvadi/wine)
  # For CMake cross builds from Linux against the unpacked ZIP.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/zip/mingw-w64-x86_64.cmake DESTINATION share/olvadi)
endif()

set(CPACK_PACKAGE_NAME olvadi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "olvadi maintainers")
set(CPACK_PACKAGE_CONTACT "olvadi maintainers <maintainers@users.noreply.c-seed-98601a0c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client library and tools for devices speaking a compact binary request/reply protocol over UDP")
set(CPACK_PACKAGE_DESCRIPTION "libolvadi talks to networked devices through six C functions: read and write values by 32-bit id and read the device's timestamp, over UDP/IPv4. Includes the C and C++ headers, CMake and pkg-config files, the olvadi command-line client and the olvadi-sim device simulator. MIT license.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)
set(CPACK_STRIP_FILES ON)
# The Debian package is scripts/make-deb's (lintian wants what cpack's DEB
# generator does not give); cpack makes the ZIP.
if(WIN32)
  # olvadi-2.1.0-win64.zip, with bin/, lib/ and include/ at its top.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # Written again by cmake/sorted_zip.py, sorted and with fixed times.
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    set(CPACK_OLVADI_PYTHON ${Python3_EXECUTABLE})
    set(CPACK_OLVADI_CMAKE_DIR ${PROJECT_SOURCE_DIR}/cmake)
  else()
    message(STATUS "python3 not found: the ZIP keeps cpack's order of entries and the packager's times")
  endif()
endif()
include(CPack)
