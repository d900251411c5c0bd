"""A phone's pairing tells the owner, and its turn keeps the computer awake, end to end: the built host with the real desktop app server
(its model a stand-in on loopback that answers when the test lets it), the test relay, the phone
simulator and a logind stand-in on a private system bus that logs each inhibitor lock taken and
released, and a notification stand-in on the session bus."""
import json
import os
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import CODEX, DesktopServer, start_relay_service, wait_until
from test_relay_pairing import Host, pair_device, start_session, stop_cleanly

STAND_INS = Path(__file__).resolve().parents[1] / "support" / "platform" / "bus_stand_ins.py"
BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={bus}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
"""


class HeldModel:
    """A Responses API stand-in: every POST waits until `release` is set, then streams one answer."""

    def __init__(self):
        self.release = threading.Event()
        self.requests = 0
        model = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                model.requests += 1
                model.release.wait(120)
                item = {"type": "message", "role": "assistant", "id": "msg_1",
                        "content": [{"type": "output_text", "text": "好的"}]}
                events = [{"type": "response.created", "response": {"id": "resp_1"}},
                          {"type": "response.output_item.done", "item": item},
                          {"type": "response.completed", "response": {
                              "id": "resp_1", "usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2}}}]
                body = "".join("event: %s\ndata: %s\n\n" % (e["type"], json.dumps(e)) for e in events).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class SystemBus:
    """A private dbus-daemon with the logind stand-in on it."""

    def __init__(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        bus = folder / "system_bus"
        (folder / "bus.conf").write_text(BUS_CONF.format(bus=bus))
        self.address = "unix:path=%s" % bus
        self.log = folder / "logind.log"
        self.processes = [subprocess.Popen(["dbus-daemon", "--config-file=%s" % (folder / "bus.conf"), "--nofork"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        wait_until(bus.exists, timeout=15)
        env = dict(os.environ, DBUS_STARTER_ADDRESS=self.address)
        self.processes.append(subprocess.Popen(["/usr/bin/python3", str(STAND_INS), "logind", str(self.log)], env=env))
        wait_until(lambda: self.count("ready") == 1, timeout=15)

    def count(self, event):
        if not self.log.exists():
            return 0
        return sum(1 for line in self.log.read_text().splitlines() if json.loads(line)["event"] == event)

    def takes(self):
        return [e for e in map(json.loads, self.log.read_text().splitlines()) if e["event"] == "take"]

    def close(self):
        for p in reversed(self.processes):
            p.terminate()
            p.wait(10)


@pytest.fixture
def awake_host(home, secrets, relay):
    if not CODEX.exists():
        pytest.skip("desktop app server not installed (scripts/setup installs it)")
    try:
        import dbus  # noqa: F401
    except ImportError:
        pytest.skip("python3-dbus missing (scripts/setup installs it)")
    model = HeldModel()
    system = SystemBus(home.path / ".system-bus")
    home.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = system.address
    (home.path / ".codex").mkdir(parents=True, exist_ok=True)
    (home.path / ".codex" / "config.toml").write_text(
        'model = "stand-in-model"\nmodel_provider = "standin"\napproval_policy = "never"\n\n'
        '[model_providers.standin]\nname = "standin"\nbase_url = "http://127.0.0.1:%d/v1"\n'
        'wire_api = "responses"\nrequires_openai_auth = false\n' % model.server.server_address[1])
    # The owner's notifications, on the session bus the secret service runs on.
    notices = home.path / ".notifications.log"
    env = dict(os.environ, DBUS_STARTER_ADDRESS=home.extra_env["DBUS_SESSION_BUS_ADDRESS"])
    system.processes.append(subprocess.Popen(["/usr/bin/python3", str(STAND_INS), "notifications", str(notices)],
                                             env=env))
    wait_until(lambda: notices.exists() and "ready" in notices.read_text(), timeout=15)
    desktop = DesktopServer(home)
    try:
        p, console, host_id = start_relay_service(home, relay)
        yield Host(p, console, host_id), model, system
        if p.poll() is None:
            stop_cleanly(p)
    finally:
        model.close()
        desktop.stop()
        system.close()


def run_turn(device, thread_id, text):
    ident = device.request("turn/start", {"threadId": thread_id, "input": [{"type": "text", "text": text}]})
    reply = device.response(ident, timeout=60)
    assert "result" in reply, reply
    return reply["result"]["turn"]["id"]


def completed(device, turn_id):
    return device.wait_notification(
        lambda m: m.get("method") == "turn/completed" and m["params"]["turn"]["id"] == turn_id, timeout=120)


def test_a_phones_turn_keeps_the_computer_awake_until_it_completes(home, relay, phone, awake_host):
    host, model, system = awake_host
    console = host.console
    assert {k: console.status()[k] for k in ("keepAwake", "awakeHeld")} == {"keepAwake": True, "awakeHeld": False}
    offer, device_id, credential = pair_device(home, relay, console, phone)
    # The owner was told once that the phone waits for approval, and once that it was approved.
    log = home.path / ".notifications.log"
    shown = lambda: [e for e in map(json.loads, log.read_text().splitlines()) if e["event"] == "notify"]
    wait_until(lambda: len(shown()) == 2, timeout=15)
    assert shown() == [
        {"event": "notify", "app": "雁屏", "summary": "「张伟的手机」请求配对，请在控制台中确认", "body": "已验证二维码密钥"},
        {"event": "notify", "app": "雁屏", "summary": "「张伟的手机」已完成配对", "body": "已验证二维码密钥"}]
    device = phone.device(offer, device_id, credential)
    start_session(device)
    # The phone's session shows as its last contact.
    entry = console.status()["devices"][0]
    assert entry["id"] == device_id and entry["online"] is True and isinstance(entry["lastSessionStart"], float)
    assert "lastSessionEnd" not in entry
    thread = device.call("thread/start", {"cwd": str(home.path)})["result"]["thread"]

    # The turn waits on the model: the claim is held, once, with the product's name.
    turn_id = run_turn(device, thread["id"], "整理一下这个目录")
    wait_until(lambda: system.count("take") == 1, timeout=30)
    assert system.takes()[0] == {"event": "take", "what": "idle:sleep", "who": "雁屏",
                                 "why": "雁屏：手机任务进行中", "mode": "block"}
    status = wait_until(lambda: (lambda s: s if s["awakeHeld"] else None)(console.status()), timeout=10)
    assert isinstance(status["awakeSince"], float) and "awakeError" not in status
    assert system.count("release") == 0

    model.release.set()
    completed(device, turn_id)
    wait_until(lambda: system.count("release") == 1, timeout=30)
    wait_until(lambda: console.status()["awakeHeld"] is False, timeout=10)
    assert "awakeSince" not in console.status()

    # Switched off, a turn takes nothing, and the setting is kept in the host folder.
    assert console.post("/api/keep-awake", {"enabled": "no"}) == (409, {"error": "Invalid keep-awake preference"})
    assert console.post("/api/keep-awake", {"enabled": False}) == (200, {"enabled": False})
    assert json.loads((home.host / "keep-awake.json").read_text()) == {"enabled": False}
    completed(device, run_turn(device, thread["id"], "再看一遍"))
    assert system.count("take") == 1 and console.status()["keepAwake"] is False

    # On again: a turn that is still running when the phone goes away lets go with its session.
    assert console.post("/api/keep-awake", {"enabled": True}) == (200, {"enabled": True})
    model.release.clear()
    run_turn(device, thread["id"], "最后一次")
    wait_until(lambda: system.count("take") == 2, timeout=30)
    device.close()
    wait_until(lambda: system.count("release") == 2, timeout=30)
    wait_until(lambda: console.status()["awakeHeld"] is False, timeout=10)
    entry = console.status()["devices"][0]
    assert entry["online"] is False and entry["lastSessionEnd"] >= entry["lastSessionStart"]
    model.release.set()
    # The stop writes what the minute's bound held back; the doctor reads it from the service.
    assert "最近在线：" in home.velmora("devices").stdout
    stop_cleanly(host.process)
    stored = json.loads((home.host / "device-contacts.json").read_text())
    assert stored == {device_id: {"lastSessionStart": entry["lastSessionStart"], "lastSessionEnd": entry["lastSessionEnd"]}}
