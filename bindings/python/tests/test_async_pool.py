"""AsyncDevice's native pool and completion ports: withdrawn calls at volume
send nothing, a thread that cannot start fails its calls with a clear error,
OLVADI_THREADS, the waiter thread of a loop that cannot watch a descriptor
(as Windows' Proactor loop), and the one wake-up per batch."""
import asyncio
import os
import subprocess
import sys
import time

import pytest

import olvadi
from olvadi import _async, _helper
from conftest import (CMD_READ, CMD_TIMESTAMP, DEVICE_ADDRESS, command_of, frame, peers_on_one_port, wait_for)


def answer_all(request, index):
    """Zeros: 8 bytes for a timestamp, 2 for a read of one 2-byte item."""
    return [frame(command_of(request), request[6], bytes(8 if command_of(request) == CMD_TIMESTAMP else 2))]


@pytest.fixture
def idle_briefly():
    native = _helper.helper()
    native.configure(_helper.thread_limit(), 50)
    yield native
    native.configure(_helper.thread_limit(), _helper.IDLE_MS)


def test_withdrawn_calls_send_nothing_at_volume(peer):
    # 200 calls queued behind one that the peer leaves unanswered; every
    # other one cancelled while queued. Exactly the ones not cancelled reach
    # the peer, in order.
    peer.script = lambda request, index: answer_all(request, index) if index else []

    async def main():
        async with olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 300) as device:
            first = asyncio.create_task(device.timestamp())
            while not peer.requests:
                await asyncio.sleep(0.005)
            tasks = [asyncio.create_task(device.read([(0x10 + n, 2)])) for n in range(200)]
            await asyncio.sleep(0)  # each task has queued its call
            for task in tasks[::2]:
                task.cancel()
            with pytest.raises(olvadi.Timeout):
                await first
            outcomes = await asyncio.gather(*tasks, return_exceptions=True)
            assert all(isinstance(o, asyncio.CancelledError) for o in outcomes[::2])
            assert all(o == [0] for o in outcomes[1::2])

    asyncio.run(main())
    assert [command_of(r) for r in peer.requests] == [CMD_TIMESTAMP] + [CMD_READ] * 100
    # The reads that reached the peer are the odd ones, in order (the id is
    # the request's first item).
    ids = [int.from_bytes(r[8:12], "big") for r in peer.requests[1:]]
    assert ids == [0x10 + n for n in range(1, 200, 2)]


def test_a_thread_that_cannot_start_fails_its_calls(peer, idle_briefly):
    peer.script = answer_all

    async def main():
        async with olvadi.AsyncDevice(DEVICE_ADDRESS, peer.port, 300) as device:
            assert wait_for(lambda: idle_briefly.threads() == 0)
            # No thread runs and none can start: the calls fail at once, and
            # clearly, rather than wait for a thread that will not come.
            idle_briefly.fail_thread_starts(1000)
            start = time.monotonic()
            outcomes = await asyncio.gather(device.read([(0x10, 2)]), device.timestamp(), return_exceptions=True)
            assert time.monotonic() - start < 1
            idle_briefly.fail_thread_starts(0)
            for outcome in outcomes:
                assert type(outcome) is RuntimeError
                assert "no thread could be started" in str(outcome) and f"{DEVICE_ADDRESS}:{peer.port}" in str(outcome)
            assert not peer.requests  # nothing was sent
            # Threads start again: the device works.
            assert await device.timestamp() == (0, 0)
    asyncio.run(main())


def test_a_thread_that_cannot_start_leaves_calls_to_the_running_ones():
    # Two devices; one thread holds the silent one's call, the second cannot
    # start, so the answering device's call waits for the first thread
    # instead of failing.
    silent, answering = peers_on_one_port(["127.0.33.1", "127.0.33.2"])
    answering.script = answer_all
    native = _helper.helper()
    native.configure(_helper.thread_limit(), 50)

    async def main():
        assert wait_for(lambda: native.threads() == 0)
        mute = olvadi.AsyncDevice(silent.address, silent.port, 300)
        live = olvadi.AsyncDevice(answering.address, answering.port, 300)
        waiting = asyncio.create_task(mute.timestamp())
        while not silent.requests:
            await asyncio.sleep(0.005)
        native.fail_thread_starts(1000)
        start = time.monotonic()
        assert await live.timestamp() == (0, 0)
        assert time.monotonic() - start >= 0.2  # after the silent call's timeout
        native.fail_thread_starts(0)
        with pytest.raises(olvadi.Timeout):
            await waiting
        await mute.close()
        await live.close()

    try:
        asyncio.run(main())
    finally:
        native.fail_thread_starts(0)
        native.configure(_helper.thread_limit(), _helper.IDLE_MS)
        silent.close()
        answering.close()


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch a descriptor, as Windows' Proactor loop."""

    def add_reader(self, *args):
        raise NotImplementedError


