"""The two wheels that scripts/dist-python made (OLVADI_WHEELS names their
directory), and the one installed in this venv: what each carries, its
metadata, that the bundled libraries are the Release ones and the Linux one
runs on glibc 2.17, and that a second build gives the same bytes. Run by
scripts/test-python-wheels from the venv the Linux wheel was installed into."""
import hashlib
import os
import subprocess
import sys
import zipfile
from email.parser import Parser
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import build_wheels  # noqa: E402
import elf_needs  # noqa: E402

WHEELS = Path(os.environ.get("OLVADI_WHEELS", ""))
LINUX_LIB = os.environ.get("OLVADI_DIST_LINUX_LIB", "")
WINDOWS_DLL = os.environ.get("OLVADI_DIST_WINDOWS_DLL", "")
VERSION = os.environ.get("OLVADI_DIST_VERSION", "2.1.0")

pytestmark = pytest.mark.skipif(not (WHEELS.is_dir() and LINUX_LIB and WINDOWS_DLL),
                                reason="OLVADI_WHEELS, OLVADI_DIST_LINUX_LIB and OLVADI_DIST_WINDOWS_DLL are not set")

PYTHON_FILES = ["__init__.py", "_async.py", "_device.py", "_helper.py", "_items.py", "_library.py", "_results.py",
                "py.typed"]
CASES = [  # platform tag, the library inside, the file it must equal, AsyncDevice's helper
    ("manylinux_2_17_x86_64", "libolvadi.so.2", LINUX_LIB, "libolvadi_async.so"),
    ("win_amd64", "olvadi.dll", WINDOWS_DLL, "olvadi_async.dll"),
]


def wheel_path(tag):
    return WHEELS / f"olvadi-{VERSION}-py3-none-{tag}.whl"


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("tag, library, source, helper", CASES, ids=[c[0] for c in CASES])
def test_wheel_carries_the_package_the_release_library_and_the_helper(tag, library, source, helper):
    with zipfile.ZipFile(wheel_path(tag)) as wheel:
        names = wheel.namelist()
        info = f"olvadi-{VERSION}.dist-info"
        assert names == sorted(f"olvadi/{n}" for n in PYTHON_FILES + [library, helper]) + [
            f"{info}/{n}" for n in ("LICENSE", "METADATA", "WHEEL", "top_level.txt", "RECORD")]
        # The very file the .deb or the ZIP carries.
        assert wheel.read(f"olvadi/{library}") == read(source)
        for name in PYTHON_FILES:
            assert wheel.read(f"olvadi/{name}") == read(HERE.parents[1] / "olvadi" / name)
        # A platform wheel: its files are platlib's, since it carries native code.
        assert wheel.read(f"{info}/WHEEL").decode().split("\n")[2:] == ["Root-Is-Purelib: false", f"Tag: py3-none-{tag}", "", ""]
        assert wheel.read(f"olvadi/{helper}")[:4] == (b"\x7fELF" if helper.endswith(".so") else b"MZ\x90\x00")
        metadata = Parser().parsestr(wheel.read(f"{info}/METADATA").decode())
        assert wheel.read(f"{info}/LICENSE") == read(HERE.parents[3] / "LICENSE")
        # Fixed times and modes: nothing of the machine that built it.
        assert {i.date_time for i in wheel.infolist()} == {wheel.infolist()[0].date_time}
        assert {i.external_attr >> 16 & 0o777 for i in wheel.infolist() if i.filename != f"{info}/RECORD"} <= {0o644, 0o755}
    assert metadata["Name"] == "olvadi" and metadata["Version"] == VERSION
    assert metadata["License"] == "MIT" and metadata["Description-Content-Type"] == "text/markdown"
    assert "License :: OSI Approved :: MIT License" in metadata.get_all("Classifier")
    assert metadata.get_payload().strip() == (HERE.parents[1] / "README.md").read_text().strip()


def test_a_second_build_gives_the_same_bytes(tmp_path):
    env = dict(os.environ)
    subprocess.run([sys.executable, str(HERE.parent / "build_wheels.py"), "--out", str(tmp_path), "--version", VERSION,
                    "--linux-lib", LINUX_LIB, "--windows-dll", WINDOWS_DLL], env=env, check=True, capture_output=True)
    for tag, _, _, _ in CASES:
        again = tmp_path / wheel_path(tag).name
        assert hashlib.sha256(read(again)).hexdigest() == hashlib.sha256(read(wheel_path(tag))).hexdigest(), tag


def test_installed_wheel_loads_its_own_library():
    import olvadi

    package = Path(olvadi.__file__).parent
    assert olvadi.library_path == str(package / "libolvadi.so.2")
    assert read(olvadi.library_path) == read(LINUX_LIB)
    assert "OLVADI_LIBRARY" not in os.environ
    needs = elf_needs.read_needs(read(olvadi.library_path))
    assert elf_needs.problems(needs, build_wheels.GLIBC_MAX) == []
    assert needs.libraries == ["libc.so.6"]
    helper = package / "libolvadi_async.so"
    needs = elf_needs.read_needs(read(helper))
    assert elf_needs.problems(needs, build_wheels.GLIBC_MAX) == []
    assert needs.libraries == ["libpthread.so.0", "libc.so.6"]
    # Installed to platlib, which on Debian's venvs is where purelib is too:
    # what matters is that AsyncDevice finds and loads the helper there.
    import olvadi._helper
    assert olvadi._helper.helper().path == str(helper)


def test_pip_show():
    shown = subprocess.run([sys.executable, "-m", "pip", "show", "-v", "olvadi"], capture_output=True, text=True,
                           check=True, env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")).stdout
    lines = [line.strip() for line in shown.splitlines()]
    assert f"Version: {VERSION}" in lines and "License: MIT" in lines
    assert lines[lines.index("Classifiers:") + 1:][:5] == [
        "Programming Language :: Python :: 3", "License :: OSI Approved :: MIT License",
        "Operating System :: POSIX :: Linux", "Operating System :: Microsoft :: Windows", "Typing :: Typed"]
    assert any(line.startswith("Summary: Devices that speak the olvadi") for line in lines)
