"""olvadi: devices that speak the olvadi request/reply protocol over UDP.

A thin layer over the olvadi C library (loaded with ctypes, nothing to
compile)::

    import olvadi

    with olvadi.Device("127.0.0.2", 5020, timeout_ms=500) as device:
        first, second = device.timestamp()              # Timestamp(first, second)
        small, large = device.read([(0x10, 2), (0x20, 8)])   # int, bytes
        device.write([(0x10, 2, 0x1234), (0x20, 8, bytes(8))])

Every failure raises ``olvadi.Error`` (``.code``, ``.text``); timeouts raise
``olvadi.Timeout`` (also a ``TimeoutError``) and bad arguments
``olvadi.InvalidArgument`` (also a ``ValueError``), with nothing sent: an
empty list, more than ``ITEMS_MAX`` items, a bad address among them (see
doc/bindings.md for the rules every binding shares).

The C library is looked for in this order: the path in the environment
variable ``OLVADI_LIBRARY``, a copy beside this package (``libolvadi.so.2`` or
``olvadi.dll``), then the system's loader. ``library_path`` tells which one
was loaded.

One thread at a time per Device; give each thread its own Device to wait on
several devices in parallel (calls release the GIL). For asyncio,
``AsyncDevice`` has the same methods as coroutines, made by native threads
that hold no GIL while they wait::

    async with olvadi.AsyncDevice("127.0.0.2", 5020, timeout_ms=500) as device:
        values = await device.read([(0x10, 2), (0x20, 8)])
"""
from __future__ import annotations

import ctypes
from typing import Tuple

from . import _library
from ._async import AsyncDevice
from ._device import Device, Timestamp
from ._library import ITEMS_MAX, TIMEOUT_MS_MAX, library_path
from ._results import Error, InvalidArgument, Timeout, error_for as _error_for, result_text

__all__ = ["AsyncDevice", "Device", "Error", "ITEMS_MAX", "InvalidArgument", "TIMEOUT_MS_MAX", "Timeout", "Timestamp",
           "library_path", "result_text", "version"]


def version() -> Tuple[int, int]:
    """The C library's version as (major, minor): (2, 1)."""
    number = ctypes.c_uint32()
    code = _library.library.olvadi_version_get(number)
    if code:
        raise _error_for(code, "version")
    return (number.value >> 8, number.value & 0xFF)
