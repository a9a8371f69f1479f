"""bindings/contract-cases.json, the cases every binding runs, against a
silent device: the same bad input gives InvalidArgument with nothing sent,
and a device that never answers gives Timeout, as in every other binding."""
import json
import os
import re
import shutil
import subprocess
import sys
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


HINTS = CASES["bind_hints"]


def test_a_second_handle_to_a_device_names_the_port_and_what_to_try(peer):
    with olvadi.Device(DEVICE_ADDRESS, peer.port, DEVICE_TIMEOUT_MS):
        with pytest.raises(olvadi.Error) as caught:
            olvadi.Device(DEVICE_ADDRESS, peer.port, DEVICE_TIMEOUT_MS)
    assert caught.value.code == 15
    assert caught.value.detail == HINTS["held"].format(port=peer.port, address=DEVICE_ADDRESS)


def test_a_device_on_the_hosts_own_address_is_told_to_move(peer):
    # The library would bind 127.0.0.1:P and aim at 127.0.0.1:P, the very
    # endpoint it holds: 15 whether anything listens there or not, nothing sent.
    with pytest.raises(olvadi.Error) as caught:
        olvadi.Device("127.0.0.1", peer.port, DEVICE_TIMEOUT_MS)
    assert caught.value.code == 15
    assert caught.value.detail == HINTS["own_address"].format(port=peer.port, address="127.0.0.1")
    assert peer.requests == []


UNPRIVILEGED = """
import sys, olvadi
try:
    olvadi.Device(sys.argv[1], int(sys.argv[2]), 200).close()
    print("opened")
except olvadi.Error as e:
    print(e.code, e.detail)
"""


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root and setpriv to run a process without privilege")
def test_a_port_below_the_unprivileged_start_names_the_capability():
    # The library binds the device's port number on this host: as nobody, a
    # device on port 502 gives 15 and the capability to ask for; with the
    # capability (or as root) the same handle opens. Nothing is sent either way.
    start = int(open("/proc/sys/net/ipv4/ip_unprivileged_port_start").read())
    if start <= 502:
        pytest.skip(f"ports from {start} need no privilege on this host")
    command = [sys.executable, "-c", UNPRIVILEGED, "127.0.7.2", "502"]
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    without = subprocess.run(nobody + command, capture_output=True, text=True, env=env, cwd="/")
    assert without.stdout.strip() == "15 " + HINTS["privileged"].format(port=502, address="127.0.7.2", start=start), \
        without.stderr
    capable = ["--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"]
    with_cap = subprocess.run(nobody + capable + command, capture_output=True, text=True, env=env, cwd="/")
    assert with_cap.stdout.strip() == "opened", with_cap.stderr
