#!/usr/bin/env python3
"""Makes doc/prometheus-graph.png: Prometheus's graph of olvadi_supply_voltage for four simulators scraped
through olvadi_exporter, taken with headless Chromium. The simulators' voltages are written every second
from here, so that the graph has something to show. Takes about two minutes.

    OLVADI_BUILD=build/default python3 tools/exporter/tests/screenshot.py [OUT.png]

Needs the build's exporter and simulator, Debian's prometheus and chromium. Starts everything on
127.0.0.1 and 127.0.6.x and stops each child by its PID.
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_prometheus as t  # noqa: E402

MINUTES = 2
DEVICES = 4


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(t.ROOT, "doc", "prometheus-graph.png"))
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    procs = t.Processes()
    tmp = tempfile.mkdtemp(prefix="olvadi-exporter-screenshot-")
    try:
        port = 0
        for k in range(1, DEVICES + 1):
            p = procs.start([t.SIM, "--address", f"127.0.6.{k}", "--port", str(port)])
            port = int(p.stdout.readline().rsplit(":", 1)[1])
        config = os.path.join(tmp, "exporter.yml")
        with open(config, "w") as f:
            yaml.safe_dump(t.MODULES, f)
        _, exporter = t.start_exporter(procs, config)
        targets = [f"127.0.6.{k}:{port}" for k in range(1, DEVICES + 1)]
        prometheus = t.Prometheus(procs, tmp, "prometheus", t.prometheus_config("prometheus.yml", targets, exporter))
        start = time.monotonic()
        while time.monotonic() - start < MINUTES * 60:
            s = time.monotonic() - start
            for k in range(1, DEVICES + 1):
                volts = 230 + 6 * math.sin(s / 15 + k) + k
                t.write_value(f"127.0.6.{k}", port, 0x10, round(volts * 10).to_bytes(2, "big"))
            time.sleep(1)
        expr = "olvadi_supply_voltage"
        query = urllib.parse.urlencode({"g0.expr": expr, "g0.tab": "0", "g0.range_input": f"{MINUTES}m"})
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--window-size=1280,1000", "--virtual-time-budget=8000", f"--screenshot={out}",
                        f"http://{prometheus.address}/graph?{query}"], check=True, capture_output=True)
        print(f"wrote {out}: {expr} of {len(targets)} devices over {MINUTES} minutes")
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
