"""AsyncDevice: a Device for asyncio, its calls made by native threads.

Every exchange blocks in the C library until the reply or the timeout, so it
cannot run on the event loop's thread. The calls go to the package's native
helper (_helper.py, olvadi_async.c), a work queue in the shape of libuv's: a
queue per device, whose calls a pool of plain threads makes one at a time in
the order they were made (the one-thread-per-handle rule), blocking in the C
library with no Python state and no GIL; each finished call goes into the
completion port of the loop that awaits it, and the port wakes that loop once
for however many calls finished meanwhile. The loop then takes them all and
settles their futures, decoding each read from records that belong to that
call alone.

The wake-up: where the loop can watch a descriptor (the selector loops of
Linux), an eventfd that the loop reads; elsewhere (Windows' Proactor loop),
one Python thread per loop that blocks in the helper with the GIL released
and, per batch, makes one ``call_soon_threadsafe``.
"""
from __future__ import annotations

import asyncio
import ctypes
import itertools
import threading
import weakref
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from . import _helper
from ._device import _KEEP_BYTES_MAX, _KEEP_SHAPES_MAX, Device, ReadItem, Timestamp, WriteItem, _Records, _write_key
from ._results import HANDLE, Error

READ, WRITE, TIMESTAMP, CLOSE, NO_THREAD = (_helper.READ, _helper.WRITE, _helper.TIMESTAMP, _helper.CLOSE,
                                            _helper.NO_THREAD)

# How many finished calls one take of the port hands over.
_BATCH = 64

_tickets = itertools.count(1)


class _Port:
    """The completion port of one event loop, and the calls it awaits: ticket
    -> (future, AsyncDevice, kind, records). Holds no reference to the loop,
    so that the loop's end closes it (a finaliser on the loop)."""

    __slots__ = ("pointer", "pending", "tickets", "codes", "words", "take", "__weakref__")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        native = _helper.helper()
        self.pending: Dict[int, tuple] = {}
        self.tickets = (ctypes.c_uint64 * _BATCH)()
        self.codes = (ctypes.c_int32 * _BATCH)()
        self.words = (ctypes.c_uint32 * (2 * _BATCH))()
        self.take = native.port_take
        pointer = None
        if hasattr(loop, "add_reader"):
            pointer = native.port_create(1)  # NULL where there is no eventfd (Windows)
        if pointer:
            try:
                loop.add_reader(native.port_fd(pointer), self.drain)
            except NotImplementedError:  # a loop that cannot watch a descriptor
                native.port_close(pointer)
                pointer = None
        if not pointer:
            pointer = native.port_create(0)
            if not pointer:
                raise MemoryError("olvadi: no completion port for the event loop")
            self.pointer = pointer
            loop_ref = weakref.ref(loop)
            thread = threading.Thread(target=_wait, args=(native.port_wait, pointer, loop_ref, weakref.ref(self)),
                                      name="olvadi completions", daemon=True)
            thread.start()
        self.pointer = pointer
        weakref.finalize(loop, native.port_close, pointer)

    def drain(self) -> None:
        """On the loop's thread: settles every call that has finished."""
        take, pending = self.take, self.pending
        tickets, codes, words = self.tickets, self.codes, self.words
        while True:
            count = take(self.pointer, tickets, codes, words, _BATCH)
            for i in range(count):
                entry = pending.pop(tickets[i], None)
                if entry is not None:
                    _settle(entry, codes[i], words, i)
            if count < _BATCH:
                return


def _wait(port_wait: Any, pointer: int, loop_ref: "weakref.ref", port_ref: "weakref.ref") -> None:
    # The waiter of a loop that cannot watch a descriptor. It holds the GIL
    # only to hand one batch to the loop; it ends when the port is closed.
    while port_wait(pointer, -1) > 0:
        loop, port = loop_ref(), port_ref()
        if loop is None or port is None:
            return
        try:
            loop.call_soon_threadsafe(port.drain)
        except RuntimeError:
            pass  # the loop is closed: nobody awaits the results
        del loop, port


