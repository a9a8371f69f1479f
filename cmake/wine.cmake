# Running the Windows programs of a cross build under Wine: every test runs
# through build/<preset>/wine-env, which gives Wine a private prefix inside
# the build folder, silences its debug channels and preloads the loopback
# bind fix for wineserver (tests/wine/loopback_bind.c).
#   build/windows/wine-env wine prog.exe        runs a program
#   build/windows/wine-env wineserver -k        stops the prefix's server
find_program(OLVADI_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/lib64/wine REQUIRED)
find_program(OLVADI_HOST_CC NAMES cc gcc clang REQUIRED)

set(OLVADI_WINE_SHIM ${CMAKE_BINARY_DIR}/wine/loopback_bind.so)
add_custom_command(OUTPUT ${OLVADI_WINE_SHIM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/wine
  COMMAND ${OLVADI_HOST_CC} -shared -fPIC -O2 -Wall -Wextra ${OLVADI_WERROR}
          -o ${OLVADI_WINE_SHIM} ${PROJECT_SOURCE_DIR}/tests/wine/loopback_bind.c -ldl
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/wine/loopback_bind.c
  COMMENT "Building the loopback bind fix for wineserver (a host library)")
add_custom_target(wine_loopback_bind ALL DEPENDS ${OLVADI_WINE_SHIM})

set(OLVADI_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${PROJECT_SOURCE_DIR}/tests/wine/wine-env.in ${CMAKE_BINARY_DIR}/wine-env
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Targets made from here on take it as their emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-env wine)
