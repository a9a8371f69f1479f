"""Device: one handle of the C library, talking to one device."""
from __future__ import annotations

import ctypes
import struct
import threading
import weakref
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from ._items import _pairs, _read_key, _write_key, open_arguments
from ._library import Value
from ._library import library as _lib
from ._results import BIND, HANDLE, Error, bind_hint, error_for


class Timestamp(NamedTuple):
    """The two words of the device's timestamp reply, in reply order."""

    first: int
    second: int


_ITEM_SIZE = ctypes.sizeof(Value)
_SLOT = Value.slot.offset  # where `value` or `data` sits in a record
# Whole records, padding zeroed: (id, length, value) and (id, length, data).
_INT_RECORD = struct.Struct(f"=IH{_SLOT - 6}xI{_ITEM_SIZE - _SLOT - 4}x")
_DATA_RECORD = struct.Struct(f"=IH{_SLOT - 6}x{'Q' if ctypes.sizeof(ctypes.c_void_p) == 8 else 'I'}")
assert _INT_RECORD.size == _DATA_RECORD.size == _ITEM_SIZE

# Records of up to this many bytes (buffers included) are kept per shape of
# request, so that a repeated read or write reuses them; a Device keeps a few.
_KEEP_BYTES_MAX = 256 * 1024
_KEEP_SHAPES_MAX = 32

ReadItem = Tuple[int, int]
WriteItem = Tuple[int, int, Union[int, bytes, bytearray, memoryview]]


