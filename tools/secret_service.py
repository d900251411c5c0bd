"""A private Secret Service for one test: a D-Bus session bus that activates nothing on its own and an
unlocked gnome-keyring, both under the test's temporary home, so no keyring of the machine is touched.

    with SecretService(home_path) as secrets:
        env.update(secrets.env)

The keyring lives in the home's .secrets folder and is unlocked with `password`; a later start with the
same password opens the same keyring (the demo of scripts/run keeps its identity that way).
"""
import os
import subprocess
import time
from pathlib import Path

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={bus}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SecretService:
    def __init__(self, home, password="e2e-test-password"):
        self.password = password
        self.root = Path(home) / ".secrets"
        self.processes = []
        run = self.root / "run"
        self.env = {
            "HOME": str(home),
            "XDG_RUNTIME_DIR": str(run),
            "XDG_DATA_HOME": str(self.root / "data"),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s" % (run / "bus"),
        }

    def _environment(self):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"):
            env.pop(name, None)
        env.update(self.env)
        return env

    def _wait(self, check, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.05)
        raise AssertionError("secret service: timed out waiting for " + what)

    def _owned(self):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                           env=self._environment(), capture_output=True, text=True)
        return r.returncode == 0 and "boolean true" in r.stdout

    def start(self):
        for sub in ("run", "data", "config", "cache"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        os.chmod(self.root / "run", 0o700)
        conf = self.root / "bus.conf"
        bus = self.root / "run" / "bus"
        conf.write_text(BUS_CONF.format(bus=bus))
        env = self._environment()
        self.processes.append(subprocess.Popen(
            ["dbus-daemon", "--config-file=%s" % conf, "--nofork", "--nopidfile"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self._wait(bus.exists, "the session bus")
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        keyring.stdin.write(self.password.encode())
        keyring.stdin.close()
        self.processes.append(keyring)
        self._wait(self._owned, "gnome-keyring")
        return self

    def _call(self, path, method, *args):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", path,
                            method, *args], env=self._environment(), capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            raise AssertionError("secret service: %s failed: %s" % (method, r.stderr))
        return r.stdout

    def items(self, service, account):
        """The object paths of the items stored under (service, account)."""
        out = self._call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                         "dict:string:string:service,%s,account,%s" % (service, account))
        return [line.split('"')[1] for line in out.splitlines() if "object path" in line]

    def delete(self, service, account):
        """Deletes the items stored under (service, account), as the owner could in a keyring manager."""
        for item in self.items(service, account):
            self._call(item, "org.freedesktop.Secret.Item.Delete")

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.processes = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