def _settle(entry: tuple, code: int, words: Any, i: int) -> None:
    # On the loop's thread. What says "this result is mine": the ticket, which
    # names this call's own future and records; the records were this call's
    # alone from its submit to here, so no other call could have written them.
    future, device, kind, records = entry
    if kind == READ:
        if not future.cancelled():
            if code == 0:
                future.set_result(records.results())
            else:
                future.set_exception(device._failure(code, f"read of {records.count} items from"))
        device._give_back(records)
    elif kind == WRITE:
        if not future.cancelled():
            if code == 0:
                future.set_result(None)
            else:
                future.set_exception(device._failure(code, f"write of {records.count} items to"))
        device._give_back(records)
    elif kind == TIMESTAMP:
        if not future.cancelled():
            if code == 0:
                future.set_result(Timestamp(words[2 * i], words[2 * i + 1]))
            else:
                future.set_exception(device._failure(code, "timestamp from"))
    elif kind == CLOSE:
        if code == 0:
            device._destroyed()
        if not future.cancelled():
            if code == 0:
                future.set_result(None)
            else:
                future.set_exception(device._failure(code, "close"))
    elif not future.cancelled():  # NOTHING
        future.set_result(None)


_ports: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Port]" = weakref.WeakKeyDictionary()
_last: Tuple[Any, Any] = (None, None)  # (weak reference to a loop, its port): the common case, found fast


def _port_for(loop: asyncio.AbstractEventLoop) -> _Port:
    global _last
    ref, port = _last
    if ref is not None and ref() is loop:
        return port
    port = _ports.get(loop)
    if port is None:
        port = _ports[loop] = _Port(loop)
    _last = (weakref.ref(loop), port)
    return port


