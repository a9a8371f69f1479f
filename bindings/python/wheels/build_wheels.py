"""Builds the two platform wheels of the olvadi package, each carrying the C
library beside the package, with Debian's setuptools and wheel and no network:

  olvadi-VERSION-py3-none-manylinux_2_17_x86_64.whl   olvadi/libolvadi.so.2, olvadi/libolvadi_async.so
  olvadi-VERSION-py3-none-win_amd64.whl               olvadi/olvadi.dll, olvadi/olvadi_async.dll

  build_wheels.py --out DIR --version 2.1.0 --linux-lib PATH --windows-dll PATH

The package's Python is version-independent (ctypes, no extension module),
so each wheel is tagged py3-none-PLATFORM; it carries native code, so its
files go to platlib (Root-Is-Purelib: false). AsyncDevice's helper
(native/olvadi_async.c) is compiled here for each platform, with gcc and
mingw-w64's gcc, stripped, with no path or time stamp of this machine in it.
Each wheel is built from a copy of the package, the README, the licence and
the metadata in a scratch directory, with fixed file modes; the wheel tool
takes every time stamp from SOURCE_DATE_EPOCH and writes the entries in
sorted order, so two builds give the same bytes. The Linux libraries are
checked first (elf_needs.py): a wheel whose tag is not true is not built.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)  # bindings/python
REPO = os.path.dirname(os.path.dirname(PACKAGE_ROOT))
sys.path.insert(0, HERE)
import elf_needs  # noqa: E402

# (platform tag, file inside the package, argument that names it, the helper's file)
PLATFORMS = (
    ("manylinux_2_17_x86_64", "libolvadi.so.2", "linux_lib", "libolvadi_async.so"),
    ("win_amd64", "olvadi.dll", "windows_dll", "olvadi_async.dll"),
)
GLIBC_MAX = (2, 17)
HELPER_SOURCE = os.path.join(PACKAGE_ROOT, "native", "olvadi_async.c")
# The compilers and their flags, per helper file. -ffile-prefix-map keeps the
# source's path out; -s strips; mingw's linker, told, writes no time stamp and
# no image base made from the output's path.
COMMON_FLAGS = ["-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-s", "-fvisibility=hidden",
                f"-ffile-prefix-map={PACKAGE_ROOT}=."]
HELPER_BUILDS = {
    "libolvadi_async.so": ["gcc", *COMMON_FLAGS, "-fPIC", "-D_GNU_SOURCE", HELPER_SOURCE,
                           "-Wl,--no-as-needed", "-l:libpthread.so.0"],
    "olvadi_async.dll": ["x86_64-w64-mingw32-gcc-posix", *COMMON_FLAGS, "-static-libgcc", HELPER_SOURCE,
                         "-Wl,--no-insert-timestamp", "-Wl,--disable-auto-image-base"],
}
# A platform wheel (platlib), tagged py3-none-PLATFORM: the Python is the same
# for every interpreter, the native files are the platform's.
SETUP_SHIM = """from setuptools import setup
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel


class native_files(Distribution):
    # The package carries native libraries: install it all to platlib.
    def has_ext_modules(self):
        return True


class platform_wheel(bdist_wheel):
    def get_tag(self):
        return (self.python_tag, "none", self.plat_name)


setup(distclass=native_files, cmdclass={"bdist_wheel": platform_wheel})
"""

def build_helper(name: str, directory: str) -> str:
    """AsyncDevice's helper for one platform, compiled into directory."""
    target = os.path.join(directory, name)
    command = HELPER_BUILDS[name][:1] + ["-o", target] + HELPER_BUILDS[name][1:]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        raise SystemExit(f"build_wheels: {' '.join(command)} failed")
    return target


def _copy(source: str, target: str, mode: int) -> None:
    with open(source, "rb") as f:  # follows symbolic links: the file itself
        data = f.read()
    with open(target, "wb") as f:
        f.write(data)
    os.chmod(target, mode)


