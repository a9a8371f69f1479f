# olvadi.lib: the import library in the format MSVC's link.exe and lld-link
# read, made from olvadi.def by llvm-dlltool (Debian: llvm). mingw links
# olvadi.dll.a, which its linker writes beside the DLL. Without llvm-dlltool
# the build goes on without olvadi.lib.
set(OLVADI_DEF_FILE ${PROJECT_SOURCE_DIR}/src/olvadi.def)
set(olvadi_dlltool_names llvm-dlltool)
foreach(llvm_major RANGE 25 14 -1)
  list(APPEND olvadi_dlltool_names llvm-dlltool-${llvm_major})
endforeach()
find_program(OLVADI_DLLTOOL NAMES ${olvadi_dlltool_names})
if(OLVADI_DLLTOOL)
  set(OLVADI_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/olvadi.lib)
  # The DLL's name comes from the LIBRARY line of the .def; the machine is
  # x86-64, the only one this build makes.
  add_custom_command(OUTPUT ${OLVADI_MSVC_IMPORT_LIBRARY}
    COMMAND ${OLVADI_DLLTOOL} -m i386:x86-64 -d ${OLVADI_DEF_FILE} -l ${OLVADI_MSVC_IMPORT_LIBRARY}
    DEPENDS ${OLVADI_DEF_FILE}
    COMMENT "Making olvadi.lib, the import library for MSVC, from olvadi.def"
    VERBATIM)
  add_custom_target(olvadi_msvc_import_library ALL DEPENDS ${OLVADI_MSVC_IMPORT_LIBRARY})
else()
  message(STATUS "llvm-dlltool not found (Debian: llvm): olvadi.lib, the import library for MSVC, is not made")
endif()