class AsyncDevice:
    """A Device for asyncio: the same arguments, results and exceptions, with
    coroutines instead of blocking calls::

        async with olvadi.AsyncDevice("127.0.0.2", 5020, timeout_ms=500) as device:
            values = await device.read([(0x10, 2), (0x20, 8)])

    The calls on one AsyncDevice are made one at a time, in the order they
    were made, by native threads that hold no GIL while they wait; calls on
    different AsyncDevices wait in parallel (up to ``OLVADI_THREADS`` at
    once, when it is set). The arguments are checked and taken when the call
    is made, so a bad call raises at once and sends nothing.

    Cancelling the task that awaits a call: a call not yet begun is withdrawn
    and nothing is sent; a call under way cannot be stopped, so it completes
    on its thread, its result is dropped, and the device's next call waits
    for it to end. ``close()`` is shielded: once called, it is made even when
    its task is cancelled.
    """

    def __init__(self, address: str, port: int, timeout_ms: int = 1000) -> None:
        self._closing = False
        native = _helper.helper()  # before the handle: a bad OLVADI_THREADS raises here
        self._helper = native
        self._device = Device(address, port, timeout_ms)
        device = self._device
        lane = native.lane_create(device._handle)
        if not lane:
            device.close()
            raise MemoryError("olvadi: no memory for the AsyncDevice's queue")
        # The queue owns the handle from here on: it destroys it after the last
        # call once the AsyncDevice is gone, and never while a call is under way.
        device._finalizer.detach()
        self._lane = lane
        self._finalizer = weakref.finalize(self, native.lane_release, lane)

    @property
    def address(self) -> str:
        return self._device.address

    @property
    def port(self) -> int:
        return self._device.port

    @property
    def timeout_ms(self) -> int:
        return self._device.timeout_ms

    @property
    def closed(self) -> bool:
        return self._closing

    def __repr__(self) -> str:
        state = "closed" if self._closing else "open"
        return (f"<olvadi.AsyncDevice {self._device.address}:{self._device.port} "
                f"timeout_ms={self._device.timeout_ms} {state}>")

    async def __aenter__(self) -> "AsyncDevice":
        if self._closing:
            raise Error(HANDLE, "the AsyncDevice is closed")
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()

    # On the loop's thread, from _settle.

    def _failure(self, code: int, what: str) -> BaseException:
        if code == NO_THREAD:
            return RuntimeError(f"olvadi: no thread could be started to make the call ({what} "
                                f"{self._device.address}:{self._device.port}); the system is out of threads")
        return self._device._failed(code, what)

    def _give_back(self, records: _Records) -> None:
        # A call's records return to the Device's keeping once their values
        # are out, for the next call of that shape.
        kept = self._device._records
        if records.size <= _KEEP_BYTES_MAX and records.key not in kept and self._device._handle is not None:
            if len(kept) >= _KEEP_SHAPES_MAX:
                del kept[next(iter(kept))]
            kept[records.key] = records

    def _destroyed(self) -> None:
        device = self._device
        device._handle = None
        device._records.clear()

    def _take_records(self, key: Tuple[int, ...]) -> _Records:
        # This call's own records: the kept ones of its shape, taken out of
        # the keeping until the call has been settled, or new ones.
        records = self._device._records.pop(key, None)
        return records if records is not None else _Records(key)

    def _submit(self, kind: int, records: Optional[_Records], ack: int = 1) -> Tuple["asyncio.Future[Any]", int]:
        loop = asyncio.get_running_loop()
        port = _port_for(loop)
        future = loop.create_future()
        ticket = next(_tickets)
        port.pending[ticket] = (future, self, kind, records)
        if records is None:
            address, count = None, 0
        else:
            address, count = records.address, records.count
        if self._helper.submit(self._lane, port.pointer, ticket, kind, address, count, ack):
            del port.pending[ticket]
            raise MemoryError("olvadi: no memory for the call")
        return future, ticket

    async def _await(self, future: "asyncio.Future[Any]", ticket: int, records: Optional[_Records]) -> Any:
        try:
            return await future
        except asyncio.CancelledError:
            # Still queued: withdrawn, nothing sent, and its ticket never comes
            # back. Begun: it runs to its end and _settle drops its result.
            if self._helper.withdraw(self._lane, ticket):
                _port_for(asyncio.get_running_loop()).pending.pop(ticket, None)
                if records is not None:
                    self._give_back(records)
            raise

    async def timestamp(self) -> Timestamp:
        """The device's timestamp, its two words in reply order."""
        if self._closing:
            raise Error(HANDLE, "the AsyncDevice is closed")
        future, ticket = self._submit(TIMESTAMP, None)
        return await self._await(future, ticket, None)

    # The items are checked, and taken, at the call: a bad one raises at
    # once, before any call waiting its turn, and a list or buffer changed
    # afterwards does not change the call.

    async def read(self, items: Sequence[ReadItem]) -> List[Union[int, bytes]]:
        """Reads values by (id, length), as Device.read does."""
        if self._closing:
            raise Error(HANDLE, "the AsyncDevice is closed")
        key, _ = self._device._read_request(items)
        records = self._take_records(key)
        future, ticket = self._submit(READ, records)
        return await self._await(future, ticket, records)

    async def write(self, items: Sequence[WriteItem], ack: bool = True) -> None:
        """Writes (id, length, value) items, as Device.write does."""
        if self._closing:
            raise Error(HANDLE, "the AsyncDevice is closed")
        key, values = _write_key(items)
        records = self._take_records(key)
        records.fill(values)
        future, ticket = self._submit(WRITE, records, 1 if ack else 0)
        await self._await(future, ticket, records)

    async def close(self) -> None:
        """Destroys the handle after the calls made before it. Any number of
        calls; the calls made after the first one raise Error 2."""
        self._closing = True
        if self._device._handle is None:
            return
        future, _ = self._submit(CLOSE, None)
        await asyncio.shield(future)
