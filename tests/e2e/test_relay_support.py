"""The test relay and the phone simulator against each other, with a bare WebSocket client standing in
for the host's relay connection: what the end-to-end pairing tests rely on them doing."""
import asyncio
import json
import ssl

import pytest
import websockets

from conftest import wait_until
from phone import Reassembly, Refused, frames
from relay import LoopThread, sha256_hex


class RawHost:
    """A host relay connection without any host logic: sends and records relay messages."""

    def __init__(self, relay, host_id, credential):
        self.lt = LoopThread("raw-host")
        ctx = ssl.create_default_context(cafile=relay.cert)
        url = "wss://localhost:%d/v2/hosts/%s/connect" % (relay.port, host_id)

        async def connect():
            self.queue = asyncio.Queue()
            return await websockets.connect(url, ssl=ctx, extra_headers={"Authorization": "Bearer " + credential},
                                            compression=None, ping_interval=None, close_timeout=2)
        self.ws = self.lt.call(connect())

    def send(self, **msg):
        self.lt.call(self.ws.send(json.dumps(msg)))

    def recv(self, timeout=10):
        async def get():
            return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        return self.lt.call(get(), timeout + 5)

    def close(self):
        if self.lt.loop.is_running():
            self.lt.call(self.ws.close())
            self.lt.close()


@pytest.fixture
def raw_host(relay):
    hosts = []

    def make(host_id="h1", credential="cred-1"):
        h = RawHost(relay, host_id, credential)
        hosts.append(h)
        return h
    yield make
    for h in hosts:
        try:
            h.close()
        except Exception:
            pass


def offer_for(relay, host, capability="cap-1", pairing="p1", expires_ms=None):
    import time
    expires_ms = expires_ms or int((time.time() + 120) * 1000)
    host.send(type="offer", pairingId=pairing, capabilityHash=sha256_hex(capability), expiresAt=expires_ms)
    assert host.recv() == {"type": "offered", "pairingId": pairing}
    return {"relayOrigin": relay.origin, "hostId": "h1", "pairingId": pairing, "capability": capability,
            "hostPublicKey": "00" * 32}


def test_frames_and_reassembly():
    parts = list(frames(b"x" * 60001))
    assert [len(p) for p in parts] == [60008, 9]
    r = Reassembly()
    assert r.read(parts[0]) is None and r.read(parts[1]) == b"x" * 60001
    for bad in (b"\0" * 8, parts[1], b"\0\0\0\x0a\0\0\0\0" + b"y" * 11):
        with pytest.raises(ValueError):
            Reassembly().read(bad)


def test_host_credential_is_trusted_on_first_use(relay, raw_host):
    raw_host("h1", "cred-1").close()
    with pytest.raises(websockets.InvalidStatusCode) as e:
        raw_host("h1", "other")
    assert e.value.status_code == 401
    assert relay.refused_hosts == [("h1", "wrong credential")]
    raw_host("h1", "cred-1")
    # The client's handshake can end before the relay's handler has counted the connection.
    assert relay.wait_connected("h1", after=1) == 2


def test_pairing_phone_open_data_and_close(relay, raw_host, phone):
    host = raw_host()
    offer = offer_for(relay, host)
    bad = dict(offer, capability="wrong")
    with pytest.raises(Refused):
        phone.open_raw(bad, {"type": "pair", "hostId": "h1", "pairingId": "p1", "capability": "wrong"})
    conn = phone.open_raw(offer, {"type": "pair", "hostId": "h1", "pairingId": "p1", "capability": "cap-1"})
    assert host.recv() == {"type": "open", "id": conn.id, "role": "pairing", "pairingId": "p1"}
    conn.send_raw("AAAA")
    conn.send_raw("BBBB")
    assert host.recv() == {"type": "data", "id": conn.id, "data": "AAAA"}
    assert host.recv() == {"type": "data", "id": conn.id, "data": "BBBB"}
    host.send(type="data", id=conn.id, data="CCCC")
    assert phone.lt.call(conn.ws.recv()) == "CCCC"
    # The host ends it: the phone's socket closes and the host hears "close" back.
    host.send(type="close", id=conn.id)
    assert host.recv() == {"type": "close", "id": conn.id}
    wait_until(lambda: conn.closed)
    # A phone that leaves is announced too.
    conn = phone.open_raw(offer, {"type": "pair", "hostId": "h1", "pairingId": "p1", "capability": "cap-1"})
    assert host.recv()["type"] == "open"
    conn.close()
    assert host.recv() == {"type": "close", "id": conn.id}


def test_recovery_authorize_revoke_and_reject(relay, raw_host, phone):
    host = raw_host()
    offer = offer_for(relay, host)
    conn = phone.open_raw(offer, {"type": "pair", "hostId": "h1", "pairingId": "p1", "capability": "cap-1"})
    assert host.recv()["type"] == "open"
    resume = {"type": "resume", "hostId": "h1", "pairingId": "p1", "recoveryCredential": "rec"}
    with pytest.raises(Refused):
        phone.open_raw(offer, resume)
    host.send(type="recovery", id=conn.id, credentialHash=sha256_hex("rec"))
    assert host.recv() == {"type": "recoveryReady", "id": conn.id}
    again = phone.open_raw(offer, resume)
    assert host.recv() == {"type": "open", "id": again.id, "role": "pairing", "pairingId": "p1", "resume": True}

    device = {"type": "device", "hostId": "h1", "deviceId": "d1", "credential": "dc"}
    with pytest.raises(Refused):
        phone.open_raw(offer, device)
    host.send(type="authorize", id=conn.id, deviceId="d1", credentialHash=sha256_hex("dc"))
    assert host.recv() == {"type": "authorized", "id": conn.id}
    dev = phone.open_raw(offer, device)
    assert host.recv() == {"type": "open", "id": dev.id, "role": "device", "deviceId": "d1"}
    host.send(type="revoke", deviceId="d1")
    assert host.recv() == {"type": "revoked", "deviceId": "d1"}
    assert host.recv() == {"type": "close", "id": dev.id}
    with pytest.raises(Refused):
        phone.open_raw(offer, device)

    # Rejecting drops the pairing's open connections and its registrations.
    host.send(type="reject", pairingId="p1")
    closes = {host.recv()["id"], host.recv()["id"]}
    assert closes == {conn.id, again.id}
    with pytest.raises(Refused):
        phone.open_raw(offer, resume)
    with pytest.raises(Refused):
        phone.open_raw(offer, {"type": "pair", "hostId": "h1", "pairingId": "p1", "capability": "cap-1"})


def test_expired_offer_and_restart_on_the_same_port(relay, raw_host, phone):
    host = raw_host()
    offer = offer_for(relay, host, expires_ms=1)
    with pytest.raises(Refused):
        phone.open_raw(offer, {"type": "pair", "hostId": "h1", "pairingId": "p1", "capability": "cap-1"})
    port = relay.port
    relay.stop()
    with pytest.raises(Exception):
        host.recv(2)
    relay.start()
    assert relay.port == port
    host2 = raw_host()
    host2.send(type="offer", pairingId="p2", capabilityHash="x", expiresAt=1)
    assert host2.recv() == {"type": "offered", "pairingId": "p2"}
    assert [m["type"] for m in relay.host_messages()] == ["offer", "offer"]