def test_a_loop_without_add_reader_gets_its_results_through_the_waiter(sim):
    async def main():
        async with olvadi.AsyncDevice(sim.address, sim.port, 1000) as device:
            for _ in range(200):
                values = await asyncio.gather(*(device.read([(0x10, 2), (0x12, 1)]) for _ in range(4)),
                                              device.timestamp())
                assert values[:4] == [[1234, 42]] * 4 and values[4][1] <= 999_999
        return _async._ports[asyncio.get_running_loop()]

    loop = NoReaderLoop()
    try:
        port = loop.run_until_complete(main())
        assert not port.pending
    finally:
        loop.close()


def test_one_wake_up_for_a_batch(sim):
    # 50 calls finish while the loop is held up: they reach it in one take.
    async def main():
        async with olvadi.AsyncDevice(sim.address, sim.port, 1000) as device:
            port = _async._port_for(asyncio.get_running_loop())
            takes = []
            real = port.take

            def counting(*args):
                n = real(*args)
                takes.append(n)
                return n

            port.take = counting
            tasks = [asyncio.ensure_future(device.read([(0x12, 1)])) for _ in range(50)]
            await asyncio.sleep(0)  # each task has queued its call
            time.sleep(0.5)  # the loop is busy; the calls finish meanwhile
            results = await asyncio.gather(*tasks)
            port.take = real
            assert results == [[42]] * 50
            assert max(takes) >= 45 and len([n for n in takes if n]) <= 3, takes

    asyncio.run(main())


@pytest.mark.parametrize("value, message", [
    ("0", 'OLVADI_THREADS "0" is not a whole number from 1 to 1024'),
    ("1025", 'OLVADI_THREADS "1025" is not a whole number from 1 to 1024'),
    ("two", 'OLVADI_THREADS "two" is not a whole number from 1 to 1024'),
    (" 4", 'OLVADI_THREADS " 4" is not a whole number from 1 to 1024'),
])
def test_a_bad_thread_limit_is_refused_at_the_first_asyncdevice(value, message):
    assert _helper.thread_limit({}) == 0 and _helper.thread_limit({"OLVADI_THREADS": ""}) == 0
    assert _helper.thread_limit({"OLVADI_THREADS": "1024"}) == 1024
    with pytest.raises(ValueError) as refused:
        _helper.thread_limit({"OLVADI_THREADS": value})
    assert str(refused.value) == message


LIMIT_SCRIPT = """
import asyncio, sys, time
import olvadi

async def main(endpoints):
    devices = [olvadi.AsyncDevice(a, int(p), 300) for a, p in (e.rsplit(":", 1) for e in endpoints)]
    start = time.monotonic()
    outcomes = await asyncio.gather(*(d.timestamp() for d in devices), return_exceptions=True)
    assert all(isinstance(o, olvadi.Timeout) for o in outcomes), outcomes
    print(round((time.monotonic() - start) / 0.3))

asyncio.run(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("limit, timeouts", [("", 1), ("2", 2)])
def test_olvadi_threads_limits_the_calls_under_way(limit, timeouts):
    # Four silent devices at 300 ms: all at once without a limit; two at a
    # time over two threads.
    peers = peers_on_one_port([f"127.0.34.{i}" for i in range(1, 5)])
    try:
        env = dict(os.environ, OLVADI_THREADS=limit)
        done = subprocess.run([sys.executable, "-c", LIMIT_SCRIPT] + [f"{p.address}:{p.port}" for p in peers],
                              env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert int(done.stdout.strip()) == timeouts
    finally:
        for p in peers:
            p.close()


def test_a_bad_thread_limit_raises_from_asyncdevice():
    env = dict(os.environ, OLVADI_THREADS="many")
    done = subprocess.run([sys.executable, "-c", "import olvadi\ntry:\n    olvadi.AsyncDevice('127.0.0.2', 9)\n"
                           "except ValueError as e:\n    print(e)\n"], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.strip() == 'OLVADI_THREADS "many" is not a whole number from 1 to 1024', done.stderr


def test_without_the_helper_asyncdevice_says_where_it_looked(tmp_path):
    # A library of one's own build with no helper beside it, and a package
    # that carries none: Device works, AsyncDevice raises ImportError.
    from pathlib import Path
    import shutil
    if (Path(olvadi.__file__).parent / _helper.HELPER_FILE).exists():
        pytest.skip("the package carries its own helper (a wheel)")
    library = tmp_path / Path(olvadi.library_path).name
    shutil.copyfile(olvadi.library_path, library)
    script = ("import olvadi\nprint(olvadi.version())\ntry:\n    olvadi.AsyncDevice('127.0.0.2', 9)\n"
              "except ImportError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, OLVADI_LIBRARY=str(library)),
                          capture_output=True, text=True, timeout=60)
    lines = done.stdout.splitlines()
    assert lines[0] == "(2, 1)", done.stderr
    assert lines[1].startswith("olvadi: AsyncDevice's helper (") and "could not be loaded" in lines[1]
    assert any(str(tmp_path / _helper.HELPER_FILE) in line for line in lines[2:]), lines
