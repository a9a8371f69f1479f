"""olvadi_exporter's web configuration, logs and process metrics, under a real Prometheus.

The exporter serves TLS with a certificate made here (openssl, in a temporary directory: no key is committed),
demands a client certificate from the same made-up CA and a basic-auth user whose bcrypt hash libcrypt made,
and listens on 127.0.0.1 and [::1]. A Prometheus (Debian's) scrapes two simulators through it with
`scheme: https`, `tls_config` and `basic_auth`; curl and Python's ssl module check the refusals. Every process
is started here and stopped by its own PID.

    OLVADI_BUILD=build/default python3 -m pytest tools/exporter/tests/test_web.py
"""
import base64
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import time

import pytest
import yaml

from test_prometheus import (EXPORTER, MODULES, PROMETHEUS, SANITIZER_ENV, SIM, Processes, Prometheus,
                             device_values, prometheus_config, samples, write_values)

DEVICES = ["127.0.6.1", "127.0.6.2"]
SILENT = "127.0.6.9"  # nothing listens there
PASSWORD = "correct horse battery staple"
A_HASH = re.compile(r"\$2[aby]\$\d\d\$[./A-Za-z0-9]{53}")


def bcrypt(password, cost=10):
    """A $2b$ hash made by libcrypt, as an operator's htpasswd -B would."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt.restype = ctypes.c_char_p
    salt = lib.crypt_gensalt(b"$2b$", cost, None, 0)
    return lib.crypt(password.encode(), salt).decode()


def make_certificates(d):
    """A CA, a server certificate for 127.0.0.1 and ::1, and a client certificate, all signed by the CA."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-subj",
        "/CN=olvadi test CA", "-days", "1")
    # Another CA, whose client certificate the exporter must refuse.
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other-ca.key", "-out", "other-ca.crt", "-subj",
        "/CN=another CA", "-days", "1")
    for name, ext in [("server", "subjectAltName=IP:127.0.0.1,IP:::1"), ("client", "extendedKeyUsage=clientAuth"),
                      ("stranger", "extendedKeyUsage=clientAuth")]:
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(ext + "\n")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj",
            f"/CN={name}")
        ca = "other-ca" if name == "stranger" else "ca"
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-out", f"{name}.crt", "-days", "1", "-extfile", f"{name}.ext")


def web_yaml(users, **tls):
    c = {"tls_server_config": {"cert_file": "server.crt", "key_file": "server.key",
                               "client_auth_type": "RequireAndVerifyClientCert", "client_ca_file": "ca.crt",
                               "min_version": "TLS13", **tls},
         "basic_auth_users": users}
    return yaml.safe_dump(c)


def start_exporter(procs, tmp, *flags):
    """The exporter on 127.0.0.1 and [::1], ports the system picks; returns it and its two addresses."""
    log = open(os.path.join(tmp, f"exporter-{len(procs.children)}.log"), "w+")
    p = subprocess.Popen([EXPORTER, f"--config.file={os.path.join(tmp, 'exporter.yml')}",
                          "--web.listen-address=127.0.0.1:0", "--web.listen-address=[::1]:0", *flags],
                         stdout=subprocess.PIPE, stderr=log, text=True, env=SANITIZER_ENV)
    procs.children.append(p)
    p.log_path = log.name
    log.close()
    lines = [p.stdout.readline(), p.stdout.readline()]
    ports = [re.match(r"listening on (127\.0\.0\.1|\[::1\]):(\d+)\n", line) for line in lines]
    assert all(ports), f"exporter did not start: {lines} {open(p.log_path).read()}"
    return p, [f"{m.group(1)}:{m.group(2)}" for m in ports]


def log_of(p):
    with open(p.log_path) as f:
        return f.read()


@pytest.fixture(scope="module")
def web():
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip("prometheus not installed (Debian: prometheus)")
    procs = Processes()
    tmp = tempfile.mkdtemp(prefix="olvadi-exporter-web-")
    try:
        make_certificates(tmp)
        port = 0
        for k, address in enumerate(DEVICES, 1):
            values = os.path.join(tmp, f"values-{k}.txt")
            write_values(values, device_values(k))
            sim = procs.start([SIM, "--address", address, "--port", str(port), "--values", values])
            port = int(re.match(r"listening on [0-9.]+:(\d+)", sim.stdout.readline()).group(1))
        with open(os.path.join(tmp, "exporter.yml"), "w") as f:
            yaml.safe_dump(MODULES, f)
        web_config = os.path.join(tmp, "web.yml")
        with open(web_config, "w") as f:
            f.write(web_yaml({"prometheus": bcrypt(PASSWORD)}))
        exporter, addresses = start_exporter(procs, tmp, f"--web.config.file={web_config}")
        yield {"procs": procs, "tmp": tmp, "port": port, "exporter": exporter, "addresses": addresses,
               "web_config": web_config}
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


