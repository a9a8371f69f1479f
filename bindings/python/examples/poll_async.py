"""Polls several devices at once from one event loop, each every 200 ms for
three rounds; a device that does not answer costs its own timeout and holds
up nobody else.

  python poll_async.py ADDRESS:PORT...
"""
import asyncio
import sys

import olvadi

ITEMS = [(0x10, 2), (0x11, 4), (0x12, 1)]


async def poll(target: str) -> None:
    address, port = target.rsplit(":", 1)
    async with olvadi.AsyncDevice(address, int(port), timeout_ms=300) as device:
        for _ in range(3):
            try:
                print(target, await device.read(ITEMS))
            except olvadi.Timeout:
                print(target, "no reply")
            except olvadi.Error as error:
                print(target, "failed:", error)
            await asyncio.sleep(0.2)


async def main() -> None:
    await asyncio.gather(*(poll(target) for target in sys.argv[1:]))


asyncio.run(main())
