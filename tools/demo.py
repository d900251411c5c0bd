"""The whole system on one machine, for scripts/run: the development relay, the real desktop app server,
a model stand-in, a private Secret Service and the host, all in a demo home that is never the user's own.

    demo.py --bin PATH [--no-browser]

Prints what runs where, keeps a record of it in <demo>/run.json (scripts/phone reads it), and stops
everything it started when it gets SIGINT or SIGTERM or when one of its processes ends. The demo folder
(default .cache/demo in the clone, or $VELMORA_DEMO_DIR) stays for the next run: the host's identity,
the paired devices and the relay's registrations are kept there.
"""
import argparse
import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import zipfile
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
ROOT = TOOLS.parent
sys.path.insert(0, str(TOOLS))
from secret_service import SecretService  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's interpreter: the only one with the packages the peers need
CONFIG_MARK = "# Written by scripts/run: the demo's model stand-in.\n"
REAL_MODEL_VARIABLE = "VELMORA_DEMO_REAL_MODEL"
KEYRING_PASSWORD_VARIABLE = "VELMORA_DEMO_KEYRING_PASSWORD"
WELCOME = """# Welcome to the Velmora demo

This file lives in the demo home on the computer. The phone may preview it because the
conversation linked it.
"""
DEMO_PROJECT = "velmora-demo"  # the demo project's id in the desktop's state file
DEMO_PROJECT_NAME = "Velmora demo"


def demo_folder():
    return Path(os.environ.get("VELMORA_DEMO_DIR") or ROOT / ".cache" / "demo").resolve()


def control(sock, command, timeout=5.0):
    """One request on the host's control socket; the parsed one-line reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(str(sock))
        s.sendall(command.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    return json.loads(data)


async def _register_project(sock, folder):
    from websockets.client import unix_connect
    async with unix_connect(str(sock), "ws://localhost/", max_size=2 ** 25) as ws:
        async def call(ident, method, params):
            await ws.send(json.dumps({"id": ident, "method": method, "params": params}))
            while True:
                msg = json.loads(await ws.recv())
                if msg.get("id") == ident and "method" not in msg:
                    if "error" in msg:
                        raise RuntimeError("the desktop app server refused %s: %s" % (method, msg["error"]))
                    return msg["result"]

        await call(1, "initialize", {"clientInfo": {"name": "velmora-demo", "version": "1"},
                                     "capabilities": {"experimentalApi": True}})
        await ws.send(json.dumps({"method": "initialized"}))
        # The same key every run: the server answers with the project it made the first time.
        created = await call(2, "project/create", {"idempotencyKey": DEMO_PROJECT, "name": folder.name,
                                                   "roots": [{"path": str(folder)}]})
        return created["project"]["id"]


def register_project(sock, folder):
    """Registers a folder as a project with the desktop app server, as the desktop app does, and
    returns the server's id of the project."""
    from websockets.exceptions import WebSocketException
    try:
        return asyncio.run(asyncio.wait_for(_register_project(sock, folder), 60))
    except (OSError, ValueError, KeyError, TypeError, asyncio.TimeoutError, WebSocketException) as e:
        raise RuntimeError("the demo project could not be registered with the desktop app server (%r)" % e)


def write_desktop_state(home, folder, server_id):
    """Lists the demo project in the desktop's global state file, as the desktop app would after
    registering it; the host reads the phone's project list from there. Other members stay."""
    codex = home / ".codex"
    path = codex / ".codex-global-state.json"
    try:
        state = json.loads(path.read_text())
    except (OSError, ValueError):
        state = None
    if not isinstance(state, dict):
        state = {}
    projects = state.get("local-projects")
    projects = projects if isinstance(projects, dict) else {}
    projects[DEMO_PROJECT] = {"id": DEMO_PROJECT, "name": DEMO_PROJECT_NAME, "rootPaths": [str(folder)]}
    state["local-projects"] = projects
    order = state.get("project-order")
    order = order if isinstance(order, list) else []
    if DEMO_PROJECT not in order:
        order.append(DEMO_PROJECT)
    state["project-order"] = order
    by_host = state.get("app-server-project-id-by-legacy-project-id-by-host")
    by_host = by_host if isinstance(by_host, dict) else {}
    this_mac = by_host.get("local:" + str(codex))
    this_mac = this_mac if isinstance(this_mac, dict) else {}
    this_mac[DEMO_PROJECT] = server_id
    by_host["local:" + str(codex)] = this_mac
    state["app-server-project-id-by-legacy-project-id-by-host"] = by_host
    tmp = codex / ".codex-global-state.tmp"
    tmp.write_text(json.dumps(state, ensure_ascii=False, indent=1))
    os.replace(tmp, path)


