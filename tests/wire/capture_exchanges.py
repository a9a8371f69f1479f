#!/usr/bin/env python3
"""The exchanges that doc/protocol.md shows, captured from the command-line
client and the simulator, field by field.

A relay on 127.0.0.2 stands between the client and the simulator, so every
datagram is seen as it travels; each command's frames are written out with
what each field means. The port the relay got is written as 5020, the port
the guide shows.

    capture_exchanges.py --sim OLVADI_SIM --cli OLVADI --values FILE DIR [--record]

--record (or OLVADI_RECORD=1) writes DIR/NAME.txt from this run instead.

Without --record, each DIR/NAME.txt must be what this run captured, except
for what changes from run to run: the sequence byte of a fresh handle and
the simulator's clock.
"""
import argparse
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

COMMANDS = {0x0583: "timestamp read", 0x1183: "values write", 0x1283: "values read"}

# What each file shows: the client's arguments after the target.
SESSIONS = [
    ("timestamp", [["time"]]),
    ("read", [["get", "0x10:2", "0x11", "0x20:8"]]),
    ("write", [["set", "0x10:2=0x1234", "0x20:8=0011223344556677"], ["set", "--no-ack", "0x12:1=7"]]),
]


def hexes(data):
    return " ".join(f"{b:02x}" for b in data)


def field(data, text, width=30):
    return f"  {hexes(data):<{width}} {text}"


def describe(frame, request_lengths):
    """The lines for one frame; request_lengths are the item lengths of the read it answers."""
    n = len(frame)
    command = ((frame[5] & 0x3F) << 8) | frame[4]
    reply = bool(frame[5] & 0x40)
    name = COMMANDS.get(command, "unknown")
    lines = [
        field(frame[0:2], "start marker"),
        field(frame[2:4], f"frame length {int.from_bytes(frame[2:4], 'big')}"),
        field(frame[4:6], f"command 0x{command:04x}, {name}" + (", reply flag (0x40) set" if reply else "")),
        field(frame[6:7], f"sequence 0x{frame[6]:02x}" + (", repeated from the request" if reply else "")),
        field(frame[7:8], f"no_reply {frame[7]}" + ("" if reply else
                                                    (": no reply wanted" if frame[7] else ": a reply is wanted"))),
    ]
    payload = frame[8:n - 2]
    at = 0
    if command == 0x0583 and reply:
        lines.append(field(payload[0:4], f"first word: {int.from_bytes(payload[0:4], 'big')}"))
        lines.append(field(payload[4:8], f"second word: {int.from_bytes(payload[4:8], 'big')}"))
        at = 8
    elif command == 0x1283 and not reply:
        while at + 8 <= len(payload):
            entry = payload[at:at + 8]
            lines.append(field(entry, f"read entry: id 0x{int.from_bytes(entry[0:4], 'big'):x}, "
                                      f"length {int.from_bytes(entry[4:6], 'big')}"))
            at += 8
    elif command == 0x1283 and reply:
        for length in request_lengths:
            value = payload[at:at + length]
            text = f"{int.from_bytes(value, 'big')}" if 0 < length <= 4 else f"{length} bytes"
            lines.append(field(value, f"value: {text}"))
            at += length
    elif command == 0x1183 and not reply:
        while at + 6 <= len(payload):
            length = int.from_bytes(payload[at + 4:at + 6], "big")
            size = (6 + length + 3) // 4 * 4
            entry = payload[at:at + size]
            lines.append(field(entry[0:6], f"write entry: id 0x{int.from_bytes(entry[0:4], 'big'):x}, "
                                           f"length {length}"))
            pad = size - 6 - length
            padding = f" and {pad} zero byte{'s' if pad > 1 else ''}" if pad else ""
            lines.append(field(entry[6:], f"  the value{padding}: {'an' if size in (8, 11, 18) else 'a'} {size}-byte entry"))
            at += size
    if at < len(payload):
        lines.append(field(payload[at:], "payload"))
    lines.append(field(frame[n - 2:], "end marker"))
    return lines


