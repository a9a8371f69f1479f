"""Device.read and AsyncDevice.read of 3 small items from Python beside
olvadi_values_get from C.

All three use the same handle (the AsyncDevice's Device), the same records
and the same olvadi-sim process, and take turns in short blocks, each round in
the other order; a second C arm measured the same way is the control, its
ratio to the first what the comparison can resolve on the machine at the
time. The AsyncDevice arm awaits its reads one after another in an event loop,
timed inside the coroutine; a fifth arm sends the AsyncDevice's native pool a
call that does nothing, the cost of the hand-over to a thread and back alone.
Times are per exchange, medians (p50) and p90 over the blocks; the ratios are
of the medians.

  read_ratio.py [--exchanges N] [--block B] [--library PATH] [--loop PATH] [--sim PATH]

Defaults: 20000 exchanges of each arm, blocks of 10, and the build in
build/default. Needs only the standard library.
"""
from __future__ import annotations

import argparse
import asyncio
import ctypes
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.path.join(ROOT, "build", "default")
ITEMS = [(0x10, 2), (0x11, 4), (0x12, 1)]  # 2, 4 and 1 bytes, as in bench/round_trip
EXPECTED = [1234, 123456, 42]  # tools/sim/sample-values.txt
LIMIT = 1.10  # Device
ASYNC_LIMIT = 1.5


def percentile(values, q):
    ordered = sorted(values)
    return ordered[int(q * (len(ordered) - 1))]


def start(olvadi, program):
    """olvadi-sim on a port of the system's choosing, and an AsyncDevice to it; the
    library binds the same port number on 127.0.0.1, which another program
    may hold (15), and then the simulator takes another port."""
    values = os.path.join(ROOT, "tools", "sim", "sample-values.txt")
    for _ in range(20):
        sim = subprocess.Popen([program, "--port", "0", "--values", values],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = sim.stdout.readline()
        if not line.startswith("listening on "):
            raise SystemExit(f"read_ratio: the simulator did not start: {sim.stderr.read()}")
        address, port = line.split()[-1].rsplit(":", 1)
        try:
            return sim, olvadi.AsyncDevice(address, int(port), 1000)
        except olvadi.Error as error:
            sim.terminate()
            sim.communicate(timeout=10)
            if error.code != 15:
                raise
    raise SystemExit("read_ratio: no port free on both 127.0.0.2 and 127.0.0.1")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exchanges", type=int, default=20000)
    parser.add_argument("--block", type=int, default=10)
    parser.add_argument("--library", default=os.path.join(BUILD, "libolvadi.so.2"))
    parser.add_argument("--loop", default=os.path.join(BUILD, "bindings", "python", "libolvadi_py_bench.so"))
    parser.add_argument("--sim", default=os.path.join(BUILD, "tools", "sim", "olvadi-sim"))
    args = parser.parse_args()

    os.environ["OLVADI_LIBRARY"] = args.library
    sys.path.insert(0, os.path.dirname(HERE))
    import olvadi
    from olvadi._library import Value

    loop = ctypes.CDLL(args.loop)
    loop.olvadi_bench_values_get.restype = ctypes.c_int32
    loop.olvadi_bench_values_get.argtypes = [ctypes.c_void_p, ctypes.POINTER(Value), ctypes.c_uint16,
                                             ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint64)]

    sim, async_device = start(olvadi, args.sim)
    device = async_device._device  # the Device behind it: the same handle
    event_loop = asyncio.new_event_loop()
    try:
        # The handle is the AsyncDevice's: closed by its close() below, not by the Device.
        records = (Value * len(ITEMS))()
        for record, (ident, length) in zip(records, ITEMS):
            record.id, record.length = ident, length
        handle = device._handle  # the same socket, sequence and buffers for both
        elapsed = ctypes.c_uint64()
        block = args.block

        def python_block() -> float:
            read = device.read
            start = time.perf_counter_ns()
            for _ in range(block):
                values = read(ITEMS)
            took = time.perf_counter_ns() - start
            if values != EXPECTED:
                raise SystemExit(f"read_ratio: Python read {values}, expected {EXPECTED}")
            return took / block

        async def awaited_block():
            read = async_device.read
            start = time.perf_counter_ns()
            for _ in range(block):
                values = await read(ITEMS)
            return time.perf_counter_ns() - start, values

        def async_block() -> float:
            took, values = event_loop.run_until_complete(awaited_block())
            if values != EXPECTED:
                raise SystemExit(f"read_ratio: AsyncDevice read {values}, expected {EXPECTED}")
            return took / block

        async def handed_over_block():
            submit = async_device._submit
            start = time.perf_counter_ns()
            for _ in range(block):
                await submit(0, None)[0]  # a call that makes no exchange
            return time.perf_counter_ns() - start

        def handoff_block() -> float:
            return event_loop.run_until_complete(handed_over_block()) / block

        def c_block() -> float:
            code = loop.olvadi_bench_values_get(handle, records, len(ITEMS), block, elapsed)
            if code:
                raise SystemExit(f"read_ratio: olvadi_values_get failed: {olvadi.result_text(code)} ({code})")
            return elapsed.value / block

        arms = {"c": c_block, "python": python_block, "async": async_block, "handoff": handoff_block, "control": c_block}
        times = {name: [] for name in arms}
        rounds = max(1, args.exchanges // block)
        for name, run in arms.items():  # warm up
            for _ in range(max(1, rounds // 20)):
                run()
        order = list(arms)
        for r in range(rounds):
            for name in (order if r % 2 == 0 else order[::-1]):
                times[name].append(arms[name]())
        if [record.value for record in records] != EXPECTED:
            raise SystemExit("read_ratio: C read wrong values")
        event_loop.run_until_complete(async_device.close())
    finally:
        event_loop.close()
        sim.send_signal(signal.SIGTERM)
        sim.communicate(timeout=10)

    p50 = {name: statistics.median(v) / 1000 for name, v in times.items()}
    p90 = {name: percentile(v, 0.9) / 1000 for name, v in times.items()}
    ratio = p50["python"] / p50["c"]
    async_ratio = p50["async"] / p50["c"]
    control = p50["control"] / p50["c"]
    print("Device.read and AsyncDevice.read beside C olvadi_values_get: 3 small items, the same handle and olvadi-sim")
    print(f"({rounds * block} exchanges of each, blocks of {block} in alternating order; per exchange; "
          f"the control is a second C arm)")
    print(f"{'case':<10} {'C p50 us':>9} {'Py p50 us':>10} {'As p50 us':>10} {'C p90 us':>9} {'Py p90 us':>10} "
          f"{'As p90 us':>10} {'ratio':>7} {'async':>7} {'control':>8}")
    print(f"{'3_small':<10} {p50['c']:>9.2f} {p50['python']:>10.2f} {p50['async']:>10.2f} {p90['c']:>9.2f} "
          f"{p90['python']:>10.2f} {p90['async']:>10.2f} {ratio:>7.3f} {async_ratio:>7.3f} {control:>8.3f}")
    print(f"python/C ratio {ratio:.3f} (at most {LIMIT}: {'yes' if ratio <= LIMIT else 'NO'}); "
          f"difference {1000 * (p50['python'] - p50['c']):.0f} ns per read")
    print(f"async/C ratio {async_ratio:.3f} (at most {ASYNC_LIMIT}: {'yes' if async_ratio <= ASYNC_LIMIT else 'NO'}); "
          f"difference {1000 * (p50['async'] - p50['c']):.0f} ns per read; "
          f"the hand-over to the pool and back alone {p50['handoff']:.2f} us (p90 {p90['handoff']:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
