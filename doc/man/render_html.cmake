# Renders one manual page to HTML, cross references linking to the pages
# beside it. In: MANDOC, PAGE, OUT.
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${MANDOC} -T html -O man=%N.%S.html ${PAGE}
  OUTPUT_FILE ${OUT}.part RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "mandoc -T html ${PAGE} failed (${rc}): ${err}")
endif()
file(RENAME ${OUT}.part ${OUT})
