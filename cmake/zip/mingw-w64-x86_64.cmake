# A toolchain file for programs cross-built from Linux against this unpacked
# ZIP with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S app -B app/build -DCMAKE_TOOLCHAIN_FILE=/path/to/olvadi/share/olvadi/mingw-w64-x86_64.cmake
# find_package(olvadi) then finds the ZIP's CMake package: its root (two
# folders up from this file) is a find root beside the mingw-w64 sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

get_filename_component(OLVADI_ZIP_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${OLVADI_ZIP_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(CMAKE_C_COMPILER NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++ REQUIRED)

# A program built with mingw-w64 needs its compiler's runtime DLLs
# (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll) beside it, or
# links them in: -static does, so that olvadi.dll and the program are all a
# Windows machine needs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
