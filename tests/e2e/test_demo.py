"""The README's demo: scripts/run brings up relay, desktop app server, model stand-in and host; the terminal
phone pairs through the console and gets the stand-in's reply; Ctrl-C leaves no process behind."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BIN, CODEX, ROOT, Console, Home, wait_until


def process_groups():
    """pid -> process group of every process on the machine."""
    groups = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                groups[int(entry)] = os.getpgid(int(entry))
            except OSError:
                pass
    return groups


@pytest.fixture
def demo_dir():
    path = tempfile.mkdtemp(prefix="vl-demo-", dir="/var/tmp")
    try:
        yield Path(path)
    finally:
        shutil.rmtree(path, ignore_errors=True)


def test_demo_pairs_the_terminal_phone_and_stops_everything(demo_dir):
    if not CODEX.exists():
        pytest.skip("desktop app server not installed (scripts/setup installs it)")
    env = dict(os.environ, VELMORA_BIN=str(BIN), VELMORA_DEMO_DIR=str(demo_dir))
    env.pop("VELMORA_DEMO_REAL_MODEL", None)
    demo = subprocess.Popen([str(ROOT / "scripts" / "run"), "--no-browser"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        record_path = demo_dir / "run.json"
        wait_until(lambda: record_path.exists() or demo.poll() is not None, timeout=120, interval=0.2)
        assert demo.poll() is None, demo.communicate()[0]
        record = json.loads(record_path.read_text())
        started = set(record["pids"].values()) | set(record["secretServicePids"])

        home = Home(record["home"])
        console = Console(home)
        before = {p["id"] for p in console.status()["pairings"]}
        assert console.post("/api/pairings") == (200, {"created": True})
        (pairing,) = {p["id"] for p in console.status()["pairings"]} - before

        pair = subprocess.Popen([str(ROOT / "scripts" / "phone"), "pair", "--name", "终端手机", "--wait", "60"],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

        def claimed():
            entry = next((p for p in console.status()["pairings"] if p["id"] == pairing), None)
            assert pair.poll() is None, pair.communicate()[0]
            return entry is not None and entry["state"] == "claimed" and entry["phoneReady"]

        wait_until(claimed, timeout=60, interval=0.2)
        assert console.post("/api/pairings/%s/approve" % pairing) == (200, {"approved": True})
        out, _ = pair.communicate(timeout=60)
        assert pair.returncode == 0, out
        assert "Approved" in out
        device = json.loads((demo_dir / "phone" / "device.json").read_text())
        assert (demo_dir / "phone" / "device.json").stat().st_mode & 0o077 == 0
        assert [d["id"] for d in console.status()["devices"]] == [device["deviceId"]]

        talk = subprocess.run([str(ROOT / "scripts" / "phone")], env=env, input="new\nsay hello from the phone\n"
                              "files\nthreads\nquit\n", capture_output=True, text=True, timeout=300)
        assert talk.returncode == 0, talk.stdout + talk.stderr
        assert "desktop: This answer comes from the demo's model stand-in" in talk.stdout, talk.stdout
        welcome = str(Path(record["home"]) / "Documents" / "Velmora demo" / "welcome.md")
        assert " 1. " + welcome in talk.stdout, talk.stdout
    finally:
        if demo.poll() is None:
            demo.send_signal(signal.SIGINT)
        out, _ = demo.communicate(timeout=60)
    assert demo.returncode == 0, out
    assert "demo stopped" in out
    assert not (demo_dir / "run.json").exists()
    left = {pid for pid, group in process_groups().items() if pid in started or group in started}
    assert not left, left
    # The demo folder stays for the next run: the relay's registrations and the device identity.
    assert (demo_dir / "relay" / "state.json").exists() and (demo_dir / "phone" / "device.json").exists()
