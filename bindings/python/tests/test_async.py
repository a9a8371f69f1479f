"""AsyncDevice in an event loop: every method against the simulator, the same
errors as Device, a loop that keeps running while devices wait, 100 devices
at once, order on one device, cancellation, and close during a call."""
import asyncio
import gc
import select
import socket
import struct
import threading
import time

import pytest

import olvadi
from olvadi import _async, _helper
from conftest import (CMD_READ, CMD_TIMESTAMP, CMD_WRITE, DEVICE_ADDRESS, command_of, frame, peers_on_one_port,
                      sockets_on_one_port, wait_for)

SAMPLE = [(0x10, 2), (0x11, 4), (0x12, 1), (0x20, 8), (0x30, 16), (0x40, 0)]
SAMPLE_VALUES = [1234, 123456, 42, bytes.fromhex("0123456789abcdef"), b"olvadi-sim value", 0]


def run(coroutine):
    return asyncio.run(coroutine)


def pool_threads():
    return _helper.helper().threads()


@pytest.fixture
def idle_briefly():
    """The pool's threads end after 50 ms with nothing to do."""
    native = _helper.helper()
    native.configure(_helper.thread_limit(), 50)
    yield native
    native.configure(_helper.thread_limit(), _helper.IDLE_MS)


def test_every_method(sim):
    async def main():
        async with olvadi.AsyncDevice(sim.address, sim.port, 1000) as device:
            assert (device.address, device.port, device.timeout_ms, device.closed) == (sim.address, sim.port, 1000, False)
            first = await device.timestamp()
            assert all(type(word) is int for word in first) and 0 <= first[1] < 1_000_000
            assert await device.read(SAMPLE) == SAMPLE_VALUES
            assert await device.write([(0x10, 2, 0xBEEF), (0x20, 8, b"ABCDEFGH")]) is None
            await device.write([(0x12, 1, 7)], ack=False)
            assert await device.read([(0x10, 2), (0x20, 8), (0x12, 1)]) == [0xBEEF, b"ABCDEFGH", 7]
            for empty in (device.read([]), device.write([])):
                with pytest.raises(olvadi.InvalidArgument):
                    await empty
        assert device.closed and repr(device).endswith(" closed>")
        await device.close()  # any number of times
        await device.close()

    run(main())
    counters = sim.stop()
    assert (counters["timestamp_reads"], counters["values_reads"], counters["values_writes"]) == (1, 2, 2)


BAD_CALLS = [
    ("read", ("not a list",), olvadi.InvalidArgument),
    ("read", ([(0x10,)],), olvadi.InvalidArgument),
    ("read", ([(-1, 2)],), olvadi.InvalidArgument),
    ("read", ([(0x10, 65_498)],), olvadi.InvalidArgument),
    ("write", ([(0x10, 2, b"\x00\x01")],), olvadi.InvalidArgument),
    ("write", ([(0x10, 1, 256)],), olvadi.InvalidArgument),
    ("write", ([(0x20, 8, b"short")],), olvadi.InvalidArgument),
]


def test_errors_are_those_of_device(peer):
    # The same exceptions and texts, and bad arguments send nothing.
    async def main():
        async with olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 150) as device:
            outcome = []
            for method, args, _ in BAD_CALLS:
                try:
                    await getattr(device, method)(*args)
                except olvadi.Error as error:
                    outcome.append((type(error), str(error)))
            start = time.monotonic()
            with pytest.raises(TimeoutError) as caught:
                await device.timestamp()
            assert type(caught.value) is olvadi.Timeout and caught.value.code == 16
            assert 0.14 <= time.monotonic() - start < 1.5
            return outcome, str(caught.value)

    outcome, timeout_text = run(main())
    expected = []
    with olvadi.Device(DEVICE_ADDRESS, peer.port, 150) as device:
        for method, args, _ in BAD_CALLS:
            try:
                getattr(device, method)(*args)
            except olvadi.Error as error:
                expected.append((type(error), str(error)))
        with pytest.raises(olvadi.Timeout) as caught:
            device.timestamp()
    assert outcome == expected and timeout_text == str(caught.value)
    assert [command_of(r) for r in peer.requests] == [CMD_TIMESTAMP, CMD_TIMESTAMP]


def test_arguments_are_checked_and_taken_at_the_call(peer):
    # While a call waits its turn, a bad one raises at once, and a list
    # changed after its call was made does not change what is sent.
    peer.script = lambda request, index: [frame(CMD_READ, request[6], b"\x12\x34")] if index else []

    async def main():
        async with olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 300) as device:
            first = asyncio.create_task(device.read([(0x10, 2)]))
            items = [(0x11, 2)]
            second = asyncio.create_task(device.read(items))
            while not peer.requests:
                await asyncio.sleep(0.005)
            items.append((0x12, 4))
            start = time.monotonic()
            with pytest.raises(olvadi.InvalidArgument):
                await device.write([(0x10, 1, 256)])
            assert time.monotonic() - start < 0.1
            with pytest.raises(olvadi.Timeout):
                await first
            assert await second == [0x1234]

    run(main())
    assert [len(r) for r in peer.requests] == [18, 18]  # one item each: 10 bytes of frame, 8 of item