def tls_context(tmp, client_cert=True):
    c = ssl.create_default_context(cafile=os.path.join(tmp, "ca.crt"))
    if client_cert:
        c.load_cert_chain(os.path.join(tmp, "client.crt"), os.path.join(tmp, "client.key"))
    return c


def https(web, path, method="GET", user="prometheus", password=PASSWORD, address=None):
    """(status, headers, body) over TLS with the client certificate and, when user is given, basic auth."""
    host, port = (address or web["addresses"][0]).rsplit(":", 1)
    c = http.client.HTTPSConnection(host.strip("[]"), int(port), context=tls_context(web["tmp"]), timeout=10)
    headers = {}
    if user is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    try:
        c.request(method, path, headers=headers)
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode()
    finally:
        c.close()


def curl(web, url, *args):
    """(exit status, HTTP status) of curl with the test CA and client certificate unless args say otherwise."""
    tmp = web["tmp"]
    r = subprocess.run(["curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        "--cacert", os.path.join(tmp, "ca.crt"), *args, url], capture_output=True, text=True)
    return r.returncode, r.stdout


def test_prometheus_scrapes_over_tls_with_basic_auth(web):
    tmp = web["tmp"]
    with open(os.path.join(tmp, "password"), "w") as f:
        f.write(PASSWORD)
    targets = [f"{a}:{web['port']}" for a in DEVICES] + [f"{SILENT}:{web['port']}"]
    c = prometheus_config("prometheus.yml", targets, web["addresses"][0])
    for job in c["scrape_configs"]:
        job["scheme"] = "https"
        job["tls_config"] = {"ca_file": os.path.join(tmp, "ca.crt"), "cert_file": os.path.join(tmp, "client.crt"),
                             "key_file": os.path.join(tmp, "client.key")}
        job["basic_auth"] = {"username": "prometheus", "password_file": os.path.join(tmp, "password")}
    main = Prometheus(web["procs"], tmp, "prometheus-tls", c)
    main.wait_for("count(olvadi_probe_success == 1)", lambda r: r and r[0]["value"][1] == str(len(DEVICES)))
    channels = main.by_instance("olvadi_channel")
    assert {i: s["value"][1] for i, s in channels.items()} == {f"{a}:{web['port']}": str(k)
                                                               for k, a in enumerate(DEVICES, 1)}
    # The exporter's own metrics came over TLS too, with the process metrics.
    main.wait_for('up{job="olvadi_exporter"}', lambda r: r and r[0]["value"][1] == "1")
    main.wait_for("olvadi_exporter_build_info", lambda r: bool(r))
    assert float(main.query("process_resident_memory_bytes")[0]["value"][1]) > 1e6
    main.wait_for(f'olvadi_probe_result_code{{instance="{SILENT}:{web["port"]}"}}',
                  lambda r: r and r[0]["value"][1] == "16")
    web["procs"].stop(main.process)


def test_refusals_over_tls(web):
    """curl and Python's ssl module against both listening addresses: only a client with the CA's client
    certificate, TLS 1.3 and the right password gets an answer."""
    tmp = web["tmp"]
    cert = ["--cert", os.path.join(tmp, "client.crt"), "--key", os.path.join(tmp, "client.key")]
    for address in web["addresses"]:
        url = f"https://{address}/metrics"
        assert curl(web, url, *cert, "-u", f"prometheus:{PASSWORD}") == (0, "200"), address
        assert curl(web, url, *cert, "-u", "prometheus:wrong") == (0, "401"), address
        assert curl(web, url, *cert, "-u", f"nobody:{PASSWORD}") == (0, "401"), address
        assert curl(web, url, *cert) == (0, "401"), address
        # No client certificate: the handshake fails (curl 35, or under TLS 1.3, where the server refuses it
        # after the client has finished, 55 or 56), no HTTP answer.
        rc, status = curl(web, url, "-u", f"prometheus:{PASSWORD}")
        assert rc in (35, 55, 56) and status == "000", (address, rc, status)
        # A client certificate from another CA: refused alike.
        rc, status = curl(web, url, "--cert", os.path.join(tmp, "stranger.crt"), "--key",
                          os.path.join(tmp, "stranger.key"), "-u", f"prometheus:{PASSWORD}")
        assert rc in (35, 55, 56) and status == "000", (address, rc, status)
        # TLS 1.2 at most, below the file's min_version.
        rc, status = curl(web, url, *cert, "-u", f"prometheus:{PASSWORD}", "--tls-max", "1.2")
        assert rc == 35 and status == "000", (address, rc, status)
        # Plain HTTP to the TLS port gets no HTTP answer at all.
        rc, status = curl(web, f"http://{address}/metrics", "-u", f"prometheus:{PASSWORD}")
        assert rc in (52, 55, 56) and status == "000", (address, rc, status)
    status, headers, body = https(web, "/probe?target=x&module=sim", password="wrong")
    assert status == 401 and headers["WWW-Authenticate"].startswith("Basic ") and body == "Unauthorized\n"
    # A refused request reaches no handler: not even a bad request is counted.
    status, _, body = https(web, "/metrics")
    assert status == 200 and samples(body)['olvadi_exporter_requests_refused_total{code="400"}'] == 0


def test_endpoints_and_process_metrics(web):
    status, _, body = https(web, "/-/ready")
    assert (status, body) == (200, "OK\n")
    status, _, body = https(web, "/config")
    shown = yaml.safe_load(body)
    sim = shown["modules"]["sim"]
    assert status == 200 and sim["timeout"] == "2000ms" and sim["timestamp"] is True
    assert [p["name"] for p in sim["points"]] == [p["name"] for p in MODULES["modules"]["sim"]["points"]]
    assert sim["points"][0]["labels"] == {"unit": "volt"} and float(sim["points"][0]["scale"]) == 0.1
    for path in ["/config", "/", "/metrics"]:
        text = https(web, path)[2]
        assert not A_HASH.search(text) and PASSWORD not in text, path
    status, _, body = https(web, "/metrics")
    s = samples(body)
    pid = web["exporter"].pid
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    with open("/proc/stat") as f:
        boot = next(float(line.split()[1]) for line in f if line.startswith("btime "))
    assert s["process_start_time_seconds"] == pytest.approx(boot + int(fields[19]) / ticks, abs=0.02)
    assert 0 < s["process_cpu_seconds_total"] < 1000
    assert s["process_resident_memory_bytes"] == pytest.approx(int(fields[21]) * os.sysconf("SC_PAGESIZE"), rel=0.5)
    assert s["process_virtual_memory_bytes"] >= s["process_resident_memory_bytes"]
    assert s["process_open_fds"] == pytest.approx(len(os.listdir(f"/proc/{pid}/fd")), abs=3)
    with open(f"/proc/{pid}/limits") as f:
        soft = next(line.split()[3] for line in f if line.startswith("Max open files"))
    assert s["process_max_fds"] == float(soft)
    assert s['olvadi_exporter_build_info{library="2.1",version="2.1"}'] == 1
    assert time.time() - 600 < s["olvadi_exporter_config_last_reload_success_timestamp_seconds"] <= time.time()
    promtool = shutil.which("promtool") or "/usr/bin/promtool"
    r = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == "" and r.stderr == "", r


def test_reload_refuses_a_bad_web_config_and_takes_a_good_one(web):
    path = web["web_config"]
    with open(path) as f:
        good = f.read()
    before = samples(https(web, "/metrics")[2])["olvadi_exporter_config_last_reload_success_timestamp_seconds"]
    bad = [
        (good.replace("RequireAndVerifyClientCert", "RequireClientCert"), "client_auth_type \"RequireClientCert\""),
        (good + "extra: 1\n", 'unknown key "extra"'),
        (good.replace("server.key", "missing.key"), 'key_file "' + os.path.join(web["tmp"], "missing.key")),
        (good.replace("$2b$", "$9x$"), 'the password of user "prometheus" is not a bcrypt hash'),
        ("basic_auth_users:\n  prometheus: " + bcrypt(PASSWORD, 4) + "\n", "TLS is turned off"),
    ]
    for text, why in bad:
        with open(path, "w") as f:
            f.write(text)
        line = [n for n, l in enumerate(text.splitlines(), 1)
                if any(w in l for w in ["RequireClientCert", "extra", "missing.key", "$9x$"])]
        status, _, body = https(web, "/-/reload", method="POST")
        assert status == 500 and why in body, (why, body)
        if line:
            assert f"{path}:{line[0]}: " in body, (why, body)
    # SIGHUP is refused alike; the old users and certificates still serve.
    os.kill(web["exporter"].pid, signal.SIGHUP)
    time.sleep(0.3)
    status, _, body = https(web, "/metrics")
    s = samples(body)
    assert status == 200 and s["olvadi_exporter_config_last_reload_successful"] == 0
    assert s["olvadi_exporter_config_errors_total"] == len(bad) + 1
    assert s["olvadi_exporter_config_last_reload_success_timestamp_seconds"] == before
    log = log_of(web["exporter"])
    refused = [l for l in log.splitlines() if 'msg="Reload refused, the previous configuration is kept"' in l]
    assert len(refused) == len(bad) + 1 and all(l.split()[1] == "level=warn" and " err=" in l for l in refused)
    # A good file with another user and password is taken: the new one passes, the old one no longer.
    with open(path, "w") as f:
        f.write(web_yaml({"scraper": bcrypt("new password")}))
    assert https(web, "/-/reload", method="POST")[0] == 200
    assert https(web, "/metrics")[0] == 401
    status, _, body = https(web, "/metrics", user="scraper", password="new password")
    assert status == 200 and samples(body)["olvadi_exporter_config_last_reload_successful"] == 1
    with open(path, "w") as f:
        f.write(good)
    assert https(web, "/-/reload", method="POST", user="scraper", password="new password")[0] == 200
    assert https(web, "/metrics")[0] == 200


def test_logs(web):
    """The start line, a line for a failed probe, the configuration lines; no password or hash anywhere."""
    exporter = web["exporter"]
    target = f"{SILENT}:{web['port']}"
    status, _, body = https(web, f"/probe?target={target}&module=sim")
    assert status == 200 and samples(body)["olvadi_probe_result_code"] == 16
    time.sleep(0.1)
    lines = log_of(exporter).splitlines()
    start = lines[0]
    assert re.match(r"ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=info msg=\"Starting olvadi_exporter\" "
                    r"version=2\.1 library=2\.1 listen=127\.0\.0\.1:\d+,\[::1\]:\d+ tls=true config=\S+ "
                    r"web_config=\S+$", start), start
    failed = [l for l in lines if 'msg="Probe failed"' in l and f"target={target}" in l]
    assert failed and re.search(r" level=info msg=\"Probe failed\" target=\S+ module=sim code=16 "
                                r"err=\"no reply from the device within the timeout\" duration_seconds=[0-9.]+$",
                                failed[-1]), failed
    # The landing page lists the recent probes, newest first: this one on top.
    status, _, page = https(web, "/")
    assert status == 200 and "<h2>Recent probes</h2>" in page and '<a href="config">' in page
    rows = re.findall(r"<tr><td>(\S+Z)</td><td>(\w+)</td><td>([0-9.:]+)</td><td>([^<]+)</td><td>([0-9.]+) ms</td>",
                      page)
    assert rows and rows[0][1:4] == ("sim", target, "failed: 16 (no reply from the device within the timeout)"), rows
    assert any(r[3] == "success" for r in rows), rows  # Prometheus's scrapes of the two simulators
    text = "\n".join(lines)
    assert not A_HASH.search(text) and PASSWORD not in text and "new password" not in text
    # --config.check reads the web configuration and its certificates too.
    check = [EXPORTER, f"--config.file={os.path.join(web['tmp'], 'exporter.yml')}", "--config.check"]
    r = subprocess.run(check + [f"--web.config.file={web['web_config']}"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.endswith(f"\n{web['web_config']}: TLS, 1 user(s), valid\n"), r
    broken = os.path.join(web["tmp"], "broken-web.yml")
    with open(broken, "w") as f:
        f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: ca.key\n")
    r = subprocess.run(check + [f"--web.config.file={broken}"], capture_output=True, text=True)
    assert r.returncode == 1 and r.stderr.startswith(f"olvadi_exporter: {broken}:3: key_file \""), r.stderr
    assert "key values mismatch" in r.stderr  # OpenSSL's words
    # A bad file at start: nothing listens, the line names file and line.
    bad = os.path.join(web["tmp"], "bad-web.yml")
    with open(bad, "w") as f:
        f.write("tls_server_config:\n  cert_file: server.crt\n")
    r = subprocess.run([EXPORTER, f"--config.file={os.path.join(web['tmp'], 'exporter.yml')}",
                        f"--web.config.file={bad}", "--web.listen-address=127.0.0.1:0"],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 1 and r.stdout == ""
    assert re.match(r"ts=\S+ level=error msg=\"Configuration refused, not starting\" "
                    rf"err=\"{re.escape(bad)}:2: tls_server_config needs key_file\"\n$", r.stderr), r.stderr


def test_json_logs_and_debug_level(web):
    """--log.format=json: every line one JSON object; --log.level=debug logs a refused login (its user, no
    password); --log.level=error leaves a start and a failed probe quiet; --history.limit=0 lists no probes."""
    procs = web["procs"]
    exporter, addresses = start_exporter(procs, web["tmp"], f"--web.config.file={web['web_config']}",
                                         "--log.format=json", "--log.level=debug")
    https(web, "/metrics", password="wrong", address=addresses[0])
    # Another silent address: the first exporter keeps its handle to SILENT, which a second would be refused.
    assert https(web, f"/probe?target=127.0.6.10:{web['port']}&module=sim", address=addresses[1])[0] == 200
    procs.stop(exporter)
    entries = [json.loads(l) for l in log_of(exporter).splitlines()]
    assert entries[0]["msg"] == "Starting olvadi_exporter" and entries[0]["level"] == "info"
    assert entries[0]["listen"] == ",".join(addresses)
    assert all(re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", e["ts"]) for e in entries)
    refused = [e for e in entries if e["msg"].startswith("Request refused")]
    assert refused and refused[0]["level"] == "debug" and refused[0]["user"] == "prometheus"
    assert any(e["msg"] == "Probe failed" and e["code"] == "16" for e in entries)
    assert "wrong" not in json.dumps(entries)
    quiet, addresses = start_exporter(procs, web["tmp"], f"--web.config.file={web['web_config']}",
                                      "--log.level=error", "--history.limit=0")
    assert https(web, f"/probe?target=127.0.6.10:{web['port']}&module=sim", address=addresses[0])[0] == 200
    status, _, page = https(web, "/", address=addresses[0])
    procs.stop(quiet)
    assert status == 200 and "Recent probes" not in page
    assert log_of(quiet) == ""


def test_users_without_tls(web):
    """Basic auth over plain HTTP works, and the log warns that the password crosses the network in the clear."""
    path = os.path.join(web["tmp"], "users-only.yml")
    with open(path, "w") as f:
        f.write("basic_auth_users:\n  prometheus: " + bcrypt(PASSWORD, 4) + "\n")
    procs = web["procs"]
    exporter, addresses = start_exporter(procs, web["tmp"], f"--web.config.file={path}")
    results = []
    for password in [PASSWORD, "wrong"]:
        host, port = addresses[0].rsplit(":", 1)
        c = http.client.HTTPConnection(host, int(port), timeout=10)
        c.request("GET", "/-/ready", headers={
            "Authorization": "Basic " + base64.b64encode(f"prometheus:{password}".encode()).decode()})
        results.append(c.getresponse().status)
        c.close()
    procs.stop(exporter)
    assert results == [200, 401]
    log = log_of(exporter)
    assert re.search(r" level=warn msg=\"Basic authentication without TLS: passwords cross the network in the "
                     r"clear\" web_config=\S+users-only.yml\n", log), log
    assert " tls=false " in log.splitlines()[0]


def test_no_exporter_logged_a_sanitizer_report(web):
    """Under a sanitizer build (OLVADI_BUILD=build/asan, say) a report, leaks at exit included, would be in an
    exporter's log."""
    web["procs"].stop(web["exporter"])
    for name in sorted(os.listdir(web["tmp"])):
        if name.startswith("exporter-") and name.endswith(".log"):
            with open(os.path.join(web["tmp"], name)) as f:
                text = f.read()
            assert "Sanitizer" not in text and "runtime error" not in text, (name, text[:3000])
    assert web["exporter"].returncode == 0
