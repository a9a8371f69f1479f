# Fails unless the DLL exports exactly the expected functions, under their
# plain names, and imports nothing but system DLLs: the compiler's runtime
# must be inside it, not beside it.
#   cmake -DLIBRARY=olvadi.dll -DOBJDUMP=objdump -DEXPECTED="a;b" -P exports_dll.cmake
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()

# The names follow the "[Ordinal/Name Pointer] Table" heading, one
# "[ n] name" line each, up to the next blank line.
string(REPLACE ";" "," lines "${listing}")
string(REPLACE "\n" ";" lines "${lines}")
set(exported "")
set(imported "")
set(in_names FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] +([^ \t\r]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  elseif(in_names AND line MATCHES "^[ \t\r]*$")
    set(in_names FALSE)
  endif()
  if(line MATCHES "DLL Name: *([^ \t\r]+)")
    list(APPEND imported ${CMAKE_MATCH_1})
  endif()
endforeach()

list(SORT exported)
set(want ${EXPECTED})
list(SORT want)
message(STATUS "exported: ${exported}")
message(STATUS "imported: ${imported}")
if(NOT exported STREQUAL want)
  message(FATAL_ERROR "expected exactly these exports: ${want}")
endif()

# The C runtime, sockets and the kernel; nothing that ships with a compiler
# (libgcc_s_seh-1.dll, libstdc++-6.dll, libwinpthread-1.dll).
set(allowed "^(kernel32|ws2_32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
foreach(dll IN LISTS imported)
  string(TOLOWER "${dll}" name)
  if(NOT name MATCHES "${allowed}")
    message(FATAL_ERROR "imports a DLL that is not part of Windows: ${dll}")
  endif()
endforeach()
if(NOT imported)
  message(FATAL_ERROR "no imports found in the listing of ${LIBRARY}")
endif()
