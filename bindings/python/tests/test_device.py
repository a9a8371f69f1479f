"""Every method of Device against the olvadi-sim program."""
import enum
import gc

import pytest

import olvadi
from conftest import DEVICE_ADDRESS

SAMPLE = [(0x10, 2), (0x11, 4), (0x12, 1), (0x20, 8), (0x30, 16), (0x40, 0)]
SAMPLE_VALUES = [1234, 123456, 42, bytes.fromhex("0123456789abcdef"), b"olvadi-sim value", 0]


def test_version():
    assert olvadi.version() == (2, 1)


def test_timestamp(sim):
    with olvadi.Device(sim.address, sim.port, 1000) as device:
        first = device.timestamp()
        second = device.timestamp()
    assert all(type(word) is int for word in first + second)
    assert 0 <= first[1] < 1_000_000 and 0 <= second[1] < 1_000_000
    assert second >= first  # the simulator counts (first, second) up from its start
    assert sim.stop()["timestamp_reads"] == 2


def test_read_gives_ints_and_bytes_in_order(sim):
    with olvadi.Device(sim.address, sim.port) as device:
        values = device.read(SAMPLE)
        assert values == SAMPLE_VALUES
        assert [type(v) for v in values] == [int, int, int, bytes, bytes, int]
        # Fitted to the right by the simulator: the same id at other lengths.
        assert device.read([(0x10, 4), (0x10, 1), (0x20, 5)]) == [1234, 0xD2, bytes.fromhex("6789abcdef")]
        assert device.read(((0x12, 1),)) == [42]


def test_write_then_read_back(sim):
    with olvadi.Device(sim.address, sim.port) as device:
        device.write([(0x10, 2, 0xFFFF), (0x11, 4, 0xDEADBEEF), (0x12, 1, 0), (0x20, 8, b"\x00\x11\x22\x33\x44\x55\x66\x77"),
                      (0x40, 0, 0)])
        assert device.read([(0x10, 2), (0x11, 4), (0x12, 1), (0x20, 8)]) == [0xFFFF, 0xDEADBEEF, 0, bytes.fromhex("0011223344556677")]
        # Without acknowledgement; any bytes-like value of the right size.
        device.write([(0x20, 8, bytearray(b"ABCDEFGH")), (0x30, 16, memoryview(b"0123456789abcdef")), (0x10, 2, 7)], ack=False)
        assert device.read([(0x20, 8), (0x30, 16), (0x10, 2)]) == [b"ABCDEFGH", b"0123456789abcdef", 7]
        import array
        device.write([(0x20, 8, array.array("I", [0x01020304, 0x05060708]))])
        assert device.read([(0x20, 8)]) == [array.array("I", [0x01020304, 0x05060708]).tobytes()]
    counters = sim.stop()
    assert counters["values_writes"] == 3 and counters["entries_stored"] == 9


def test_repeated_shapes_give_fresh_values(sim):
    # The records of a shape are reused: each read must still give its own
    # values, and bytes handed out before must not change.
    items = [(0x10, 2), (0x20, 8)]
    with olvadi.Device(sim.address, sim.port) as device:
        before = device.read(items)
        for n in range(1, 50):
            device.write([(0x10, 2, n), (0x20, 8, bytes([n]) * 8)])
            assert device.read(items) == [n, bytes([n]) * 8]
            device.read([(0x30, 16)] * (n % 5 + 1))  # other shapes in between
        assert before == [1234, bytes.fromhex("0123456789abcdef")]


def test_int_like_ids_lengths_and_values(sim):
    class Id(enum.IntEnum):
        SPEED = 0x10

    with olvadi.Device(sim.address, sim.port) as device:
        device.write([[Id.SPEED, 2, Id.SPEED], (0x12, True, True)])
        assert device.read([[Id.SPEED, 2], (0x12, 1)]) == [0x10, 1]


def test_as_many_items_as_one_call_takes(sim):
    # One C call, which the library splits over as many frames as it needs;
    # one item more is refused (bindings/contract-cases.json).
    count = olvadi.ITEMS_MAX
    with olvadi.Device(sim.address, sim.port, 2000) as device:
        device.write([(i, 1, i & 0xFF) for i in range(count)])
        values = device.read([(i, 1) for i in range(count)])
        with pytest.raises(olvadi.InvalidArgument):
            device.read([(i, 1) for i in range(count + 1)])
    assert values == [i & 0xFF for i in range(count)]
    assert sim.stop()["entries_stored"] == count


