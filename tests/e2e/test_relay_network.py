"""The relay connection across network changes, inside a network namespace of the test's own (root):
the host, the test relay and a forwarding proxy between them all live in it. The proxy can freeze the
host's connection (no byte passes either way and nothing is closed), as a path that vanished under
the connection does; adding an address to `lo` is the network change."""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import use_relay, wait_until

CLONE_NEWNET = 0x40000000
# The check after a change (500 ms to settle, 3 s for an answer) and a new connection, with room for a
# loaded test machine.
REPLACED_WITHIN = 8.0


def _setns(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


class Namespace:
    """A fresh network namespace held open by a sleeping process, with loopback up."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "3600"])
        self.path = "/proc/%d/ns/net" % self.holder.pid
        wait_until(lambda: os.readlink(self.path) != os.readlink("/proc/self/ns/net"), timeout=10)
        self.run("ip", "link", "set", "lo", "up")

    def run(self, *argv):
        subprocess.run(["nsenter", "--net=" + self.path, *argv], check=True, timeout=30)

    def prefix(self):
        return ["nsenter", "--net=" + self.path]

    def inside(self, make):
        """Calls make() on a thread that entered the namespace: threads it starts stay in it."""
        result = {}

        def body():
            try:
                _setns(self.path)
                result["value"] = make()
            except BaseException as e:  # handed to the caller
                result["error"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def close(self):
        self.holder.kill()
        self.holder.wait()


class Proxy:
    """Forwards TCP connections from its port to the relay's; freeze() stops every open connection."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.frozen = []  # one event per connection, set to freeze it
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            frozen = threading.Event()
            with self.lock:
                self.accepted += 1
                self.frozen.append(frozen)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b, frozen), daemon=True).start()

    @staticmethod
    def _pump(src, dst, frozen):
        try:
            while True:
                data = src.recv(65536)
                if not data or frozen.is_set():
                    break
                dst.sendall(data)
        except OSError:
            pass
        if not frozen.is_set():
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        # A frozen connection stays open and silent: what a path that went away looks like.

    def connections(self):
        with self.lock:
            return self.accepted

    def freeze(self):
        with self.lock:
            for f in self.frozen:
                f.set()

    def close(self):
        self.listener.close()


@pytest.fixture
def netns():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        pytest.skip("needs root, unshare and nsenter")
    ns = Namespace()
    try:
        yield ns
    finally:
        ns.close()


@pytest.fixture
def linked(home, secrets, netns):
    """(proxy, relay, service process): the service connected to the relay through the proxy."""
    from relay import TestRelay
    folder = tempfile.mkdtemp(prefix="vl-relay-", dir="/var/tmp")
    relay = netns.inside(lambda: TestRelay(folder))
    proxy = netns.inside(lambda: Proxy(relay.port))

    class Through:  # the relay as the host sees it: at the proxy's port
        origin = "https://localhost:%d" % proxy.port
        cert = relay.cert

    use_relay(home, Through)
    p = subprocess.Popen([*netns.prefix(), str(home_bin()), "run", "--no-browser"], env=home.env(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    home.processes.append(p)
    wait_until(lambda: _ready(home), timeout=30, interval=0.1)
    try:
        yield proxy, relay, p
    finally:
        home.cleanup()
        proxy.close()
        relay.close()
        shutil.rmtree(folder, ignore_errors=True)


def home_bin():
    from conftest import BIN
    return BIN


def _ready(home):
    try:
        return home.control("status")["relayReady"]
    except OSError:
        return False


def test_a_frozen_relay_connection_is_replaced_soon_after_a_network_change(home, netns, linked):
    proxy, relay, _ = linked
    assert proxy.connections() == 1
    proxy.freeze()
    changed = time.monotonic()
    netns.run("ip", "addr", "add", "10.200.0.1/32", "dev", "lo")
    wait_until(lambda: proxy.connections() == 2 and _ready(home), timeout=REPLACED_WITHIN, interval=0.05)
    replaced = time.monotonic() - changed
    print("replaced %.2f s after the network change" % replaced)
    assert home.control("status")["relayError"] == "timeout"


def test_a_live_relay_connection_survives_a_network_change(home, netns, linked):
    proxy, relay, _ = linked
    host_id = relay.host_id()
    netns.run("ip", "addr", "add", "10.200.0.1/32", "dev", "lo")
    # Past the settling and the check's bound: the connection answered and was kept.
    time.sleep(5)
    netns.run("ip", "addr", "del", "10.200.0.1/32", "dev", "lo")
    time.sleep(5)
    assert proxy.connections() == 1
    assert relay.connected(host_id)
    status = home.control("status")
    assert status["relayReady"] is True
    assert "relayError" not in status
