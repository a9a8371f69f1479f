#!/usr/bin/env python3
"""Reads a device's values and writes some back, through the olvadi package.

    python3 first_read.py [ADDRESS [PORT]]      default 127.0.0.2 5020
"""
import sys

import olvadi

address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.2"
port = int(sys.argv[2]) if len(sys.argv) > 2 else 5020

print("olvadi", olvadi.version())  # (2, 1)
with olvadi.Device(address, port, timeout_ms=500) as device:
    speed, total, block = device.read([(0x10, 2), (0x11, 4), (0x20, 8)])
    print(speed, total, block.hex())  # ints for lengths 0 to 4, bytes above
    device.write([(0x10, 2, 0x1234), (0x20, 8, bytes.fromhex("0011223344556677"))])
    device.write([(0x12, 1, 42)], ack=False)  # no acknowledgement awaited
    number, block = device.read([(0x10, 2), (0x20, 8)])
    print(hex(number), block.hex())
    try:
        device.write([(0x10, 2, 0x10000)])  # does not fit 2 bytes: nothing is sent
    except olvadi.InvalidArgument as error:  # also a ValueError
        print("refused, code", error.code, "-", error)
