"""Reads, writes and reads back two values, and the device's timestamp.

  python read_write.py ADDRESS PORT
"""
import sys

import olvadi

address, port = sys.argv[1], int(sys.argv[2])
with olvadi.Device(address, port, timeout_ms=500) as device:
    first, second = device.timestamp()
    speed, block = device.read([(0x10, 2), (0x20, 8)])  # an int, 8 bytes
    print(f"speed {speed}, block {block.hex()}")
    device.write([(0x10, 2, speed + 1), (0x20, 8, bytes(8))])
    try:
        print("read back:", device.read([(0x10, 2), (0x20, 8)]))
    except olvadi.Timeout:
        print("no reply within 500 ms")
