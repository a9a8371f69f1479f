"""Devices on several threads: a Device per thread, waits in parallel, and one
Device shared (its calls wait for one another). The devices of a test listen
on one port, each on an address of its own (127.0.35.x)."""
import threading
import time

import pytest

import olvadi
from conftest import CMD_READ, DEVICE_ADDRESS, command_of, peers_on_one_port, wait_for

THREADS = 8


def _run(threads):
    failures = []

    def guarded(target):
        def run():
            try:
                target()
            except BaseException as error:  # reported by the test's thread
                failures.append(error)
        return run

    started = [threading.Thread(target=guarded(t)) for t in threads]
    for t in started:
        t.start()
    for t in started:
        t.join(60)
    assert not any(t.is_alive() for t in started)
    if failures:
        raise failures[0]


def test_a_device_per_thread_no_crossed_values(start_sims):
    sims = start_sims([f"127.0.35.{k + 1}" for k in range(THREADS)])
    assert len({sim.port for sim in sims}) == 1

    def worker(k, sim):
        def run():
            with olvadi.Device(sim.address, sim.port, 2000) as device:
                for i in range(150):
                    stamp = bytes([k, i % 256]) * 4
                    device.write([(0x10, 2, k * 1000 + i), (0x20, 8, stamp)], ack=i % 2 == 0)
                    assert device.read([(0x20, 8), (0x10, 2), (0x12, 1)]) == [stamp, k * 1000 + i, 42]
        return run

    _run([worker(k, sim) for k, sim in enumerate(sims)])
    for sim in sims:
        assert sim.stop()["values_reads"] == 150


def test_devices_wait_in_parallel():
    # Silent devices: eight waits of 400 ms one after another would take 3.2 s.
    peers = peers_on_one_port([f"127.0.35.{k + 101}" for k in range(THREADS)])
    try:
        devices = [olvadi.Device(p.address, p.port, 400) for p in peers]

        def waiter(device):
            def run():
                with pytest.raises(olvadi.Timeout):
                    device.timestamp()
            return run

        start = time.monotonic()
        _run([waiter(d) for d in devices])
        took = time.monotonic() - start
        for d in devices:
            d.close()
        assert 0.39 <= took < 2.0
    finally:
        for p in peers:
            p.close()


def test_one_device_shared_by_threads(sim):
    # Against the rule, but safe: the calls take turns and each gets its own values.
    with olvadi.Device(sim.address, sim.port, 2000) as device:
        device.write([(0x100 + k, 4, k * 0x01010101) for k in range(THREADS)])

        def reader(k):
            def run():
                for i in range(100):
                    shape = [(0x100 + k, 4)] * (1 + i % 3) + [(0x30, 16)]
                    assert device.read(shape) == [k * 0x01010101] * (1 + i % 3) + [b"olvadi-sim value"]
            return run

        _run([reader(k) for k in range(THREADS)])


def test_close_from_another_thread_waits_for_the_call(peer):
    # A read waiting on a silent device, and close() from another thread: the
    # close waits for the read to end, then later calls raise Error 2.
    peer.script = lambda request, index: []
    device = olvadi.Device(DEVICE_ADDRESS, peer.port, 500)
    outcome = []

    def read():
        try:
            device.read([(0x10, 2)])
        except olvadi.Error as error:
            outcome.append(error.code)

    reading = threading.Thread(target=read)
    reading.start()
    assert wait_for(lambda: peer.requests)
    device.close()
    reading.join()
    assert outcome == [16]
    with pytest.raises(olvadi.Error) as caught:
        device.read([(0x10, 2)])
    assert caught.value.code == 2
    assert [command_of(r) for r in peer.requests] == [CMD_READ]