def stage(scratch: str, version: str, library: str, name: str, helper: str) -> str:
    """The package's tree for one wheel, in scratch/src."""
    src = os.path.join(scratch, "src")
    os.makedirs(os.path.join(src, "olvadi"))
    os.chmod(src, 0o755)
    os.chmod(os.path.join(src, "olvadi"), 0o755)
    package = os.path.join(PACKAGE_ROOT, "olvadi")
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py") or entry == "py.typed":
            _copy(os.path.join(package, entry), os.path.join(src, "olvadi", entry), 0o644)
    _copy(library, os.path.join(src, "olvadi", name), 0o755)
    _copy(helper, os.path.join(src, "olvadi", os.path.basename(helper)), 0o755)
    _copy(os.path.join(PACKAGE_ROOT, "README.md"), os.path.join(src, "README.md"), 0o644)
    _copy(os.path.join(REPO, "LICENSE"), os.path.join(src, "LICENSE"), 0o644)
    with open(os.path.join(PACKAGE_ROOT, "pyproject.toml")) as f:
        project = f.read()
    project, found = re.subn(r'^version = "[^"]*"$', f'version = "{version}"', project, count=1, flags=re.M)
    if not found:
        raise SystemExit("build_wheels: no version line in bindings/python/pyproject.toml")
    with open(os.path.join(src, "pyproject.toml"), "w") as f:
        f.write(project)
    with open(os.path.join(src, "setup.py"), "w") as f:
        f.write(SETUP_SHIM)
    return src


def build(out: str, version: str, tag: str, library: str, name: str, helper: str) -> str:
    wheel = f"olvadi-{version}-py3-none-{tag}.whl"
    with tempfile.TemporaryDirectory(prefix="olvadi-wheel-") as scratch:
        src = stage(scratch, version, library, name, helper)
        env = dict(os.environ)
        env.setdefault("SOURCE_DATE_EPOCH", "315532800")  # 1980-01-01, the earliest a ZIP holds
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        command = [sys.executable, "setup.py", "-q", "bdist_wheel", "--python-tag", "py3", "--plat-name", tag,
                   "--dist-dir", os.path.join(scratch, "out"), "--bdist-dir", os.path.join(scratch, "bdist")]
        result = subprocess.run(command, cwd=src, env=env, capture_output=True, text=True)
        made = os.path.join(scratch, "out", wheel)
        if result.returncode != 0 or not os.path.exists(made):
            sys.stderr.write(result.stdout + result.stderr)
            raise SystemExit(f"build_wheels: setup.py bdist_wheel did not make {wheel}")
        os.makedirs(out, exist_ok=True)
        target = os.path.join(out, wheel)
        shutil.copyfile(made, target)
        os.chmod(target, 0o644)
    return target


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--linux-lib", required=True)
    parser.add_argument("--windows-dll", required=True)
    args = parser.parse_args()
    # The wheel tool writes the modes of the files setuptools made in the
    # scratch directory: a umask of the machine's (077, say) would reach them.
    os.umask(0o022)

    with tempfile.TemporaryDirectory(prefix="olvadi-helper-") as helpers:
        built = {helper: build_helper(helper, helpers) for _, _, _, helper in PLATFORMS}
        for path in (args.linux_lib, built["libolvadi_async.so"]):
            with open(path, "rb") as f:
                found = elf_needs.problems(elf_needs.read_needs(f.read()), GLIBC_MAX)
            if found:
                for line in found:
                    print(f"build_wheels: {path}: {line}", file=sys.stderr)
                raise SystemExit(f"build_wheels: {os.path.basename(path)} does not run on glibc 2.17; "
                                 "no manylinux_2_17 wheel")
        for path in (args.windows_dll, built["olvadi_async.dll"]):
            with open(path, "rb") as f:
                if f.read(2) != b"MZ":
                    raise SystemExit(f"build_wheels: {path} is not a Windows DLL")

        for tag, name, option, helper in PLATFORMS:
            print(build(os.path.abspath(args.out), args.version, tag, getattr(args, option), name, built[helper]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
