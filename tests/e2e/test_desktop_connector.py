"""The executable as the Codex app's command-line program: started from a test app bundle whose main program
is a small compiled launcher, it hands calls over to the bundle's real program or shares one desktop app
server (the real `codex app-server`) between the desktop window and a paired phone."""
import io
import json
import os
import plistlib
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import BIN, CODEX, ROOT, start_relay_service, wait_until
from test_relay_pairing import pair_device, start_session

BUNDLE_ID = "com.openai.codex"  # the build settings' expected identifiers
TEAM_ID = "2DC432GLL2"
SUPPORT = ROOT / "tests" / "support" / "desktop"
LAUNCHER_SOURCE = SUPPORT / "codex_launcher.c"
STAND_IN_SERVER = SUPPORT / "stand_in_server.py"
LIMIT = 33554432


@pytest.fixture(scope="session")
def launcher():
    """The launcher compiled once, so /proc/<pid>/exe of the app's process names the bundle's program."""
    folder = tempfile.mkdtemp(prefix="vl-launcher-", dir="/var/tmp")
    out = Path(folder) / "Codex"
    subprocess.run(["cc", "-O2", "-o", str(out), str(LAUNCHER_SOURCE)], check=True, timeout=120)
    yield out


class App:
    """A Codex app bundle in the home's application root, and the wrappers its launcher starts."""

    def __init__(self, home, launcher, name="Codex.app", program=None, bundle_id=BUNDLE_ID):
        self.home = home
        self.path = home.path / "Applications" / name
        (self.path / "Contents" / "MacOS").mkdir(parents=True)
        (self.path / "Contents" / "Resources").mkdir()
        with open(self.path / "Contents" / "Info.plist", "wb") as f:
            plistlib.dump({"CFBundleIdentifier": bundle_id, "CFBundleExecutable": "Codex"}, f)
        self.main = self.path / "Contents" / "MacOS" / "Codex"
        self.main.write_bytes(launcher.read_bytes())
        self.main.chmod(0o755)
        self.cli = self.path / "Contents" / "Resources" / "codex"
        self.cli.symlink_to(program or CODEX)
        self.stand_ins = home.path / "stand-ins"
        if not self.stand_ins.exists():
            self.stand_ins.mkdir()
            codesign = self.stand_ins / "codesign"
            codesign.write_text("#!/bin/sh\n"
                                "case \"$1\" in -dv) echo \"Identifier=%s\" >&2; echo \"TeamIdentifier=%s\" >&2;; esac\n"
                                "exit 0\n" % (BUNDLE_ID, TEAM_ID))
            codesign.chmod(0o755)
        self.wrappers = []

    def configure(self, enabled=True):
        self.home.host.mkdir(parents=True, exist_ok=True)
        (self.home.host / "desktop.json").write_text(json.dumps(
            {"enabled": enabled, "app": str(self.path.resolve()), "cli": str(self.path.resolve() / "Contents" / "Resources" / "codex"),
             "wrapper": str(BIN)}))

    def env(self):
        return self.home.env(CODEX_CLI_PATH=str(BIN), VELMORA_TEST_COMMANDS=str(self.stand_ins))

    def start(self, *args, binary=False):
        """Starts the app's command-line program through the launcher, as the desktop app would."""
        p = subprocess.Popen([str(self.main), *args], env=self.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0, start_new_session=True)
        self.wrappers.append(p)
        return Wrapper(p)

    def run(self, *args, input=b"", timeout=120):
        return subprocess.run([str(self.main), *args], env=self.env(), input=input, capture_output=True, timeout=timeout)


