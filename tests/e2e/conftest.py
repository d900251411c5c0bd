"""Fixtures for the black-box tests: a temporary home, the built executable, a running service."""
import json
import os
import shutil
import signal
import socket
import sys
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The development peers (relay, phone simulator, private Secret Service) live in tools/.
sys.path.insert(0, str(ROOT / "tools"))
from secret_service import SecretService  # noqa: E402

BIN = Path(os.environ.get("VELMORA_BIN", ROOT / "build" / "test" / "velmora"))
NPM_DIR = Path(os.environ.get("VELMORA_NPM_DIR", ROOT / ".cache" / "npm"))
CODEX = NPM_DIR / "node_modules" / ".bin" / "codex"
HOST_VERSION = "0.1.2"


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("condition not reached within %.1fs" % timeout)


def control_raw(path, data, timeout=5.0):
    """Sends raw bytes to a control socket and returns everything it answers until it closes."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(str(path))
        s.sendall(data)
        chunks = []
        while True:
            try:
                piece = s.recv(4096)
            except ConnectionResetError:  # closed with our bytes unread: no reply either
                break
            if not piece:
                break
            chunks.append(piece)
        return b"".join(chunks)
    finally:
        s.close()


class Home:
    """A temporary home folder with the host's paths. Kept short: Unix socket paths are limited."""

    def __init__(self, path):
        self.path = Path(path)
        self.base = self.path / "Library" / "Application Support" / "Orrinvale"
        self.host = self.base / "host-v2"
        self.control_sock = self.host / "control.sock"
        self.app_sock = self.path / ".codex" / "app-server-control" / "app-server-control.sock"
        self.processes = []
        self.extra_env = {}  # added to every process's environment (the private Secret Service)

    def env(self, **extra):
        env = dict(os.environ)
        env["HOME"] = str(self.path)
        env.pop("DISPLAY", None)
        env.update(self.extra_env)
        env.update(extra)
        return env

    def velmora(self, *args, timeout=60, **kw):
        return subprocess.run([str(BIN), *args], env=self.env(), capture_output=True, text=True,
                              timeout=timeout, **kw)

    def spawn(self, *args, **kw):
        p = subprocess.Popen([str(BIN), *args], env=self.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, **kw)
        self.processes.append(p)
        return p

    def control(self, command):
        reply = control_raw(self.control_sock, command.encode() + b"\n")
        assert reply.endswith(b"\n"), reply
        return json.loads(reply)

    def start_service(self, *extra):
        """Starts `run --no-browser` and waits until its control socket answers."""
        p = self.spawn("run", "--no-browser", *extra)

        def ready():
            if p.poll() is not None:
                raise AssertionError("service exited: %s" % (p.communicate(),))
            try:
                return self.control("status")
            except OSError:
                return None

        wait_until(ready, timeout=30)
        return p

    def cleanup(self):
        for p in self.processes:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # Background services started by `open` are not our children: stop them through the socket.
        if self.control_sock.exists():
            try:
                self.control("stop")
                wait_until(lambda: not self.control_sock.exists(), timeout=15)
            except (OSError, AssertionError):
                pass


@pytest.fixture
def home():
    path = tempfile.mkdtemp(prefix="vl-", dir="/var/tmp")
    h = Home(path)
    try:
        yield h
    finally:
        h.cleanup()
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def secrets(home):
    """A private Secret Service (D-Bus session bus + unlocked gnome-keyring) for the home's processes,
    where the host keeps its identity."""
    s = SecretService(home.path).start()
    home.extra_env.update(s.env)
    try:
        yield s
    finally:
        home.cleanup()  # the services first: they may still touch the keyring while stopping
        s.stop()


@pytest.fixture
def service(home):
    """A running `velmora run --no-browser` in the test home."""
    p = home.start_service()
    yield p


