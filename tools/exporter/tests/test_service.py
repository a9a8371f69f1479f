"""olvadi_exporter as a service meets it: the open-file limit, a reload by a POST without a body, devices on ports
below 1024 with and without CAP_NET_BIND_SERVICE, and targets by host name.

The tests that change user or make a network namespace need root and skip with that reason otherwise. Names are
resolved only inside a namespace the test makes, with its own hosts file and resolver address (`ip netns exec`
mounts /etc/netns/NAME/* over /etc), so no lookup leaves the machine. Every process is started here and stopped by
its own PID.
"""
import concurrent.futures
import json
import os
import random
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest
import yaml

from test_prometheus import EXPORTER, ROOT, SIM, Processes, http_get, samples, write_values

UNIT = os.path.join(ROOT, "tools", "exporter", "olvadi-exporter.service")


def module(timeout="2s", port=None):
    m = {"timeout": timeout, "points": [{"id": 0x10, "length": 2, "name": "olvadi_supply_voltage"}]}
    if port:
        m["port"] = port
    return m


@pytest.fixture
def procs():
    p = Processes()
    yield p
    p.stop_all()


@pytest.fixture
def tmp():
    """A directory that the user nobody can read too (setpriv runs the exporter as nobody)."""
    d = tempfile.mkdtemp(prefix="olvadi-exporter-service-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def write_config(tmp, modules, name="exporter.yml"):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        yaml.safe_dump({"modules": modules}, f)
    os.chmod(path, 0o644)
    return path


def start(procs, tmp, config, *flags, prefix=(), preexec_fn=None):
    """The exporter on 127.0.0.1, a port the system picks; returns the process, its address and its log's path."""
    log_path = os.path.join(tmp, f"exporter-{len(procs.children)}.log")
    log = open(log_path, "w")
    p = subprocess.Popen([*prefix, EXPORTER, f"--config.file={config}", "--web.listen-address=127.0.0.1:0", *flags],
                         stdout=subprocess.PIPE, stderr=log, text=True, preexec_fn=preexec_fn)
    log.close()
    procs.children.append(p)
    line = p.stdout.readline()
    m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
    assert m, f"exporter did not start: {line!r} {open(log_path).read()}"
    return p, f"127.0.0.1:{m.group(1)}", log_path


def shared_udp_port():
    """A UDP port that the exporter's handles can bind on 127.0.0.1 (they share it among themselves)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def soft_and_hard(pid):
    with open(f"/proc/{pid}/limits") as f:
        line = next(l for l in f if l.startswith("Max open files"))
    soft, hard = line.split()[3:5]
    return int(soft), int(hard)


def test_soft_open_file_limit_is_raised_and_holds_many_devices(procs, tmp):
    """Under systemd's soft limit of 1,024 a handle's two descriptors used to stop new devices at about 500 (14)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        pytest.skip(f"the hard open-file limit is {hard}; the test needs 4096")
    config = write_config(tmp, {"quick": module("20ms")})
    p, address, log = start(procs, tmp, config, "--handle.max=1100",
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard)))
    assert soft_and_hard(p.pid) == (hard, hard)
    port = shared_udp_port()
    # 600 devices where nothing listens: every probe makes a handle and times out.
    targets = [f"127.0.{40 + k // 200}.{1 + k % 200}:{port}" for k in range(600)]

    def probe(t):
        status, body = http_get(address, f"/probe?target={t}&module=quick")
        return status, samples(body).get("olvadi_probe_result_code") if status == 200 else body

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        results = list(pool.map(probe, targets))
    assert [r for r in results if r != (200, 16)] == []
    assert samples(http_get(address, "/metrics")[1])["olvadi_exporter_handles_open"] == 600
    procs.stop(p)
    assert "level=warn" not in open(log).read()


def test_open_file_limit_too_low_for_handle_max_is_said_with_the_numbers(procs, tmp):
    config = write_config(tmp, {"m": module()})
    p, address, log = start(procs, tmp, config, "--handle.max=1000",
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (512, 512)))
    assert http_get(address, "/-/healthy")[0] == 200
    procs.stop(p)
    text = open(log).read()
    # 2 descriptors a handle, 512 + 16 HTTP workers, 64 spare.
    assert "level=warn" in text and "the open-file limit is 512, but --handle.max=1000 needs 2592 descriptors" in text, text
    assert "beyond about 224 devices" in text, text


