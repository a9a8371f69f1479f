"""olvadi_exporter under a real Prometheus, and its answers to bad requests.

A fleet of 64 olvadi-sim devices on one UDP port (127.0.1.1 to 127.0.1.64),
each with values of its own, and one address where nothing answers
(127.0.1.65). Prometheus (Debian's), started here on 127.0.0.1 with its own
data directory and a one-second scrape interval, scrapes them through the
exporter with the relabelling of tools/exporter/examples/prometheus.yml; two
more Prometheus servers share the fleet with the hashmod relabelling of
examples/prometheus-shard.yml, each through an exporter of its own. Every
process is started here and stopped by its own PID.

    OLVADI_BUILD=build/default python3 -m pytest tools/exporter/tests
"""
import concurrent.futures
import copy
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.path.abspath(os.environ.get("OLVADI_BUILD", os.path.join(ROOT, "build", "default")))
EXPORTER = os.path.join(BUILD, "tools", "exporter", "olvadi_exporter")
SIM = os.path.join(BUILD, "tools", "sim", "olvadi-sim")
EXAMPLES = os.path.join(ROOT, "tools", "exporter", "examples")
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"

DEVICES = 64
SILENT = "127.0.1.65"  # nothing listens there
INTERVAL = 1  # seconds between scrapes


def device_address(k, fleet=1):
    """Device k of a fleet: 1 is the main server's, 3 the shards', 4 a few spares for exporters of a test's
    own. A device has one handle at a time on a host, so no two exporters here share one."""
    return f"127.0.{fleet}.{k}"


def device_values(k):
    """What device k holds: supply (0x10, 2 bytes), seconds (0x11, 4), channel (0x12, 1), serial (0x20, 8),
    firmware (0x30, 16)."""
    return {
        0x10: (1000 + k).to_bytes(2, "big"),
        0x11: (100000 * k + 7).to_bytes(4, "big"),
        0x12: k.to_bytes(1, "big"),
        0x20: (0x0102030400000000 + k).to_bytes(8, "big"),
        0x30: f"olvadi-sim {k:05d}".encode(),  # 16 bytes
    }


MODULES = {
    "modules": {
        "sim": {
            "timeout": "2s",
            "timestamp": True,
            "points": [
                {"id": 0x10, "length": 2, "name": "olvadi_supply_voltage", "help": "Supply voltage",
                 "scale": 0.1, "labels": {"unit": "volt"}},
                {"id": 0x11, "length": 4, "name": "olvadi_operating_seconds_total", "help": "Time running",
                 "type": "counter"},
                {"id": 0x12, "length": 1, "name": "olvadi_channel", "help": "Selected channel"},
                {"id": 0x20, "length": 8, "name": "olvadi_serial_number", "help": "Serial number"},
                {"id": 0x30, "length": 16, "name": "olvadi_firmware_info", "help": "Firmware"},
            ],
        },
    }
}


class Processes:
    """Children started by the tests, each stopped by its PID."""

    def __init__(self):
        self.children = []

    def start(self, args, **kwargs):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
        self.children.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        for p in reversed(self.children):
            self.stop(p)


