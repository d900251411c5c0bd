"""The host service as the owner and launchd start it: command line, lock, control socket, teardown."""
import fcntl
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

from conftest import HOST_VERSION, control_raw, wait_until


# ---- command line ----

@pytest.mark.parametrize("args,status,where,text", [
    (["--help"], 0, "out", "usage"),
    (["status", "--help"], 0, "out", "usage"),
    (["run", "--bogus"], 2, "err", "usage"),
    (["status", "extra"], 2, "err", "usage"),
    (["run", "--thread-id"], 2, "err", "usage"),
    (["status"], 1, "err", "No such file"),
    # A development build never registers itself at login (uninstall and disable-autostart: test_desktop).
    (["enable-autostart"], 1, "err", "Autostart requires the packaged component"),
    # An option in first place is not a command word: the call belongs to the desktop connector.
    (["--no-browser", "run"], 1, "err", "雁屏桌面共享入口尚未配置"),
    (["app-server", "--listen", "stdio://"], 1, "err", "雁屏桌面共享入口尚未配置"),
])
def test_command_line(home, args, status, where, text):
    r = home.velmora(*args)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert text in (r.stdout if where == "out" else r.stderr)
    assert not home.control_sock.exists()


def test_status_and_stop_of_a_running_service(home, service):
    r = home.velmora("status")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("\n") == 1
    record = json.loads(r.stdout)
    assert record["connected"] is False
    assert record["reason"] == "未发现可确认的桌面实例"
    # Printed replies keep non-ASCII characters as they are.
    assert "未发现可确认的桌面实例" in r.stdout
    assert record["hostVersion"] == HOST_VERSION
    assert record["relayReady"] is False and record["relayConfigured"] is False
    assert record["serviceManaged"] is False and record["autostart"] is False
    assert record["desktopConfigured"] is False
    assert record["devices"] == [] and record["pairings"] == []
    assert "version" not in record and "loadedThreads" not in record

    assert stat.S_IMODE(os.stat(home.host).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(home.host / "run.lock").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(home.control_sock).st_mode) == 0o600

    r = home.velmora("stop")
    assert r.returncode == 0 and json.loads(r.stdout) == {"stopped": True}
    assert service.wait(15) == 0
    assert not home.control_sock.exists()
    assert (home.host / "run.lock").exists()


def test_status_record_reads_desktop_configuration(home, service):
    (home.host / "desktop.json").write_text('{"enabled": true, "app": "/Applications/Codex.app"}')
    assert home.control("status")["desktopConfigured"] is True
    (home.host / "desktop.json").write_text("{not json")
    record = home.control("status")
    assert "desktopConfigured" not in record
    assert record["desktopError"] == "桌面共享入口配置无法读取，请重新确认设置"
    # An agent file counts whether or not launchd has loaded it.
    # On Linux the login agent is a systemd user unit.
    if sys.platform == "darwin":
        agent = home.path / "Library" / "LaunchAgents" / "com.orrinvale.velmora.host-v2.plist"
    else:
        agent = home.path / ".config" / "systemd" / "user" / "com.orrinvale.velmora.host-v2.service"
    agent.parent.mkdir(parents=True)
    agent.write_text("edited by hand")
    assert home.control("status")["autostart"] is True


# ---- control socket ----

