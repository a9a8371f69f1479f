"""The order in which the package looks for the C library: OLVADI_LIBRARY, a
copy beside the package, the system's loader; and the message when none loads.
Each case imports a copy of the package in a fresh interpreter."""
import ctypes.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import olvadi

LIBRARY = Path(os.path.realpath(olvadi.library_path))
FILE = "libolvadi.so.2"
LIBC = ctypes.util.find_library("c")  # loads, but is not the olvadi library

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the cases use Linux names and LD_LIBRARY_PATH")

PROBE = """
import olvadi
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "olvadi" in line.rsplit("/", 1)[-1]}
print(olvadi.library_path)
print(*sorted(mapped), sep="\\n")
"""


@pytest.fixture
def layout(tmp_path):
    """A copy of the package with no library beside it, and a directory for
    the system's loader (LD_LIBRARY_PATH), empty at first."""
    package = tmp_path / "site" / "olvadi"
    shutil.copytree(Path(olvadi.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll"))
    system = tmp_path / "system"
    system.mkdir()
    return package, system


def _import(layout, configured=None):
    package, system = layout
    env = {k: v for k, v in os.environ.items() if k not in ("OLVADI_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONPATH"] = str(package.parent)
    env["LD_LIBRARY_PATH"] = str(system)
    if configured is not None:
        env["OLVADI_LIBRARY"] = str(configured)
    return subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=str(package.parent.parent),
                          capture_output=True, text=True, timeout=60)


def _loaded(result):
    assert result.returncode == 0, result.stderr
    path, *mapped = result.stdout.splitlines()
    assert len(mapped) == 1  # one olvadi library in the process
    return path, mapped[0]


def _copy(directory):
    shutil.copy(LIBRARY, directory / FILE)
    return str(directory / FILE)


def test_configured_path_comes_first(layout, tmp_path):
    package, system = layout
    beside, _ = _copy(package), _copy(system)
    configured = tmp_path / "mine" / FILE
    configured.parent.mkdir()
    shutil.copy(LIBRARY, configured)
    result = _import(layout, configured)
    assert _loaded(result) == (str(configured), str(configured)) and result.stderr == ""


def test_then_the_copy_beside_the_package(layout):
    package, system = layout
    beside = _copy(package)
    _copy(system)
    assert _loaded(_import(layout)) == (beside, beside)
    # A configured path that does not load, or is not the olvadi library, is
    # passed over, with a warning.
    result = _import(layout, "/nonexistent/libolvadi.so.2")
    assert _loaded(result) == (beside, beside)
    assert "RuntimeWarning: olvadi: OLVADI_LIBRARY: /nonexistent/libolvadi.so.2: " in result.stderr
    assert f"; using {beside} (beside the package) instead" in result.stderr
    if LIBC:
        result = _import(layout, LIBC)
        assert _loaded(result) == (beside, beside)
        assert f"OLVADI_LIBRARY: {LIBC}: not the olvadi library" in result.stderr


def test_then_the_systems_loader(layout):
    _, system = layout
    found = _copy(system)
    result = _import(layout)
    assert _loaded(result) == (FILE, found) and result.stderr == ""
    result = _import(layout, "/nonexistent/libolvadi.so.2")
    assert _loaded(result) == (FILE, found)
    assert f"; using {FILE} (the system's loader) instead" in result.stderr


def test_none_loads(layout):
    package, _ = layout
    env_probe = subprocess.run([sys.executable, "-c", f"import ctypes; ctypes.CDLL({FILE!r})"],
                               env={"LD_LIBRARY_PATH": ""}, capture_output=True)
    if env_probe.returncode == 0:
        pytest.skip(f"{FILE} is installed on this system")
    result = _import(layout, "/nonexistent/libolvadi.so.2")
    assert result.returncode != 0
    message = result.stderr
    assert "ImportError: olvadi: the olvadi C library (libolvadi.so.2) could not be loaded. Tried, in order:" in message
    configured = message.index("OLVADI_LIBRARY: /nonexistent/libolvadi.so.2: ")
    beside = message.index(f"beside the package: {package / FILE}: no such file")
    system = message.index(f"the system's loader: {FILE}: ")
    assert configured < beside < system
    assert "Set OLVADI_LIBRARY to the library's path" in message

    unset = _import(layout)
    assert unset.returncode != 0 and "OLVADI_LIBRARY: not set" in unset.stderr
    if LIBC:
        other = _import(layout, LIBC)
        assert f"OLVADI_LIBRARY: {LIBC}: not the olvadi library" in other.stderr


def test_message_names_every_place(monkeypatch, tmp_path):
    # In this process, with a file name no system has, so that the system's
    # loader finds nothing even where the library is installed.
    from olvadi import _library

    monkeypatch.setattr(_library, "LIBRARY_FILE", "libolvadi-absent.so.2")
    monkeypatch.setattr(_library, "PACKAGE_DIR", str(tmp_path))
    monkeypatch.setenv("OLVADI_LIBRARY", str(tmp_path / "nothing.so"))
    with pytest.raises(ImportError) as caught:
        _library.load()
    lines = str(caught.value).splitlines()
    assert lines[0] == "olvadi: the olvadi C library (libolvadi-absent.so.2) could not be loaded. Tried, in order:"
    assert lines[1].startswith(f"  OLVADI_LIBRARY: {tmp_path / 'nothing.so'}: ")
    assert lines[2] == f"  beside the package: {tmp_path / 'libolvadi-absent.so.2'}: no such file"
    assert lines[3].startswith("  the system's loader: libolvadi-absent.so.2: ")
    assert lines[4].startswith("Set OLVADI_LIBRARY")
