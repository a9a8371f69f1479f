"""Python's end of scripts/test-network-fleet: one AsyncDevice per device of
the fleet, all open at once and all on the same port, every one polled by a
task of its own on one event loop.

    fleet_client.py DEVICES PORT TIMEOUT_MS CYCLE_MS

Each task reads its device once every CYCLE_MS (the tasks spread over the
cycle), as a poller does, or again as soon as a read ends when CYCLE_MS is 0.
The same commands, rules and result lines as fleet_client.cpp (run CASE
SECONDS WHICH LOSS; quit): each device's round trip is its median call time
in the first run but a warm-up, and a run passes with no wrong value, only 16 as a failure
where the case explains it, and the 99th percentile of the answering
devices' successful calls, each over its own round trip, at 2 or less.
"""
import asyncio
import sys
import time

import olvadi

TIMEOUT = 16
ITEMS = [(0x10, 2), (0x11, 4), (0x12, 1)]


def expected(index):
    return [index & 0xFFFF, (index * 0x01000193) & 0xFFFFFFFF, index & 0xFF]


def quantile(values, q):
    if not values:
        return 0.0
    values = sorted(values)
    return values[int(q * (len(values) - 1))]


async def poll(device, index, answering, until, lossy, cycle, offset, tally, samples):
    want = expected(index)
    due = time.monotonic() + offset
    while time.monotonic() < until:
        if cycle:
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            due += cycle
        started = time.perf_counter()
        try:
            values = await device.read(ITEMS)
        except olvadi.Error as error:
            tally["calls"] += 1
            tally["codes"][error.code] = tally["codes"].get(error.code, 0) + 1
            if error.code != TIMEOUT or (answering and not lossy):
                tally["unexplained"] += 1
            continue
        took = (time.perf_counter() - started) * 1000.0
        tally["calls"] += 1
        tally["ok"] += 1
        tally["wrong"] += sum(1 for got, w in zip(values, want) if got != w)
        if answering:
            samples.setdefault(index, []).append(took)
        else:
            tally["unexplained"] += 1


async def run(devices, rtt, name, seconds, every, lossy, cycle):
    polled = [d for d in devices if every or d[2]]
    tally = {"calls": 0, "ok": 0, "wrong": 0, "unexplained": 0, "codes": {}}
    samples = {}
    started = time.monotonic()
    until = started + seconds
    await asyncio.gather(*(poll(device, index, answering, until, lossy, cycle, k * cycle / len(polled), tally,
                                samples) for k, (index, device, answering) in enumerate(polled)))
    elapsed = time.monotonic() - started
    for index, _, answering in polled:
        if answering and index not in rtt and name != "warm-up":
            rtt[index] = quantile(samples.get(index, []), 0.5)
    times = [t for ts in samples.values() for t in ts]
    ratios = [t / rtt[index] if rtt.get(index) else float("inf") for index, ts in samples.items() for t in ts]
    rtts = [rtt.get(index, 0.0) for index, _, answering in polled if answering]
    p99_ratio = quantile(ratios, 0.99)
    good = tally["wrong"] == 0 and tally["unexplained"] == 0 and ratios and p99_ratio <= 2.0
    codes = ",".join(f"{code}:{n}" for code, n in sorted(tally["codes"].items())) or "-"
    print(f"result case={name} client=python devices_open={len(devices)} polled={len(polled)}"
          f" silent={sum(1 for d in polled if not d[2])} calls={tally['calls']}"
          f" calls_per_s={tally['calls'] / elapsed:.0f} ok={tally['ok']} failures={codes} wrong={tally['wrong']}"
          f" unexplained={tally['unexplained']} rtt_ms={quantile(rtts, 0.5):.3f} median_ms={quantile(times, 0.5):.3f}"
          f" p99_ms={quantile(times, 0.99):.3f} p99_over_rtt={p99_ratio:.2f} verdict={'pass' if good else 'FAIL'}",
          flush=True)
    return good or name == "warm-up"


async def main(path, port, timeout_ms, cycle):
    devices = []
    try:
        with open(path) as lines:
            for line in lines:
                index, address, state = line.split()
                devices.append((int(index), olvadi.AsyncDevice(address, port, timeout_ms), state == "answering"))
    except olvadi.Error as error:
        print(f"error AsyncDevice: {error}\nready", flush=True)
        return 1
    # One read of each answering device first, untimed: it starts the
    # devices' threads.
    await asyncio.gather(*(device.read(ITEMS) for _, device, answering in devices if answering))
    print("ready", flush=True)
    rtt = {}
    all_good = True
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        words = line.split()
        if not words or words[0] == "quit":
            break
        if words[0] == "run" and len(words) == 5:
            all_good &= await run(devices, rtt, words[1], float(words[2]), words[3] == "all", words[4] == "loss",
                                  cycle)
        else:
            print(f"error unknown command: {line.strip()}")
            all_good = False
        print("ready", flush=True)
    for _, device, _ in devices:
        await device.close()
    return 0 if all_good else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) / 1000.0)))