def free_tcp_port():
    """A port the system picked on 127.0.0.1, for a program that takes no port 0 (Prometheus)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_values(path, values):
    with open(path, "w") as f:
        for item, data in values.items():
            f.write(f"0x{item:x} 0x{len(data):x} {data.hex()}\n")


FLEETS = [(1, DEVICES), (3, DEVICES), (4, 4)]


def start_fleet(procs, tmp):
    """The simulators of every fleet on one port: the first takes a port the system picks, the others the
    same one. Returns the port."""
    for _attempt in range(10):
        sims = []
        port = 0
        ok = True
        for fleet, k in [(f, k) for f, n in FLEETS for k in range(1, n + 1)]:
            values = os.path.join(tmp, f"values-{k}.txt")
            write_values(values, device_values(k))
            p = procs.start([SIM, "--address", device_address(k, fleet), "--port", str(port), "--values", values])
            line = p.stdout.readline()
            m = re.match(r"listening on [0-9.]+:(\d+)", line)
            if not m:
                ok = False
                break
            port = int(m.group(1))
            sims.append(p)
        # The exporter's handles bind the same port on 127.0.0.1 (sharing it
        # among themselves); a socket someone else holds there would refuse.
        if ok:
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                ok = False
            probe.close()
        if ok:
            return port, sims
        for p in sims:
            procs.stop(p)
    raise RuntimeError("no UDP port free on all the fleets' addresses")


EXPORTER_LOGS = []  # every exporter's standard error, read at the end
# For a tsan build: what the uninstrumented HTTP library does is not a report of ours (see the file).
SANITIZER_ENV = dict(os.environ, TSAN_OPTIONS=(os.environ.get("TSAN_OPTIONS", "") +
                                              f" suppressions={os.path.join(HERE, 'tsan.supp')}").strip())


def start_exporter(procs, config_path, *flags):
    log = tempfile.NamedTemporaryFile("w+", prefix="olvadi-exporter-", suffix=".log", delete=False)
    EXPORTER_LOGS.append(log.name)
    p = subprocess.Popen([EXPORTER, f"--config.file={config_path}", "--web.listen-address=127.0.0.1:0", *flags],
                         stdout=subprocess.PIPE, stderr=log, text=True, env=SANITIZER_ENV)
    procs.children.append(p)
    p.log_path = log.name
    log.close()
    line = p.stdout.readline()
    m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
    assert m, f"exporter did not start: {line!r} {open(log.name).read()}"
    return p, f"127.0.0.1:{m.group(1)}"


def prometheus_config(example, targets, exporter, shard=None):
    """The example file with this run's devices, exporter and interval; its relabelling unchanged."""
    with open(os.path.join(EXAMPLES, example)) as f:
        c = yaml.safe_load(f)
    c["global"] = {"scrape_interval": f"{INTERVAL}s", "scrape_timeout": f"{INTERVAL}s",
                   "evaluation_interval": f"{INTERVAL}s"}
    jobs = []
    for job in c["scrape_configs"]:
        if job["job_name"] != "olvadi":
            job = copy.deepcopy(job)
            job["static_configs"] = [{"targets": [exporter]}]
            jobs.append(job)
            continue
        job["static_configs"] = [{"targets": targets}]
        for rule in job["relabel_configs"]:
            if rule.get("replacement") == "127.0.0.1:9877":
                rule["replacement"] = exporter
            if shard is not None and rule.get("action") == "keep":
                rule["regex"] = str(shard)
        jobs.append(job)
    c["scrape_configs"] = jobs
    if "rule_files" in c:
        c["rule_files"] = [os.path.join(EXAMPLES, r) for r in c["rule_files"]]
    return c


