#!/usr/bin/env bash
# Builds msvc_host.c as a Visual Studio user would build against the unpacked
# ZIP (its include/ and lib/olvadi.lib, olvadi.dll copied beside the .exe),
# but with clang for the MSVC ABI and lld-link, and with no C runtime; checks
# that it imports only olvadi.dll and kernel32.dll, and runs it against the
# ZIP's simulator.
#   msvc_host_test.sh CLANG LLD_LINK DLLTOOL OBJDUMP PACKAGE WORK VALUES [RUNNER...]
set -euo pipefail
clang=$1 lld_link=$2 dlltool=$3 objdump=$4 package=$5 work=$6 values=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
"$dlltool" -m i386:x86-64 -d "$here/kernel32.def" -l "$work/kernel32.lib"
"$clang" --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -mno-stack-arg-probe \
    -O2 -std=c11 -Wall -Wextra -Werror -pedantic -I"$package/include" \
    -c "$here/msvc_host.c" -o "$work/msvc_host.obj"
"$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib /out:"$work/msvc_host.exe" \
    "$work/msvc_host.obj" "$package/lib/olvadi.lib" "$work/kernel32.lib"
cp "$package/bin/olvadi.dll" "$work/"

imports=$("$objdump" -p "$work/msvc_host.exe" | sed -n 's/^[[:space:]]*DLL Name: *//p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
echo "msvc_host.exe imports: $imports"
if [ "$imports" != "kernel32.dll olvadi.dll " ]; then
    echo "msvc_host.exe should import olvadi.dll and kernel32.dll only" >&2
    exit 1
fi

bash "$here/../../example_test.sh" "$values" "$package/bin/olvadi-sim.exe" "$work/msvc_host.exe" "$@"