def test_control_protocol_limits(home, service):
    sock = home.control_sock
    assert json.loads(control_raw(sock, b"  status \t\n"))["hostVersion"] == HOST_VERSION
    assert json.loads(control_raw(sock, b"Status\n")) == {"error": "Unknown control command"}
    assert json.loads(control_raw(sock, b"\n")) == {"error": "Unknown control command"}
    # The end of the stream ends the line too.
    s = socket.socket(socket.AF_UNIX)
    s.connect(str(sock))
    s.sendall(b"status")
    s.shutdown(socket.SHUT_WR)
    reply = s.makefile("rb").read()
    s.close()
    assert reply.endswith(b"\n") and json.loads(reply)["hostVersion"] == HOST_VERSION
    # Replies are ASCII with \u escapes.
    raw = control_raw(sock, b"status\n")
    assert raw.isascii() and b"\\u" in raw
    # 100 bytes with the line feed are served; 101 are dropped without a reply.
    assert json.loads(control_raw(sock, b" " * 93 + b"status\n")) != {}
    assert control_raw(sock, b" " * 94 + b"status\n") == b""
    assert control_raw(sock, b"x" * 300) == b""
    # Not UTF-8: dropped.
    assert control_raw(sock, b"st\xffatus\n") == b""
    assert service.poll() is None


def test_slow_control_sender_is_dropped_without_stalling_others(home, service):
    slow = socket.socket(socket.AF_UNIX)
    slow.connect(str(home.control_sock))
    slow.sendall(b"sta")
    started = time.monotonic()
    # Others are served while the slow one waits.
    assert home.control("status")["hostVersion"] == HOST_VERSION
    slow.settimeout(10)
    assert slow.recv(100) == b""
    assert 2.5 < time.monotonic() - started < 6
    slow.close()


def test_open_control_command_gives_a_fresh_link(home, service):
    first = home.control("open")["url"]
    second = home.control("open")["url"]
    assert first.startswith("http://127.0.0.1:") and "/#bootstrap=" in first
    cap = second.split("#bootstrap=")[1]
    assert len(cap) == 43 and first != second


# ---- lock and start-up ----

def test_foreground_run_while_serving_opens_the_running_console(home, service):
    before = home.control("open")["url"]
    r = home.velmora("run")
    assert r.returncode == 0, r.stderr
    # Without a desktop browser the link is printed for the owner.
    url = r.stdout.strip().splitlines()[-1]
    assert url.startswith(before.split("/#")[0] + "/#bootstrap=") and url != before
    assert service.poll() is None


def test_foreground_run_while_lock_held_without_control_socket(home):
    home.host.mkdir(parents=True)
    with open(home.host / "run.lock", "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        r = home.velmora("run")
    assert r.returncode == 1
    assert "No such file" in r.stderr


def test_leftover_control_socket_is_treated_as_no_service(home):
    home.host.mkdir(parents=True)
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(home.control_sock))
    s.close()
    r = home.velmora("status")
    assert r.returncode == 1 and "refused" in r.stderr
    p = home.start_service()
    assert home.control("status")["hostVersion"] == HOST_VERSION
    p.send_signal(signal.SIGTERM)
    assert p.wait(15) == 0


