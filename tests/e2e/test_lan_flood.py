"""The LAN transfer server under a flood of idle connections while the service has few descriptors: with
a descriptor limit of 256 (as a macOS login agent gets) and 400 idle TCP connections to the LAN port,
device sessions, the console and the control socket still work, and the phone holding the ticket still
gets its file."""
import hashlib
import json
import os
import socket
import subprocess
import sys

from conftest import Console
from test_apk_download import LAN_CLIENT, WITH_PRIVATE_ADDRESS, link_in_conversation, use_interface_listing
from test_relay_pairing import host, pair_device, start_session  # noqa: F401  (host is a fixture)

FLOOD = 400
DESCRIPTOR_LIMIT = 256


def idle_connections(port, count, source):
    """`count` TCP connections to the port that never send a byte, from another loopback address than
    the phone's."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        held.append(s)
    return held


def test_idle_flood_leaves_the_service_working(home, relay, phone, request):
    use_interface_listing(home, WITH_PRIVATE_ADDRESS)
    h = request.getfixturevalue("host")  # started after the stand-ins are in place
    offer, device_id, credential = pair_device(home, relay, h.console, phone)
    device = phone.device(offer, device_id, credential)
    start_session(device)

    apk = home.path / "app.apk"
    content = os.urandom(300000)
    apk.write_bytes(content)
    link_in_conversation(device, home, apk)
    started = device.call("mobile/files/downloadStart", {"path": str(apk)})["result"]
    lan = started["lan"]

    subprocess.run(["prlimit", "--pid", str(h.process.pid), "--nofile=%d:%d" % (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT)],
                   check=True)
    flood = idle_connections(lan["port"], FLOOD, "127.0.0.2")
    try:
        assert home.control("status")["connected"] is True
        assert Console(home).status()["connected"] is True
        assert "result" in device.call("thread/list", {})
        # The phone with the ticket gets the file (its session holds the ticket: it stays open).
        out = subprocess.run([sys.executable, str(LAN_CLIENT),
                              json.dumps({"port": lan["port"], "pin": lan["certificateSha256"],
                                          "ticket": lan["ticket"]})],
                             capture_output=True, text=True, timeout=120)
        assert out.stdout.strip(), out.stderr
        result = json.loads(out.stdout.strip().splitlines()[-1])
        assert result["sha256"] == hashlib.sha256(content).hexdigest()
        assert result["close"] == [1000, "Complete"]
        # A new session starts.
        device.close()
        again = phone.device(offer, device_id, credential)
        start_session(again)
        assert "result" in again.call("thread/list", {})
        again.close()
    finally:
        for s in flood:
            s.close()