class Wrapper:
    """One launcher with its wrapper: JSON-RPC lines in, lines out."""

    def __init__(self, process):
        self.process = process
        self.next_id = 1
        self.lines = []
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        # The pipe is unbuffered (bufsize=0 for standard input); read its lines through a buffer.
        out = io.BufferedReader(self.process.stdout, 1 << 20)
        for line in iter(out.readline, b""):
            with self._lock:
                self.lines.append(line)
                self._lock.notify_all()

    def wrapper_pid(self):
        """The launcher's child: the wrapper process."""
        children = [pid for pid, parent in process_parents().items() if parent == self.process.pid]
        assert len(children) == 1, children
        return children[0]

    def send_line(self, text):
        self.process.stdin.write(text if isinstance(text, bytes) else text.encode() + b"\n")

    def wait_line(self, predicate, timeout=90):
        deadline = time.monotonic() + timeout
        with self._lock:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    if predicate(line):
                        return line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such line in %.0fs; last lines %r" % (timeout, self.lines[-3:]))
                self._lock.wait(left)

    def call(self, method, params, timeout=90):
        ident, self.next_id = self.next_id, self.next_id + 1
        self.send_line(json.dumps({"id": ident, "method": method, "params": params}))
        line = self.wait_line(lambda l: (lambda m: isinstance(m, dict) and m.get("id") == ident and "method" not in m)(
            json.loads(l)), timeout)
        # One message per line: the line is exactly one JSON text with a single line feed at its end.
        assert line.endswith(b"\n") and line.count(b"\n") == 1
        return json.loads(line)

    def initialize(self):
        reply = self.call("initialize", {"clientInfo": {"name": "codex-desktop-test", "version": "1"},
                                         "capabilities": {"experimentalApi": True}})
        assert isinstance(reply["result"]["userAgent"], str), reply
        return reply

    def finish(self, timeout=30, ends_by_itself=False):
        """Closes standard input (after the wrapper ended by itself, when it should) and waits for the end:
        (status, standard error)."""
        if ends_by_itself:
            self.process.wait(timeout)
        self.process.stdin.close()
        self.process.wait(timeout)
        self._reader.join(10)
        return self.process.returncode, self.process.stderr.read().decode()


def process_parents():
    """{pid: parent pid} of every process."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            parents[int(entry.name)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return parents


def shared_servers(home):
    """Process ids of session leaders listening on the home's desktop.sock (the shared servers)."""
    sock = "unix://" + str(home.base / "desktop.sock")
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            pid = int(entry.name)
            if sock.encode() in argv and os.getsid(pid) == pid:
                found.append(pid)
        except (OSError, ProcessLookupError):
            pass
    return found


@pytest.fixture
def app(home, launcher):
    a = App(home, launcher)
    try:
        yield a
    finally:
        for p in a.wrappers:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        # The shared servers outlive their wrappers by design: end them with the test.
        for pid in shared_servers(home):
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def marker(home):
    return json.loads((home.base / "desktop-owner.json").read_text())


def test_two_wrappers_share_one_server_with_the_phone(home, secrets, relay, phone, app):
    if not CODEX.exists():
        pytest.skip("desktop app server not installed (scripts/setup installs it)")
    app.configure()
    first, second = app.start("app-server"), app.start("app-server", "--stdio")
    init_first, init_second = first.initialize(), second.initialize()
    assert init_first["result"]["userAgent"] == init_second["result"]["userAgent"]
    assert len(shared_servers(home)) == 1
    assert os.stat(home.base / "server.log").st_mode & 0o777 == 0o600
    assert os.stat(home.base / "startup.lock").st_mode & 0o777 == 0o600
    assert os.stat(home.base).st_mode & 0o777 == 0o700
    assert not (home.base / "desktop-owner.json").exists()

    # "initialized" is forwarded, then the marker names the wrapper, the app's process and the bundle.
    first.send_line('{"method":"initialized"}')
    wait_until(lambda: (home.base / "desktop-owner.json").exists(), timeout=30)
    text = (home.base / "desktop-owner.json").read_text()
    assert list(json.loads(text)) == ["pid", "parentPid", "app"]
    assert json.loads(text) == {"pid": first.wrapper_pid(), "parentPid": first.process.pid, "app": str(app.path.resolve())}
    assert os.stat(home.base / "desktop-owner.json").st_mode & 0o777 == 0o600
    second.send_line('{"method":"initialized"}')
    wait_until(lambda: marker(home)["pid"] == second.wrapper_pid(), timeout=30)

    started = first.call("thread/start", {"cwd": str(home.path)})
    thread_id = started["result"]["thread"]["id"]
    read = first.call("thread/read", {"threadId": thread_id, "includeTurns": False})
    assert read["result"]["thread"]["id"] == thread_id, read

    # The service confirms desktop.sock through the marker, and a paired phone reaches the same server.
    process, console, _ = start_relay_service(home, relay)
    offer, device_id, credential = pair_device(home, relay, console, phone)
    device = phone.device(offer, device_id, credential)
    start_session(device)
    seen = device.call("thread/read", {"threadId": thread_id, "includeTurns": False})
    assert seen["result"]["thread"]["id"] == thread_id, seen
    assert home.control("status")["connected"] is True

    # With every wrapper gone the marker names a dead process: discovery stops trusting desktop.sock.
    assert first.finish() == (0, "")
    assert second.finish() == (0, "")
    assert len(shared_servers(home)) == 1
    wait_until(lambda: home.control("status")["connected"] is False, timeout=30, interval=0.2)
    process.send_signal(signal.SIGTERM)
    process.wait(30)


