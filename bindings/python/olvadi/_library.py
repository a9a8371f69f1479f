"""Finding the olvadi C library and declaring its six functions for ctypes."""
from __future__ import annotations

import ctypes
import os
import sys
import warnings
from typing import List, Tuple

if sys.platform == "win32":
    LIBRARY_FILE = "olvadi.dll"
else:
    LIBRARY_FILE = "libolvadi.so.2"

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

# Copies of the header's OLVADI_TIMEOUT_MS_MAX and OLVADI_ITEMS_MAX (macros,
# not exports, so not readable at run time); a test compares them.
TIMEOUT_MS_MAX = 4_294_967
ITEMS_MAX = 65_535


class Value(ctypes.Structure):
    """``olvadi_value``: id, length, and either the value (length 0 to 4) or a
    pointer to the caller's buffer (longer), with natural alignment."""

    class _Slot(ctypes.Union):
        _fields_ = [("value", ctypes.c_uint32), ("data", ctypes.c_void_p)]

    _anonymous_ = ("slot",)
    _fields_ = [("id", ctypes.c_uint32), ("length", ctypes.c_uint16), ("slot", _Slot)]


_ValuePointer = ctypes.POINTER(Value)
_u32_pointer = ctypes.POINTER(ctypes.c_uint32)

# name: (result type, argument types), as include/olvadi.h declares them.
_FUNCTIONS = {
    "olvadi_create": (ctypes.c_int32, [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_uint16, ctypes.c_uint32]),
    "olvadi_destroy": (ctypes.c_int32, [ctypes.c_void_p]),
    "olvadi_version_get": (ctypes.c_int32, [_u32_pointer]),
    "olvadi_timestamp_get": (ctypes.c_int32, [ctypes.c_void_p, _u32_pointer, _u32_pointer]),
    "olvadi_values_get": (ctypes.c_int32, [ctypes.c_void_p, _ValuePointer, ctypes.c_uint16]),
    "olvadi_values_set": (ctypes.c_int32, [ctypes.c_void_p, _ValuePointer, ctypes.c_uint16, ctypes.c_uint8]),
}


def _declare(library: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _FUNCTIONS.items():
        function = getattr(library, name)  # AttributeError: not this library
        function.restype = restype
        function.argtypes = argtypes


def places() -> List[Tuple[str, str]]:
    """Where the library is looked for, in order: (description, what is loaded)."""
    found = []
    configured = os.environ.get("OLVADI_LIBRARY")
    if configured:
        found.append(("OLVADI_LIBRARY", configured))
    found.append(("beside the package", os.path.join(PACKAGE_DIR, LIBRARY_FILE)))
    found.append(("the system's loader", LIBRARY_FILE))
    return found


def load() -> Tuple[ctypes.CDLL, str]:
    """The first of ``places()`` that loads and has the six functions, with
    its path or name; ImportError naming every place tried when none does."""
    tried = []
    if not os.environ.get("OLVADI_LIBRARY"):
        tried.append("OLVADI_LIBRARY: not set")
    for where, path in places():
        if where == "beside the package" and not os.path.exists(path):
            tried.append(f"{where}: {path}: no such file")
            continue
        try:
            # CDLL releases the GIL for the length of every call.
            library = ctypes.CDLL(path)
            _declare(library)
        except OSError as error:
            # The loader's message names the file on Linux, not on Windows.
            tried.append(f"{where}: {error}" if path in str(error) else f"{where}: {path}: {error}")
            continue
        except AttributeError as error:
            tried.append(f"{where}: {path}: not the olvadi library ({error})")
            continue
        if where != "OLVADI_LIBRARY" and os.environ.get("OLVADI_LIBRARY"):
            # Named, but not what is used: say so rather than pass it over unseen.
            warnings.warn(f"olvadi: {tried[0]}; using {path} ({where}) instead", RuntimeWarning, stacklevel=2)
        return library, path
    raise ImportError(
        f"olvadi: the olvadi C library ({LIBRARY_FILE}) could not be loaded. Tried, in order:\n  "
        + "\n  ".join(tried)
        + "\nSet OLVADI_LIBRARY to the library's path, or install the library where the system's loader finds it."
    )


library, library_path = load()
