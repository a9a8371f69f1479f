# A toolchain for the MSVC ABI without Visual Studio: clang for
# x86_64-pc-windows-msvc and lld-link, for a freestanding program with its
# own entry point that links kernel32 and what its project names, and no C
# runtime. Set CMAKE_C_COMPILER (clang) and OLVADI_LLD_LINK (lld-link).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
# There is no runtime to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "-ffreestanding -fno-stack-protector -mno-stack-arg-probe")
set(CMAKE_EXE_LINKER_FLAGS_INIT "--ld-path=${OLVADI_LLD_LINK} -Wl,/entry:start,/nodefaultlib")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "no Windows SDK libraries: the project names its own")
