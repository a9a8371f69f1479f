"""Fixtures: the olvadi-sim program, and a scripted UDP peer on 127.0.0.2;
many of either on one port, each on an address of its own.

The package is imported from wherever Python finds it (an installed copy, or
bindings/python on PYTHONPATH); the C library from OLVADI_LIBRARY, which
defaults to the build in build/default unless the package carries a library
of its own (an installed wheel). OLVADI_SIM names the simulator.
"""
from __future__ import annotations

import importlib.util
import os
import select
import signal
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional

import pytest

ROOT = Path(__file__).resolve().parents[3]
BUILD = ROOT / "build" / "default"
LIBRARY_FILES = ("libolvadi.so.2", "olvadi.dll")
_spec = importlib.util.find_spec("olvadi")  # found, not imported yet
BUNDLED = bool(_spec and _spec.origin) and any((Path(_spec.origin).parent / f).exists() for f in LIBRARY_FILES)
if not BUNDLED:
    os.environ.setdefault("OLVADI_LIBRARY", str(BUILD / "libolvadi.so.2"))
SIM = Path(os.environ.get("OLVADI_SIM", BUILD / "tools" / "sim" / "olvadi-sim"))
SAMPLE_VALUES = ROOT / "tools" / "sim" / "sample-values.txt"
HEADER = ROOT / "include" / "olvadi.h"
DEVICE_ADDRESS = "127.0.0.2"

CMD_TIMESTAMP = 0x0583
CMD_WRITE = 0x1183
CMD_READ = 0x1283


def library_side_free(port: int) -> bool:
    """Whether the port the library will bind for a device on this port
    (127.0.0.1, the same number) is free: the system chose the device's port
    on 127.0.0.2 alone, and any other program may hold it on 127.0.0.1."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


ATTEMPTS = 20


class PortTaken(Exception):
    """A device could not have the port asked for on its address."""


class Sim:
    """One olvadi-sim process: by default on 127.0.0.2, a port of the
    system's choosing whose counterpart on 127.0.0.1 is free; given an
    address and a port, there or PortTaken (see on_one_port)."""

    def __init__(self, *options: str, values: bool = True, address: Optional[str] = None,
                 port: Optional[int] = None) -> None:
        command = [str(SIM), "--address", address or DEVICE_ADDRESS, "--port", str(port or 0)]
        if values:
            command += ["--values", str(SAMPLE_VALUES)]
        for _ in range(ATTEMPTS):
            self.process = subprocess.Popen(command + list(options), stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
            line = self.process.stdout.readline()
            if not line.startswith("listening on "):
                self.process.kill()
                why = f"olvadi-sim did not start: {line!r} {self.process.stderr.read()}"
                self.process.wait()
                if address is not None:
                    raise PortTaken(why)
                raise RuntimeError(why)
            self.address, bound = line.split()[-1].rsplit(":", 1)
            self.port = int(bound)
            if address is not None or library_side_free(self.port):
                break
            self.process.terminate()
            self.process.communicate(timeout=10)
        else:
            raise RuntimeError("no port free on both 127.0.0.2 and 127.0.0.1 for olvadi-sim")
        self._counters: Optional[Dict[str, int]] = None

    def stop(self) -> Dict[str, int]:
        """Stops the simulator; its counters."""
        if self._counters is None:
            self.process.send_signal(signal.SIGTERM)
            _, err = self.process.communicate(timeout=10)
            last = err.strip().splitlines()[-1]
            self._counters = {k: int(v) for k, v in (w.split("=") for w in last.split(";", 1)[1].split())}
        return self._counters

    def received(self) -> int:
        """Every request the simulator received, carried out or dropped (it stops)."""
        c = self.stop()
        return c["timestamp_reads"] + c["values_reads"] + c["values_writes"] + c["malformed"] + c["dropped_reply_too_large"]


def library_refuses(address: str, port: int) -> bool:
    """Whether the library refuses a handle to this device with 15:
    something other than this user's handles holds the port on the
    library's side (127.0.0.1). Creating a handle sends nothing."""
    import olvadi  # after OLVADI_LIBRARY is set

    try:
        olvadi.Device(address, port, 100).close()
        return False
    except olvadi.Error as error:
        if error.code == 15:
            return True
        raise