def test_hand_overs_run_the_program_unchanged(home, app, tmp_path_factory):
    if not CODEX.exists():
        pytest.skip("desktop app server not installed (scripts/setup installs it)")
    app.configure()
    direct = subprocess.run([str(CODEX), "--version"], env=app.env(), capture_output=True, timeout=120)
    # Not an app-server call, and a hand-over word beside app-server.
    assert app.run("--version").stdout == direct.stdout
    out = Path(tempfile.mkdtemp(prefix="vl-ts-", dir="/var/tmp"))
    r = app.run("app-server", "generate-ts", "--out", str(out))
    assert r.returncode == 0, r.stderr
    assert any(out.rglob("*.ts"))
    # Not under a bundle (started by the test itself): the configured program, unchanged.
    r = subprocess.run([str(BIN), "--version"], env=app.env(), capture_output=True, timeout=120)
    assert r.stdout == direct.stdout, r.stderr
    # The entry switched off: even app-server goes to the real program, which serves on its own stdio.
    app.configure(enabled=False)
    init = json.dumps({"id": 1, "method": "initialize", "params": {
        "clientInfo": {"name": "t", "version": "1"}, "capabilities": {"experimentalApi": True}}}) + "\n"
    # Standard input stays open until the reply is out: the real server ends at the end of its input,
    # and may do so before it answers.
    p = subprocess.Popen([str(app.main), "app-server"], env=app.env(), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        p.stdin.write(init.encode())
        p.stdin.flush()
        ready, _, _ = select.select([p.stdout], [], [], 120)
        line = p.stdout.readline() if ready else b""
        assert line and json.loads(line)["id"] == 1, line
    finally:
        p.stdin.close()
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert not (home.base / "desktop.sock").exists() and not (home.base / "server.log").exists()


def test_refusals(home, app, launcher):
    # No desktop.json.
    r = app.run("app-server")
    assert (r.returncode, r.stderr.decode()) == (1, "雁屏桌面共享入口尚未配置\n")
    # A malformed desktop.json: the parser's own text.
    home.host.mkdir(parents=True, exist_ok=True)
    (home.host / "desktop.json").write_text("{not json")
    r = app.run("app-server")
    assert r.returncode == 1 and r.stderr.strip() and "Traceback" not in r.stderr.decode()
    # Started by another application: its verification fails.
    app.configure()
    other = App(home, launcher, name="Terminal.app", bundle_id="com.example.terminal")
    r = other.run("exec", "hi")
    assert (r.returncode, r.stderr.decode()) == (1, "所选应用不是官方 Codex\n")


def make_socket_file(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.close()


def test_bad_input_and_server_failures(home, launcher):
    a = App(home, launcher, program=STAND_IN_SERVER)
    a.configure()
    try:
        # A stale socket with nothing behind it: a fresh server replaces it.
        home.base.mkdir(parents=True, exist_ok=True)
        make_socket_file(home.base / "desktop.sock")
        w = a.start("app-server", "--listen", "stdio://", "--stdio")
        w.send_line("")
        w.send_line('{"method": "ping"}')
        assert w.wait_line(lambda l: l == b'{"method": "ping"}\n')
        assert w.lines[0] == b"\n"  # the empty line went through as an empty message and came back
        assert (home.base / "server.log").read_text().startswith(
            "listening app-server --listen unix://%s\n" % (home.base / "desktop.sock"))

        # A 32 MiB line passes both ways.
        big = "x" * LIMIT
        w.send_line(big)
        assert w.wait_line(lambda l: len(l) == LIMIT + 1) == big.encode() + b"\n"
        # A larger message from the server ends the wrapper with an error.
        w.send_line("big")
        status, err = w.finish(ends_by_itself=True)
        assert status == 1 and err.strip(), err

        # Invalid UTF-8 on standard input.
        w = a.start("app-server")
        w.send_line(b'{"method": "a"}\n\xff\xfe\n')
        status, err = w.finish(ends_by_itself=True)
        assert status == 1 and "UTF-8" in err, err

        # A server that drops the connection without a closing handshake.
        w = a.start("app-server")
        w.send_line("drop")
        status, err = w.finish(ends_by_itself=True)
        assert status == 1 and err.strip(), err
        assert len(shared_servers(home)) == 1
    finally:
        for p in a.wrappers:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        for pid in shared_servers(home):
            os.killpg(pid, signal.SIGKILL)


def test_a_server_that_exits_at_once(home, launcher, tmp_path):
    quits = home.path / "quits"
    quits.write_text("#!/bin/sh\nexit 0\n")
    quits.chmod(0o755)
    a = App(home, launcher, program=quits)
    a.configure()
    r = a.run("app-server")
    assert (r.returncode, r.stderr.decode()) == (1, "Codex 桌面服务启动失败\n")