class Relay:
    """Forwards datagrams between the client and the simulator, noting each."""

    def __init__(self, device):
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.2", 0))
        self.port = self.front.getsockname()[1]
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.2", 0))
        self.device = device
        self.client = None
        self.seen = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            ready, _, _ = select.select([self.front, self.back], [], [], 0.05)
            for s in ready:
                data, source = s.recvfrom(65536)
                with self.lock:
                    if s is self.front:
                        self.client = source
                        self.seen.append(("request", source[0], "127.0.0.2", data))
                        self.back.sendto(data, self.device)
                    elif self.client is not None:
                        self.seen.append(("reply", "127.0.0.2", self.client[0], data))
                        self.front.sendto(data, self.client)

    def take(self):
        with self.lock:
            seen, self.seen = self.seen, []
        return seen

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.front.close()
        self.back.close()


def start_simulator(path, values):
    sim = subprocess.Popen([path, "--address", "127.0.0.2", "--port", "0", "--values", values],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = sim.stdout.readline()
    m = re.match(r"listening on 127\.0\.0\.2:(\d+)", line)
    if not m:
        sim.kill()
        sys.exit(f"the simulator did not start: {line!r}")
    return sim, int(m.group(1))


def capture(args):
    sim, sim_port = start_simulator(args.sim, args.values)
    relay = Relay(("127.0.0.2", sim_port))
    shown = {}
    try:
        for name, commands in SESSIONS:
            out = []
            for words in commands:
                target = f"127.0.0.2:{relay.port}"
                run = subprocess.run([args.cli, target] + words, capture_output=True, text=True, timeout=30)
                time.sleep(0.2)  # a frame that wants no reply is still on its way
                out.append(f"$ olvadi 127.0.0.2:5020 {' '.join(words)}")
                out += [line for line in run.stdout.splitlines()]
                if run.returncode != 0:
                    sys.exit(f"olvadi {' '.join(words)} exited {run.returncode}: {run.stderr.strip()}")
                lengths = []
                for kind, source, destination, data in relay.take():
                    out.append("")
                    out.append(f"{kind:<8} {source} -> {destination}, {len(data)} bytes")
                    out += describe(data, lengths)
                    if kind == "request" and len(data) > 10 and data[4:6] == b"\x83\x12":
                        body = data[8:-2]
                        lengths = [int.from_bytes(body[i + 4:i + 6], "big") for i in range(0, len(body), 8)]
                out.append("")
            shown[name] = "\n".join(out).rstrip("\n") + "\n"
    finally:
        relay.stop()
        sim.terminate()
        sim.wait()
    return shown


# What a run may change: the sequence byte of a fresh handle, the clock.
UNSTABLE = re.compile(r"^(  )([0-9a-f ]+?)(\s+)(sequence 0x|first word: |second word: )([0-9a-fx]+)(.*)$")


def stable(text):
    lines = []
    for line in text.split("\n"):
        line = re.sub(r"^timestamp \d+ \d+$", "timestamp ...", line)
        m = UNSTABLE.match(line)
        if m:
            line = f"{m.group(1)}{re.sub('[0-9a-f]', 'x', m.group(2))}{m.group(3)}{m.group(4)}..."
        lines.append(line)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--values", required=True)
    parser.add_argument("--record", action="store_true", help="write the files from this run")
    parser.add_argument("dir")
    args = parser.parse_args()
    args.record = args.record or os.environ.get("OLVADI_RECORD") == "1"
    shown = capture(args)
    failed = 0
    for name, text in shown.items():
        path = os.path.join(args.dir, name + ".txt")
        print(text)
        if args.record:
            with open(path, "w") as f:
                f.write(text)
            print(f"recorded {path}")
            continue
        with open(path) as f:
            recorded = f.read()
        if stable(recorded) != stable(text):
            print(f"FAIL: this run's {name} exchange differs from {path}", file=sys.stderr)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