def test_reload_by_post_without_a_body(procs, tmp):
    """As `curl -X POST http://.../-/reload` sends it: no Content-Length, no body."""
    config = write_config(tmp, {"m": module()})
    p, address, _ = start(procs, tmp, config)
    write_config(tmp, {"m": module(), "added": module("1s")})
    host, port = address.split(":")
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"POST /-/reload HTTP/1.1\r\nHost: " + address.encode() + b"\r\nUser-Agent: curl/7.88.1\r\n"
                  b"Accept: */*\r\n\r\n")
        answer = b""
        while b"configuration reloaded" not in answer and b" 400 " not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 200 "), answer
    assert b"configuration reloaded" in answer, answer
    assert "<code>added</code>" in http_get(address, "/")[1]
    metrics = samples(http_get(address, "/metrics")[1])
    assert metrics["olvadi_exporter_config_reloads_total"] == 2


def privileged_port(address):
    """A port below 1024 that is free on `address` (for the simulator) and on 127.0.0.1 (the handle's side)."""
    for port in random.sample(range(600, 1000), 400):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                a.bind((address, port))
                b.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    pytest.skip("no UDP port below 1024 is free on 127.0.0.1")


def test_device_below_port_1024_needs_cap_net_bind_service(procs, tmp):
    with open(UNIT) as f:
        unit = f.read().splitlines()
    assert "AmbientCapabilities=CAP_NET_BIND_SERVICE" in unit and "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" in unit
    if os.geteuid() != 0:
        pytest.skip("needs root: the exporter runs as nobody through setpriv, the simulator on a port below 1024")
    if not shutil.which("setpriv"):
        pytest.skip("setpriv not installed (Debian: util-linux)")
    device = "127.0.39.40"
    port = privileged_port(device)
    values = os.path.join(tmp, "values.txt")
    write_values(values, {0x10: (1234).to_bytes(2, "big")})
    sim = procs.start([SIM, "--address", device, "--port", str(port), "--values", values])
    assert sim.stdout.readline().strip() == f"listening on {device}:{port}"
    config = write_config(tmp, {"m": module(port=port)})
    nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    capable = nobody + ["--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"]

    p, address, _ = start(procs, tmp, config, prefix=capable)
    status, body = http_get(address, f"/probe?target={device}&module=m")
    assert status == 200 and samples(body)["olvadi_probe_success"] == 1, body
    assert samples(body)["olvadi_supply_voltage"] == 1234
    procs.stop(p)  # its handle, which holds port on 127.0.0.1, goes with it

    p, address, _ = start(procs, tmp, config, prefix=nobody)
    status, body = http_get(address, f"/probe?target={device}&module=m&debug=true")
    assert status == 200 and "olvadi_probe_result_code 15\n" in body, body
    assert f"port {port} is below 1024: binding it needs the capability CAP_NET_BIND_SERVICE" in body, body
    procs.stop(p)


