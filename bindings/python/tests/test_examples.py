"""The examples that doc/python.md shows, run against simulators and a silent
peer, as a user would run them."""
import os
import subprocess
import sys
import time
from pathlib import Path

import olvadi
from conftest import DEVICE_ADDRESS

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def _run(name, *args):
    # The very copy of the package that the tests import (installed, or on
    # PYTHONPATH), and the library it loaded.
    env = dict(os.environ, PYTHONPATH=str(Path(olvadi.__file__).resolve().parents[1]))
    return subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)], capture_output=True, text=True,
                          timeout=60, env=env, cwd=str(EXAMPLES))


def test_read_write(sim):
    result = _run("read_write.py", sim.address, sim.port)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["speed 1234, block 0123456789abcdef", "read back: [1235, b'\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00']"]


def test_poll_async(start_sim, peer):
    sims = [start_sim(), start_sim()]
    targets = [f"{s.address}:{s.port}" for s in sims] + [f"{DEVICE_ADDRESS}:{peer.port}"]
    start = time.monotonic()
    result = _run("poll_async.py", *targets)
    took = time.monotonic() - start
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    for target in targets[:2]:
        assert lines.count(f"{target} [1234, 123456, 42]") == 3
    assert lines.count(f"{targets[2]} no reply") == 3
    assert took < 3 * (0.2 + 0.3) + 2  # three rounds; the silent device waits beside the others
