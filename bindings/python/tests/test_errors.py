"""What a Device raises: device faults from the simulator and from a scripted
peer, bad arguments with nothing sent, and a late reply."""
import time

import pytest

import olvadi
from conftest import CMD_READ, CMD_TIMESTAMP, CMD_WRITE, DEVICE_ADDRESS, command_of, frame, wait_for


def test_silent_device_times_out(peer):
    with olvadi.Device(DEVICE_ADDRESS, peer.port, 150) as device:
        for call in (device.timestamp, lambda: device.read([(0x10, 2)]), lambda: device.write([(0x10, 2, 1)])):
            start = time.monotonic()
            with pytest.raises(TimeoutError) as caught:
                call()
            took = time.monotonic() - start
            assert type(caught.value) is olvadi.Timeout and caught.value.code == 16
            assert caught.value.text == "no reply from the device within the timeout"
            assert 0.14 <= took < 1.5
        device.write([(0x10, 2, 1)], ack=False)  # waits for nothing
    assert wait_for(lambda: len(peer.requests) == 4)


@pytest.mark.parametrize("fault, code", [
    ("--wrong-sequence", 11),
    ("--garbage", 8),
])
def test_simulator_faults(start_sim, fault, code):
    sim = start_sim(fault, "1")
    with olvadi.Device(sim.address, sim.port, 500) as device:
        for call in (device.timestamp, lambda: device.read([(0x10, 2), (0x20, 8)]), lambda: device.write([(0x10, 2, 5)])):
            with pytest.raises(olvadi.Error) as caught:
                call()
            assert type(caught.value) is olvadi.Error and caught.value.code == code


def _answer(payload_for, **frame_options):
    """A script that answers each request with frame(its command, its
    sequence byte, payload_for(request)), changed by frame_options."""
    def script(request, index):
        options = {"command": command_of(request), "sequence": request[6]}
        options.update(frame_options)
        return [frame(payload=payload_for(request), **options)]
    return script


@pytest.mark.parametrize("script, code", [
    (_answer(lambda r: b"\x12\x34", flags=0x00), 12),                 # not marked as a reply
    (_answer(lambda r: b"\x12\x34", command=CMD_WRITE), 9),           # another command
    (_answer(lambda r: b"\x12"), 10),                                  # too short for the values
    (lambda r, i: [frame(CMD_READ, r[6], b"\x12\x34")[:-1]], 8),       # no end marker
    (lambda r, i: [b"\x00" * 9], 8),                                   # shorter than a frame
    (lambda r, i: [b""], 1),                                           # an empty datagram
], ids=["not-reply", "command", "short-values", "end-marker", "nine-bytes", "empty"])
def test_malformed_replies(peer, script, code):
    peer.script = script
    with olvadi.Device(DEVICE_ADDRESS, peer.port, 1000) as device:
        with pytest.raises(olvadi.Error) as caught:
            device.read([(0x10, 2)])
    assert caught.value.code == code
    assert isinstance(caught.value, olvadi.InvalidArgument) == (code == 1)


def test_timestamp_reply_of_the_wrong_size(peer):
    peer.script = _answer(lambda r: bytes(7))
    with olvadi.Device(DEVICE_ADDRESS, peer.port, 1000) as device:
        with pytest.raises(olvadi.Error) as caught:
            device.timestamp()
    assert caught.value.code == 13


def test_requests_on_the_wire(peer):
    # The exact frames the library sends for what the package was given.
    def script(request, index):
        command = command_of(request)
        if command == CMD_READ:
            return [frame(CMD_READ, request[6], bytes.fromhex("1234") + bytes.fromhex("0102030405 06"))]
        if command == CMD_TIMESTAMP:
            return [frame(CMD_TIMESTAMP, request[6], bytes.fromhex("00000001 00000002"))]
        return [frame(CMD_WRITE, request[6])]

    peer.script = script
    with olvadi.Device(DEVICE_ADDRESS, peer.port, 1000) as device:
        assert device.timestamp() == (1, 2)
        assert device.read([(0x01020304, 2), (0xA0B0C0D0, 6), (7, 0)]) == [0x1234, bytes.fromhex("010203040506"), 0]
        device.write([(0x11, 3, 0xABCDEF), (0x22, 4, 0xDEADBEEF), (0x33, 5, b"\x01\x02\x03\x04\x05"), (0x44, 0, 0)])
        device.write([(0x01020304, 2, 0x1234)], ack=False)
    assert wait_for(lambda: len(peer.requests) == 4)
    # A handle's first sequence byte is its own; the frames count up from it.
    first = peer.requests[0][6]
    assert [r[6] for r in peer.requests] == [(first + i) % 256 for i in range(4)]
    assert [(r[:6] + b"\0" + r[7:]).hex() for r in peer.requests] == [
        "f05a000a83050000a50f",
        "f05a0022831200000102030400020000a0b0c0d000060000000000070000 0000a50f".replace(" ", ""),
        "f05a0036831100000000001100" "03abcdef000000" "0000002200" "04deadbeef0000"
        "0000003300" "050102030405" "00" "00000044000000" "00" "a50f",
        "f05a0012831100010102030400021234a50f",
    ]


