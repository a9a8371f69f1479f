#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/, in the input
layouts that parse_reply_fuzz.cpp, encoders_fuzz.cpp and differential_fuzz.cpp
describe: known-good and known-bad replies, item lists that pack, split and
overflow frames, and value stores read and written through the simulator."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def frame(command, flags, sequence, payload, no_reply=0):
    n = len(payload) + 10
    return (bytes([0xF0, 0x5A]) + struct.pack(">H", n & 0xFFFF) +
            bytes([command & 0xFF, (command >> 8) | flags, sequence, no_reply]) +
            payload + bytes([0xA5, 0x0F]))


def reply(command, sequence, payload):
    return frame(command, 0x40, sequence, payload)


TS, WRITE, READ = 0x0583, 0x1183, 0x1283


def parse_input(selector, sequence, lengths, datagram, command=0):
    head = bytes([selector, command & 0xFF, command >> 8, sequence, len(lengths)])
    return head + b"".join(bytes([n]) if n < 0xFF else b"\xFF" + struct.pack(">H", n) for n in lengths) + datagram


stamp = struct.pack(">II", 1, 2)
parse_seeds = {
    "timestamp": parse_input(0, 7, [], reply(TS, 7, stamp)),
    "timestamp-not-reply": parse_input(0, 7, [], frame(TS, 0, 7, stamp)),
    "timestamp-bit7": parse_input(0, 7, [], reply(TS, 7, stamp)[:5] + b"\xC5" + reply(TS, 7, stamp)[6:]),
    "timestamp-short": parse_input(0, 7, [], reply(TS, 7, stamp[:7])),
    "timestamp-wrong-command": parse_input(0, 7, [], reply(WRITE, 7, stamp)),
    "write-ack": parse_input(1, 3, [], reply(WRITE, 3, b"\x01\x02\x03\x04\x05")),
    "read-short": parse_input(2, 9, [2, 2], reply(READ, 9, b"\x12\x34\x56")),
    "read-mixed-short": parse_input(2, 9, [2, 6, 3, 1], reply(READ, 9, b"\x12\x34\x01\x02\x03\x04\x05\x06\xAA\xBB")),
    "read-two": parse_input(2, 0xFF, [2, 8], reply(READ, 0xFF, bytes(range(10)))),
    "read-sizes": parse_input(2, 1, [0, 1, 3, 4, 5, 300], reply(READ, 1, bytes((i * 7) & 0xFF for i in range(313)))),
    "read-large": parse_input(2, 2, [1500, 2500], reply(READ, 2, bytes((i * 13) & 0xFF for i in range(4000)))),
    "read-length-field-zero": parse_input(2, 4, [4], reply(READ, 4, b"\xDE\xAD\xBE\xEF")[:2] + b"\0\0" +
                                          reply(READ, 4, b"\xDE\xAD\xBE\xEF")[4:]),
    "read-trailing-zeros": parse_input(2, 4, [1], reply(READ, 4, b"\x01") + b"\0\0"),
    "other-command": parse_input(3, 5, [4], reply(0x0042, 5, b"\x01\x02\x03\x04"), command=0x0042),
    "nine-bytes": parse_input(2, 0, [1], reply(READ, 0, b"")[:9]),
    "empty": parse_input(1, 0, [], b""),
    "bad-end": parse_input(1, 0, [], reply(WRITE, 0, b"")[:8] + b"\xA5\x00"),
    "no-buffer": parse_input(0xFC, 0, [], reply(TS, 0, stamp)),
}


def encoder_input(write, bound_kind, raw_bound, wait, sequence, built, records, timestamp=False):
    flags = (1 if write else 0) | bound_kind << 1 | (8 if timestamp else 0)
    head = bytes([flags]) + struct.pack(">H", raw_bound) + bytes([wait, sequence, built])
    body = b"".join(struct.pack(">HIIB", length, id_, value, repeat) for length, id_, value, repeat in records)
    return head + body


