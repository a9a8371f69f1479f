# -Wall -Wextra on the project's own code. As errors only where asked for:
# the presets and scripts/test turn it on; a user's or a packager's build, of
# any type and with any compiler, never fails on a warning a newer compiler adds.
option(OLVADI_WARNINGS_AS_ERRORS "Treat warnings in olvadi's own code as errors" OFF)

if(OLVADI_WARNINGS_AS_ERRORS)
  set(OLVADI_WERROR -Werror)
else()
  set(OLVADI_WERROR "")
endif()

# olvadi_warnings(target [PEDANTIC]): PEDANTIC adds -pedantic, for the code
# that stands for a user's (the public header on its own, the example).
function(olvadi_warnings target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PEDANTIC" "" "")
  target_compile_options(${target} PRIVATE -Wall -Wextra ${OLVADI_WERROR})
  if(arg_PEDANTIC)
    target_compile_options(${target} PRIVATE -pedantic)
  endif()
endfunction()
