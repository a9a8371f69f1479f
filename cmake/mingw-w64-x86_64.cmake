# Cross-compiles for Windows x86-64 with Debian's mingw-w64 (the posix thread
# model, which std::thread in the tests and tools needs) and runs the results
# under Wine:
#   cmake --preset windows        (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OLVADI_MINGW_TRIPLE x86_64-w64-mingw32)

# Appended to, so that a project can add roots of its own (an unpacked
# package) with -DCMAKE_FIND_ROOT_PATH=...
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${OLVADI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(CMAKE_C_COMPILER NAMES ${OLVADI_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${OLVADI_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${OLVADI_MINGW_TRIPLE}-windres)

# Executables link everything but the system DLLs statically, so that Wine
# (or a Windows machine) runs them without a path to the compiler's runtime
# DLLs. The library's own DLL gets the same in the project's CMakeLists.txt.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine's 64-bit loader itself: Debian's `wine` front end wants wine32 too and
# says so on every run.
find_program(OLVADI_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine)
if(OLVADI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OLVADI_WINE})
endif()