def test_sigterm_runs_the_teardown_and_releases_the_lock(home, service):
    service.send_signal(signal.SIGTERM)
    assert service.wait(15) == 0
    assert not home.control_sock.exists()
    with open(home.host / "run.lock", "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_handoff_saves_the_console_and_stops(home, service):
    url = home.control("open")["url"]
    port = int(url.split(":")[2].split("/")[0])
    assert home.control("handoff") == {"scheduled": True}
    assert service.wait(15) == 0
    saved = json.loads((home.host / "console-handoff.json").read_text())
    assert saved["port"] == port
    assert saved["capability"] == url.split("#bootstrap=")[1]
    assert stat.S_IMODE(os.stat(home.host / "console-handoff.json").st_mode) == 0o600
    # The successor takes the console over on the same port, with the same capability.
    p = home.start_service("--managed")
    assert not (home.host / "console-handoff.json").exists()
    assert home.control("status")["serviceManaged"] is True
    assert home.control("handoff") == {"scheduled": False}
    assert home.control("open")["url"].startswith("http://127.0.0.1:%d/#bootstrap=" % port)
    p.send_signal(signal.SIGTERM)
    assert p.wait(15) == 0


def fake_old_service(path, version, exits=True):
    """A control socket answering like a service of another version; "stop" removes it, unless the
    service is one that does not exit."""
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(str(path))
    srv.listen(8)
    seen = []

    def serve():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            line = c.makefile("rb").readline().strip().decode()
            seen.append(line)
            if line == "status":
                c.sendall(json.dumps({"hostVersion": version}).encode() + b"\n")
            elif line == "stop":
                c.sendall(b'{"stopped": true}\n')
                c.close()
                if not exits:
                    continue
                os.unlink(path)
                srv.close()
                return
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    return seen


@pytest.mark.parametrize("command", ["run", "open"])
def test_an_older_service_is_stopped_and_replaced(home, command):
    home.host.mkdir(parents=True)
    seen = fake_old_service(home.control_sock, "0.0.9")
    if command == "run":
        p = home.spawn("run")
        wait_until(lambda: home.control_sock.exists() and "stop" in seen, timeout=20)
        wait_until(lambda: home.control("status")["hostVersion"] == HOST_VERSION, timeout=20)
    else:
        r = home.velmora("open")
        assert r.returncode == 0, r.stderr
        assert "/#bootstrap=" in r.stdout
        assert home.control("status")["hostVersion"] == HOST_VERSION
    assert seen[:2] == ["status", "stop"]


@pytest.mark.parametrize("command,text", [
    ("open", "原连接组件未退出，未启动第二个服务"),
    ("run", "原后台服务尚未退出，未启动第二个实例"),
])
def test_an_older_service_that_does_not_exit_is_reported(home, command, text):
    home.host.mkdir(parents=True)
    seen = fake_old_service(home.control_sock, "0.0.9", exits=False)
    r = home.velmora(command, timeout=90)
    assert r.returncode == 1 and text in r.stderr, r.stderr
    assert seen[:2] == ["status", "stop"]
    assert "status" not in seen[2:]  # no second service was started to be asked


def test_open_reports_a_service_that_fails_to_start(home):
    home.host.mkdir(parents=True)
    (home.host / "run.lock").mkdir()  # the service cannot open its lock and ends at once
    r = home.velmora("open", timeout=90)
    assert r.returncode == 1
    assert "后台服务启动失败，请查看组件运行目录中的 service.log" in r.stderr
    assert "run.lock" in (home.host / "service.log").read_text()


def test_open_reports_a_service_that_never_becomes_ready(home):
    home.host.mkdir(parents=True)
    with open(home.host / "run.lock", "w") as held:
        # The started service waits for the lock; once it is found waiting it is stopped outright, so
        # it neither answers nor ends while `open` waits for it.
        fcntl.flock(held, fcntl.LOCK_EX)
        opener = home.spawn("open")
        pid = None

        def stopped():
            nonlocal pid
            try:
                pid = service_pid(home)
            except AssertionError:
                return False
            os.kill(pid, signal.SIGSTOP)
            return True
        wait_until(stopped, timeout=15)
        try:
            out, err = opener.communicate(timeout=90)
            assert opener.returncode == 1
            assert "后台服务未在限定时间内就绪" in err
        finally:
            os.kill(pid, signal.SIGKILL)


def service_pid(home):
    """The pid of the `run` process serving this test home."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmd = open("/proc/%s/cmdline" % entry, "rb").read().split(b"\0")
            env = open("/proc/%s/environ" % entry, "rb").read().split(b"\0")
        except OSError:
            continue
        if len(cmd) > 1 and cmd[1] == b"run" and ("HOME=%s" % home.path).encode() in env:
            return int(entry)
    raise AssertionError("no service process found")


def test_open_starts_a_background_service(home):
    r = home.velmora("open")
    assert r.returncode == 0, r.stderr
    url = r.stdout.strip().splitlines()[-1]
    assert url.startswith("http://127.0.0.1:") and "/#bootstrap=" in url
    log = home.host / "service.log"
    assert stat.S_IMODE(os.stat(log).st_mode) == 0o600
    # The service runs in a session of its own.
    pid = service_pid(home)
    assert os.getsid(pid) == pid
    r2 = home.velmora()  # no command word: open again, reusing the running service
    assert r2.returncode == 0 and r2.stdout.strip() != url
    assert home.control("stop") == {"stopped": True}
    wait_until(lambda: not home.control_sock.exists(), timeout=15)


def test_managed_start_waits_for_the_lock_then_fails(home, service):
    started = time.monotonic()
    r = home.velmora("run", "--no-browser", "--managed", timeout=60)
    assert r.returncode == 1
    assert "原连接组件尚未交接后台服务" in r.stderr
    assert time.monotonic() - started > 15


def test_background_run_while_serving_asks_status_and_ends_quietly(home, service):
    r = home.velmora("run", "--no-browser", timeout=60)
    assert r.returncode == 0 and r.stdout == ""


# ---- the real desktop app server ----

def test_service_confirms_the_real_desktop(home, desktop):
    p = home.start_service()
    record = home.control("status")
    assert record["connected"] is True, record
    assert record["reason"] == ""
    assert record["version"]
    assert record["loadedThreads"] == 0
    desktop.stop()
    record = wait_until(lambda: (lambda r: r if not r["connected"] else None)(home.control("status")), timeout=15)
    assert record["reason"] == "未发现可确认的桌面实例"
    # The last confirmed values stay.
    assert record["loadedThreads"] == 0 and record["version"]
    p.send_signal(signal.SIGTERM)
    assert p.wait(15) == 0


def dead_socket(path):
    """A socket file nothing listens on: connecting is refused."""
    path.parent.mkdir(parents=True, exist_ok=True)
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


def test_two_candidates_one_failing_still_confirms(home, desktop):
    dead_socket(home.base / "desktop.sock")
    p = home.start_service()
    record = home.control("status")
    assert record["connected"] is True and record["reason"] == ""
    p.send_signal(signal.SIGTERM)
    assert p.wait(15) == 0


def test_two_failing_candidates_are_ambiguous(home):
    dead_socket(home.app_sock)
    dead_socket(home.base / "desktop.sock")
    p = home.start_service()
    record = home.control("status")
    assert record["connected"] is False
    assert record["reason"] == "存在多个桌面实例，尚未确认当前会话归属"
    p.send_signal(signal.SIGTERM)
    assert p.wait(15) == 0


def test_expected_thread_not_loaded_is_not_confirmed(home, desktop):
    p = home.start_service("--thread-id", "00000000-0000-4000-8000-000000000000")
    record = home.control("status")
    assert record["connected"] is False and record["reason"] == "未发现可确认的桌面实例"
    p.send_signal(signal.SIGTERM)
    assert p.wait(15) == 0


def test_loaded_threads_follow_the_desktop(home, desktop):
    from conftest import DesktopClient
    p = home.start_service()
    assert home.control("status")["loadedThreads"] == 0
    client = DesktopClient(desktop.socket_path)
    try:
        result = client.call("initialize", {"clientInfo": {"name": "velmora-e2e", "version": "1"},
                                            "capabilities": {"experimentalApi": True}})
        assert "userAgent" in result["result"]
        client.notify("initialized")
        started = client.call("thread/start", {"cwd": str(home.path)})
        thread_id = started["result"]["thread"]["id"]
        # The next refresh pass (every 5 s) counts it.
        wait_until(lambda: home.control("status")["loadedThreads"] == 1, timeout=15, interval=0.2)
        # A service that expects this thread confirms the instance that has it loaded.
        p.send_signal(signal.SIGTERM)
        assert p.wait(15) == 0
        p = home.start_service("--thread-id", thread_id)
        record = home.control("status")
        assert record["connected"] is True and record["loadedThreads"] == 1
        assert record["version"].split("/")[0] == "velmora-discovery"
    finally:
        client.close()
        p.send_signal(signal.SIGTERM)
        p.wait(15)
