#!/usr/bin/env python3
"""The olvadi command-line client run as a child process against devices on
127.0.0.2: the simulator (olvadi-sim) when one is given, and scripted UDP
peers where the test must see or withhold every datagram.

OLVADI_CLI names the client to test; OLVADI_SIM, when set and not empty,
the simulator; OLVADI_RUNNER, when set, the command that runs both (Wine's,
for a Windows build). Each test class is its own CTest test.
"""

import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CLI = os.environ.get("OLVADI_CLI", "olvadi")
SIM = os.environ.get("OLVADI_SIM", "")
RUNNER = shlex.split(os.environ.get("OLVADI_RUNNER", ""))
DEVICE_ADDRESS = "127.0.0.2"
USAGE = 64
BIND_FAILED = 15  # the library's end (127.0.0.1, same port) is taken: try another port
RUN_LIMIT_S = 30
# What a failed bind says, by its cause: the words every binding shares.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bindings", "contract-cases.json")) as f:
    HINTS = json.load(f)["bind_hints"]

CMD_TIMESTAMP_READ = 0x0583
CMD_VALUES_WRITE = 0x1183
CMD_VALUES_READ = 0x1283


def frame(command, sequence, payload, reply=True, no_reply=0):
    high = (command >> 8) | (0x40 if reply else 0)
    body = struct.pack(">BBBB", command & 0xFF, high, sequence, no_reply) + payload
    return b"\xf0\x5a" + struct.pack(">H", len(body) + 6) + body + b"\xa5\x0f"


def parse_request(data):
    """(command, sequence, no_reply, payload) of a well-formed request."""
    assert data[:2] == b"\xf0\x5a" and data[-2:] == b"\xa5\x0f", data
    assert struct.unpack(">H", data[2:4])[0] == len(data)
    command = data[4] | ((data[5] & 0x3F) << 8)
    return command, data[6], data[7], data[8:-2]