def demo_apk(path):
    """A small Android package for the terminal phone's download (the host checks the name and size)."""
    if path.exists():
        return
    tmp = path.with_suffix(".tmp")
    with zipfile.ZipFile(tmp, "w") as z:
        z.writestr("README.txt", "The Velmora demo's download: a stand-in for an app, not an installable one.\n")
    os.replace(tmp, path)


def wait_for(check, what, timeout, processes):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for name, p in processes.items():
            if p.poll() is not None:
                raise RuntimeError("%s ended while waiting for %s (see its log in the demo folder)" % (name, what))
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


class Demo:
    def __init__(self, binary, browser):
        self.bin = Path(binary).resolve()
        self.browser = browser
        self.folder = demo_folder()
        self.home = self.folder / "home"
        self.base = self.home / "Library" / "Application Support" / "Orrinvale"
        self.host_folder = self.base / "host-v2"
        self.app_sock = self.home / ".codex" / "app-server-control" / "app-server-control.sock"
        self.processes = {}  # name -> Popen, in start order
        self.secrets = None
        self.env = {}

    # ---- start ----

    def log(self, name):
        return open(self.folder / ("%s.log" % name), "ab")

    def spawn(self, name, args, env, **kw):
        p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.processes[name] = p
        return p

    def base_env(self):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "CODEX_HOME"):
            env.pop(name, None)
        env["HOME"] = str(self.home)
        env.update(self.env)
        return env

    def start(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        os.chmod(self.folder, 0o700)
        self.home.mkdir(exist_ok=True)
        if len(str(self.host_folder / "control.sock")) > 100:
            raise RuntimeError("the demo folder's path is too long for Unix sockets; set VELMORA_DEMO_DIR "
                               "to a shorter folder")

        # A private Secret Service always: the demo's identity must never land in the user's own keyring,
        # where a real service of the same label keeps its identity.
        password = os.environ.get(KEYRING_PASSWORD_VARIABLE, "velmora-demo")
        self.secrets = SecretService(self.home, password).start()
        self.env.update(self.secrets.env)

        relay = self.spawn("relay", [PYTHON, str(TOOLS / "relay.py"), "--folder", str(self.folder / "relay")],
                           os.environ.copy(), stdout=subprocess.PIPE, stderr=self.log("relay"), text=True)
        relay_info = json.loads(relay.stdout.readline() or "null") or {}
        if "origin" not in relay_info:
            raise RuntimeError("the relay did not start (see relay.log in the demo folder)")
        self.origin, self.authority = relay_info["origin"], relay_info["authority"]

        self.project = self.home / "Documents" / DEMO_PROJECT_NAME
        welcome = self.project / "welcome.md"
        apk = self.project / "velmora-demo.apk"
        self.project.mkdir(parents=True, exist_ok=True)
        if not welcome.exists():
            welcome.write_text(WELCOME)
        demo_apk(apk)
        self.real_model = bool(os.environ.get(REAL_MODEL_VARIABLE))
        config = self.home / ".codex" / "config.toml"
        config.parent.mkdir(parents=True, exist_ok=True)
        ours = config.exists() and config.read_text().startswith(CONFIG_MARK)
        if self.real_model:
            if ours:
                config.unlink()
        elif ours or not config.exists():
            reply = ("This answer comes from the demo's model stand-in, not from a real model. "
                     "A file on the computer that the phone may open: [welcome.md](<%s>), and an app it "
                     "may download: [velmora-demo.apk](<%s>)" % (welcome, apk))
            stand_in = self.spawn("model stand-in", [PYTHON, str(TOOLS / "model_stand_in.py"), "--reply", reply],
                                  os.environ.copy(), stdout=subprocess.PIPE, stderr=self.log("model-stand-in"),
                                  text=True)
            port = json.loads(stand_in.stdout.readline() or "{}").get("port")
            if not port:
                raise RuntimeError("the model stand-in did not start")
            config.write_text(CONFIG_MARK + 'model = "stand-in-model"\nmodel_provider = "standin"\n'
                              'approval_policy = "never"\n\n[model_providers.standin]\nname = "standin"\n'
                              'base_url = "http://127.0.0.1:%d/v1"\nwire_api = "responses"\n'
                              'requires_openai_auth = false\n' % port)

        codex = Path(os.environ.get("VELMORA_NPM_DIR") or ROOT / ".cache" / "npm") / "node_modules" / ".bin" / "codex"
        if not codex.exists():
            raise RuntimeError("the desktop app server is not installed (scripts/setup installs it)")
        self.app_sock.parent.mkdir(parents=True, exist_ok=True)
        if self.app_sock.exists():
            self.app_sock.unlink()  # left by a run that was killed: nothing listens there any more
        self.spawn("desktop app server", [str(codex), "app-server", "--listen", "unix://%s" % self.app_sock],
                   self.base_env(), stdout=self.log("desktop-app-server"), stderr=subprocess.STDOUT)
        wait_for(self.app_sock.exists, "the desktop app server", 60, self.processes)
        write_desktop_state(self.home, self.project, register_project(self.app_sock, self.project))

        self.host_folder.mkdir(parents=True, exist_ok=True)
        os.chmod(self.host_folder, 0o700)
        relay_config = self.host_folder / "relay.json"
        tmp = self.host_folder / "relay.tmp"
        tmp.write_text(json.dumps({"origin": self.origin}))
        os.chmod(tmp, 0o600)
        os.replace(tmp, relay_config)
        self.env["SSL_CERT_FILE"] = self.authority  # the relay's authority, trusted by the host alone
        sock = self.host_folder / "control.sock"
        self.spawn("host", [str(self.bin), "run", "--no-browser"], self.base_env(),
                   stdout=self.log("host"), stderr=subprocess.STDOUT)

        def host_status():
            try:
                return control(sock, "status")
            except OSError:
                return None

        wait_for(host_status, "the host's control socket", 60, self.processes)
        wait_for(lambda: host_status().get("relayReady"), "the host's relay connection", 60, self.processes)
        self.console_url = control(sock, "open")["url"]
        self.write_record()

    def write_record(self):
        record = {"origin": self.origin, "authority": self.authority, "home": str(self.home), "bin": str(self.bin),
                  "console": self.console_url, "pids": {name: p.pid for name, p in self.processes.items()},
                  "secretServicePids": [p.pid for p in self.secrets.processes]}
        tmp = self.folder / "run.tmp"
        tmp.write_text(json.dumps(record, indent=1))
        os.replace(tmp, self.folder / "run.json")

    def show(self):
        opened = False
        if self.browser:
            opener = shutil.which("xdg-open")
            if opener:
                opened = subprocess.run([opener, self.console_url], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL).returncode == 0
        model = ("a real model (the account of %s/.codex)" % self.home if self.real_model else
                 "a model stand-in on 127.0.0.1: replies are a fixed text, not a real model's answer")
        print(f"""
Velmora demo running (demo folder {self.folder})
  relay                {self.origin} (its own authority {self.authority})
  desktop app server   {self.app_sock}
  project              {DEMO_PROJECT_NAME}, the folder {self.project}
  model                {model}
  host                 {self.bin} run, home {self.home}
  console              {self.console_url}{'' if opened else '  (open this link in a browser)'}

Next: in the console press the button that creates a pairing; then, in another terminal,
  scripts/phone pair      # reads the QR code of the newest offer, pairs, waits for your approval
  scripts/phone           # talks to the desktop from the terminal phone
Logs are in the demo folder. Ctrl-C stops everything; devices stay paired for the next run.
""", flush=True)

    # ---- run and stop ----

    def wait(self):
        stop = {"signal": None}

        def on_signal(number, _frame):
            stop["signal"] = number

        signal.signal(signal.SIGINT, on_signal)
        signal.signal(signal.SIGTERM, on_signal)
        while stop["signal"] is None:
            ended = [name for name, p in self.processes.items() if p.poll() is not None]
            if ended:
                print("%s ended (see its log in %s); stopping the demo" % (ended[0], self.folder), flush=True)
                return 1
            time.sleep(0.2)
        return 0

    def stop(self):
        """Stops what was started, the host first (it ends its phone sessions), by process id."""
        for name in ["host"] + [n for n in reversed(self.processes) if n != "host"]:
            p = self.processes.get(name)
            if p is None or p.poll() is not None:
                continue
            try:
                os.killpg(p.pid, signal.SIGTERM)  # each runs in a session of its own, children included
            except ProcessLookupError:
                pass
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            try:  # what it left behind in its group (the app server's helpers), and until it is gone
                os.killpg(p.pid, signal.SIGKILL)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    os.killpg(p.pid, 0)
                    time.sleep(0.05)
            except ProcessLookupError:
                pass
        if self.secrets is not None:
            self.secrets.stop()
        record = self.folder / "run.json"
        if record.exists():
            record.unlink()


def main():
    parser = argparse.ArgumentParser(description="the whole Velmora system on this machine")
    parser.add_argument("--bin", required=True, help="the built velmora executable")
    parser.add_argument("--no-browser", action="store_true", help="print the console link only")
    args = parser.parse_args()
    demo = Demo(args.bin, not args.no_browser)
    status = 1
    try:
        demo.start()
        demo.show()
        status = demo.wait()
    except KeyboardInterrupt:
        status = 0
    except RuntimeError as e:
        print("demo: %s" % e, file=sys.stderr, flush=True)
    finally:
        demo.stop()
        print("demo stopped", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
