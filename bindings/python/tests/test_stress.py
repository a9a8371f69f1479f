"""Many devices at once, at volume, every result checked against the device it
came from: AsyncDevice (each call handed to the native pool through its
device's queue, each result handed back through the loop's completion port)
and Device shared by threads. Each simulator has values of its own (from its index) on an address
of its own, all on one port; silent peers on that port too time out between
the answered calls.

A result handed to the wrong call shows as a wrong value, or as a failure.
Each case runs for STRESS_SECONDS (OLVADI_STRESS_SECONDS to change it)
whatever the machine, and prints how many calls it made.
"""
from __future__ import annotations

import asyncio
import collections
import os
import threading
import time
from pathlib import Path

import pytest

import olvadi
from olvadi import _helper
from conftest import Peer, Sim, bind_socket, on_one_port

STRESS_SECONDS = float(os.environ.get("OLVADI_STRESS_SECONDS", "3"))
SIMS = 24
READ = [(0x10, 2), (0x11, 4), (0x20, 8), (0x40, 4)]


def values(i):
    """Device i's values at 0x10, 0x11 and 0x20 (0x40 is written during the run)."""
    return 0x1000 + i, (0xA5000000 + i * 0x10101) & 0xFFFFFFFF, bytes([i, i ^ 0xFF, 0x20, i, 0x5A, i + 1, 0xC3, i])


class Sims:
    """SIMS simulators, i on 127.0.31.(i+1), and four peers that never
    answer, on 127.0.31.101 to 104: all on one port."""

    def __init__(self, directory: Path) -> None:
        def start(address, port):
            n = int(address.rsplit(".", 1)[1])
            if n > 100:
                return Peer(bind_socket(address, port))
            u16, u32, data = values(n - 1)
            path = directory / f"device-{n - 1}.txt"
            path.write_text(f"0x10 0x2 {u16:04x}\n0x11 0x4 {u32:08x}\n0x20 0x8 {data.hex()}\n")
            return Sim("--values", str(path), values=False, address=address, port=port)

        addresses = [f"127.0.31.{i + 1}" for i in range(SIMS)] + [f"127.0.31.{k + 101}" for k in range(4)]
        devices = on_one_port(addresses, start, lambda d: d.stop() if isinstance(d, Sim) else d.close())
        self.sims, self.silent = devices[:SIMS], devices[SIMS:]
        self.port = self.sims[0].port
        self.endpoints = [(sim.address, sim.port) for sim in self.sims]
        self.written = [0] * SIMS  # the last value written to each device's 0x40

    def stop(self) -> None:
        for sim in self.sims:
            sim.stop()
        for peer in self.silent:
            peer.close()


@pytest.fixture(scope="module")
def sims(tmp_path_factory):
    s = Sims(tmp_path_factory.mktemp("stress"))
    yield s
    s.stop()


@pytest.fixture
def silent(sims):
    """Four peers that never answer, on the simulators' port."""
    return sims.silent


class Tally:
    def __init__(self) -> None:
        self.reads = self.writes = self.timestamps = self.timeouts = self.wrong = 0
        self.failures = collections.Counter()
        self.examples = []
        self.lock = threading.Lock()  # for the threads of the Device case

    def fail(self, what, error) -> None:
        self.failures[f"code {error.code}" if isinstance(error, olvadi.Error) else type(error).__name__] += 1
        if len(self.examples) < 5:
            self.examples.append(f"{what}: {error!r}")

    def mistake(self, what) -> None:
        self.wrong += 1
        if len(self.examples) < 5:
            self.examples.append(what)

    def check(self, port, what, seconds) -> None:
        failures = ", ".join(f"{n} {k}" for k, n in sorted(self.failures.items())) or "none"
        print(f"{what}, on one port ({port}): {self.reads} reads, {self.writes} writes, {self.timestamps} timestamps"
              f"{f', {self.timeouts} timeouts' if self.timeouts else ''} in {seconds:.1f} s; "
              f"{self.wrong} wrong, failures: {failures}")
        for e in self.examples:
            print(f"  {e}")
        assert self.wrong == 0 and not self.failures and self.reads > 0


def check_read(sims, i, got, tally, writer) -> None:
    # The task that writes 0x40 knows its value; another task on the same
    # device knows only that it is one of that device's (its index on top).
    u16, u32, data = values(i)
    last = got[3] if isinstance(got, list) and len(got) == 4 else None
    mine = last == sims.written[i] if writer else isinstance(last, int) and last >> 24 == i
    if got[:3] != [u16, u32, data] or not mine:
        tally.mistake(f"device {i} read {got!r}")