# Run inside the namespace: the loopback up, a listener where the namespace's resolv.conf sends DNS queries (it
# answers none), two simulators, the exporter; prints what each probe answered and which queries arrived.
NAMESPACE_RUN = r"""
import json, re, socket, subprocess, sys, time
exporter, sim, tmp = sys.argv[1:4]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind(("127.0.0.53", 53))
dns.setblocking(False)
def queries():
    got = []
    while True:
        try:
            got.append(dns.recv(512))
        except BlockingIOError:
            return got
children = []
port = 0
for k, address in enumerate(["127.0.39.50", "127.0.39.51"]):
    with open(f"{tmp}/values-{k}", "w") as f:
        f.write(f"0x10 0x2 {1000 + k:04x}\n")
    p = subprocess.Popen([sim, "--address", address, "--port", str(port), "--values", f"{tmp}/values-{k}"],
                         stdout=subprocess.PIPE, text=True)
    children.append(p)
    port = int(p.stdout.readline().rsplit(":", 1)[1])
with open(f"{tmp}/exporter.yml", "w") as f:
    f.write("modules:\n  m:\n    timeout: 1s\n    points:\n      - {id: 0x10, length: 2, name: v}\n"
            f"  named:\n    timeout: 1s\n    port: {port}\n    points:\n      - {{id: 0x10, length: 2, name: v}}\n")
e = subprocess.Popen([exporter, f"--config.file={tmp}/exporter.yml", "--web.listen-address=127.0.0.1:0"],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
children.append(e)
started = re.match(r"listening on 127\.0\.0\.1:(\d+)", e.stdout.readline())
if not started:
    for p in children:
        p.terminate()
        p.wait()
    sys.exit("the exporter did not start")
web = int(started.group(1))
import http.client
def get(path):
    c = http.client.HTTPConnection("127.0.0.1", web, timeout=10)
    c.request("GET", path)
    r = c.getresponse()
    return [r.status, r.read().decode()]
out = {"port": port}
for name, path in [
        ("by-name", f"/probe?target=device-a.test:{port}&module=m"),
        ("default-port", "/probe?target=device-b.test&module=named"),
        ("address", f"/probe?target=127.0.39.51:{port}&module=m"),
        ("debug", f"/probe?target=device-a.test:{port}&module=m&debug=true")]:
    out[name] = get(path)
out["queries-for-known-names"] = len(queries())
for name, path in [
        ("three-parts", f"/probe?target=127.0.3:{port}&module=m"),
        ("out-of-range", f"/probe?target=300.1.1.1:{port}&module=m"),
        ("hex", f"/probe?target=0x7f.0.0.1:{port}&module=m"),
        ("three-parts-default-port", "/probe?target=127.0.3&module=named")]:
    out[name] = get(path)
time.sleep(0.2)
out["queries-for-digits-and-dots"] = len(queries())
out["unknown"] = get(f"/probe?target=nosuch.test:{port}&module=m")
time.sleep(0.2)
out["queries-for-unknown"] = len(queries())
for p in children:
    p.terminate()
    p.wait()
print(json.dumps(out))
"""


def test_targets_by_name_in_a_namespace_of_its_own(tmp):
    if os.geteuid() != 0:
        pytest.skip("needs root: the names are resolved in a network namespace the test makes")
    if not shutil.which("ip"):
        pytest.skip("ip not installed (Debian: iproute2)")
    name = f"olvadi-exporter-{os.getpid()}"
    etc = f"/etc/netns/{name}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        os.makedirs(etc)
        with open(f"{etc}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n127.0.39.50 device-a.test\n127.0.39.51 device-b.test\n")
        with open(f"{etc}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n")
        with open(f"{etc}/nsswitch.conf", "w") as f:
            f.write("hosts: files dns\n")
        r = subprocess.run(["ip", "netns", "exec", name, sys.executable, "-c", NAMESPACE_RUN, EXPORTER, SIM, tmp],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        out = json.loads(r.stdout)
    finally:
        subprocess.run(["ip", "netns", "delete", name], check=False)
        shutil.rmtree(etc, ignore_errors=True)
    for case, value in [("by-name", 1000), ("default-port", 1001), ("address", 1001)]:
        status, body = out[case]
        assert status == 200 and samples(body)["olvadi_probe_success"] == 1 and samples(body)["v"] == value, (case, body)
    assert "device-a.test is 127.0.39.50\n" in out["debug"][1]
    # Names in the hosts file need no query.
    assert out["queries-for-known-names"] == 0
    for case in ["three-parts", "out-of-range", "hex", "three-parts-default-port"]:
        status, body = out[case]
        assert status == 400 and "is not A.B.C.D:PORT or NAME:PORT" in body, (case, body)
    # Digits and dots never reach the resolver; an unknown name does, and only the namespace's.
    assert out["queries-for-digits-and-dots"] == 0
    status, body = out["unknown"]
    assert status == 400 and body.startswith('target host name "nosuch.test" has no IPv4 address ('), body
    assert out["queries-for-unknown"] >= 1
