"""Builds the two platform wheels of the olvadi package, each carrying the C
library beside the package, with Debian's setuptools and wheel and no network:

  olvadi-VERSION-py3-none-manylinux_2_17_x86_64.whl   olvadi/libolvadi.so.2
  olvadi-VERSION-py3-none-win_amd64.whl               olvadi/olvadi.dll

  build_wheels.py --out DIR --version 2.1.0 --linux-lib PATH --windows-dll PATH

The package is pure Python (ctypes), so each wheel is a pure build given a
platform tag. Each is built from a copy of the package, the README, the
licence and the metadata in a scratch directory, with fixed file modes; the
wheel tool takes every time stamp from SOURCE_DATE_EPOCH and writes the
entries in sorted order, so two builds give the same bytes. The Linux
library is checked first (elf_needs.py): a wheel whose tag is not true is not
built.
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

# (platform tag, file inside the package, argument that names it)
PLATFORMS = (
    ("manylinux_2_17_x86_64", "libolvadi.so.2", "linux_lib"),
    ("win_amd64", "olvadi.dll", "windows_dll"),
)
GLIBC_MAX = (2, 17)
SETUP_SHIM = "from setuptools import setup\n\nsetup()\n"


def _copy(source: str, target: str, mode: int) -> None:
    with open(source, "rb") as f:  # follows symbolic links: the file itself
        data = f.read()
    with open(target, "wb") as f:
        f.write(data)
    os.chmod(target, mode)


def stage(scratch: str, version: str, library: str, name: str) -> str:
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


def build(out: str, version: str, tag: str, library: str, name: str) -> str:
    wheel = f"olvadi-{version}-py3-none-{tag}.whl"
    with tempfile.TemporaryDirectory(prefix="olvadi-wheel-") as scratch:
        src = stage(scratch, version, library, name)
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

    with open(args.linux_lib, "rb") as f:
        found = elf_needs.problems(elf_needs.read_needs(f.read()), GLIBC_MAX)
    if found:
        for line in found:
            print(f"build_wheels: {args.linux_lib}: {line}", file=sys.stderr)
        raise SystemExit("build_wheels: the Linux library does not run on glibc 2.17; no manylinux_2_17 wheel")
    with open(args.windows_dll, "rb") as f:
        if f.read(2) != b"MZ":
            raise SystemExit(f"build_wheels: {args.windows_dll} is not a Windows DLL")

    for tag, name, option in PLATFORMS:
        print(build(os.path.abspath(args.out), args.version, tag, getattr(args, option), name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