def on_one_port(addresses, start, stop, port_of=lambda device: device.port) -> list:
    """A device on each address, all on one port number, as a plant's
    identical devices are: the system chooses the port for the first, the
    others are bound to it. If one of them cannot have it (start raises
    PortTaken), or the library cannot bind it for the first, every device
    of the set is stopped and the set tried again on a new port."""
    for _ in range(ATTEMPTS):
        devices = []
        try:
            devices.append(start(addresses[0], 0))
            port = port_of(devices[0])
            if library_refuses(addresses[0], port):
                raise PortTaken(f"the library's side of port {port}")
            for address in addresses[1:]:
                devices.append(start(address, port))
            return devices
        except PortTaken:
            for device in devices:
                stop(device)
        except BaseException:
            for device in devices:
                stop(device)
            raise
    raise RuntimeError(f"no port free for {len(addresses)} devices from {addresses[0]} on")


def bind_socket(address: str, port: int) -> socket.socket:
    """A UDP socket on address:port (0: of the system's choosing), or PortTaken."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((address, port))
    except OSError as error:
        sock.close()
        raise PortTaken(f"{address}:{port}: {error}") from None
    return sock


def sockets_on_one_port(addresses) -> List[socket.socket]:
    return on_one_port(addresses, bind_socket, lambda s: s.close(), port_of=lambda s: s.getsockname()[1])


@pytest.fixture
def start_sim():
    """start_sim(*options) -> Sim; every simulator is stopped afterwards."""
    started: List[Sim] = []

    def start(*options: str, values: bool = True) -> Sim:
        sim = Sim(*options, values=values)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def start_sims():
    """start_sims(addresses, *options) -> [Sim], one on each address, all on
    one port (on_one_port); every simulator is stopped afterwards."""
    started: List[Sim] = []

    def start(addresses, *options: str, values: bool = True) -> List[Sim]:
        sims = on_one_port(addresses, lambda a, p: Sim(*options, values=values, address=a, port=p), Sim.stop)
        started.extend(sims)
        return sims

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim) -> Sim:
    return start_sim()


def frame(command: int, sequence: int, payload: bytes = b"", flags: int = 0x40, no_reply: int = 0) -> bytes:
    """A frame with markers and a length field equal to its size; by default a reply."""
    length = len(payload) + 10
    return (struct.pack(">HHBBBB", 0xF05A, length, command & 0xFF, (command >> 8) | flags, sequence, no_reply)
            + payload + b"\xa5\x0f")


def command_of(request: bytes) -> int:
    return request[4] | (request[5] & 0x3F) << 8


def device_socket() -> socket.socket:
    """A UDP socket on 127.0.0.2, on a port whose counterpart on 127.0.0.1
    is free for the library to bind."""
    for _ in range(ATTEMPTS):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((DEVICE_ADDRESS, 0))
        if library_side_free(sock.getsockname()[1]):
            return sock
        sock.close()
    raise RuntimeError("no port free on both 127.0.0.2 and 127.0.0.1 for a device")


class Peer:
    """A scripted device: a UDP socket (by default on 127.0.0.2) whose
    answers a test chooses. ``script(request, index)`` returns the datagrams
    to send back (bytes, or (delay_seconds, bytes)); the default answers
    nothing."""

    def __init__(self, sock: Optional[socket.socket] = None) -> None:
        self.socket = sock or device_socket()
        self.address, self.port = self.socket.getsockname()
        self.requests: List[bytes] = []
        self.arrivals: List[float] = []  # time.monotonic() of each request
        self.script: Callable[[bytes, int], list] = lambda request, index: []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            ready, _, _ = select.select([self.socket], [], [], 0.02)
            if not ready:
                continue
            request, sender = self.socket.recvfrom(65536)
            index = len(self.requests)
            self.arrivals.append(time.monotonic())
            self.requests.append(request)
            for answer in self.script(request, index):
                delay, datagram = answer if isinstance(answer, tuple) else (0, answer)
                if delay:
                    time.sleep(delay)
                self.socket.sendto(datagram, sender)

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        self.socket.close()


def peers_on_one_port(addresses) -> List[Peer]:
    """A silent Peer on each address, all on one port (on_one_port)."""
    return on_one_port(addresses, lambda a, p: Peer(bind_socket(a, p)), Peer.close)


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.close()


def wait_for(condition: Callable[[], bool], seconds: float = 2.0) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.005)
    return condition()
