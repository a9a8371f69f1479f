#!/usr/bin/env bash
# Builds msvc_host.c as a Visual Studio user would build against the unpacked
# ZIP (its include/ and lib/olvadi.lib, olvadi.dll copied beside the .exe),
# but with clang for the MSVC ABI and lld-link, and with no C runtime: once
# by hand, once by CMake through find_package, which must pick olvadi.lib.
# Each must import only olvadi.dll and kernel32.dll and pass every step
# against the ZIP's simulator; the first run's steps are printed.
#   msvc_host_test.sh CLANG LLD_LINK DLLTOOL OBJDUMP PACKAGE WORK VALUES [RUNNER...]
set -euo pipefail
clang=$1 lld_link=$2 dlltool=$3 objdump=$4 package=$5 work=$6 values=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)
example_test=$here/../../example_test.sh

only_olvadi_and_kernel32() {
    local imports
    imports=$("$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: *//p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
    echo "$(basename "$1") imports: $imports"
    if [ "$imports" != "kernel32.dll olvadi.dll " ]; then
        echo "it should import olvadi.dll and kernel32.dll only" >&2
        return 1
    fi
}

rm -rf "$work"
mkdir -p "$work/by-hand"
"$dlltool" -m i386:x86-64 -d "$here/kernel32.def" -l "$work/kernel32.lib"

"$clang" --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -mno-stack-arg-probe \
    -O2 -std=c11 -Wall -Wextra -Werror -pedantic -I"$package/include" \
    -c "$here/msvc_host.c" -o "$work/by-hand/msvc_host.obj"
"$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib /out:"$work/by-hand/msvc_host.exe" \
    "$work/by-hand/msvc_host.obj" "$package/lib/olvadi.lib" "$work/kernel32.lib"
cp "$package/bin/olvadi.dll" "$work/by-hand/"
only_olvadi_and_kernel32 "$work/by-hand/msvc_host.exe"
bash "$example_test" "$values" "$package/bin/olvadi-sim.exe" "$work/by-hand/msvc_host.exe" "$@"

cmake -S "$here" -B "$work/cmake" -DCMAKE_TOOLCHAIN_FILE="$here/clang-msvc.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$clang" -DOLVADI_LLD_LINK="$lld_link" -DKERNEL32_LIBRARY="$work/kernel32.lib" \
    -DCMAKE_PREFIX_PATH="$package" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
import_library=$(cat "$work/cmake/olvadi-import-library.txt")
echo "find_package(olvadi) for the MSVC ABI links $import_library"
if [ "$import_library" != "$package/lib/olvadi.lib" ]; then
    echo "the package should have given $package/lib/olvadi.lib" >&2
    exit 1
fi
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
only_olvadi_and_kernel32 "$work/cmake/msvc_host.exe"
bash "$example_test" "$values" "$package/bin/olvadi-sim.exe" "$work/cmake/msvc_host.exe" "$@" >"$work/cmake/run.log" 2>&1 ||
    { cat "$work/cmake/run.log" >&2; exit 1; }
echo "msvc-abi host, built by CMake through find_package: $(tail -1 "$work/cmake/run.log" | sed 's/^msvc-abi host: //')"