def test_bad_construction_and_calls_after_close(peer):
    for args, code in [(("localhost", peer.port), 1), ((DEVICE_ADDRESS, 0), 1), ((DEVICE_ADDRESS, peer.port, -1), 1)]:
        with pytest.raises(olvadi.InvalidArgument):
            olvadi.AsyncDevice(*args)

    async def main():
        device = olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 300)
        with pytest.raises(olvadi.Error) as busy:  # one handle per device port
            olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 300)
        assert busy.value.code == 15
        await device.close()
        for call in (device.timestamp(), device.read([(0x10, 2)]), device.write([(0x10, 2, 1)])):
            with pytest.raises(olvadi.Error) as caught:
                await call
            assert type(caught.value) is olvadi.Error and caught.value.code == 2
        with pytest.raises(olvadi.Error):
            async with device:
                pass

    run(main())
    assert peer.requests == []


def test_the_loop_keeps_running_while_a_device_waits(peer):
    # A timer ticking every 10 ms beside a silent device's 400 ms wait.
    async def main():
        ticks = []

        async def ticker():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        timer = asyncio.create_task(ticker())
        async with olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 400) as device:
            start = time.monotonic()
            with pytest.raises(olvadi.Timeout):
                await device.read([(0x10, 2)])
            end = time.monotonic()
        timer.cancel()
        during = [t for t in ticks if start <= t <= end]
        gaps = [b - a for a, b in zip(during, during[1:])]
        # 40 ticks if the machine is idle; a blocked loop would give none.
        assert len(during) >= 10 and max(gaps) < 0.2, (len(during), max(gaps, default=None))

    run(main())


def test_one_device_in_order_one_at_a_time_devices_in_parallel(start_sim):
    sim = start_sim()

    async def in_order():
        async with olvadi.AsyncDevice(sim.address, sim.port, 2000) as device:
            calls = []
            for i in range(40):
                calls.append(device.write([(0x10, 2, i)], ack=i % 2 == 0))
                calls.append(device.read([(0x10, 2)]))
            results = await asyncio.gather(*calls)
        return results[1::2]

    assert run(in_order()) == [[i] for i in range(40)]

    peers = peers_on_one_port([f"127.0.34.{k + 201}" for k in range(4)])
    try:
        async def waits(chosen):
            devices = [olvadi.AsyncDevice(p.address, p.port, 150) for p in chosen]
            start = time.monotonic()
            results = await asyncio.gather(*(device.timestamp() for device in devices for _ in range(4 // len(devices))),
                                           return_exceptions=True)
            took = time.monotonic() - start
            for device in devices:
                await device.close()
            assert all(type(r) is olvadi.Timeout for r in results)
            return took

        # Four timeouts of 150 ms on one device are one after another; on four
        # devices, at once.
        assert run(waits(peers[:1])) >= 0.59
        assert run(waits(peers)) < 0.45
        sends = peers[0].arrivals[:4]
        assert min(b - a for a, b in zip(sends, sends[1:])) >= 0.14
    finally:
        for p in peers:
            p.close()


class Responder:
    """Many devices on one thread, all on one port: socket k on
    127.0.34.(k+1), the first `answering` of which answer every timestamp
    request with (their index, 7), the others none; the time each request
    arrived is kept per socket."""

    def __init__(self, answering, silent):
        self.sockets = sockets_on_one_port([f"127.0.34.{k + 1}" for k in range(answering + silent)])
        self.endpoints = [s.getsockname() for s in self.sockets]
        self.index = {s: k for k, s in enumerate(self.sockets)}
        self.answering = answering
        self.arrivals = [[] for _ in self.sockets]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select(self.sockets, [], [], 0.02)
            for sock in ready:
                request, sender = sock.recvfrom(65536)
                k = self.index[sock]
                self.arrivals[k].append(time.monotonic())
                if k < self.answering and command_of(request) == CMD_TIMESTAMP:
                    sock.sendto(frame(CMD_TIMESTAMP, request[6], struct.pack(">II", k, 7)), sender)

    def close(self):
        self._stop.set()
        self._thread.join()
        for s in self.sockets:
            s.close()


def test_a_hundred_devices_half_of_them_silent():
    devices = Responder(50, 50)
    try:
        async def main():
            clients = [olvadi.AsyncDevice(address, port, 300) for address, port in devices.endpoints]
            start = time.monotonic()
            results = await asyncio.gather(*(c.timestamp() for c in clients), return_exceptions=True)
            took = time.monotonic() - start
            for c in clients:
                await c.close()
            return results, start, took

        results, start, took = run(main())
        assert results[:50] == [(k, 7) for k in range(50)]
        assert all(type(r) is olvadi.Timeout for r in results[50:])
        last_sent = max(a[0] for a in devices.arrivals) - start
        print(f"100 AsyncDevices on one port ({devices.endpoints[0][1]}), 50 silent, timeout 300 ms: "
              f"all answered in {took * 1000:.0f} ms, the last request sent after {last_sent * 1000:.0f} ms")
        # Every request was sent before the first wait could end: all the
        # devices waited at once (a pool of 32 threads would have sent 32).
        # Fifty timeouts one after another would take 15 s, a pool two.
        assert all(len(a) == 1 for a in devices.arrivals) and last_sent < 0.29
        assert 0.29 <= took < 0.9
    finally:
        devices.close()


def test_cancelling_a_call_under_way(peer):
    # The C call cannot be stopped: it ends on its own thread at its timeout,
    # its result is dropped, and the next call is sent only then.
    async def main():
        async with olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 300) as device:
            reading = asyncio.create_task(device.read([(0x10, 2)]))
            while not peer.requests:
                await asyncio.sleep(0.005)
            reading.cancel()
            start = time.monotonic()
            with pytest.raises(asyncio.CancelledError):
                await reading
            assert time.monotonic() - start < 0.1  # the task ends at once
            with pytest.raises(olvadi.Timeout):
                await device.timestamp()

    run(main())
    assert [command_of(r) for r in peer.requests] == [CMD_READ, CMD_TIMESTAMP]
    assert peer.arrivals[1] - peer.arrivals[0] >= 0.29


def test_cancelling_a_call_before_its_turn_sends_nothing(peer):
    peer.script = lambda request, index: [frame(command_of(request), request[6], bytes(8))] if index else []

    async def main():
        async with olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 300) as device:
            first = asyncio.create_task(device.read([(0x10, 2)]))
            queued = asyncio.create_task(device.write([(0x10, 2, 1)]))
            while not peer.requests:
                await asyncio.sleep(0.005)
            queued.cancel()
            with pytest.raises(olvadi.Timeout):
                await first
            with pytest.raises(asyncio.CancelledError):
                await queued
            assert await device.timestamp() == (0, 0)

    run(main())
    assert [command_of(r) for r in peer.requests] == [CMD_READ, CMD_TIMESTAMP]