def test_largest_items_one_datagram_carries(sim):
    big_read, big_write = 65_497, 65_490
    payload = bytes(range(256)) * (big_write // 256) + bytes(big_write % 256)
    with olvadi.Device(sim.address, sim.port) as device:
        device.write([(0x50, big_write, payload)])
        assert device.read([(0x50, big_read)]) == [bytes(big_read - big_write) + payload]
        for items in ([(0x50, big_read + 1)], [(0x10, 2), (0x50, 65_535)]):
            with pytest.raises(olvadi.InvalidArgument):
                device.read(items)
        with pytest.raises(olvadi.InvalidArgument):
            device.write([(0x50, big_write + 1, bytes(big_write + 1))])
    c = sim.stop()
    assert (c["values_reads"], c["values_writes"]) == (1, 1)


def test_empty_lists_are_refused_and_send_nothing(sim):
    with olvadi.Device(sim.address, sim.port) as device:
        for call in (lambda: device.read([]), lambda: device.write(())):
            with pytest.raises(olvadi.InvalidArgument, match="the list of items is empty"):
                call()
    assert sim.received() == 0


def test_properties_and_repr(sim):
    device = olvadi.Device(sim.address, sim.port, 250)
    assert (device.address, device.port, device.timeout_ms, device.closed) == (sim.address, sim.port, 250, False)
    assert repr(device) == f"<olvadi.Device {sim.address}:{sim.port} timeout_ms=250 open>"
    device.close()
    assert device.closed and repr(device).endswith(" closed>")


@pytest.mark.parametrize("call", [
    lambda d: d.read([(0x10, 2)]),
    lambda d: d.write([(0x10, 2, 1)]),
    lambda d: d.timestamp(),
    lambda d: d.__enter__(),
], ids=["read", "write", "timestamp", "enter"])
def test_use_after_close(sim, call):
    device = olvadi.Device(sim.address, sim.port)
    device.close()
    device.close()  # any number of times
    with pytest.raises(olvadi.Error) as caught:
        call(device)
    assert type(caught.value) is olvadi.Error
    assert caught.value.code == 2 and caught.value.text == "not a valid handle"
    assert sim.received() == 0


def test_one_device_per_device_port(sim):
    # The handle binds the device's port number on 127.0.0.1; a second one
    # cannot, until the first is closed (by the with block, or by being dropped).
    with olvadi.Device(sim.address, sim.port):
        with pytest.raises(olvadi.Error) as caught:
            olvadi.Device(sim.address, sim.port)
        assert caught.value.code == 15
    with pytest.raises(RuntimeError):
        with olvadi.Device(sim.address, sim.port):
            raise RuntimeError("closes on the way out")
    dropped = olvadi.Device(sim.address, sim.port)
    del dropped
    gc.collect()
    with olvadi.Device(sim.address, sim.port) as device:
        assert device.read([(0x12, 1)]) == [42]


@pytest.mark.parametrize("args", [
    ("localhost", 5020),        # the library takes dotted-decimal IPv4 only
    ("127.0.0.2.1", 5020),
    ("", 5020),
    ("127.0.0.2\0junk", 5020),  # would be cut short at the NUL by C
    ("127.0.0.\u0662", 5020),
    (b"127.0.0.2", 5020),
    (None, 5020),
    (DEVICE_ADDRESS, 0),
    (DEVICE_ADDRESS, 65536),
    (DEVICE_ADDRESS, -1),
    (DEVICE_ADDRESS, "5020"),
    (DEVICE_ADDRESS, 5020.0),
    (DEVICE_ADDRESS, 5020, -1),
    (DEVICE_ADDRESS, 5020, 4_294_968),
    (DEVICE_ADDRESS, 5020, 2**32 + 10),
    (DEVICE_ADDRESS, 5020, None),
])
def test_bad_constructor_arguments(args):
    with pytest.raises(olvadi.InvalidArgument) as caught:
        olvadi.Device(*args)
    assert caught.value.code == 1 and isinstance(caught.value, ValueError)


def test_longest_timeout(peer):
    with olvadi.Device(DEVICE_ADDRESS, peer.port, 4_294_967) as device:
        assert device.timeout_ms == 4_294_967
