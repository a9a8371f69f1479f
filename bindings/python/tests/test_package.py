"""The package itself: what it ships, its version, the record layout, and
that it stays within Python 3.9."""
import ast
import ctypes
import os
import re
from pathlib import Path

import olvadi
from olvadi._helper import HELPER_FILE
from olvadi._library import LIBRARY_FILE, Value
from conftest import BUNDLED, HEADER, ROOT

PACKAGE = Path(olvadi.__file__).parent


def test_imported_from_where_expected():
    # scripts/test runs the tests against the copy pip installed into a venv.
    expected = os.environ.get("OLVADI_EXPECT_PACKAGE_IN")
    if expected:
        assert PACKAGE.resolve().is_relative_to(Path(expected).resolve()), PACKAGE


def test_library_beside_the_package_when_it_carries_one():
    # A wheel's copy, with OLVADI_LIBRARY unset: the package loads its own.
    if BUNDLED and not os.environ.get("OLVADI_LIBRARY"):
        assert olvadi.library_path == str(PACKAGE / LIBRARY_FILE)
    expected = os.environ.get("OLVADI_EXPECT_PACKAGE_IN")
    if expected and os.environ.get("OLVADI_EXPECT_BUNDLED"):
        assert BUNDLED and Path(olvadi.library_path).resolve().is_relative_to(Path(expected).resolve())


def test_ships_py_typed_python_and_at_most_its_library_and_helper():
    assert (PACKAGE / "py.typed").is_file()
    modules = sorted(p.name for p in PACKAGE.iterdir() if p.suffix not in (".pyc",) and p.name != "__pycache__")
    bundled = [LIBRARY_FILE, HELPER_FILE] if BUNDLED else []
    assert modules == sorted(["__init__.py", "_async.py", "_device.py", "_helper.py", "_items.py", "_library.py",
                              "_results.py", "py.typed"] + bundled)


def test_version_matches_the_header():
    number = int(re.search(r"#define OLVADI_VERSION 0x([0-9A-Fa-f]+)u", HEADER.read_text()).group(1), 16)
    assert olvadi.version() == (number >> 8, number & 0xFF)
    declared = re.search(r'^version = "(\d+)\.(\d+)\.\d+"$', (ROOT / "bindings/python/pyproject.toml").read_text(), re.M)
    assert (int(declared.group(1)), int(declared.group(2))) == olvadi.version()


def test_record_layout_is_olvadi_value():
    pointer = ctypes.sizeof(ctypes.c_void_p)
    assert (Value.id.offset, Value.length.offset, Value.value.offset, Value.data.offset) == (0, 4, pointer, pointer)
    assert ctypes.sizeof(Value) == 2 * pointer if pointer == 8 else 12


def test_syntax_of_python_3_9():
    for module in PACKAGE.glob("*.py"):
        ast.parse(module.read_text(), str(module), feature_version=(3, 9))
