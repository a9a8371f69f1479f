"""The checks of a call's arguments, made before anything is sent: the
package's rules, the same as every binding's (doc/bindings.md)."""
from __future__ import annotations

import operator
from collections.abc import Sequence as _SequenceABC
from itertools import chain
from typing import Any, List, Optional, Sequence, Tuple

from ._library import ITEMS_MAX, TIMEOUT_MS_MAX
from ._results import invalid

# The package checks what the C types cannot carry (numbers beyond their
# widths, a value that does not fit its length, a list longer than the 16-bit
# count) and an empty list, which it would otherwise have to lay out; the
# rest (an item too long for a datagram, the address) the library refuses
# with 1, sending nothing.
_U32_MAX = 0xFFFFFFFF
_U16_MAX = 0xFFFF


def _integer(value: Any, what: str) -> int:
    if type(value) is int:
        return value
    try:
        return operator.index(value)
    except TypeError:
        raise invalid(f"{what}: {value!r} is not an integer") from None


def _items(items: Any, what: str) -> Sequence[Any]:
    if not ((type(items) is list or type(items) is tuple)
            or (isinstance(items, _SequenceABC) and not isinstance(items, (str, bytes, bytearray)))):
        raise invalid(f"items must be a list or tuple of {what}, not {type(items).__name__}")
    if not items:
        raise invalid("the list of items is empty")
    if len(items) > ITEMS_MAX:
        raise invalid(f"{len(items)} items: one call takes at most {ITEMS_MAX}")
    return items


def _id_and_length(pos: int, ident: Any, length: Any) -> Tuple[int, int]:
    if type(ident) is not int:
        ident = _integer(ident, f"items[{pos}]: id")
    if type(length) is not int:
        length = _integer(length, f"items[{pos}]: length")
    if ident < 0 or ident > _U32_MAX:
        raise invalid(f"items[{pos}]: id {ident} is not in 0 to {_U32_MAX} (32 bits)")
    if length < 0 or length > _U16_MAX:
        raise invalid(f"items[{pos}]: length {length} is not in 0 to {_U16_MAX} (16 bits)")
    return ident, length


_PAIRS = frozenset((tuple, list))
_TWO = frozenset((2,))
_INT = frozenset((int,))


def _pairs(items: Any) -> Optional[Tuple[int, ...]]:
    """id0, length0, id1, length1, ... when items is a non-empty list or
    tuple of pairs of plain ints, their ranges not checked; None otherwise.
    Few Python steps: issuperset over a map builds no set."""
    if (type(items) is list or type(items) is tuple) and 0 < len(items) <= ITEMS_MAX \
            and _PAIRS.issuperset(map(type, items)) \
            and _TWO.issuperset(map(len, items)):
        key = tuple(chain.from_iterable(items))
        if _INT.issuperset(map(type, key)):
            return key
    return None


def _read_key(items: Any) -> Tuple[int, ...]:
    """id0, length0, id1, length1, ... of valid read items; InvalidArgument else."""
    # The common case checked whole; anything else, the empty list included,
    # takes the item by item way, which also names what is wrong.
    key = _pairs(items)
    if key is not None and min(key) >= 0 and max(key[0::2]) <= _U32_MAX and max(key[1::2]) <= _U16_MAX:
        return key
    return _read_key_item_by_item(items)


def _read_key_item_by_item(items: Any) -> Tuple[int, ...]:
    key: List[int] = []
    append = key.append
    for pos, item in enumerate(_items(items, "(id, length) pairs")):
        if not isinstance(item, (tuple, list)) or len(item) != 2:
            raise invalid(f"items[{pos}]: {item!r} is not an (id, length) pair")
        ident, length = item
        if type(ident) is not int or type(length) is not int or ident < 0 or ident > _U32_MAX \
                or length < 0 or length > _U16_MAX:
            ident, length = _id_and_length(pos, ident, length)
        append(ident)
        append(length)
    return tuple(key)


def _bytes_value(pos: int, value: Any, length: int) -> memoryview:
    if isinstance(value, (int, str)):
        raise invalid(f"items[{pos}]: a value of length {length} must be a bytes-like object, not {type(value).__name__}")
    try:
        view = memoryview(value)
    except TypeError:
        raise invalid(f"items[{pos}]: {type(value).__name__} is not a bytes-like object") from None
    if not view.c_contiguous:
        raise invalid(f"items[{pos}]: the value's buffer is not contiguous")
    if view.nbytes != length:
        raise invalid(f"items[{pos}]: the value has {view.nbytes} bytes, its length is {length}")
    return view if view.format == "B" and view.ndim == 1 else view.cast("B")


def _write_key(items: Any) -> Tuple[Tuple[int, ...], List[Any]]:
    key: List[int] = []
    values: List[Any] = []
    for pos, item in enumerate(_items(items, "(id, length, value) triples")):
        if not isinstance(item, (tuple, list)) or len(item) != 3:
            raise invalid(f"items[{pos}]: {item!r} is not an (id, length, value) triple")
        ident, length, value = item
        ident, length = _id_and_length(pos, ident, length)
        if length <= 4:
            if isinstance(value, (bytes, bytearray, memoryview)):
                raise invalid(f"items[{pos}]: a value of length {length} must be an int, not {type(value).__name__}")
            value = _integer(value, f"items[{pos}]: value")
            if value < 0 or value >> (8 * length):
                raise invalid(f"items[{pos}]: value {value} does not fit {length} byte{'' if length == 1 else 's'}")
        else:
            value = _bytes_value(pos, value, length)
        key.append(ident)
        key.append(length)
        values.append(value)
    return tuple(key), values


def open_arguments(address: Any, port: Any, timeout_ms: Any) -> Tuple[bytes, int, int]:
    """The address as the library takes it, the port and the timeout; the
    library reads the address itself, so only what ctypes cannot carry (not
    text, a NUL that would end it early) is refused here."""
    if not isinstance(address, str):
        raise invalid(f"address: {address!r} is not a str")
    try:
        target = address.encode("ascii")
    except UnicodeEncodeError:
        raise invalid(f"address: {address!r} is not a dotted-decimal IPv4 address") from None
    if b"\0" in target:
        raise invalid(f"address: {address!r} holds a NUL character")
    port = _integer(port, "port")
    if port < 1 or port > _U16_MAX:
        raise invalid(f"port: {port} is not in 1 to {_U16_MAX}")
    timeout_ms = _integer(timeout_ms, "timeout_ms")
    if timeout_ms < 0 or timeout_ms > TIMEOUT_MS_MAX:
        raise invalid(f"timeout_ms: {timeout_ms} is not in 0 to {TIMEOUT_MS_MAX}")
    return target, port, timeout_ms
