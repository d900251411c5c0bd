"""APK downloads end to end: a paired phone (simulator, through the test relay) downloads an .apk that a
message of the real desktop app server links, in 256 KiB pieces, and checks the digest; the LAN offer is
there exactly when the interface listing shows a private IPv4 address, and then the same file comes over
the LAN transfer server to a client that trusts it by its pin (on the loopback address only)."""
import base64
import hashlib
import json
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT
from test_relay_pairing import host, pair_device, start_session  # noqa: F401  (host is a fixture)

LAN_CLIENT = ROOT / "tests" / "support" / "bridge" / "lan_client.py"
PIECE = 262144


# What the interface listing reports, in the form of macOS's ifconfig: the VPN tunnel, the loopback and
# the link-local addresses are never offered.
WITH_PRIVATE_ADDRESS = """\
lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384
\tinet 127.0.0.1 netmask 0xff000000
en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
\tinet6 fe80::1c2b:3aff:fe4d:5e6f%en0 prefixlen 64 secured scopeid 0x4
\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255
utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380
\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xff000000
en1: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
\tinet 169.254.3.4 netmask 0xffff0000
"""
WITHOUT_PRIVATE_ADDRESS = """\
lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384
\tinet 127.0.0.1 netmask 0xff000000
en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
\tinet 203.0.113.7 netmask 0xffffff00 broadcast 203.0.113.255
"""


@pytest.fixture(params=[(WITH_PRIVATE_ADDRESS, ["192.168.1.20"]), (WITHOUT_PRIVATE_ADDRESS, [])],
                ids=["private-address", "no-private-address"])
def interfaces(request, home):
    """The test build's stand-in for the interface listing; gives the addresses the host must offer.
    Requested before the service starts, so the service runs with it."""
    listing, addresses = request.param
    use_interface_listing(home, listing)
    return addresses


def use_interface_listing(home, listing):
    """The service started in `home` reads `listing` as the system's interface listing."""
    stand_ins = home.path / "stand-ins"
    stand_ins.mkdir(exist_ok=True)
    (stand_ins / "ifconfig.txt").write_text(listing)
    program = stand_ins / "ifconfig"
    program.write_text('#!/bin/sh\ncat "$(dirname "$0")/ifconfig.txt"\n')
    program.chmod(0o755)
    home.extra_env["VELMORA_TEST_COMMANDS"] = str(stand_ins)
    # The LAN server binds the offered addresses; the test build binds the loopback in their place.
    home.extra_env["VELMORA_TEST_LAN_LISTEN"] = "127.0.0.1"


def link_in_conversation(device, home, path):
    """Has the real desktop app server name `path` in a message: a turn whose user text links it comes
    back as the user message item, which makes the file downloadable in this session."""
    started = device.call("thread/start", {"cwd": str(home.path)})
    thread_id = started["result"]["thread"]["id"]
    text = "install [the app](%s)" % path
    reply = device.call("turn/start", {"threadId": thread_id, "input": [{"type": "text", "text": text}]})
    assert "result" in reply, reply
    device.wait_notification(lambda m: text in json.dumps(m, ensure_ascii=False), timeout=60)


def test_linked_apk_downloads_in_pieces_with_its_digest(home, relay, interfaces, host, phone):  # noqa: F811
    offer, device_id, credential = pair_device(home, relay, host.console, phone)
    device = phone.device(offer, device_id, credential)
    start_session(device)

    apk = home.path / "Downloads" / "app-release.apk"
    apk.parent.mkdir()
    content = os.urandom(2 * PIECE + 12345)
    apk.write_bytes(content)
    unlinked = home.path / "other.apk"
    unlinked.write_bytes(b"x")

    refused = device.call("mobile/files/downloadStart", {"path": str(unlinked)})
    assert refused["result"] == {"error": "此文件没有出现在当前会话链接中，请重新打开所属会话"}

    link_in_conversation(device, home, apk)
    started = device.call("mobile/files/downloadStart", {"path": str(apk)})["result"]
    assert started["name"] == "app-release.apk" and started["size"] == len(content)
    assert started["sha256"] == hashlib.sha256(content).hexdigest()
    assert re.fullmatch(r"[0-9a-f]{32}", started["id"])
    addresses = interfaces
    if addresses:
        lan = started["lan"]
        assert lan["addresses"] == addresses and len(lan["ticket"]) == 43
        assert (home.host / "lan.crt").exists() and (home.host / "lan.key").exists()
    else:
        assert "lan" not in started

    # The phone asks for pieces in any order and checks the digest it was given.
    pieces = {}
    for offset in (PIECE, 0, 2 * PIECE, 0):
        r = device.call("mobile/files/downloadChunk", {"id": started["id"], "offset": offset})["result"]
        assert r["offset"] == offset
        pieces[offset] = base64.b64decode(r["data"], validate=True)
    assert [len(pieces[o]) for o in (0, PIECE, 2 * PIECE)] == [PIECE, PIECE, 12345]
    whole = pieces[0] + pieces[PIECE] + pieces[2 * PIECE]
    assert hashlib.sha256(whole).hexdigest() == started["sha256"]

    bad = device.call("mobile/files/downloadChunk", {"id": started["id"], "offset": len(content)})
    assert bad["result"] == {"error": "下载偏移无效"}

    if addresses:  # the same open file over the LAN, from the loopback address
        out = subprocess.run([sys.executable, str(LAN_CLIENT),
                              json.dumps({"port": lan["port"], "pin": lan["certificateSha256"],
                                          "ticket": lan["ticket"]})],
                             capture_output=True, text=True, timeout=120)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        assert result["sha256"] == started["sha256"] and result["close"] == [1000, "Complete"]

    assert device.call("mobile/files/downloadEnd", {"id": started["id"]})["result"] == {"complete": True}
    gone = device.call("mobile/files/downloadChunk", {"id": started["id"], "offset": 0})
    assert gone["result"] == {"error": "下载已结束或连接已改变，请重新点击"}
    assert device.call("mobile/files/downloadEnd", {"id": "unknown"})["result"] == {"complete": True}

    # Touched after start: refused until the phone starts again.
    again = device.call("mobile/files/downloadStart", {"path": str(apk)})["result"]
    os.utime(apk, (1, 1))
    changed = device.call("mobile/files/downloadChunk", {"id": again["id"], "offset": 0})
    assert changed["result"] == {"error": "文件已变化，请重新下载"}
    device.close()
