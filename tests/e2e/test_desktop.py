"""The desktop sharing entry, the login agent and the component switch-off through the real interfaces:
the command words, the control socket and the console. On Linux the login agent is a systemd user unit;
`systemctl` here is a stand-in on PATH that records its calls and answers as told."""
import json
import os

import pytest

from conftest import Console, wait_until

LABEL = "com.orrinvale.velmora.host-v2"

FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$(dirname "$0")/calls"
if [ -f "$(dirname "$0")/fail" ]; then exit 1; fi
case "$*" in *is-active*) exit 3;; esac
exit 0
"""


class FakeSystemctl:
    def __init__(self, home):
        self.dir = home.path / "fakebin"
        self.dir.mkdir()
        prog = self.dir / "systemctl"
        prog.write_text(FAKE_SYSTEMCTL)
        prog.chmod(0o755)
        home.extra_env["PATH"] = "%s:%s" % (self.dir, os.environ.get("PATH", "/usr/bin:/bin"))

    def calls(self):
        f = self.dir / "calls"
        return f.read_text().splitlines() if f.exists() else []

    def failing(self, yes=True):
        f = self.dir / "fail"
        if yes:
            f.write_text("")
        elif f.exists():
            f.unlink()


@pytest.fixture
def systemctl(home):
    return FakeSystemctl(home)


def unit_file(home):
    return home.path / ".config" / "systemd" / "user" / (LABEL + ".service")


def write_entry(home, enabled=True):
    home.host.mkdir(parents=True, exist_ok=True)
    entry = {"enabled": enabled, "app": "/Applications/Codex.app", "cli": "/Applications/Codex.app/Contents/Resources/codex",
             "wrapper": "/Applications/Velmora.app/Contents/MacOS/velmora"}
    (home.host / "desktop.json").write_text(json.dumps(entry))
    return entry


def installed_unit(home):
    f = unit_file(home)
    f.parent.mkdir(parents=True, exist_ok=True)
    f.write_text("[Service]\nExecStart=/somewhere/velmora run --no-browser --managed\n")
    return f


def test_uninstall_command_switches_off_and_stops_the_service(home, systemctl):
    p = home.start_service()
    entry = write_entry(home)
    installed_unit(home)
    assert home.control("status")["autostart"] is True
    r = home.velmora("uninstall")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert p.wait(15) == 0
    # The entry is off with its paths kept; the agent file is gone and the unit disabled.
    saved = json.loads((home.host / "desktop.json").read_text())
    assert saved == dict(entry, enabled=False)
    assert not unit_file(home).exists()
    assert systemctl.calls() == ["--user disable %s.service" % LABEL, "--user daemon-reload"]


def test_uninstall_without_a_service_fails_after_switching_off(home, systemctl):
    write_entry(home)
    home.host.mkdir(parents=True, exist_ok=True)
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(home.control_sock))  # a leftover socket with nobody behind it
    s.close()
    r = home.velmora("uninstall")
    assert r.returncode == 1
    assert json.loads((home.host / "desktop.json").read_text())["enabled"] is False
    assert systemctl.calls() == ["--user daemon-reload"]


def test_console_uninstall_stops_the_service_or_reports_a_failed_switch_off(home, systemctl):
    p = home.start_service()
    console = Console(home)
    installed_unit(home)
    systemctl.failing()
    assert console.post("/api/uninstall") == (200, {"stopping": True})
    wait_until(lambda: "componentError" in console.status(), timeout=15)
    assert console.status()["componentError"] == "组件未能停用，后台仍在运行；请检查登录服务权限后重试。"
    assert p.poll() is None
    systemctl.failing(False)
    assert console.post("/api/uninstall") == (200, {"stopping": True})
    assert p.wait(15) == 0
    assert not unit_file(home).exists()


def test_autostart_route_checks_its_preference(home, systemctl, service):
    console = Console(home)
    for body in ({"enabled": 1}, {}, {"enabled": None}, {"enabled": "true"}):
        assert console.post("/api/autostart", body) == (409, {"error": "Invalid login preference"}), body
    # A body that is no JSON object breaks the body rules before any action.
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", console.port, timeout=30)
    conn.request("POST", "/api/autostart", body=b"null",
                 headers={"Host": "127.0.0.1:%d" % console.port, "Origin": console.origin,
                          "Content-Type": "application/json", "X-CSRF-Token": console.csrf, "Cookie": console.cookie})
    res = conn.getresponse()
    assert (res.status, json.loads(res.read())) == (400, {"error": "Invalid request"})
    conn.close()
    assert systemctl.calls() == []
    # A development build never registers itself at login.
    assert console.post("/api/autostart", {"enabled": True}) == (409, {"error": "Autostart requires the packaged component"})
    assert not unit_file(home).exists()
    installed_unit(home)
    assert console.post("/api/autostart", {"enabled": False}) == (200, {"enabled": False})
    assert not unit_file(home).exists()
    assert console.status()["autostart"] is False
    assert service.poll() is None  # switching off does not stop the service


def test_desktop_routes_refuse_with_the_owners_texts(home, systemctl, service):
    console = Console(home)
    assert console.post("/api/desktop/open") == (409, {"error": "请先启用桌面共享入口"})
    assert console.post("/api/desktop/enable") == (409, {"error": "请安装雁屏 Mac 组件后启用桌面共享入口"})
    assert console.post("/api/install") == (409, {"error": "请安装雁屏 Mac 组件后启用桌面共享入口"})
    write_entry(home, enabled=False)
    assert console.post("/api/desktop/open") == (409, {"error": "请先启用桌面共享入口"})
    (home.host / "desktop.json").write_text('{"enabled": tr')
    code, answer = console.post("/api/desktop/open")
    assert code == 409 and answer["error"] not in ("", "Action failed; no success confirmed")
    assert (home.host / "desktop.json").read_text() == '{"enabled": tr'
    assert systemctl.calls() == []


def test_a_cookie_alone_opens_nothing(home, service):
    console = Console(home)
    token = console.csrf
    console.csrf = None  # what another local program gets: the cookie, sent to every port of 127.0.0.1
    for path in ("/api/status", "/api/session"):
        code, answer, _ = console._request("GET", path)
        assert (code, answer) == (403, {"error": "Invalid CSRF token"}), path
    code, answer, _ = console._request("POST", "/api/uninstall", {})
    assert (code, answer) == (403, {"error": "Invalid CSRF token"})
    console.csrf = token
    assert console.status()["hostVersion"]
    assert service.poll() is None


def test_handoff_carries_the_console_to_the_managed_service(home, service):
    console = Console(home)
    before = console.status()
    assert before["serviceManaged"] is False
    assert home.control("handoff") == {"scheduled": True}
    # launchd's part: start the managed service, which waits for the lock.
    managed = home.spawn("run", "--no-browser", "--managed")
    assert service.wait(15) == 0
    wait_until(lambda: (lambda s: s and s["serviceManaged"])(try_status(console)), timeout=30, interval=0.1)
    # Same port, same session and token: the open page goes on.
    assert console.status()["serviceManaged"] is True
    assert home.control("handoff") == {"scheduled": False}
    assert managed.poll() is None
    r = home.velmora("stop")
    assert r.returncode == 0
    assert managed.wait(15) == 0


def try_status(console):
    try:
        code, body, _ = console._request("GET", "/api/status", timeout=5)
    except OSError:
        return None
    return body if code == 200 else None
