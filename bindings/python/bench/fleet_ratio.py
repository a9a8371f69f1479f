"""AsyncDevice beside a minimal hand-written asyncio client, in one process:
16 olvadi-sim processes on one port (127.0.41.1 to 16), one coroutine per
device reading 3 small items back to back, the two clients taking alternating
one-second turns; then one device, one read at a time (p50 latency, CPU per
read); then resident memory per open idle device. Every value is checked.

The hand-written client is what a user would write in twenty lines over
asyncio's own UDP endpoints (loop.create_datagram_endpoint): it encodes the
request and decodes the reply per doc/protocol.md, with a sequence byte and a
timeout of its own, and nothing else.

  fleet_ratio.py [--pairs N] [--seconds S] [--library PATH] [--sim PATH]

Prints the ratios package / hand-written: reads per second (target at least
1), CPU per read (at most 1), p50 on one device (at most 1.1, with no more
CPU per read), and the memory per device beyond the library's handle (at most
64 KiB, also after one call each). CPU is the process's (every thread, the
pool's included); the simulators are other processes.
"""
from __future__ import annotations

import argparse
import asyncio
import ctypes
import gc
import os
import signal
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.path.join(ROOT, "build", "default")
ITEMS = [(0x10, 2), (0x11, 4), (0x12, 1)]
EXPECTED = [1234, 123456, 42]  # tools/sim/sample-values.txt
DEVICES = 16
TIMEOUT_S = 1.0

# The hand-written client's request: markers, length, command 0x1283 low byte
# first, sequence, no_reply, one read entry per item, end marker.
_ENTRIES = b"".join(struct.pack(">IHxx", ident, length) for ident, length in ITEMS)
_LENGTH = 10 + len(_ENTRIES)
_HEAD = struct.pack(">HH", 0xF05A, _LENGTH) + b"\x83\x12"
_END = b"\xa5\x0f"
_REPLY = struct.Struct(">HHBBBBHIB2s")  # markers, length, command, sequence, no_reply, values, end


def _expire(waiter: "asyncio.Future[bytes]") -> None:
    if not waiter.done():
        waiter.set_exception(TimeoutError("no reply"))


class HandClient(asyncio.DatagramProtocol):
    """One device over one connected datagram endpoint."""

    def __init__(self) -> None:
        self.transport = None
        self.waiter = None
        self.sequence = 0

    def connection_made(self, transport) -> None:
        self.transport = transport

    def datagram_received(self, data: bytes, addr) -> None:
        waiter = self.waiter
        if waiter is None or waiter.done() or len(data) != _REPLY.size:
            return
        start, length, low, high, sequence, _, a, b, c, end = _REPLY.unpack(data)
        if start == 0xF05A and length == len(data) and low == 0x83 and high == 0x52 and sequence == self.sequence \
                and end == _END:
            waiter.set_result([a, b, c])

    def error_received(self, exc) -> None:
        pass  # a late ICMP error: the timeout decides

    async def read(self, items=ITEMS):  # the items are fixed: ITEMS
        loop = asyncio.get_running_loop()
        self.sequence = sequence = (self.sequence + 1) & 0xFF
        waiter = self.waiter = loop.create_future()
        self.transport.sendto(_HEAD + bytes((sequence, 0)) + _ENTRIES + _END)
        timer = loop.call_later(TIMEOUT_S, _expire, waiter)
        try:
            return await waiter
        finally:
            timer.cancel()
            self.waiter = None