FRAME_MAX, UDP = 0, 1
encoder_seeds = {
    "read-three": encoder_input(False, FRAME_MAX, 0, 0, 5, 0, [(2, 0x01020304, 0, 0), (6, 0xA0B0C0D0, 0, 0), (0, 7, 0, 0)]),
    "write-one": encoder_input(True, FRAME_MAX, 0, 1, 0, 0, [(2, 0x01020304, 0x1234, 0)]),
    "write-one-no-reply": encoder_input(True, FRAME_MAX, 0, 0, 0, 0, [(2, 0x01020304, 0x1234, 0)]),
    "write-entries": encoder_input(True, FRAME_MAX, 0, 1, 200, 127, [
        (3, 0x11, 0x00ABCDEF, 0), (4, 0x22, 0xDEADBEEF, 0), (3, 0x55, 0x12ABCDEF, 0), (5, 0x33, 0x0102, 0), (0, 0x44, 0, 0)]),
    "read-ten-thousand": encoder_input(False, FRAME_MAX, 0, 0, 250, 128, [(1, 0x100, 0, 0xF9)]),
    "read-ten-thousand-udp": encoder_input(False, UDP, 0, 0, 0, 0, [(1, 0x100, 0, 0xF9)]),
    "read-split-by-reply": encoder_input(False, FRAME_MAX, 0, 0, 1, 1, [(40000, 1, 9, 0), (30000, 2, 8, 0)]),
    "read-too-long": encoder_input(False, FRAME_MAX, 0, 0, 1, 1, [(65530, 1, 0, 0), (2, 2, 0, 0)]),
    "write-too-long": encoder_input(True, FRAME_MAX, 0, 1, 1, 1, [(65530, 1, 3, 0), (2, 2, 0, 0)]),
    "read-largest-udp": encoder_input(False, UDP, 0, 0, 7, 3, [(65497, 1, 0, 0), (65498, 2, 0, 0), (1, 3, 0, 3)]),
    "write-largest-udp": encoder_input(True, UDP, 0, 1, 7, 3, [(65490, 1, 5, 0), (65491, 2, 6, 0), (4, 3, 7, 3)]),
    "write-small-bound": encoder_input(True, 3, 40, 1, 9, 9, [
        (0, 1, 0, 4), (1, 2, 0xFF, 2), (5, 3, 11, 1), (12, 4, 12, 0), (30, 5, 13, 0), (2, 6, 0xABCD, 20)]),
    "read-small-bound": encoder_input(False, 3, 0, 0, 9, 9, [(0, 1, 0, 4), (8, 2, 0, 2), (1, 3, 0, 30)]),
    "write-many-udp": encoder_input(True, UDP, 0, 0, 0, 0, [(7, 0x1000, 1, 0xF2), (3, 0x2000, 0xABCDEF, 0xF3)]),
    "timestamp-wrap": encoder_input(False, 2, 18, 0, 0xFF, 128, [(4, 1, 0, 0)], timestamp=True),
}


def differential_input(operation, bound_kind, raw_bound, sequence, seconds, micros, stored, items):
    head = (bytes([operation | bound_kind << 2]) + struct.pack(">HBI", raw_bound, sequence, seconds) +
            struct.pack(">I", micros)[1:] + bytes([len(stored)]))
    body = b"".join(struct.pack(">BHB", key, length, seed) for key, length, seed in stored)
    body += b"".join(struct.pack(">BHBB", key, length, seed, repeat) for key, length, seed, repeat in items)
    return head + body


