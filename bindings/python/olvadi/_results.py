"""The C library's result codes, their sentences, and the exceptions they become."""
from __future__ import annotations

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
    return (f"the local port {port} could not be bound on the address towards {address}. A device on this "
            "host's own address holds that port itself: run it on another loopback address such as 127.0.0.2. "
            "Otherwise another program holds the port, or this program has the device open already")


def invalid(detail: str) -> InvalidArgument:
    return InvalidArgument(ARGUMENT, detail)