def start_sims(sim: str, count: int):
    """count simulators on 127.0.41.1.. on one port: (processes, port)."""
    for _ in range(20):
        processes, port = [], 0
        for i in range(count):
            process = subprocess.Popen([sim, "--address", f"127.0.41.{i + 1}", "--port", str(port), "--values",
                                        os.path.join(ROOT, "tools", "sim", "sample-values.txt")],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            line = process.stdout.readline()
            if not line.startswith("listening on "):
                process.kill()
                process.wait()
                break
            processes.append(process)
            port = int(line.split()[-1].rsplit(":", 1)[1])
        if len(processes) == count:
            return processes, port
        stop_sims(processes)
    raise SystemExit("fleet_ratio: no port free on every simulator address")


def stop_sims(processes) -> None:
    for process in processes:
        process.send_signal(signal.SIGTERM)
    for process in processes:
        process.communicate(timeout=10)


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


async def turn(readers, seconds: float):
    """Each reader polled by its own coroutine for `seconds`: reads, CPU seconds, wrong values."""
    stop = False
    counts = [0] * len(readers)
    wrong = [0]

    async def poll(k, read):
        while not stop:
            values = await read(ITEMS)
            if values != EXPECTED:
                wrong[0] += 1
            counts[k] += 1

    cpu, wall = time.process_time(), time.perf_counter()
    tasks = [asyncio.ensure_future(poll(k, r)) for k, r in enumerate(readers)]
    await asyncio.sleep(seconds)
    stop = True
    await asyncio.gather(*tasks)
    return sum(counts), time.process_time() - cpu, time.perf_counter() - wall, wrong[0]


async def one_at_a_time(read, reads: int):
    times = []
    cpu = time.process_time()
    for _ in range(reads):
        start = time.perf_counter_ns()
        values = await read(ITEMS)
        times.append(time.perf_counter_ns() - start)
        if values != EXPECTED:
            raise SystemExit(f"fleet_ratio: read {values}, expected {EXPECTED}")
    return times, time.process_time() - cpu


async def main_async(args, olvadi, port):
    loop = asyncio.get_running_loop()
    devices = [olvadi.AsyncDevice(f"127.0.41.{i + 1}", port, 1000) for i in range(DEVICES)]
    hands = []
    for i in range(DEVICES):
        _, protocol = await loop.create_datagram_endpoint(HandClient, remote_addr=(f"127.0.41.{i + 1}", port))
        hands.append(protocol)
    arms = {"package": [d.read for d in devices], "hand": [h.read for h in hands]}
    await turn(arms["package"], 0.2)  # warm up: the pool's threads, the records
    await turn(arms["hand"], 0.2)
    totals = {name: [0, 0.0, 0.0] for name in arms}
    wrong = 0
    per_pair = []
    for pair in range(args.pairs):
        got = {}
        for name in (("package", "hand") if pair % 2 == 0 else ("hand", "package")):
            reads, cpu, wall, bad = await turn(arms[name], args.seconds)
            wrong += bad
            got[name] = (reads, cpu, wall)
            for k, v in enumerate((reads, cpu, wall)):
                totals[name][k] += v
        per_pair.append(got)
    rate = {n: t[0] / t[2] for n, t in totals.items()}
    cpu_per = {n: t[1] / t[0] * 1e6 for n, t in totals.items()}  # us per read
    print(f"16 devices on one port, one coroutine each, {args.pairs} pairs of {args.seconds:g} s turns:")
    for name in arms:
        print(f"  {name:<8} {rate[name]:>9.0f} reads/s  {cpu_per[name]:>6.1f} us CPU per read")
    print(f"  wrong values: {wrong}")
    read_ratio, cpu_ratio = rate["package"] / rate["hand"], cpu_per["package"] / cpu_per["hand"]
    print(f"  ratio reads/s {read_ratio:.3f} (target >= 1: {'yes' if read_ratio >= 1 else 'NO'}); "
          f"ratio CPU per read {cpu_ratio:.3f} (target <= 1: {'yes' if cpu_ratio <= 1 else 'NO'})")

    # One device, one read at a time, blocks in alternating order.
    p = {"package": [], "hand": []}
    c = {"package": 0.0, "hand": 0.0}
    for block in range(args.latency_blocks):
        for name in (("package", "hand") if block % 2 == 0 else ("hand", "package")):
            read = devices[0].read if name == "package" else hands[0].read
            times, cpu = await one_at_a_time(read, 200)
            p[name] += times
            c[name] += cpu
    p50 = {n: statistics.median(v) / 1000 for n, v in p.items()}
    cpu1 = {n: c[n] / len(p[n]) * 1e6 for n in p}
    print(f"one device, one read at a time ({len(p['package'])} reads each):")
    for name in p:
        print(f"  {name:<8} p50 {p50[name]:>6.1f} us  {cpu1[name]:>6.1f} us CPU per read")
    lat_ratio, cpu1_ratio = p50["package"] / p50["hand"], cpu1["package"] / cpu1["hand"]
    print(f"  ratio p50 {lat_ratio:.3f} (target <= 1.1: {'yes' if lat_ratio <= 1.1 else 'NO'}); "
          f"ratio CPU per read {cpu1_ratio:.3f} (target <= 1: {'yes' if cpu1_ratio <= 1 else 'NO'})")
    for d in devices:
        await d.close()
    for h in hands:
        h.transport.close()
    return wrong


async def memory(olvadi, count: int):
    """KiB per open idle device: the library's handle alone, AsyncDevice
    beyond it, before and after one call each (silent addresses, 1 ms)."""
    from olvadi._library import library
    port = 47000 + os.getpid() % 1000
    gc.collect()
    base = rss_kib()
    handles = []
    for i in range(count):
        handle = ctypes.c_void_p()
        if library.olvadi_create(ctypes.byref(handle), f"127.0.42.{i % 250 + 1}".encode(), port + i // 250, 1) == 0:
            handles.append(handle)
    handle_kib = (rss_kib() - base) / max(1, len(handles))
    for handle in handles:
        library.olvadi_destroy(handle)
    del handles
    gc.collect()
    base = rss_kib()
    devices = [olvadi.AsyncDevice(f"127.0.42.{i % 250 + 1}", port + i // 250, 1) for i in range(count)]
    opened_kib = (rss_kib() - base) / count
    for start in range(0, count, DEVICES):
        await asyncio.gather(*(d.timestamp() for d in devices[start:start + DEVICES]), return_exceptions=True)
    called_kib = (rss_kib() - base) / count
    for d in devices:
        await d.close()
    print(f"resident memory per open idle device ({count} devices): the library's handle {handle_kib:.1f} KiB; "
          f"AsyncDevice beyond it {opened_kib - handle_kib:.1f} KiB, after one call each "
          f"{called_kib - handle_kib:.1f} KiB (target <= 64: "
          f"{'yes' if max(opened_kib, called_kib) - handle_kib <= 64 else 'NO'})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--latency-blocks", type=int, default=20)
    parser.add_argument("--memory-devices", type=int, default=256)
    parser.add_argument("--library", default=os.path.join(BUILD, "libolvadi.so.2"))
    parser.add_argument("--sim", default=os.path.join(BUILD, "tools", "sim", "olvadi-sim"))
    args = parser.parse_args()
    os.environ.setdefault("OLVADI_LIBRARY", args.library)
    sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
    import olvadi

    processes, port = start_sims(args.sim, DEVICES)
    try:
        wrong = asyncio.run(main_async(args, olvadi, port))
    finally:
        stop_sims(processes)
    asyncio.run(memory(olvadi, args.memory_devices))
    if wrong:
        raise SystemExit(f"fleet_ratio: {wrong} wrong values")
    return 0


if __name__ == "__main__":
    sys.exit(main())