class DesktopServer:
    """The real desktop app server, listening where the Codex desktop app puts its own socket."""

    def __init__(self, home, socket_path=None):
        self.home = home
        self.socket_path = Path(socket_path or home.app_sock)
        self.socket_path.parent.mkdir(parents=True, exist_ok=True)
        log = open(home.path / "codex-app-server.log", "ab")
        self.proc = subprocess.Popen(
            [str(CODEX), "app-server", "--listen", "unix://" + str(self.socket_path)],
            env=home.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        wait_until(lambda: os.path.exists(self.socket_path), timeout=60, interval=0.05)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class DesktopClient:
    """A JSON-RPC client of the desktop app server held open in a thread of its own, so what it loads
    (threads) stays loaded while the test looks at the service."""

    def __init__(self, socket_path):
        import asyncio
        import queue
        self._asyncio = asyncio
        self._calls = queue.Queue()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._loop.run_until_complete,
                                        args=(self._main(str(socket_path)),), daemon=True)
        self._thread.start()
        self._ready.wait(30)
        self._next = 1

    async def _main(self, path):
        from websockets.client import unix_connect
        async with unix_connect(path, "ws://localhost/", max_size=2 ** 25) as ws:
            self._ws = ws
            self._stop = self._asyncio.Event()
            self._ready.set()
            await self._stop.wait()

    async def _call(self, ident, method, params):
        await self._ws.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            msg = json.loads(await self._ws.recv())
            if msg.get("id") == ident and "method" not in msg:
                return msg

    def call(self, method, params):
        ident, self._next = self._next, self._next + 1
        fut = self._asyncio.run_coroutine_threadsafe(self._call(ident, method, params), self._loop)
        return fut.result(60)

    def notify(self, method):
        self._asyncio.run_coroutine_threadsafe(self._ws.send(json.dumps({"method": method})), self._loop).result(10)

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)


@pytest.fixture
def desktop(home):
    if not CODEX.exists():
        pytest.skip("desktop app server not installed (scripts/setup installs it)")
    d = DesktopServer(home)
    try:
        yield d
    finally:
        d.stop()


# ---- relay, phone, Secret Service and console helpers for the pairing tests ----


@pytest.fixture
def relay():
    from relay import TestRelay
    folder = tempfile.mkdtemp(prefix="vl-relay-", dir="/var/tmp")
    r = TestRelay(folder)
    try:
        yield r
    finally:
        r.close()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def phone(relay):
    """A phone with a fresh static key; more come from phone.__class__(relay.cert)."""
    from phone import Phone
    p = Phone(relay.cert)
    try:
        yield p
    finally:
        p.close()


def use_relay(home, relay):
    """Points the home's host at the test relay: relay.json in the host folder, the relay's certificate
    trusted through OpenSSL's default verify paths."""
    home.host.mkdir(parents=True, exist_ok=True)
    (home.host / "relay.json").write_text(json.dumps({"origin": relay.origin}))
    home.extra_env["SSL_CERT_FILE"] = relay.cert


class Console:
    """The owner's side of the console API: bootstraps from a fresh link, then sends requests with the
    session cookie, the console's Host and Origin and the CSRF token."""

    def __init__(self, home):
        import http.client
        self._http = http.client
        url = home.control("open")["url"]
        self.origin, capability = url.split("/#bootstrap=")
        self.port = int(self.origin.rsplit(":", 1)[1])
        self.cookie = None
        self.csrf = None
        status, body, headers = self._request("POST", "/api/bootstrap", {"capability": capability})
        assert status == 200, body
        self.csrf = body["csrf"]
        self.cookie = headers["Set-Cookie"].split(";", 1)[0]

    def _request(self, method, path, body=None, timeout=30):
        conn = self._http.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Host": "127.0.0.1:%d" % self.port}
        data = None
        if method == "POST":
            headers["Origin"] = self.origin
            headers["Content-Type"] = "application/json"
            if self.csrf:
                headers["X-CSRF-Token"] = self.csrf
            data = json.dumps(body if body is not None else {}).encode()
        elif self.csrf:
            headers["X-CSRF-Token"] = self.csrf  # the status read needs the token too
        if self.cookie:
            headers["Cookie"] = self.cookie
        try:
            conn.request(method, path, body=data, headers=headers)
            res = conn.getresponse()
            raw = res.read()
            return res.status, json.loads(raw) if raw else None, res.headers
        finally:
            conn.close()

    def status(self):
        code, body, _ = self._request("GET", "/api/status")
        assert code == 200, body
        return body

    def post(self, path, body=None, timeout=30):
        """(HTTP status, parsed body) of a POST action."""
        code, answer, _ = self._request("POST", path, body, timeout)
        return code, answer


def start_relay_service(home, relay, *extra):
    """Starts the service against the test relay and waits for a confirmed desktop and a relay connection.
    Returns (process, console, host id)."""
    use_relay(home, relay)
    p = home.start_service(*extra)
    wait_until(lambda: (lambda s: s["connected"] and s["relayReady"])(home.control("status")), timeout=30,
               interval=0.1)
    return p, Console(home), relay.host_id()
