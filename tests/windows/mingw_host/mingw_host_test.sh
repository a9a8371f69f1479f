#!/usr/bin/env bash
# Uses the unpacked ZIP from mingw-w64 as its guide tells: a CMake project
# with find_package(olvadi), configured with nothing but the ZIP's own
# toolchain file (share/olvadi/mingw-w64-x86_64.cmake), and the example
# program compiled with the flags
# of the ZIP's olvadi.pc (-lolvadi, which takes olvadi.dll.a); both run
# under Wine against the ZIP's simulator.
#   mingw_host_test.sh TOOLCHAIN C_COMPILER PKG_CONFIG PACKAGE WORK VALUES EXAMPLE_SOURCE [RUNNER...]
# PKG_CONFIG may be empty: that part is then left out.
set -euo pipefail
toolchain=$1 cc=$2 pkg_config=$3 package=$4 work=$5 values=$6 example=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)
example_test=$here/../../example_test.sh

rm -rf "$work"
mkdir -p "$work"
# The toolchain file keeps find_package inside the mingw-w64 sysroot and
# the ZIP it lies in (on Windows, CMAKE_PREFIX_PATH alone does it).
cmake -S "$here" -B "$work/cmake" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
found=$(sed -n 's/^olvadi_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
echo "find_package(olvadi): $found"
if [ "$found" != "$package/lib/cmake/olvadi" ]; then
    echo "find_package took another olvadi than the ZIP's" >&2
    exit 1
fi
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
[ -f "$work/cmake/olvadi.dll" ] || { echo "olvadi.dll was not copied beside mingw_host.exe" >&2; exit 1; }
bash "$example_test" "$values" "$package/bin/olvadi-sim.exe" "$work/cmake/mingw_host.exe" "$@"

if [ -n "$pkg_config" ]; then
    flags=$(PKG_CONFIG_LIBDIR="$package/lib/pkgconfig" PKG_CONFIG_PATH= "$pkg_config" --cflags --libs olvadi)
    echo "pkg-config --cflags --libs olvadi: $flags"
    mkdir -p "$work/pkg-config"
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$example" $flags -o "$work/pkg-config/read_write.exe"
    cp "$package/bin/olvadi.dll" "$work/pkg-config/"
    bash "$example_test" "$values" "$package/bin/olvadi-sim.exe" "$work/pkg-config/read_write.exe" "$@"
fi
