"""The C library's result codes, their sentences, and the exceptions they become."""
from __future__ import annotations

import socket
import sys
from typing import Optional

# (name, code, sentence), in the order and with the words of the list in
# include/olvadi.h. The library's own text function is inline in the header,
# not exported, so the package keeps this copy; a test compares the two.
RESULTS = (
    ("OLVADI_OK", 0, "success"),
    ("OLVADI_ERR_ARGUMENT", 1, "invalid argument"),
    ("OLVADI_ERR_HANDLE", 2, "not a valid handle"),
    ("OLVADI_ERR_WRITE", 3, "writing to the device failed"),
    ("OLVADI_ERR_READ", 4, "reading from the device failed"),
    ("OLVADI_ERR_MEMORY", 6, "out of memory"),
    ("OLVADI_ERR_NET_INIT", 7, "the socket layer could not be started"),
    ("OLVADI_ERR_FRAME", 8, "malformed reply frame"),
    ("OLVADI_ERR_COMMAND", 9, "reply carries another command"),
    ("OLVADI_ERR_VALUES", 10, "reply too short for the requested values"),
    ("OLVADI_ERR_SEQUENCE", 11, "reply carries another sequence number"),
    ("OLVADI_ERR_NOT_REPLY", 12, "frame received is not a reply"),
    ("OLVADI_ERR_GENERAL", 13, "operation not supported or general failure"),
    ("OLVADI_ERR_SOCKET", 14, "socket operation failed"),
    ("OLVADI_ERR_BIND", 15, "the local address and port could not be bound"),
    ("OLVADI_ERR_RX_TIMEOUT", 16, "no reply from the device within the timeout"),
    ("OLVADI_ERR_TX_TIMEOUT", 17, "sending timed out"),
)

ARGUMENT = 1
HANDLE = 2
BIND = 15
_TIMEOUTS = (16, 17)
_TEXTS = {code: text for _, code, text in RESULTS}


def result_text(code: int) -> str:
    """The library's sentence for a result code; "unknown result code" for any other number."""
    return _TEXTS.get(code, "unknown result code")


class Error(Exception):
    """A call failed. ``code`` is the library's result code, ``text`` its sentence."""

    code: int
    text: str
    detail: Optional[str]

    def __init__(self, code: int, detail: Optional[str] = None) -> None:
        self.code = code
        self.text = result_text(code)
        self.detail = detail
        # One argument only: OSError (behind Timeout) would take two as errno
        # and strerror, and these codes are not errno values.
        super().__init__(self._message())

    def _message(self) -> str:
        message = f"{self.text} ({self.code})"
        return f"{message}: {self.detail}" if self.detail else message

    def __str__(self) -> str:
        return self._message()

    def __reduce__(self):  # type: ignore[override]
        return (type(self), (self.code, self.detail))


class Timeout(Error, TimeoutError):
    """No reply within the timeout (16), or sending timed out (17)."""


class InvalidArgument(Error, ValueError):
    """A bad argument (code 1), found by the package or by the library; nothing was sent."""

    def __init__(self, code: int = ARGUMENT, detail: Optional[str] = None) -> None:
        super().__init__(code, detail)


def error_for(code: int, detail: Optional[str] = None) -> Error:
    """The exception for a non-zero result code."""
    if code in _TIMEOUTS:
        return Timeout(code, detail)
    if code == ARGUMENT:
        return InvalidArgument(code, detail)
    return Error(code, detail)


def bind_hint(address: str, port: int) -> str:
    """What a failed bind (15) means, and what to try; the same words in every binding."""
    return _BIND_HINTS[bind_cause(address, port)].format(port=port, address=address, start=_unprivileged_port_start())


# The causes of a failed bind that this side can tell apart, each with its words.
_BIND_HINTS = {
    "privileged": "the local port {port} could not be bound on the address towards {address}: the library binds the "
                  "device's port number on this host too, and a port below {start} needs CAP_NET_BIND_SERVICE (or a "
                  "lower net.ipv4.ip_unprivileged_port_start)",
    "own_address": "the local port {port} could not be bound on the address towards {address}: the device is on this "
                   "host's own address and holds that port itself; run it on another loopback address such as "
                   "127.0.0.2",
    "held": "the local port {port} could not be bound on the address towards {address}: this program or another has "
            "that device open already, or another user's program holds the port (Linux: ss -ulpn 'sport = :{port}'; "
            "Windows, where a port serves one handle whatever its device: netstat -abno -p udp)",
}


def bind_cause(address: str, port: int) -> str:
    """Why a bind of the device's port towards ``address`` failed, as far as this process can tell."""
    if port < _unprivileged_port_start() and not _may_bind_privileged():
        return "privileged"
    if _sends_from(address) == address:
        return "own_address"
    return "held"


def _unprivileged_port_start() -> int:
    """The lowest port a process may bind without privilege: Linux's sysctl, 0 where no port needs privilege."""
    if not sys.platform.startswith("linux"):
        return 0
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


def _may_bind_privileged() -> bool:
    """Whether this process holds CAP_NET_BIND_SERVICE (bit 10 of its effective capabilities)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) >> 10 & 1)
    except (OSError, ValueError, IndexError):
        pass
    return True


def _sends_from(address: str) -> Optional[str]:
    """The local address the system sends from towards ``address``; a connected UDP socket sends nothing."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect((address, 9))
            return s.getsockname()[0]
    except OSError:
        return None


def invalid(detail: str) -> InvalidArgument:
    return InvalidArgument(ARGUMENT, detail)
