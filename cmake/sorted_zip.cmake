# cpack's post-build script for the ZIP (see cmake/cpack_options.cmake):
# writes the package again from cpack's staging directory with sorted
# entries and fixed times, so that the same build gives the same ZIP.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND ${CPACK_OLVADI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/sorted_zip.py ${CPACK_TEMPORARY_DIRECTORY} ${package}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not write ${package} again in sorted order")
  endif()
endforeach()
