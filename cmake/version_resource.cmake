# A version resource for each Windows binary, compiled by the toolchain's
# resource compiler (windres for mingw-w64, rc for MSVC): the project's
# version, which comes from the public header, and the copyright line of
# LICENSE, so that neither is written down twice.
if(WIN32)
  enable_language(RC)
endif()

# olvadi_version_resource(TARGET DESCRIPTION): gives TARGET a VERSIONINFO
# with DESCRIPTION as its FileDescription. Does nothing off Windows.
function(olvadi_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE OLVADI_RC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
  if(NOT OLVADI_RC_COPYRIGHT)
    message(FATAL_ERROR "no Copyright line in ${PROJECT_SOURCE_DIR}/LICENSE")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(OLVADI_RC_FILETYPE VFT_DLL)
  else()
    set(OLVADI_RC_FILETYPE VFT_APP)
  endif()
  set(OLVADI_RC_DESCRIPTION "${description}")
  # The file's name is known once the target's properties are final.
  set(OLVADI_RC_FILE "$<TARGET_FILE_NAME:${target}>")
  set(OLVADI_RC_NAME "$<TARGET_FILE_BASE_NAME:${target}>")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc}.in @ONLY)
  file(GENERATE OUTPUT ${rc} INPUT ${rc}.in TARGET ${target})
  # Compiled on its own: the resource compiler takes none of the C and C++
  # compilers' options that the target may carry.
  add_library(${target}_version OBJECT ${rc})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version>)
endfunction()