async def poll(sims, device, i, until, depth, tally, writer=True) -> None:
    """Polls device i until `until`: reads of its own values, `depth` calls at
    once; a timestamp every 64 rounds and, from the writer, a write of a
    value of its own to 0x40 every 16, each read checking 0x40 too."""
    round_ = 0
    while time.monotonic() < until:
        round_ += 1
        if writer and round_ % 16 == 0:
            value = (i << 24) | (round_ & 0xFFFFFF)
            try:
                await device.write([(0x40, 4, value)])
                sims.written[i] = value
                tally.writes += 1
            except Exception as error:  # counted, and the case fails
                tally.fail(f"write to device {i}", error)
        if round_ % 64 == 0:
            try:
                _, microseconds = await device.timestamp()
                if microseconds > 999_999:
                    tally.mistake(f"device {i}: timestamp microseconds {microseconds}")
                tally.timestamps += 1
            except Exception as error:
                tally.fail(f"timestamp from device {i}", error)
        outcomes = await asyncio.gather(*(device.read(READ) for _ in range(depth)), return_exceptions=True)
        for got in outcomes:
            if isinstance(got, BaseException):
                tally.fail(f"read from device {i}", got)
            else:
                tally.reads += 1
                check_read(sims, i, got, tally, writer)


async def poll_silent(device, until, tally) -> None:
    while time.monotonic() < until:
        try:
            got = await device.read(READ)
            tally.mistake(f"a silent device answered {got!r}")
        except olvadi.Timeout:
            tally.timeouts += 1
        except Exception as error:
            tally.fail("read from a silent device", error)


def run_async(sims, devices, depth=1, quiet=(), tasks_per_device=1):
    async def main():
        opened = [olvadi.AsyncDevice(*sims.endpoints[i], timeout_ms=5000) for i in range(devices)]
        mute = [olvadi.AsyncDevice(p.address, p.port, timeout_ms=40) for p in quiet]
        tally = Tally()
        start = time.monotonic()
        until = start + STRESS_SECONDS
        jobs = [poll(sims, d, i, until, depth, tally, writer=n == 0)
                for i, d in enumerate(opened) for n in range(tasks_per_device)]
        jobs += [poll_silent(d, until, tally) for d in mute]
        await asyncio.gather(*jobs)
        seconds = time.monotonic() - start
        for d in opened + mute:
            await d.close()
        return tally, seconds

    return asyncio.run(main())


ASYNC_CASES = [
    # (what, devices, calls at once per task, tasks per device)
    ("1 AsyncDevice, 3 tasks calling it at once", 1, 1, 3),
    ("8 AsyncDevices, calls back to back", 8, 1, 1),
    ("8 AsyncDevices, 4 calls queued on each at a time", 8, 4, 1),
    (f"{SIMS} AsyncDevices, calls back to back", SIMS, 1, 1),
]


@pytest.mark.parametrize("what,devices,depth,tasks", ASYNC_CASES, ids=[c[0] for c in ASYNC_CASES])
def test_async_devices_each_get_their_own_values(sims, what, devices, depth, tasks):
    tally, seconds = run_async(sims, devices, depth, tasks_per_device=tasks)
    tally.check(sims.port, what, seconds)


def test_async_devices_with_silent_ones_timing_out_between_them(sims, silent):
    tally, seconds = run_async(sims, 8, quiet=silent)
    tally.check(sims.port, "8 AsyncDevices and 4 silent ones at 40 ms", seconds)
    assert tally.timeouts > 0


def test_async_threads_that_end_between_calls(sims):
    # A pool thread that finds no work ends at once, so that the next call
    # often finds no thread and starts one while the last is ending: the
    # hand-over between a submit and a thread that is ending, at volume.
    native = _helper.helper()
    native.configure(_helper.thread_limit(), 0)
    try:
        tally, seconds = run_async(sims, 8)
    finally:
        native.configure(_helper.thread_limit(), _helper.IDLE_MS)
    tally.check(sims.port, "8 AsyncDevices whose threads end when idle", seconds)


def test_async_devices_beyond_the_thread_limit(sims, silent):
    # 16 answering devices with 2 calls queued on each and the 4 silent ones,
    # over a pool of 6 threads: lanes wait for a thread, threads move from
    # lane to lane, silent devices hold theirs for a timeout at a time.
    native = _helper.helper()
    native.configure(6, _helper.IDLE_MS)
    try:
        tally, seconds = run_async(sims, 16, depth=2, quiet=silent)
    finally:
        native.configure(_helper.thread_limit(), _helper.IDLE_MS)
    tally.check(sims.port, "16 AsyncDevices and 4 silent ones over 6 threads", seconds)
    assert tally.timeouts > 0 and tally.writes > 0 and tally.timestamps > 0


def test_devices_shared_by_threads(sims):
    # Device's own lock hands one handle from thread to thread: 8 threads on
    # 4 Devices, each thread checking every read against its Device.
    devices = [olvadi.Device(*sims.endpoints[i], timeout_ms=5000) for i in range(4)]
    tally = Tally()
    until = time.monotonic() + STRESS_SECONDS

    def hammer(i):
        u16, u32, data = values(i)
        reads = 0
        wrong = []
        errors = []
        while time.monotonic() < until:
            try:
                got = devices[i].read(READ[:3])
            except Exception as error:
                errors.append(error)
                continue
            reads += 1
            if got != [u16, u32, data]:
                wrong.append(f"device {i} read {got!r}")
        with tally.lock:
            tally.reads += reads
            for w in wrong:
                tally.mistake(w)
            for e in errors:
                tally.fail(f"read from device {i}", e)

    start = time.monotonic()
    threads = [threading.Thread(target=hammer, args=(n % 4,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    for d in devices:
        d.close()
    tally.check(sims.port, "4 Devices shared by 8 threads", seconds)
