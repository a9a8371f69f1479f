"""bindings/contract-cases.json, the cases every binding runs, against a
silent device: the same bad input gives InvalidArgument with nothing sent,
and a device that never answers gives Timeout, as in every other binding."""
import json
import re
import time

import pytest

import olvadi
from conftest import DEVICE_ADDRESS, HEADER, ROOT

CASES = json.loads((ROOT / "bindings" / "contract-cases.json").read_text())
DEVICE_TIMEOUT_MS = CASES["device_timeout_ms"]


def value_of(value):
    """An item's value as the case gives it: an int, hex digits (bytes),
    {"zeros": n} (n zero bytes), or null (none)."""
    if isinstance(value, str):
        return bytes.fromhex(value)
    if isinstance(value, dict):
        return bytes(value["zeros"])
    return value


def items_of(case):
    items = [tuple(value_of(v) if i == 2 else v for i, v in enumerate(item)) for item in case["items"]]
    if "repeat" in case:
        items = (items * (case["repeat"] // len(items) + 1))[:case["repeat"]]
    return items


def run(case, peer):
    call = case["call"]
    if call == "open":
        device = olvadi.Device(case.get("address", DEVICE_ADDRESS), case.get("port", peer.port),
                               case.get("timeout_ms", DEVICE_TIMEOUT_MS))
        device.close()
        return
    with olvadi.Device(DEVICE_ADDRESS, peer.port, DEVICE_TIMEOUT_MS) as device:
        if call == "timestamp":
            device.timestamp()
        elif call == "read":
            device.read(items_of(case))
        else:
            device.write(items_of(case))


@pytest.mark.parametrize("case", CASES["cases"], ids=[c["name"] for c in CASES["cases"]])
def test_case(case, peer):
    if "python" in case.get("skip", {}):
        pytest.skip(case["skip"]["python"])
    expect = case["expect"]
    if expect == "ok":
        run(case, peer)
        return
    with pytest.raises(olvadi.Error) as caught:
        run(case, peer)
    error = caught.value
    assert error.text == olvadi.result_text(error.code)
    if expect == "argument":
        assert type(error) is olvadi.InvalidArgument and isinstance(error, ValueError)
        assert error.code == 1
        time.sleep(0.05)
        assert peer.requests == []
    else:
        assert type(error) is olvadi.Timeout and error.code == 16
        assert peer.requests


def test_limits_are_the_headers():
    header = HEADER.read_text()
    macros = {name: int(value) for name, value in re.findall(r"#define (OLVADI_\w+_MAX) (\d+)u", header)}
    assert macros == {"OLVADI_TIMEOUT_MS_MAX": olvadi.TIMEOUT_MS_MAX, "OLVADI_ITEMS_MAX": olvadi.ITEMS_MAX}


def test_a_port_taken_names_the_port_and_what_to_try(peer):
    with olvadi.Device(DEVICE_ADDRESS, peer.port, DEVICE_TIMEOUT_MS):
        with pytest.raises(olvadi.Error) as caught:
            olvadi.Device(DEVICE_ADDRESS, peer.port, DEVICE_TIMEOUT_MS)
    assert caught.value.code == 15
    assert f"the local port {peer.port} could not be bound on the address towards {DEVICE_ADDRESS}. " \
           "A device on this host's own address holds that port itself: run it on another loopback address " \
           "such as 127.0.0.2. Otherwise another program holds the port, or this program has the device open " \
           "already" in str(caught.value)
