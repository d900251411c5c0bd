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

        # Every command that `help` lists, once, each answered without a failure.
        project = Path(record["home"]) / "Documents" / "Velmora demo"
        script = ["help", "projects", "start 1", "say hello from the phone", "files", "preview 1", "download 2",
                  "threads", "use 1", "new", "upload %s" % (ROOT / "README.md"), "browse", "quit"]
        talk = subprocess.run([str(ROOT / "scripts" / "phone")], env=env, input="".join(c + "\n" for c in script),
                              capture_output=True, text=True, timeout=300)
        out = talk.stdout
        assert talk.returncode == 0, out + talk.stderr
        listed = out.split("commands:\n", 1)[1].split("phone> ", 1)[0].splitlines()
        assert sorted(line.split()[0] for line in listed) == sorted(c.split()[0] for c in script), listed
        replies = dict(zip(script, out.split("phone> ")[1:]))
        assert not [c for c, reply in replies.items() if "failed" in reply or "session ended" in reply], out
        assert " 1. Velmora demo  %s\n" % project in replies["projects"], out
        assert "started in project Velmora demo (%s)" % project in replies["start 1"], out
        assert "desktop: This answer comes from the demo's model stand-in" in replies["say hello from the phone"]
        assert " 1. %s\n 2. %s\n" % (project / "welcome.md", project / "velmora-demo.apk") in replies["files"], out
        assert "Welcome to the Velmora demo" in replies["preview 1"], out
        assert (demo_dir / "phone" / "downloads" / "velmora-demo.apk").read_bytes() == \
            (project / "velmora-demo.apk").read_bytes()
        assert " 1. " in replies["threads"] and "now in thread" in replies["use 1"], out
        assert "started in" in replies["new"] and "uploaded to /" in replies["upload %s" % (ROOT / "README.md")]
        assert "\n%s\n" % record["home"] in replies["browse"], out

        # A session the host ends is explained in words: an unreadable desktop state file ends it.
        state = Path(record["home"]) / ".codex" / ".codex-global-state.json"
        state.write_text("{not json")
        ended = subprocess.run([str(ROOT / "scripts" / "phone")], env=env, input="projects\nthreads\n",
                               capture_output=True, text=True, timeout=120)
        assert ended.returncode == 1, ended.stdout + ended.stderr
        assert "session ended: the computer ended this phone's session while answering 'projects'" in ended.stdout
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
