"""Finding AsyncDevice's native helper (olvadi_async, a plain C library that
the wheels carry beside the package) and declaring its functions for ctypes.

Loaded by the first AsyncDevice, so that Device alone never needs it. Its
functions return at once and are called with the GIL held (ctypes.PyDLL),
except ``port_wait``, which blocks and is called with the GIL released
(ctypes.CDLL).
"""
from __future__ import annotations

import ctypes
import json
import os
import sys
from typing import Optional

from . import _library

if sys.platform == "win32":
    HELPER_FILE = "olvadi_async.dll"
else:
    HELPER_FILE = "libolvadi_async.so"

NOTHING, READ, WRITE, TIMESTAMP, CLOSE = 0, 1, 2, 3, 4  # NOTHING: the hand-over alone
NO_THREAD = -1  # no thread could be started to make the call

# The thread limit's largest value, as in the npm package.
THREADS_MAX = 1024

# How long a thread of the pool with nothing to do waits for work before it
# ends, so that idle devices hold no thread.
IDLE_MS = 5000

_void = ctypes.c_void_p
_FUNCTIONS = {
    # name: (result type, argument types, blocks)
    "olvadi_async_init": (ctypes.c_int32, [_void, _void, _void, _void, ctypes.c_int32, ctypes.c_int32], False),
    "olvadi_async_fail_thread_starts": (None, [ctypes.c_int32], False),
    "olvadi_async_threads": (ctypes.c_int32, [], False),
    "olvadi_async_port_create": (_void, [ctypes.c_int32], False),
    "olvadi_async_port_fd": (ctypes.c_int32, [_void], False),
    "olvadi_async_port_take": (ctypes.c_int32, [_void, _void, _void, _void, ctypes.c_int32], False),
    "olvadi_async_port_wait": (ctypes.c_int32, [_void, ctypes.c_int32], True),
    "olvadi_async_port_close": (None, [_void], False),
    "olvadi_async_lane_create": (_void, [_void], False),
    "olvadi_async_lane_release": (None, [_void], False),
    "olvadi_async_submit": (ctypes.c_int32, [_void, _void, ctypes.c_uint64, ctypes.c_int32, _void, ctypes.c_uint16,
                                             ctypes.c_uint8], False),
    "olvadi_async_withdraw": (ctypes.c_int32, [_void, ctypes.c_uint64], False),
}


class Helper:
    """The helper's functions, by their names without ``olvadi_async_``."""

    def __init__(self, path: str) -> None:
        held = ctypes.PyDLL(path)  # AttributeError below: not the helper
        released = ctypes.CDLL(path)
        for name, (restype, argtypes, blocks) in _FUNCTIONS.items():
            function = getattr(released if blocks else held, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name[len("olvadi_async_"):], function)
        self.path = path
        self.addresses: list = []

    def configure(self, thread_limit: int, idle_ms: int) -> None:
        """Sets the pool's thread limit and idle time again (for the tests)."""
        self.init(*self.addresses, thread_limit, idle_ms)


def thread_limit(environ=os.environ) -> int:
    """OLVADI_THREADS: the most threads that make calls at once, 0 for no
    limit (unset or empty); ValueError for anything but 1 to THREADS_MAX."""
    text = environ.get("OLVADI_THREADS")
    if text is None or text == "":
        return 0
    if text.isascii() and text.isdigit() and 1 <= int(text) <= THREADS_MAX:
        return int(text)
    raise ValueError(f"OLVADI_THREADS {json.dumps(text)} is not a whole number from 1 to {THREADS_MAX}")


_helper: Optional[Helper] = None


def helper() -> Helper:
    """The helper, loaded and started by the first call; ImportError naming
    the places tried when it cannot be loaded."""
    global _helper
    if _helper is not None:
        return _helper
    limit = thread_limit()
    places = [os.path.join(_library.PACKAGE_DIR, HELPER_FILE),
              os.path.join(os.path.dirname(os.path.abspath(_library.library_path)), HELPER_FILE)]
    tried = []
    for path in dict.fromkeys(places):
        if not os.path.exists(path):
            tried.append(f"{path}: no such file")
            continue
        try:
            loaded = Helper(path)
        except (OSError, AttributeError) as error:
            tried.append(f"{path}: {error}")
            continue
        lib = _library.library
        addresses = [ctypes.cast(getattr(lib, name), _void).value for name in
                     ("olvadi_values_get", "olvadi_values_set", "olvadi_timestamp_get", "olvadi_destroy")]
        loaded.addresses = addresses
        if loaded.init(*addresses, limit, IDLE_MS):
            raise ImportError(f"olvadi: {path} refused to start")
        _helper = loaded
        return loaded
    raise ImportError(f"olvadi: AsyncDevice's helper ({HELPER_FILE}) could not be loaded. Tried, in order:\n  "
                      + "\n  ".join(tried))
