#!/usr/bin/env bash
# Builds the C# binding, its NUnit tests and the example with Mono's mcs (as
# C# 7, the language the sources keep to), and runs the tests with
# nunit-console against the simulator and the library of the default build.
# Adds its counts to $OLVADI_TALLY when that names a file.
#
#   bindings/dotnet/test.sh      (after cmake --build --preset default)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/common.sh

need_packages mono-mcs mono-runtime nunit-console libnunit-cil-dev pkgconf

native=build/default
out=build/dotnet
for f in "$native/libolvadi.so" "$native/tools/sim/olvadi-sim"; do
    [ -e "$f" ] || { echo "error: $f is missing; build the default preset first" >&2; exit 1; }
done
# The framework assembly, from the "-r:PATH" words of nunit.pc.
nunit=$(pkg-config --libs nunit | tr ' ' '\n' | sed -n 's|^-r:\(.*/nunit\.framework\.dll\)$|\1|p')
[ -n "$nunit" ] || { echo "error: pkg-config knows no nunit.framework.dll (libnunit-cil-dev)" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"

show() {
    echo "\$ $*"
    "$@"
}
mcs="mcs -langversion:7 -warn:4 -warnaserror+ -nologo"
show $mcs -target:library -optimize+ -doc:$out/Olvadi.xml -out:$out/Olvadi.dll bindings/dotnet/Olvadi/*.cs
show $mcs -r:$out/Olvadi.dll -out:$out/ReadWrite.exe bindings/dotnet/examples/ReadWrite.cs
show $mcs -target:library -debug -r:$out/Olvadi.dll -r:System.Core.dll -r:"$nunit" \
    -out:$out/Olvadi.Tests.dll bindings/dotnet/tests/*.cs

# [DllImport("olvadi")] finds libolvadi.so through the loader's path.
export LD_LIBRARY_PATH=$PWD/$native${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export OLVADI_SOURCE_DIR=$PWD OLVADI_SIM=$PWD/$native/tools/sim/olvadi-sim OLVADI_EXAMPLE=$PWD/$out/ReadWrite.exe
log=$out/nunit.log
rc=0
# A test that hangs must not hold up the whole run: the tests take seconds.
show timeout --kill-after=10 300 nunit-console -nologo -noshadow -xml=$out/TestResult.xml $out/Olvadi.Tests.dll \
    >"$log" 2>&1 || rc=$?
cat "$log"

# "Tests run: 97, Errors: 0, Failures: 0, ..." and "Not run: 0, Invalid: 0, ...".
summary=$(sed -n 's/^Tests run: \([0-9]*\), Errors: \([0-9]*\), Failures: \([0-9]*\),.*/\1 \2 \3/p' "$log")
invalid=$(sed -n 's/^ *Not run: [0-9]*, Invalid: \([0-9]*\),.*/\1/p' "$log")
if [ -z "$summary" ] || [ -z "$invalid" ]; then
    echo "error: nunit-console printed no summary (exit status $rc)" >&2
    tally 1 1
    exit 1
fi
read -r ran errors failures <<<"$summary"
failed=$((errors + failures + invalid))
tally $((ran + invalid)) "$failed"
if [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then
    echo "error: $failed of the C# binding's tests failed (nunit-console exit status $rc)" >&2
    exit 1
fi