class Prometheus:
    def __init__(self, procs, tmp, name, config):
        self.dir = os.path.join(tmp, name)
        os.makedirs(os.path.join(self.dir, "data"))
        path = os.path.join(self.dir, "prometheus.yml")
        with open(path, "w") as f:
            yaml.safe_dump(config, f)
        for _attempt in range(5):
            self.address = f"127.0.0.1:{free_tcp_port()}"
            self.log = open(os.path.join(self.dir, "log"), "w")
            self.process = subprocess.Popen(
                [PROMETHEUS, f"--config.file={path}", f"--storage.tsdb.path={os.path.join(self.dir, 'data')}",
                 f"--web.listen-address={self.address}", "--log.level=warn"],
                stdout=subprocess.DEVNULL, stderr=self.log)
            procs.children.append(self.process)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    with urllib.request.urlopen(f"http://{self.address}/-/ready", timeout=1) as r:
                        if r.status == 200:
                            return
                except (urllib.error.URLError, ConnectionError, OSError):
                    time.sleep(0.1)
            procs.stop(self.process)
        raise RuntimeError(f"prometheus did not start; see {self.dir}/log")

    def query(self, expr):
        url = f"http://{self.address}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.load(r)
        assert body["status"] == "success", body
        return body["data"]["result"]

    def by_instance(self, expr):
        return {s["metric"]["instance"]: s for s in self.query(expr)}

    def wait_for(self, expr, check, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            result = self.query(expr)
            if check(result):
                return result
            if time.monotonic() > deadline:
                raise AssertionError(f"{expr}: still {result}")
            time.sleep(0.2)


def http_get(address, path, headers=None, timeout=10):
    """(status, body) of GET http://address/path."""
    host, port = address.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


def http_post(address, path):
    host, port = address.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        c.request("POST", path)
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


def samples(text):
    """{name{labels}: value} of an exposition text."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def write_value(address, port, item, data):
    """Writes one value to a device as a host would, from a socket of this test, and waits for the ack."""
    payload = struct.pack(">IH", item, len(data)) + data
    payload += b"\0" * (-len(payload) % 4)
    frame = b"\xf0\x5a" + struct.pack(">H", 10 + len(payload)) + b"\x83\x11\x07\x00" + payload + b"\xa5\x0f"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(2)
        s.sendto(frame, (address, port))
        reply, sender = s.recvfrom(100)
        assert sender == (address, port) and reply[5] == 0x51 and reply[6] == 0x07, reply.hex()


@pytest.fixture(scope="module")
def fleet():
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip("prometheus not installed (Debian: prometheus)")
    procs = Processes()
    tmp = tempfile.mkdtemp(prefix="olvadi-exporter-test-")
    try:
        port, sims = start_fleet(procs, tmp)
        config_path = os.path.join(tmp, "exporter.yml")
        with open(config_path, "w") as f:
            yaml.safe_dump(MODULES, f)
        targets = [f"{device_address(k)}:{port}" for k in range(1, DEVICES + 1)] + [f"{SILENT}:{port}"]
        shard_targets = [f"{device_address(k, 3)}:{port}" for k in range(1, DEVICES + 1)]
        exporter, exporter_address = start_exporter(procs, config_path)
        shard_exporters = [start_exporter(procs, config_path) for _ in range(2)]
        main = Prometheus(procs, tmp, "main", prometheus_config("prometheus.yml", targets, exporter_address))
        shards = [Prometheus(procs, tmp, f"shard{i}",
                             prometheus_config("prometheus-shard.yml", shard_targets, shard_exporters[i][1], shard=i))
                  for i in range(2)]
        yield {"procs": procs, "tmp": tmp, "port": port, "targets": targets, "exporter": exporter,
               "exporter_address": exporter_address, "config": config_path, "main": main, "shards": shards,
               "shard_targets": shard_targets,
               "sims": sims}
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
        for path in EXPORTER_LOGS:
            os.unlink(path)


def healthy_targets(fleet):
    return [t for t in fleet["targets"] if not t.startswith(SILENT + ":")]


def test_prometheus_holds_every_device_value(fleet):
    main = fleet["main"]
    main.wait_for("count(olvadi_supply_voltage)", lambda r: r and r[0]["value"][1] == str(DEVICES))
    expected = {}
    for k in range(1, DEVICES + 1):
        v = device_values(k)
        expected[f"{device_address(k)}:{fleet['port']}"] = v
    checks = {
        "olvadi_supply_voltage": lambda v: int.from_bytes(v[0x10], "big") * 0.1,
        "olvadi_operating_seconds_total": lambda v: int.from_bytes(v[0x11], "big"),
        "olvadi_channel": lambda v: int.from_bytes(v[0x12], "big"),
        "olvadi_serial_number": lambda v: float(int.from_bytes(v[0x20], "big")),
    }
    for name, value_of in checks.items():
        series = main.by_instance(name)
        assert set(series) == set(expected), name
        for instance, s in series.items():
            assert float(s["value"][1]) == pytest.approx(value_of(expected[instance]), rel=1e-12), (name, instance)
            assert s["metric"]["job"] == "olvadi"
    info = main.by_instance("olvadi_firmware_info")
    assert {i: s["metric"]["value"] for i, s in info.items()} == {i: v[0x30].hex() for i, v in expected.items()}
    voltage = main.by_instance("olvadi_supply_voltage")
    assert all(s["metric"]["unit"] == "volt" for s in voltage.values())
    words = main.query("olvadi_device_timestamp")
    assert len(words) == 2 * DEVICES and {s["metric"]["word"] for s in words} == {"first", "second"}
    one = f"{device_address(7)}:{fleet['port']}"
    expr = 'olvadi_supply_voltage{instance="%s"}' % one
    print(f"query {expr}: {json.dumps(main.query(expr))}")


def test_silent_device_fails_alone(fleet):
    main = fleet["main"]
    silent = f"{SILENT}:{fleet['port']}"
    main.wait_for(f'olvadi_probe_success{{instance="{silent}"}}', lambda r: r and r[0]["value"][1] == "0")
    code = main.by_instance("olvadi_probe_result_code")[silent]
    assert code["value"][1] == "16"  # no reply within the timeout
    # The exporter answered (up 1) within the scrape timeout less the offset.
    assert main.by_instance("up")[silent]["value"][1] == "1"
    # The probe ends at its own deadline, the scrape timeout less the offset
    # (0.5 s); its exchange goes on over the kept handle (1 s, half the
    # module's 2 s) without it.
    duration = float(main.by_instance("olvadi_probe_duration_seconds")[silent]["value"][1])
    assert 0.49 <= duration <= 0.56, duration
    # Meanwhile every other device was scraped at every interval, quickly.
    time.sleep(3 * INTERVAL)
    success = main.by_instance("min_over_time(olvadi_probe_success[4s])")
    counts = main.by_instance("count_over_time(olvadi_probe_success[4s])")
    slowest = main.by_instance("max_over_time(scrape_duration_seconds{job=\"olvadi\"}[4s])")
    for t in healthy_targets(fleet):
        assert success[t]["value"][1] == "1", t
        assert int(counts[t]["value"][1]) >= 3, t
        assert float(slowest[t]["value"][1]) < 0.25, (t, slowest[t])
    # The example's alert picks the silent device up, and only it.
    alerts = json.load(urllib.request.urlopen(f"http://{main.address}/api/v1/alerts", timeout=10))
    down = [a["labels"]["instance"] for a in alerts["data"]["alerts"] if a["labels"]["alertname"] == "OlvadiDeviceDown"]
    assert down == [silent]


def test_written_value_shows_in_the_next_scrape(fleet):
    main = fleet["main"]
    k = 7
    target = f"{device_address(k)}:{fleet['port']}"
    selector = f'olvadi_supply_voltage{{instance="{target}"}}'
    main.wait_for(selector, lambda r: r and float(r[0]["value"][1]) == pytest.approx((1000 + k) * 0.1))
    written_at = time.time()
    write_value(device_address(k), fleet["port"], 0x10, (4321).to_bytes(2, "big"))
    main.wait_for(selector, lambda r: r and float(r[0]["value"][1]) == pytest.approx(432.1), timeout=5 * INTERVAL)
    # The first scrape that began after the write already has the new value.
    raw = main.query(f"{selector}[10s]")[0]["values"]
    after = [(float(ts), float(v)) for ts, v in raw if float(ts) > written_at]
    assert after and after[0][1] == pytest.approx(432.1), (written_at, raw)
    assert after[0][0] - written_at <= INTERVAL + 0.5


def test_shards_split_the_fleet(fleet):
    everyone = set(fleet["shard_targets"])
    held = []
    for shard in fleet["shards"]:
        result = shard.wait_for('count(up{job="olvadi"})', lambda r: bool(r))
        held.append(set(shard.by_instance('up{job="olvadi"}')))
        assert int(result[0]["value"][1]) == len(held[-1])
    # Each device is held exactly once, by one of the two, neither holds all.
    assert held[0] | held[1] == everyone
    assert not held[0] & held[1]
    assert held[0] and held[1] and held[0] != everyone and held[1] != everyone
    # And each shard has its devices' values.
    for shard, mine in zip(fleet["shards"], held):
        shard.wait_for("count(olvadi_probe_success)", lambda r: r and int(r[0]["value"][1]) == len(mine))
    order = lambda t: socket.inet_aton(t.split(":")[0])
    for i in range(2):
        print(f"shard {i}: {len(held[i])} of {len(everyone)} targets: {' '.join(sorted(held[i], key=order))}")
    # The shards' probes succeed: their values are there.
    for shard in fleet["shards"]:
        assert all(s["value"][1] == "1" for s in shard.query("olvadi_probe_success"))
    # What each server costs, for the guide's table of costs.
    for name, server, n in [("main", fleet["main"], len(fleet["targets"]))] + \
            [(f"shard {i}", s, len(h)) for i, (s, h) in enumerate(zip(fleet["shards"], held))]:
        with urllib.request.urlopen(f"http://{server.address}/api/v1/status/tsdb", timeout=10) as r:
            series = json.load(r)["data"]["headStats"]["numSeries"]
        with open(f"/proc/{server.process.pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        print(f"prometheus {name}: {n} devices, {series} head series, {rss} KiB resident")


class Listener:
    """A UDP socket standing for a device, which records whatever reaches it."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.target = f"{address}:{self.sock.getsockname()[1]}"

    def received(self, wait=0.3):
        self.sock.settimeout(wait)
        got = []
        try:
            while True:
                got.append(self.sock.recvfrom(65536)[0])
        except socket.timeout:
            return got


def test_bad_requests_answer_400_and_send_nothing(fleet):
    exporter = fleet["exporter_address"]
    device = Listener("127.0.2.1")
    t = device.target
    device_port = t.split(":")[1]
    cases = [
        (f"/probe?target={t}&module=nope", 'unknown module "nope"'),
        (f"/probe?target={t}", 'parameter "module" is missing'),
        ("/probe?module=sim", 'parameter "target" is missing'),
        (f"/probe?target={t}&module=sim&module=sim", 'parameter "module" given more than once'),
        (f"/probe?target={t}&target={t}&module=sim", 'parameter "target" given more than once'),
        (f"/probe?target={t}&module=sim&debug=true&debug=false", 'parameter "debug" given more than once'),
        (f"/probe?target={t}&module=sim&debug=yes", 'debug "yes" must be true or false'),
        (f"/probe?target=127.0.2.1&module=sim", 'target "127.0.2.1" has no port, and module "sim" names no default'),
        # The query is read one way: a ';' separates nothing.
        (f"/probe?module=sim;target={t}", 'parameter "target" is missing'),
        (f"/probe?target={t};module=sim", 'parameter "module" is missing'),
        (f"/probe?target={t}&module=sim;target={t}", 'unknown module "sim;target='),
        (f"/probe?target={t}&module=sim&x=%zz", "not followed by two hex digits"),
        # Digits and dots are a dotted quad or nothing, and never looked up.
        (f"/probe?target=127.0.2:{device_port}&module=sim", "is not A.B.C.D:PORT"),
        (f"/probe?target=300.1.1.1:{device_port}&module=sim", "is not A.B.C.D:PORT"),
        (f"/probe?target=127.0.2.01:{device_port}&module=sim", "is not A.B.C.D:PORT"),
        (f"/probe?target=127.0.2.1%3A{device_port}%20&module=sim", "is not A.B.C.D:PORT"),
        (f"/probe?target={t}0000&module=sim", "is not A.B.C.D:PORT"),
        # What the request carries is repeated on one line, control bytes escaped.
        (f"/probe?target={t}&module=a%0Ab%22", 'unknown module "a\\x0ab\\x22"'),
    ]
    for path, reason in cases:
        status, body = http_get(exporter, path)
        assert status == 400, (path, status, body)
        assert reason in body and body.count("\n") == 1, (path, body)
    status, body = http_get(exporter, f"/probe?target={t}&module=sim",
                            headers={"X-Prometheus-Scrape-Timeout-Seconds": "soon"})
    assert status == 400 and "X-Prometheus-Scrape-Timeout-Seconds" in body
    # The same request many times over one connection: every answer a 400, none a crash.
    host, port = exporter.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    for _ in range(50):
        c.request("GET", f"/probe?module=sim;target={t}")
        r = c.getresponse()
        assert r.status == 400 and r.read() == b'parameter "target" is missing\n'
    c.close()
    assert device.received() == []
    # The same target with a good request reaches the socket: the check above could see a datagram.
    status, body = http_get(exporter, f"/probe?target={t}&module=sim",
                            headers={"X-Prometheus-Scrape-Timeout-Seconds": "0.7"})
    assert status == 200 and samples(body)["olvadi_probe_success"] == 0
    assert len(device.received()) == 1
    _, metrics = http_get(exporter, "/metrics")
    assert samples(metrics)['olvadi_exporter_requests_refused_total{code="400"}'] >= len(cases) + 1


def test_timeout_is_cut_to_the_scrape_timeout(fleet):
    exporter = fleet["exporter_address"]
    # The module's 2 s are shared by its two exchanges, 1 s each: with all of
    # it, the first exchange, unanswered, ends the probe after its half; with
    # less, the probe ends at its own deadline (the kept handle's exchange
    # goes on without it). Each case a silent address of its own.
    for k, (header, budget, ends) in enumerate([("1.5", 1.0, 1.0), ("0.8", 0.3, 0.3), ("10", 2.0, 1.0),
                                                ("0.3", 0.15, 0.15)]):
        silent = urllib.parse.quote(f"127.0.2.{9 + k * 10}:{fleet['port']}")
        start = time.monotonic()
        status, body = http_get(exporter, f"/probe?target={silent}&module=sim",
                                headers={"X-Prometheus-Scrape-Timeout-Seconds": header})
        took = time.monotonic() - start
        s = samples(body)
        assert status == 200 and s["olvadi_probe_success"] == 0 and s["olvadi_probe_result_code"] == 16
        # A scrape timeout no longer than the offset leaves half of it.
        assert ends - 0.01 <= s["olvadi_probe_duration_seconds"] <= ends + 0.05, (header, s)
        assert took < float(header), (header, took)


def test_debug_shows_what_the_exporter_asked_and_got(fleet):
    t = f"{device_address(3)}:{fleet['port']}"
    status, body = http_get(fleet["exporter_address"], f"/probe?target={t}&module=sim&debug=true")
    assert status == 200
    assert "olvadi_values_get(5 points): result 0 (success)" in body
    assert "in 1 request(s) as the library packs them:\n    0x10 (2), 0x11 (4), 0x12 (1), 0x20 (8), 0x30 (16)\n" in body
    assert "values the library returned:\n    0x10: 03eb\n" in body  # 1003
    assert "olvadi_timestamp_get: result 0 (success)" in body
    assert "olvadi_channel 3\n" in body
    # No frame is shown as received: the exporter sees values, not frames.
    assert "received" not in body and "f0 5a" not in body


def test_probes_of_one_device_take_turns(fleet):
    """Three scrapes of a device that answers 300 ms late: two succeed one after the other; the third, whose
    time runs out while it waits, fails within its own timeout and sends nothing."""
    procs = fleet["procs"]
    sim = procs.start([SIM, "--address", "127.0.2.2", "--port", "0", "--late", "300:1"])
    port = int(sim.stdout.readline().rsplit(":", 1)[1])
    target = f"127.0.2.2:{port}"
    path = f"/probe?target={target}&module=sim"
    results = {}

    def probe(name, header, delay):
        time.sleep(delay)
        start = time.monotonic()
        status, body = http_get(fleet["exporter_address"], path,
                                headers={"X-Prometheus-Scrape-Timeout-Seconds": header})
        results[name] = (status, samples(body), time.monotonic() - start)

    threads = [threading.Thread(target=probe, args=a) for a in
               [("first", "5", 0), ("second", "5", 0.1), ("third", "0.9", 0.15)]]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    procs.stop(sim)
    counters = sim.stderr.read()
    first, second, third = results["first"], results["second"], results["third"]
    assert first[0] == second[0] == third[0] == 200
    assert first[1]["olvadi_probe_success"] == 1 and second[1]["olvadi_probe_success"] == 1
    # Each probe makes two exchanges (values, timestamp), each 300 ms late.
    assert first[2] >= 0.55 and second[2] >= 1.05, results
    assert third[1]["olvadi_probe_success"] == 0 and third[1]["olvadi_probe_result_code"] == 16
    assert third[2] < 0.9, results
    # Two probes of two exchanges each reached the device; the third sent nothing.
    m = re.search(r"values_reads=(\d+)", counters)
    assert m and int(m.group(1)) == 2, counters
    assert re.search(r"timestamp_reads=2\b", counters), counters


def test_many_probes_at_once_each_get_their_own_device(fleet):
    """4,096 probes from 32 threads over kept connections, each answer checked against its own device."""
    exporter = fleet["exporter_address"]
    host, port = exporter.split(":")
    targets = healthy_targets(fleet)

    def worker(w):
        c = http.client.HTTPConnection(host, int(port), timeout=10)
        wrong = []
        for i in range(128):
            k = (w * 7 + i) % DEVICES + 1
            if k == 7:
                continue  # its value was written above
            c.request("GET", f"/probe?target={targets[k - 1]}&module=sim")
            r = c.getresponse()
            s = samples(r.read().decode())
            if r.status != 200 or s.get("olvadi_channel") != k or \
                    s.get('olvadi_supply_voltage{unit="volt"}') != pytest.approx((1000 + k) * 0.1):
                wrong.append((k, r.status, s))
        c.close()
        return wrong

    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        wrong = [w for ws in pool.map(worker, range(32)) for w in ws]
    assert wrong == []


def test_scraper_that_gives_up_leaves_the_exporter_serving(fleet):
    """Prometheus closes a scrape's connection when it gives up, before the answer; the exporter goes on
    serving. (The exporter also ignores SIGPIPE, which this HTTP library's writes could raise.)"""
    host, port = fleet["exporter_address"].split(":")
    for _ in range(3):
        s = socket.create_connection((host, int(port)))
        s.sendall(f"GET /probe?target=127.0.2.30:{fleet['port']}&module=sim HTTP/1.1\r\nHost: x\r\n"
                  "X-Prometheus-Scrape-Timeout-Seconds: 0.7\r\n\r\n".encode())
        s.close()  # before the answer: the first write of it meets a reset, the second a broken pipe
    time.sleep(0.5)
    assert fleet["exporter"].poll() is None
    assert http_get(fleet["exporter_address"], "/metrics")[0] == 200


def test_cap_on_probes_in_flight_answers_503(fleet):
    procs = fleet["procs"]
    exporter, address = start_exporter(procs, fleet["config"], "--probe.max-in-flight=2")
    results = []

    def probe(k):
        results.append(http_get(address, f"/probe?target=127.0.2.{20 + k}:{fleet['port']}&module=sim",
                                headers={"X-Prometheus-Scrape-Timeout-Seconds": "1.5"}))

    threads = [threading.Thread(target=probe, args=(k,)) for k in range(2)]
    for th in threads:
        th.start()
    time.sleep(0.3)  # both wait on silent devices now
    status, body = http_get(address, f"/probe?target={device_address(1, 4)}:{fleet['port']}&module=sim")
    assert status == 503 and body == "too many probes in flight (the cap is 2)\n"
    _, metrics = http_get(address, "/metrics")  # still answered
    s = samples(metrics)
    assert s["olvadi_exporter_probes_in_flight"] == 2
    assert s['olvadi_exporter_requests_refused_total{code="503"}'] == 1
    for th in threads:
        th.join()
    assert [r[0] for r in results] == [200, 200]
    status, body = http_get(address, f"/probe?target={device_address(1, 4)}:{fleet['port']}&module=sim")
    assert status == 200 and samples(body)["olvadi_probe_success"] == 1
    procs.stop(exporter)


def test_handles_are_kept_capped_and_closed_when_idle(fleet):
    procs = fleet["procs"]
    exporter, address = start_exporter(procs, fleet["config"], "--handle.max=2", "--handle.idle-timeout=1s")
    probe = lambda k: http_get(address, f"/probe?target={device_address(k, 4)}:{fleet['port']}&module=sim")
    for k in (1, 2, 1, 2):
        status, body = probe(k)
        assert status == 200 and samples(body)["olvadi_probe_success"] == 1
    assert samples(http_get(address, "/metrics")[1])["olvadi_exporter_handles_open"] == 2
    status, body = probe(3)
    assert status == 503 and body == "handles to 2 devices are open already\n"
    time.sleep(2)  # idle for longer than 1 s: both closed
    assert samples(http_get(address, "/metrics")[1])["olvadi_exporter_handles_open"] == 0
    status, body = probe(3)
    assert status == 200 and samples(body)["olvadi_probe_success"] == 1
    procs.stop(exporter)


def test_reload_keeps_the_old_configuration_on_a_bad_file(fleet):
    procs = fleet["procs"]
    config = os.path.join(fleet["tmp"], "reload.yml")
    with open(config, "w") as f:
        yaml.safe_dump(MODULES, f)
    exporter, address = start_exporter(procs, config)
    t = f"{device_address(4, 4)}:{fleet['port']}"
    bad = "modules:\n  sim:\n    points:\n      - {id: 1, length: 2, name: x}\n      - {id: 2, length: 2, name: x}\n"
    with open(config, "w") as f:
        f.write(bad)
    status, body = http_post(address, "/-/reload")
    assert status == 500
    assert f'{config}:5: duplicate metric name "x"' in body, body
    os.kill(exporter.pid, signal.SIGHUP)
    time.sleep(0.3)
    # The old module still answers, with every point.
    status, body = http_get(address, f"/probe?target={t}&module=sim")
    assert status == 200 and samples(body)["olvadi_channel"] == 4
    s = samples(http_get(address, "/metrics")[1])
    assert s["olvadi_exporter_config_errors_total"] == 2
    assert s["olvadi_exporter_config_last_reload_successful"] == 0
    # A good file is taken, by signal as by POST.
    good = copy.deepcopy(MODULES)
    good["modules"]["channel"] = {"timeout": "1s", "points": [{"id": 0x12, "length": 1, "name": "olvadi_ch"}]}
    with open(config, "w") as f:
        yaml.safe_dump(good, f)
    os.kill(exporter.pid, signal.SIGHUP)
    deadline = time.monotonic() + 5
    while samples(http_get(address, "/metrics")[1])["olvadi_exporter_config_reloads_total"] < 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    status, body = http_get(address, f"/probe?target={t}&module=channel")
    assert status == 200 and samples(body)["olvadi_ch"] == 4
    assert http_post(address, "/-/reload")[0] == 200
    s = samples(http_get(address, "/metrics")[1])
    assert s["olvadi_exporter_config_reloads_total"] == 3 and s["olvadi_exporter_config_last_reload_successful"] == 1
    status, page = http_get(address, "/")
    assert status == 200 and "<code>channel</code>" in page and "<code>sim</code>" in page
    procs.stop(exporter)
    with open(exporter.log_path) as f:
        log = f.read()
    refused = [line for line in log.splitlines() if 'msg="Reload refused, the previous configuration is kept"' in line]
    assert len(refused) == 2 and all(" level=warn " in line and f'err="{config}:5: duplicate metric name' in line
                                     for line in refused), log


def test_config_check_and_help():
    good = os.path.join(ROOT, "tools", "exporter", "exporter.yml")
    r = subprocess.run([EXPORTER, f"--config.file={good}", "--config.check"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == f"{good}: 1 module(s), valid\n"
    with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
        f.write("modules:\n  a:\n    points:\n      - {id: 1, length: 70000, name: x}\n")
        f.flush()
        r = subprocess.run([EXPORTER, f"--config.file={f.name}", "--config.check"], capture_output=True, text=True)
        assert r.returncode == 1 and r.stderr.startswith(f"olvadi_exporter: {f.name}:4: length \"70000\"")
    r = subprocess.run([EXPORTER, "--help"], capture_output=True, text=True)
    assert r.returncode == 0
    for flag in ["--config.file", "--web.listen-address", "--timeout-offset", "--config.check", "--help"]:
        assert flag in r.stdout
    assert subprocess.run([EXPORTER, "--bogus"], capture_output=True).returncode == 64


def test_promtool_accepts_probe_and_metrics(fleet):
    promtool = shutil.which("promtool") or "/usr/bin/promtool"
    t = f"{device_address(9)}:{fleet['port']}"
    for path in [f"/probe?target={t}&module=sim", f"/probe?target={SILENT}:{fleet['port']}&module=sim", "/metrics"]:
        status, body = http_get(fleet["exporter_address"], path,
                                headers={"X-Prometheus-Scrape-Timeout-Seconds": "0.7"})
        r = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True)
        print(f"$ curl -s 'http://EXPORTER{path}' | promtool check metrics; echo $?\n{r.stdout}{r.stderr}{r.returncode}")
        assert status == 200 and r.returncode == 0 and r.stdout == "" and r.stderr == "", (path, r)


def test_no_exporter_logged_a_sanitizer_report(fleet):
    """Under a sanitizer build (OLVADI_BUILD=build/tsan, say) a report would be in an exporter's log."""
    fleet["procs"].stop(fleet["exporter"])
    for path in EXPORTER_LOGS:
        with open(path) as f:
            text = f.read()
        assert "Sanitizer" not in text and "runtime error" not in text, (path, text[:3000])
