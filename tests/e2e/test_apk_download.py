"""APK downloads end to end: a paired phone (simulator, through the test relay) downloads an .apk that a
message of the real desktop app server links, in 256 KiB pieces, and checks the digest; the LAN offer is
there exactly when the machine has a private IPv4 address, and then the same file comes over the LAN
transfer server to a client that trusts it by its pin (on the loopback address only)."""
import base64
import hashlib
import ipaddress
import json
import os
import re
import subprocess
import sys
from pathlib import Path

from conftest import ROOT
from test_relay_pairing import host, pair_device, start_session  # noqa: F401  (host is a fixture)

LAN_CLIENT = ROOT / "tests" / "support" / "bridge" / "lan_client.py"
PIECE = 262144


def private_addresses():
    """What the host should find: ifconfig's private IPv4 addresses outside lo, utun and ipsec."""
    out = subprocess.run(["/sbin/ifconfig"], capture_output=True, text=True).stdout
    found, name = [], ""
    for line in out.splitlines():
        if line and not line[0].isspace():
            name = line.split(":", 1)[0]
            continue
        m = re.match(r"\s+inet (\d+\.\d+\.\d+\.\d+)\b", line)
        if not m or name.startswith(("lo", "utun", "ipsec")):
            continue
        a = ipaddress.ip_address(m.group(1))
        if any(a in ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16")):
            if m.group(1) not in found:
                found.append(m.group(1))
    return found[:6]


def link_in_conversation(device, home, path):
    """Has the real desktop app server name `path` in a message: a turn whose user text links it comes
    back as the user message item, which makes the file downloadable in this session."""
    started = device.call("thread/start", {"cwd": str(home.path)})
    thread_id = started["result"]["thread"]["id"]
    text = "install [the app](%s)" % path
    reply = device.call("turn/start", {"threadId": thread_id, "input": [{"type": "text", "text": text}]})
    assert "result" in reply, reply
    device.wait_notification(lambda m: text in json.dumps(m, ensure_ascii=False), timeout=60)


def test_linked_apk_downloads_in_pieces_with_its_digest(home, relay, host, phone):  # noqa: F811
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
    addresses = private_addresses()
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