class _Records:
    """The C records of one shape of request (its ids and lengths, in order),
    with one buffer behind all the items longer than 4 bytes. The library only
    fills values and buffers, so the same records serve every call of the
    shape."""

    __slots__ = ("key", "count", "store", "data", "data_view", "words", "array", "address", "plan", "values_of",
                 "all_ints", "size")

    def __init__(self, key: Tuple[int, ...]) -> None:
        count = len(key) // 2
        self.key = key
        self.count = count
        self.store = bytearray(count * _ITEM_SIZE)
        data_length = sum(n for n in key[1::2] if n > 4)
        self.data = bytearray(data_length)
        base = ctypes.addressof((ctypes.c_char * data_length).from_buffer(self.data)) if data_length else 0
        plan = []  # per item: (word index of its value, -1, 0) or (-1, offset in data, length)
        value_format = ["="]
        at = 0  # where value_format has reached in store
        offset = 0
        for i in range(count):
            ident, length = key[2 * i], key[2 * i + 1]
            record = i * _ITEM_SIZE
            if length > 4:
                _DATA_RECORD.pack_into(self.store, record, ident, length, base + offset)
                plan.append((-1, offset, length))
                offset += length
            else:
                _INT_RECORD.pack_into(self.store, record, ident, length, 0)
                plan.append(((record + _SLOT) // 4, -1, 0))
                value_format.append(f"{record + _SLOT - at}xI")
                at = record + _SLOT + 4
        self.plan = tuple(plan)
        self.all_ints = data_length == 0
        self.values_of = struct.Struct("".join(value_format)).unpack_from
        self.data_view = memoryview(self.data)
        self.words = memoryview(self.store).cast("I")
        self.array = (Value * count).from_buffer(self.store) if count else None
        self.address = ctypes.addressof(self.array) if count else 0
        self.size = len(self.store) + data_length

    def results(self) -> List[Union[int, bytes]]:
        values = self.values_of(self.store)
        if self.all_ints:
            return list(values)
        out: List[Union[int, bytes]] = []
        j = 0
        view = self.data_view
        for _, offset, length in self.plan:
            if offset < 0:
                out.append(values[j])
                j += 1
            else:
                out.append(bytes(view[offset:offset + length]))
        return out

    def fill(self, values: List[Any]) -> None:
        words = self.words
        view = self.data_view
        for (word, offset, length), value in zip(self.plan, values):
            if offset < 0:
                words[word] = value
            else:
                view[offset:offset + length] = value


def _release(handle: ctypes.c_void_p) -> None:
    # A failed destroy has already closed the socket; the second one frees
    # the handle.
    if _lib.olvadi_destroy(handle):
        _lib.olvadi_destroy(handle)


class Device:
    """One device, by IPv4 address and UDP port, with a reply timeout in
    milliseconds (0 waits without limit, at most ``TIMEOUT_MS_MAX``).

    The library binds its socket to the device's port number on the local
    address it uses toward the device, so only one Device per device can be
    open at a time (another one gets Error 15).

    One thread at a time per Device: calls on one Device from several threads
    wait for one another. Devices on different threads wait in parallel.
    """

    def __init__(self, address: str, port: int, timeout_ms: int = 1000) -> None:
        self._handle: Optional[ctypes.c_void_p] = None
        self._lock = threading.Lock()
        self._records: Dict[Tuple[int, ...], _Records] = {}
        self._address, self._port, self._timeout_ms = address, port, timeout_ms  # for repr() until checked
        target, port, timeout_ms = open_arguments(address, port, timeout_ms)
        self._address = address
        self._port = port
        self._timeout_ms = timeout_ms
        self._first = ctypes.c_uint32()
        self._second = ctypes.c_uint32()
        handle = ctypes.c_void_p()
        code = _lib.olvadi_create(ctypes.byref(handle), target, port, timeout_ms)
        if code:
            raise error_for(code, bind_hint(address, port) if code == BIND else f"open {address}:{port}")
        self._handle = handle
        self._finalizer = weakref.finalize(self, _release, handle)

    @property
    def address(self) -> str:
        return self._address

    @property
    def port(self) -> int:
        return self._port

    @property
    def timeout_ms(self) -> int:
        return self._timeout_ms

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<olvadi.Device {self._address}:{self._port} timeout_ms={self._timeout_ms} {state}>"

    def __enter__(self) -> "Device":
        if self._handle is None:
            raise Error(HANDLE, "the Device is closed")
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def _failed(self, code: int, what: str) -> Error:
        return error_for(code, f"{what} {self._address}:{self._port}")

    def close(self) -> None:
        """Destroys the handle. Any number of calls; later calls do nothing."""
        with self._lock:
            handle = self._handle
            if handle is None:
                return
            code = _lib.olvadi_destroy(handle)
            if code:
                # The handle stays; the next close (or the finaliser) frees it.
                raise self._failed(code, "close")
            self._handle = None
            self._finalizer.detach()
            self._records.clear()

    def timestamp(self) -> Timestamp:
        """The device's timestamp, its two words in reply order."""
        with self._lock:
            handle = self._handle
            if handle is None:
                raise Error(HANDLE, "the Device is closed")
            code = _lib.olvadi_timestamp_get(handle, self._first, self._second)
            if code:
                raise self._failed(code, "timestamp from")
            return Timestamp(self._first.value, self._second.value)

    def _records_for(self, key: Tuple[int, ...]) -> _Records:
        records = self._records.get(key)
        if records is None:
            records = _Records(key)
            if records.size <= _KEEP_BYTES_MAX:
                if len(self._records) >= _KEEP_SHAPES_MAX:
                    del self._records[next(iter(self._records))]
                self._records[key] = records
        return records

    def read(self, items: Sequence[ReadItem]) -> List[Union[int, bytes]]:
        """Reads values by (id, length): an int for lengths 0 to 4, bytes of
        exactly that length for longer ones, in the order of ``items``."""
        return self._read_checked(*self._read_request(items))

    def write(self, items: Sequence[WriteItem], ack: bool = True) -> None:
        """Writes (id, length, value) items: an int that fits ``length`` bytes
        for lengths 0 to 4, a bytes-like object of exactly ``length`` bytes for
        longer ones. With ``ack`` every frame waits for the device's
        acknowledgement."""
        key, values = _write_key(items)
        self._write_checked(key, values, ack)

    # The checks of a call and its exchange, apart: AsyncDevice makes the
    # first on the caller's thread, the second on its worker's.

    def _read_request(self, items: Any) -> Tuple[Tuple[int, ...], Optional[_Records]]:
        """The checked key of a read, and its records when the Device keeps
        them; InvalidArgument for bad items."""
        # A shape kept from an earlier read was checked then: only its
        # structure and types need checking again.
        key = _pairs(items)
        records = self._records.get(key) if key is not None else None
        if records is None:
            key = _read_key(items)
        return key, records

    def _read_checked(self, key: Tuple[int, ...], records: Optional[_Records]) -> List[Union[int, bytes]]:
        with self._lock:
            handle = self._handle
            if handle is None:
                raise Error(HANDLE, "the Device is closed")
            if records is None:
                records = self._records_for(key)
            code = _lib.olvadi_values_get(handle, records.array, records.count)
            if code:
                raise self._failed(code, f"read of {records.count} items from")
            return records.results()

    def _write_checked(self, key: Tuple[int, ...], values: List[Any], ack: bool) -> None:
        with self._lock:
            handle = self._handle
            if handle is None:
                raise Error(HANDLE, "the Device is closed")
            records = self._records_for(key)
            records.fill(values)
            code = _lib.olvadi_values_set(handle, records.array, records.count, 1 if ack else 0)
            if code:
                raise self._failed(code, f"write of {records.count} items to")