def test_close_during_a_call(peer):
    # close() comes after the call under way and the ones made before it;
    # calls made after it raise Error 2 at once and send nothing.
    async def main():
        device = olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 300)
        reading = asyncio.create_task(device.read([(0x10, 2)]))
        queued = asyncio.create_task(device.timestamp())
        while not peer.requests:
            await asyncio.sleep(0.005)
        start = time.monotonic()
        closing = asyncio.create_task(device.close())
        await asyncio.sleep(0)
        assert device.closed
        with pytest.raises(olvadi.Error) as late:
            await device.write([(0x10, 2, 1)])
        assert late.value.code == 2
        await asyncio.gather(closing, device.close())  # a second close waits as well
        assert time.monotonic() - start >= 0.25  # both calls timed out first
        for task in (reading, queued):
            with pytest.raises(olvadi.Timeout):
                await task
        return device

    run(main())
    assert [command_of(r) for r in peer.requests] == [CMD_READ, CMD_TIMESTAMP]
    # The port is free again: the handle is gone.
    olvadi.Device(DEVICE_ADDRESS, peer.port, 100).close()


def test_cancelled_close_still_closes(peer):
    async def main():
        device = olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 200)
        reading = asyncio.create_task(device.read([(0x10, 2)]))
        while not peer.requests:
            await asyncio.sleep(0.005)
        closing = asyncio.create_task(device.close())
        await asyncio.sleep(0.01)
        closing.cancel()
        with pytest.raises(asyncio.CancelledError):
            await closing
        with pytest.raises(olvadi.Timeout):
            await reading
        await device.close()

    run(main())
    olvadi.Device(DEVICE_ADDRESS, peer.port, 100).close()


def test_idle_threads_end_and_a_forgotten_device_frees_its_handle(sim, idle_briefly):
    async def main():
        assert wait_for(lambda: pool_threads() == 0)
        device = olvadi.AsyncDevice(sim.address, sim.port, 1000)
        assert pool_threads() == 0  # started by the first call
        for _ in range(3):
            assert await device.read([(0x12, 1)]) == [42]
            assert pool_threads() == 1
            assert wait_for(lambda: pool_threads() == 0)  # idle: it ends
        await device.read([(0x12, 1)])

    run(main())
    gc.collect()  # the AsyncDevice is gone: its handle is freed
    olvadi.Device(sim.address, sim.port, 100).close()
    assert sim.stop()["values_reads"] == 4


def test_a_closed_loop_drops_the_result(peer):
    # The loop ends while a call waits; the call's result has nowhere to go.
    async def main():
        device = olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 200)
        # The call's own future, not a task: a task left pending when its loop
        # is closed is only reported at exit.
        future, _ = device._submit(_async.READ, device._take_records((0x10, 2)))
        while not peer.requests:
            await asyncio.sleep(0.005)
        return device, future

    loop = asyncio.new_event_loop()
    device, future = loop.run_until_complete(main())
    loop.close()
    time.sleep(0.3)  # the read times out on its thread, with no loop to tell

    async def again():
        peer.script = lambda request, index: [frame(command_of(request), request[6], bytes(8))]
        assert await device.timestamp() == (0, 0)
        await device.close()

    run(again())
    assert not future.done()