TIMESTAMP, READ_ONLY, WRITE_READ, WRITE_NO_REPLY = 0, 1, 2, 3
D_UDP, D_FRAME_MAX, D_RAW, D_SMALL = 0, 1, 2, 3
mixed_store = [(1, 2, 3), (2, 9, 4), (3, 0, 0), (4, 4, 5), (5, 300, 6)]
differential_seeds = {
    "timestamp": differential_input(TIMESTAMP, D_UDP, 0, 0xFF, 4000000000, 999999, [], []),
    "read-fitted": differential_input(READ_ONLY, D_UDP, 0, 1, 0, 0, mixed_store, [
        (1, 1, 0, 0), (1, 4, 0, 0), (2, 2, 0, 0), (2, 12, 0, 0), (3, 3, 0, 0), (4, 0, 0, 0), (5, 299, 0, 0),
        (5, 301, 0, 0), (9, 4, 0, 0), (9, 7, 0, 0)]),
    "read-three-small": differential_input(READ_ONLY, D_UDP, 0, 7, 0, 0, [(1, 2, 1), (2, 4, 2), (3, 1, 3)],
                                           [(1, 2, 0, 0), (2, 4, 0, 0), (3, 1, 0, 0)]),
    "read-65-by-1000": differential_input(READ_ONLY, D_UDP, 0, 7, 0, 0, [(1, 1000, 1)], [(1, 1000, 0, 64)]),
    "read-ten-thousand": differential_input(READ_ONLY, D_UDP, 0, 7, 0, 0, [(1, 1, 9)], [(1, 1, 0, 0xF9)]),
    "read-largest-udp": differential_input(READ_ONLY, D_UDP, 0, 7, 0, 0, [(1, 65497, 1)], [(1, 65497, 0, 1)]),
    "read-too-large-for-udp": differential_input(READ_ONLY, D_FRAME_MAX, 0, 7, 0, 0, [(1, 65526, 1)],
                                                 [(1, 65526, 0, 0)]),
    "write-read": differential_input(WRITE_READ, D_UDP, 0, 0x80, 0, 0, mixed_store, [
        (1, 1, 7, 0), (2, 3, 8, 0), (3, 5, 9, 0), (4, 4, 10, 1), (1, 2, 11, 0), (6, 0, 0, 0), (7, 1500, 12, 2)]),
    "write-no-reply": differential_input(WRITE_NO_REPLY, D_UDP, 0, 3, 0, 0, mixed_store, [
        (2, 2, 7, 0), (5, 40, 8, 0), (8, 3, 9, 3)]),
    "write-small-bound": differential_input(WRITE_READ, D_SMALL, 40, 9, 0, 0, [], [
        (1, 0, 0, 4), (2, 1, 1, 2), (3, 5, 2, 1), (4, 12, 3, 0), (5, 30, 4, 0), (6, 2, 5, 20)]),
    "write-raw-bound": differential_input(WRITE_READ, D_RAW, 3000, 9, 0, 0, [], [(1, 1000, 4, 9), (250, 3, 6, 30)]),
}



def probe_request_input(target, headers=(), offset=0):
    """probe_request_fuzz.cpp's layout: header count, offset selector, header values each ending at a newline,
    then the request target."""
    return bytes([len(headers), offset]) + b"".join(h + b"\n" for h in headers) + target


probe_request_seeds = {
    "good": probe_request_input(b"/probe?target=127.0.0.2:5020&module=sim"),
    "semicolon": probe_request_input(b"/probe?module=sim;target=127.0.0.2:5020"),
    "repeated": probe_request_input(b"/probe?target=127.0.0.2:5020&target=127.0.0.2:5020&module=sim&debug=true"),
    "empty-params": probe_request_input(b"/probe?&target=&module&&debug="),
    "encoded": probe_request_input(b"/probe?t%61rget=127.0.0.2%3A5020&module=s%69m&x=%zz+%4"),
    "named-default-port": probe_request_input(b"/probe?target=device-7.example&module=named", [b"9.5"], 0),
    "digits-and-dots": probe_request_input(b"/probe?target=127.0.3&module=named"),
    "hex-address": probe_request_input(b"/probe?target=0x7f.1:5020&module=sim"),
    "scrape-timeout": probe_request_input(b"/probe?target=127.0.0.2:5020&module=sim", [b"0.3"], 2),
    "scrape-timeout-twice": probe_request_input(b"/probe?target=127.0.0.2:5020&module=sim", [b"1", b"nan"], 1),
    "scrape-timeout-bad": probe_request_input(b"/probe?target=127.0.0.2:5020&module=a;b", [b"0x1p-30"], 3),
}

for target, seeds in (("fuzz_parse_reply", parse_seeds), ("fuzz_encoders", encoder_seeds),
                      ("fuzz_differential", differential_seeds), ("fuzz_probe_request", probe_request_seeds)):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