class ScriptedDevice:
    """A device on 127.0.0.2 (port chosen by the system) that keeps values in
    a dictionary, answers as a device does unless told to stay silent, and
    records every datagram it receives."""

    def __init__(self, answer=True, ignore_writes=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((DEVICE_ADDRESS, 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.ignore_writes = ignore_writes
        self.values = {}
        self.received = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def target(self):
        return "%s:%d" % (DEVICE_ADDRESS, self.port)

    def requests(self):
        with self.lock:
            return [parse_request(d) for d in self.received]

    def requests_when(self, count, limit_s=5):
        """The requests once `count` have arrived: a client that asks for no
        reply may exit before this device's thread has read its datagram."""
        deadline = time.monotonic() + limit_s
        while len(self.requests()) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.requests()

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()

    def _serve(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            with self.lock:
                self.received.append(data)
            if self.answer:
                reply = self._reply(data)
                if reply is not None:
                    self.sock.sendto(reply, sender)

    def _reply(self, data):
        command, sequence, no_reply, payload = parse_request(data)
        if command == CMD_TIMESTAMP_READ:
            return frame(command, sequence, struct.pack(">II", 1234, 5678))
        if command == CMD_VALUES_READ:
            out = b""
            for at in range(0, len(payload), 8):
                ident, length = struct.unpack(">IH", payload[at:at + 6])
                stored = self.values.get(ident, b"")
                out += (bytes(length) + stored)[-length:] if length else b""
            return frame(command, sequence, out)
        if command == CMD_VALUES_WRITE:
            at = 0
            while at < len(payload):
                ident, length = struct.unpack(">IH", payload[at:at + 6])
                self.values[ident] = payload[at + 6:at + 6 + length]
                at += (6 + length + 3) // 4 * 4
            if no_reply or self.ignore_writes:
                return None
            return frame(command, sequence, b"")
        return None


class SimDevice:
    """olvadi-sim as a child process on 127.0.0.2, port chosen by the system."""

    def __init__(self, *options):
        self.proc = subprocess.Popen(RUNNER + [SIM, "--address", DEVICE_ADDRESS, "--port", "0"] + list(options),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        match = re.match(r"listening on ([0-9.]+):(\d+)", line)
        if not match:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("olvadi-sim did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(match.group(2))

    def target(self):
        return "%s:%d" % (DEVICE_ADDRESS, self.port)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def run(*args):
    return subprocess.run(RUNNER + [CLI] + [str(a) for a in args], capture_output=True, text=True, timeout=RUN_LIMIT_S)


class DeviceTest(unittest.TestCase):
    """Runs a command against a fresh device, moving to another port when the
    library's end of this one is taken by someone else."""

    device_kind = ScriptedDevice

    def new_device(self, *args, **options):
        device = self.device_kind(*args, **options)
        self.addCleanup(device.close)
        return device

    def run_on_device(self, make_args, **options):
        for _ in range(20):
            device = self.new_device(**options)
            result = run(*make_args(device.target()))
            if result.returncode != BIND_FAILED:
                return device, result
        self.fail("no free port pair for a test device")

    def assertOk(self, result):
        self.assertEqual(result.returncode, 0, "stderr: %s" % result.stderr)
        self.assertEqual(result.stderr, "")


class RoundTrips(DeviceTest):
    """What set writes, get reads back; time and --json against the simulator
    (or, without one, the scripted device)."""

    device_kind = SimDevice if SIM else ScriptedDevice

    def setUp(self):
        # One device for the class's checks; set and get are separate runs.
        self.device, result = self.run_on_device(lambda t: [t, "time"])
        self.assertOk(result)
        self.target = self.device.target()

    def test_set_then_get_reads_back(self):
        written = ["0x10:2=0x1234", "17:1=255", "0x20:8=0011223344556677", "0x21:4=4294967295", "0x22:3=0"]
        result = run(self.target, "set", *written)
        self.assertOk(result)
        self.assertEqual(result.stdout.splitlines(), [
            "0x00000010 [2] = 0x1234",
            "0x00000011 [1] = 0xff",
            "0x00000020 [8] = 0011223344556677",
            "0x00000021 [4] = 0xffffffff",
            "0x00000022 [3] = 0x000000",
        ])
        result = run(self.target, "get", "0x10:2", "0x11:1", "0x20:8", "0x21", "0x22:3")
        self.assertOk(result)
        self.assertEqual(result.stdout.splitlines(), [
            "0x00000010 [2] = 0x1234",
            "0x00000011 [1] = 0xff",
            "0x00000020 [8] = 0011223344556677",
            "0x00000021 [4] = 0xffffffff",
            "0x00000022 [3] = 0x000000",
        ])

    def test_unacknowledged_set_then_get_reads_back(self):
        self.assertOk(run(self.target, "set", "--no-ack", "0x30:2=0xbeef", "0x31:6=a1b2c3d4e5f6"))
        # Nothing tells when the device has taken an unacknowledged write;
        # an acknowledged one behind it on the same path has.
        self.assertOk(run(self.target, "set", "0x32:1=1"))
        result = run(self.target, "get", "0x30:2", "0x31:6")
        self.assertOk(result)
        self.assertEqual(result.stdout, "0x00000030 [2] = 0xbeef\n0x00000031 [6] = a1b2c3d4e5f6\n")

    def test_time_succeeds(self):
        result = run(self.target, "time")
        self.assertOk(result)
        self.assertRegex(result.stdout, r"^timestamp \d+ \d+\n$")

    def test_json_documents_parse(self):
        result = run("--json", self.target, "set", "0x40:2=4660", "0x41:5=0102030405")
        self.assertOk(result)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["command"], "set")
        self.assertIs(doc["acknowledged"], True)
        self.assertEqual(doc["result"], 0)

        result = run("--json", self.target, "get", "0x40:2", "0x41:5", "0x42:0")
        self.assertOk(result)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["target"], self.target)
        self.assertEqual(doc["result"], 0)
        self.assertEqual(doc["text"], "success")
        self.assertEqual(doc["items"], [
            {"id": 0x40, "length": 2, "value": 4660},
            {"id": 0x41, "length": 5, "hex": "0102030405"},
            {"id": 0x42, "length": 0},
        ])

        result = run("--json", self.target, "time")
        self.assertOk(result)
        doc = json.loads(result.stdout)
        self.assertEqual(sorted(doc), ["command", "first", "result", "second", "target", "text"])

        # The same documents through the stock JSON tool.
        tool = subprocess.run([sys.executable, "-m", "json.tool"], input=result.stdout,
                              capture_output=True, text=True, timeout=RUN_LIMIT_S)
        self.assertEqual(tool.returncode, 0, tool.stderr)

    def test_options_after_the_command(self):
        result = run(self.target, "get", "0x10:2", "--json")
        self.assertOk(result)
        self.assertEqual(json.loads(result.stdout)["command"], "get")


class Failures(DeviceTest):
    """Exit statuses and messages when the device is silent or the command
    line is wrong; a wrong command line sends nothing."""

    def test_silent_device_times_out_with_16(self):
        for extra in ([], ["--json"]):
            start = time.monotonic()
            device, result = self.run_on_device(lambda t: ["--timeout", "200"] + extra + [t, "time"], answer=False)
            took = time.monotonic() - start
            self.assertEqual(result.returncode, 16)
            self.assertEqual(result.stderr,
                             "olvadi: %s: no reply from the device within the timeout (16)\n" % device.target())
            self.assertLess(took, 10)
            self.assertEqual(len(device.requests()), 1)
            if extra:
                doc = json.loads(result.stdout)
                self.assertEqual((doc["result"], doc["text"]), (16, "no reply from the device within the timeout"))
                self.assertNotIn("first", doc)
            else:
                self.assertEqual(result.stdout, "")

    def test_port_held_on_the_local_address_says_which_and_what_to_try(self):
        # A device on the host's own address, 127.0.0.1, has the very port
        # that the library would bind on the address it sends from towards it
        # (127.0.0.1 too), whether it is running or not: code 15, and a line
        # saying which port, where, and what to try. Nothing is bound on
        # 127.0.0.1 and nothing is sent; the port number is one the system
        # chose on 127.0.0.2, so that it names no running program.
        chosen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(chosen.close)
        chosen.bind(("127.0.0.2", 0))
        port = chosen.getsockname()[1]
        for extra in ([], ["--json"]):
            result = run(*(extra + ["127.0.0.1:%d" % port, "time"]))
            self.assertEqual(result.returncode, BIND_FAILED, result.stderr)
            lines = result.stderr.splitlines()
            self.assertEqual(lines[0], "olvadi: 127.0.0.1:%d: the local address and port could not be bound (15)" % port)
            self.assertEqual(lines[1], "olvadi: %s." % HINTS["own_address"].format(port=port, address="127.0.0.1"))
            self.assertEqual(len(lines), 2)

    def test_port_held_by_another_handle_to_the_device_says_so(self):
        # A second process with a handle to the same device: 15, and words
        # that point at the other handle, not at the device's address.
        for _ in range(20):
            device = ScriptedDevice()
            self.addCleanup(device.close)
            first = subprocess.Popen(RUNNER + [CLI, device.target(), "watch", "--every", "100", "0x10:2"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(first.communicate)
            self.addCleanup(first.terminate)
            if first.stdout.readline():
                break  # its first read: the handle is open
        result = run(device.target(), "time")
        self.assertEqual(result.returncode, BIND_FAILED, result.stderr)
        self.assertEqual(result.stderr.splitlines()[1],
                         "olvadi: %s." % HINTS["held"].format(port=device.port, address=DEVICE_ADDRESS))

    @unittest.skipUnless(not RUNNER and hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root and setpriv to run the client without privilege")
    def test_port_below_the_unprivileged_start_names_the_capability(self):
        # The library binds the device's port number on this host: as nobody
        # a device on port 502 gives 15 and the capability to ask for.
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            start = int(f.read())
        if start <= 502:
            self.skipTest("ports from %d need no privilege on this host" % start)
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CLI,
                                 "127.0.7.2:502", "time"], capture_output=True, text=True, cwd="/")
        self.assertEqual(result.returncode, BIND_FAILED, result.stderr)
        self.assertEqual(result.stderr.splitlines()[1], "olvadi: %s." %
                         HINTS["privileged"].format(port=502, address="127.0.7.2", start=start))

    def test_failed_read_prints_no_values(self):
        device, result = self.run_on_device(lambda t: ["--timeout", "200", "--json", t, "get", "0x10:2"], answer=False)
        self.assertEqual(result.returncode, 16)
        self.assertEqual(json.loads(result.stdout)["items"], [{"id": 16, "length": 2}])

    def test_malformed_command_lines_exit_64_and_send_nothing(self):
        device = self.new_device()
        t = device.target()
        p = device.port
        cases = [
            [],
            [t],
            [t, "bogus"],
            ["--bogus", t, "time"],
            [t, "time", "extra"],
            [t, "version"],
            ["version", "extra"],
            # targets
            ["127.0.0.2:0", "time"],
            ["127.0.0.2", "time"],
            ["127.0.0.2:65536", "time"],
            ["127.0.0.2:%d:1" % p, "time"],
            ["127.0.0.2:0x%x" % p, "time"],
            ["localhost:%d" % p, "time"],
            ["127.0.0.02:%d" % p, "time"],
            ["1.2.3:%d" % p, "time"],
            ["256.0.0.1:%d" % p, "time"],
            [" 127.0.0.2:%d" % p, "time"],
            ["time"],
            ["get", "0x10"],
            # timeouts and intervals
            ["--timeout", "4294968", t, "time"],
            ["--timeout", "-1", t, "time"],
            ["--timeout", "0x10", t, "time"],
            ["--timeout", "", t, "time"],
            [t, "watch", "0x10"],
            [t, "watch", "--every", "0", "0x10"],
            [t, "watch", "--every", "1.5", "0x10"],
            [t, "watch", "--every", "100", "--count", "0", "0x10"],
            [t, "watch", "--every", "100"],
            # read items
            [t, "get"],
            [t, "get", "0x"],
            [t, "get", "-1"],
            [t, "get", "0x100000000"],
            [t, "get", "4294967296"],
            [t, "get", "010"],
            [t, "get", "0x10:65536"],
            [t, "get", "0x10:"],
            [t, "get", ":2"],
            [t, "get", "0x10:2:2"],
            [t, "get", "0x10:2=5"],
            [t, "get", "0x10", "junk"],
            [t, "get", "0x1g"],
            # write items
            [t, "set"],
            [t, "set", "0x10"],
            [t, "set", "0x10=5"],
            [t, "set", "0x10:2"],
            [t, "set", "0x10:2="],
            [t, "set", "0x10:2=0x10000"],
            [t, "set", "0x10:1=256"],
            [t, "set", "0x10:4=4294967296"],
            [t, "set", "0x10:2=-1"],
            [t, "set", "0x10:8=00112233445566"],
            [t, "set", "0x10:8=001122334455667788"],
            [t, "set", "0x10:8=0x11223344556677"],
            [t, "set", "0x10:5=00112233gg"],
            [t, "set", "0x10:0=1"],
            [t, "set", "0x10:2=0x1234", "0x11:2=0x12345"],
            # more items than one call takes
            [t, "get"] + ["1"] * 65536,
        ]
        for args in cases:
            with self.subTest(args=args[:6]):
                result = run(*args)
                self.assertEqual(result.returncode, USAGE, result.stderr)
                self.assertTrue(result.stderr.startswith("olvadi: "), result.stderr)
                self.assertIn("usage: olvadi", result.stderr)
                self.assertEqual(result.stdout, "")
        time.sleep(0.2)
        self.assertEqual(device.requests(), [])
        # And the same device does answer a well-formed command.
        self.assertOk(run(t, "time"))
        self.assertEqual(len(device.requests()), 1)

    def test_help_and_version(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("watch --every MS", result.stdout)
        result = run("version")
        self.assertOk(result)
        self.assertEqual(result.stdout, "2.1\n")
        self.assertEqual(json.loads(run("--json", "version").stdout)["version"], "2.1")


class Watch(DeviceTest):
    """watch reads on its interval and ends cleanly on --count or SIGINT."""

    def test_count_three_reads(self):
        start = time.monotonic()
        device, result = self.run_on_device(lambda t: [t, "watch", "--every", "100", "--count", "3", "0x10:2", "0x11:1"])
        took = time.monotonic() - start
        self.assertOk(result)
        self.assertEqual(result.stdout, "0x00000010 [2] = 0x0000, 0x00000011 [1] = 0x00\n" * 3)
        self.assertEqual([r[0] for r in device.requests()], [CMD_VALUES_READ] * 3)
        self.assertGreaterEqual(took, 0.2)

    def test_json_lines(self):
        device, result = self.run_on_device(lambda t: ["--json", t, "watch", "--every", "10", "--count", "2", "0x10:2"])
        self.assertOk(result)
        docs = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([d["read"] for d in docs], [1, 2])
        self.assertEqual(docs[0]["items"], [{"id": 16, "length": 2, "value": 0}])

    def test_sigint_ends_the_watch_with_0(self):
        for _ in range(20):
            device = self.new_device()
            proc = subprocess.Popen(RUNNER + [CLI, device.target(), "watch", "--every", "100", "0x10:2"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            first = proc.stdout.readline()
            if first:
                break
            proc.wait(timeout=RUN_LIMIT_S)
            self.assertEqual(proc.returncode, BIND_FAILED, proc.stderr.read())
            proc.stderr.close()
            proc.stdout.close()
        self.assertEqual(first, "0x00000010 [2] = 0x0000\n")
        proc.stdout.readline()
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail("watch did not end on SIGINT")
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(err, "")
        for line in out.splitlines():
            self.assertEqual(line, "0x00000010 [2] = 0x0000")
        reads = len(device.requests())
        time.sleep(0.3)
        self.assertEqual(len(device.requests()), reads)

    def test_second_sigint_ends_a_read_that_waits_without_limit(self):
        for _ in range(20):
            device = self.new_device(answer=False)
            proc = subprocess.Popen(RUNNER + [CLI, "--timeout", "0", device.target(), "watch", "--every", "100", "0x10"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + RUN_LIMIT_S
            while not device.requests() and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            if device.requests():
                break
            proc.communicate(timeout=RUN_LIMIT_S)
            self.assertEqual(proc.returncode, BIND_FAILED)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "the first SIGINT lets the read under way finish")
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail("a second SIGINT did not end the watch")
        self.assertEqual(proc.returncode, -signal.SIGINT)

    def test_failed_read_ends_the_watch(self):
        device, result = self.run_on_device(
            lambda t: ["--timeout", "200", t, "watch", "--every", "10", "0x10"], answer=False)
        self.assertEqual(result.returncode, 16)
        self.assertEqual(result.stdout, "")
        self.assertEqual(len(device.requests()), 1)


class LateReplies(DeviceTest):
    """Two runs in a row on one device port, the first timing out: the reply it
    missed arrives while the second run waits, and must not be taken for the
    second run's answer."""

    device_kind = SimDevice

    def test_next_run_does_not_print_the_previous_runs_value(self):
        if not SIM:
            self.skipTest("olvadi-sim is not built")
        values = os.path.join(self.tmpdir(), "values.txt")
        with open(values, "w") as f:
            f.write("10 2 1111\n11 2 2222\n")
        # A late reply still matches the second run's first sequence byte
        # about once in 256 runs by chance; one such in four pairs is chance,
        # two would be a fault.
        wrong = 0
        for _ in range(4):
            device = self.new_device("--values", values, "--late", "80:1")
            first = run("--timeout", "50", device.target(), "get", "0x10:2")
            if first.returncode == BIND_FAILED:
                continue
            self.assertEqual(first.returncode, 16, first.stderr)
            second = run("--timeout", "50", device.target(), "get", "0x11:2")
            if second.returncode == 0:
                self.assertNotEqual(second.stdout, "0x00000011 [2] = 0x2222\n", "the second run's own reply is late too")
                wrong += 1
            else:
                # 11: the late reply refused; 16: it came after the run ended.
                self.assertIn(second.returncode, (11, 16), second.stderr)
                self.assertEqual(second.stdout, "")
        self.assertLessEqual(wrong, 1, "a previous run's late reply was printed as this run's value")

    def tmpdir(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        return d.name


class Writes(DeviceTest):
    """What set puts on the wire, seen by the scripted device."""

    def test_no_ack_asks_for_no_reply_and_does_not_wait(self):
        device, result = self.run_on_device(
            lambda t: ["--timeout", "5000", t, "set", "--no-ack", "16:2=4660", "0x20:8=0011223344556677"],
            ignore_writes=True)
        self.assertOk(result)
        (command, _, no_reply, payload), = device.requests_when(1)
        self.assertEqual((command, no_reply), (CMD_VALUES_WRITE, 1))
        self.assertEqual(payload, bytes.fromhex("00000010 0002 1234" "00000020 0008 0011223344556677 0000"))

    def test_acknowledged_set_waits_for_the_device(self):
        device, result = self.run_on_device(lambda t: ["--timeout", "200", t, "set", "0x10:1=1"], ignore_writes=True)
        self.assertEqual(result.returncode, 16)
        (command, _, no_reply, _), = device.requests()
        self.assertEqual((command, no_reply), (CMD_VALUES_WRITE, 0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
