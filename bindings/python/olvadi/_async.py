"""AsyncDevice: a Device for asyncio, its calls made on a thread of its own.

Every exchange blocks in the C library until the reply or the timeout, so it
cannot run on the event loop's thread. Each AsyncDevice has one worker
thread, started by its first call, which makes the device's calls one at a
time in the order they were made (the one-thread-per-handle rule) and hands
each result back to the loop; while it waits, the loop runs everything else.
Devices wait in parallel because each has its own thread. A worker that has
nothing to do for a few seconds ends, and the next call starts another one, so
idle devices hold no thread.
"""
from __future__ import annotations

import asyncio
import queue
import threading
import weakref
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

from ._device import Device, ReadItem, Timestamp, WriteItem, _write_key
from ._results import HANDLE, Error

# How long a worker with nothing to do waits for the next call before it ends.
_IDLE_SECONDS = 5.0


def _settle(future: "asyncio.Future[Any]", failed: bool, outcome: Any) -> None:
    # On the loop's thread. A cancelled call's outcome is dropped here.
    #
    # What says "this result is mine": the future itself. Each call puts its
    # own future into the queue with its function and arguments, and the
    # worker settles that future, once, with the outcome of that call, which
    # it holds in locals of its own: nothing of one call's result is kept
    # where the next call could overwrite it (a read's values are a new list,
    # made under the Device's lock before it lets go of its records).
    if future.cancelled():
        return
    if failed:
        future.set_exception(outcome)
    else:
        future.set_result(outcome)


class _Worker:
    """The queue of one device's calls and the thread that makes them. Shared
    by the AsyncDevice and its thread, so that the thread keeps only this and
    the Device alive, never the AsyncDevice."""

    __slots__ = ("device", "calls", "lock", "thread", "name")

    def __init__(self, device: Device, name: str) -> None:
        self.device = device
        self.calls: "queue.SimpleQueue[Optional[tuple]]" = queue.SimpleQueue()
        self.lock = threading.Lock()
        self.thread: Optional[threading.Thread] = None
        self.name = name

    def submit(self, call: Optional[tuple]) -> None:
        # The lock orders a submit against a worker that is ending: either the
        # worker sees the call in the queue, or the submit sees no thread.
        # A worker ends (thread = None) only under the lock with the queue
        # empty, and a new one starts only after that, so one device never has
        # two workers making calls, and its calls stay one at a time, in order.
        with self.lock:
            self.calls.put(call)
            if self.thread is None and call is not None:
                self.thread = threading.Thread(target=self._run, name=self.name, daemon=True)
                self.thread.start()

    def _run(self) -> None:
        calls = self.calls
        idle = _IDLE_SECONDS
        while True:
            try:
                call = calls.get(timeout=idle)
            except queue.Empty:
                with self.lock:
                    if calls.empty():
                        self.thread = None
                        return
                continue
            if call is None:  # the AsyncDevice is gone
                with self.lock:
                    if calls.empty():
                        self.thread = None
                        return
                continue
            future, loop, function, args = call
            if future.cancelled():
                continue  # cancelled before its turn: not made
            try:
                outcome, failed = function(*args), False
            except BaseException as error:  # handed to the awaiting task
                outcome, failed = error, True
            try:
                loop.call_soon_threadsafe(_settle, future, failed, outcome)
            except RuntimeError:
                pass  # the loop is closed: nobody awaits the result
            if self.device.closed:
                idle = 0  # closed: end as soon as the queue is empty
            del call, future, loop, function, args, outcome


class AsyncDevice:
    """A Device for asyncio: the same arguments, results and exceptions, with
    coroutines instead of blocking calls::

        async with olvadi.AsyncDevice("127.0.0.2", 5020, timeout_ms=500) as device:
            values = await device.read([(0x10, 2), (0x20, 8)])

    The calls on one AsyncDevice are made one at a time, in the order they
    were made, on a thread of its own; calls on different AsyncDevices wait in
    parallel. The arguments are checked when the call is made, so a bad call
    raises at once and sends nothing.

    Cancelling the task that awaits a call: a call not yet begun is not made;
    a call under way cannot be stopped, so it completes on its thread, its
    result is dropped, and the device's next call waits for it to end.
    ``close()`` is shielded: once called, it is made even when its task is
    cancelled.
    """

    def __init__(self, address: str, port: int, timeout_ms: int = 1000) -> None:
        self._closing = False
        self._device = Device(address, port, timeout_ms)
        self._worker = _Worker(self._device, f"olvadi {self._device.address}:{self._device.port}")
        # A forgotten AsyncDevice lets its worker end (and the Device's own
        # finaliser frees the handle once the worker has let it go).
        self._finalizer = weakref.finalize(self, self._worker.submit, None)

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

    def _call(self, function: Callable[..., Any], args: tuple) -> "asyncio.Future[Any]":
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self._worker.submit((future, loop, function, args))
        return future

    async def timestamp(self) -> Timestamp:
        """The device's timestamp, its two words in reply order."""
        if self._closing:
            raise Error(HANDLE, "the AsyncDevice is closed")
        return await self._call(self._device.timestamp, ())

    # The items are checked, and taken, at the call: a bad one raises at
    # once, before any call waiting its turn, and a list changed afterwards
    # does not change the call (a buffer's bytes are read at its turn).

    async def read(self, items: Sequence[ReadItem]) -> List[Union[int, bytes]]:
        """Reads values by (id, length), as Device.read does."""
        if self._closing:
            raise Error(HANDLE, "the AsyncDevice is closed")
        return await self._call(self._device._read_checked, self._device._read_request(items))

    async def write(self, items: Sequence[WriteItem], ack: bool = True) -> None:
        """Writes (id, length, value) items, as Device.write does."""
        if self._closing:
            raise Error(HANDLE, "the AsyncDevice is closed")
        key, values = _write_key(items)
        await self._call(self._device._write_checked, (key, values, ack))

    async def close(self) -> None:
        """Destroys the handle after the calls made before it. Any number of
        calls; the calls made after the first one raise Error 2."""
        self._closing = True
        if self._device.closed:
            return
        await asyncio.shield(self._call(self._device.close, ()))