def test_late_reply_does_not_fail_the_next_read(peer):
    # The first request is answered only after its read timed out, just before
    # the answer to the second, and with other values: the second read must
    # pass the late one over and return its own.
    def script(request, index):
        if index == 0:
            return []
        late = frame(CMD_READ, peer.requests[0][6], b"\xde\xad")
        return [late, frame(CMD_READ, request[6], b"\x12\x34")]

    peer.script = script
    # Long enough for the peer to answer the second read on a busy machine.
    with olvadi.Device(DEVICE_ADDRESS, peer.port, 400) as device:
        with pytest.raises(olvadi.Timeout):
            device.read([(0x10, 2)])
        assert device.read([(0x10, 2)]) == [0x1234]
        peer.script = _answer(lambda r: b"\x56\x78")
        assert device.read([(0x10, 2)]) == [0x5678]


def test_late_reply_from_the_simulator(start_sim):
    sim = start_sim("--late", "300:1")
    with olvadi.Device(sim.address, sim.port, 100) as device:
        with pytest.raises(olvadi.Timeout):
            device.read([(0x10, 2)])
        time.sleep(0.35)  # the late reply is waiting in the socket now
        with pytest.raises(olvadi.Timeout):
            device.read([(0x10, 2)])  # passes the stale one over, then its own is late too
    assert sim.stop()["fault_late"] == 2


BAD_READS = [
    [(-1, 2)],
    [(2**32, 2)],
    [(1, -1)],
    [(1, 65_536)],
    [(1, 65_498)],                    # more than one datagram carries
    [(1.0, 2)],
    [(1, 2.0)],
    [("1", 2)],
    [(b"\x01", 2)],
    [(1, None)],
    [(1,)],
    [(1, 2, 3)],
    [{1, 2}],
    [5],
    [(0x10, 2), (2**32, 1)],          # a good item first: still nothing sent
    [(i, 1) for i in range(70_000)] + [(1, -1)],   # the bad one in the second call
    None,
    5,
    "ab",
    {(1, 2)},
    iter([(1, 2)]),
]

BAD_WRITES = [
    [(1, 1, 256)],
    [(1, 0, 1)],
    [(1, 4, 2**32)],
    [(1, 2, -1)],
    [(1, 2, 1.0)],
    [(1, 2, "1")],
    [(1, 2, b"\x00\x01")],            # an int for lengths up to 4
    [(1, 5, 12345)],                  # bytes above 4
    [(1, 5, b"1234")],
    [(1, 5, b"123456")],
    [(1, 5, "hello")],
    [(1, 5, None)],
    [(1, 8, memoryview(bytes(16))[::2])],   # not contiguous
    [(1, 65_491, bytes(65_491))],
    [(2**32, 1, 0)],
    [(1, -1, 0)],
    [(1, 2)],
    [(1, 2, 3, 4)],
    [(i, 1, 0) for i in range(70_000)] + [(1, 1, 256)],
    None,
    b"\x01\x02\x03",
]


def _short(value):
    text = repr(value)
    return text if len(text) < 40 else text[:37] + "..."


@pytest.mark.parametrize("items", BAD_READS, ids=_short)
def test_bad_read_items_send_nothing(peer, items):
    _refused_without_sending(peer, lambda device: device.read(items))


@pytest.mark.parametrize("items", BAD_WRITES, ids=_short)
def test_bad_write_items_send_nothing(peer, items):
    _refused_without_sending(peer, lambda device: device.write(items))
    _refused_without_sending(peer, lambda device: device.write(items, ack=False))


def _refused_without_sending(peer, call):
    peer.requests.clear()
    peer.script = _answer(lambda r: bytes(8))
    with olvadi.Device(DEVICE_ADDRESS, peer.port, 1000) as device:
        with pytest.raises(olvadi.InvalidArgument) as caught:
            call(device)
        assert caught.value.code == 1 and isinstance(caught.value, ValueError)
        assert caught.value.text == "invalid argument" and caught.value.detail
        # No TypeError or ctypes error behind it either.
        assert caught.value.__cause__ is None
        assert caught.value.__context__ is None or caught.value.__suppress_context__
        # Loopback keeps datagrams in order: once this request has arrived,
        # anything sent before it would have too.
        device.timestamp()
    assert [command_of(r) for r in peer.requests] == [CMD_TIMESTAMP]
