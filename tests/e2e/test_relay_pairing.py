"""Pairing a phone end to end: the built host with a real desktop app server, the test relay and the
phone simulator. The owner works through the console API, the phone through the relay."""
import base64
import collections
import json
import signal
import subprocess
import tempfile
import threading
import time

import pytest
from websockets.exceptions import ConnectionClosed

from conftest import start_relay_service, wait_until
from phone import Closed, Phone, Refused
from relay import sha256_hex

OFFER_KEYS = ["protocolVersion", "relayOrigin", "hostId", "hostPublicKey", "pairingId", "capability", "expiresAt"]
NAME = "张伟的手机"
LABEL = "com.orrinvale.velmora.host-v2"  # the build's service label: the secret item's service name


@pytest.fixture
def host(home, secrets, relay, desktop):
    p, console, host_id = start_relay_service(home, relay)
    h = Host(p, console, host_id)
    yield h
    # Whatever the test did, the service is still there and ends cleanly.
    assert h.process.poll() is None, h.process.communicate()
    stop_cleanly(h.process)


class Host:
    def __init__(self, process, console, host_id):
        self.process = process
        self.console = console
        self.host_id = host_id


def stop_cleanly(p):
    """SIGTERM; the service must end with status 0 and without sanitizer reports."""
    p.send_signal(signal.SIGTERM)
    _, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    assert "Sanitizer" not in err and "runtime error" not in err, err


def decode_qr(data_url):
    prefix = "data:image/png;base64,"
    assert data_url.startswith(prefix)
    png = base64.b64decode(data_url[len(prefix):], validate=True)
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png)
        f.flush()
        # QR only: with every symbology on, zbar now and then also "finds" a short linear barcode in
        # the QR's modules and prints it as a second line.
        r = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", f.name],
                           capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("ascii").rstrip("\n")


def create_offer(home, relay, console):
    """Creates a pairing offer from the console and reads it back from its QR code."""
    before = {p["id"] for p in console.status()["pairings"]}
    mark = relay.mark()
    assert console.post("/api/pairings") == (200, {"created": True})
    fresh = [p for p in console.status()["pairings"] if p["id"] not in before]
    assert len(fresh) == 1, fresh
    entry = fresh[0]
    assert entry["state"] == "offered" and entry["name"] == "" and entry["fingerprint"] == ""
    assert entry["phoneReady"] is False and entry["verified"] is False
    text = decode_qr(entry["qr"])
    offer = json.loads(text, object_pairs_hook=collections.OrderedDict)
    # Exactly the offer's compact ASCII JSON, members in their order.
    assert list(offer) == OFFER_KEYS
    assert text == json.dumps(offer, separators=(",", ":"), ensure_ascii=True)
    assert offer["protocolVersion"] == 2 and offer["relayOrigin"] == relay.origin
    assert offer["hostId"] == relay.host_id() and offer["pairingId"] == entry["id"]
    assert len(offer["hostPublicKey"]) == 64 and int(offer["hostPublicKey"], 16) >= 0
    assert len(offer["capability"]) == 43
    assert offer["expiresAt"] == entry["expiresAt"] and abs(offer["expiresAt"] - time.time() - 120) < 10
    registered = relay.wait_for_host(lambda m: m["type"] == "offer", start=mark)
    assert registered == {"type": "offer", "pairingId": offer["pairingId"],
                          "capabilityHash": sha256_hex(offer["capability"]),
                          "expiresAt": int(offer["expiresAt"] * 1000)}
    return offer


def pairing_entry(console, pairing_id):
    return next((p for p in console.status()["pairings"] if p["id"] == pairing_id), None)


def claim(home, relay, console, phone, name=NAME):
    """Offer, XX connection, pairing request, confirmation: returns (offer, connection, recovery)."""
    offer = create_offer(home, relay, console)
    conn = phone.pair(offer)
    mark = relay.mark()
    recovery = conn.request_pairing(name)
    assert relay.wait_for_host(lambda m: m["type"] == "recovery", start=mark) == {
        "type": "recovery", "id": conn.id, "credentialHash": sha256_hex(recovery)}
    entry = pairing_entry(console, offer["pairingId"])
    assert entry["state"] == "claimed" and entry["name"] == name
    assert entry["fingerprint"] == phone.key_hex and entry["phoneReady"] is False
    # The simulator proves the QR code's capability with its request.
    assert entry["verified"] is True
    assert "qr" not in entry
    conn.confirm_ready()
    wait_until(lambda: pairing_entry(console, offer["pairingId"])["phoneReady"], timeout=10)
    return offer, conn, recovery


def approve(relay, console, offer, conn):
    mark = relay.mark()
    assert console.post("/api/pairings/%s/approve" % offer["pairingId"]) == (200, {"approved": True})
    device_id, credential = conn.wait_approved()
    assert relay.wait_for_host(lambda m: m["type"] == "authorize", start=mark) == {
        "type": "authorize", "id": conn.id, "deviceId": device_id, "credentialHash": sha256_hex(credential)}
    return device_id, credential


def pair_device(home, relay, console, phone, name=NAME):
    offer, conn, _ = claim(home, relay, console, phone, name)
    device_id, credential = approve(relay, console, offer, conn)
    return offer, device_id, credential


def start_session(conn):
    reply = conn.call("initialize", {"clientInfo": {"name": "velmora-phone", "version": "1"},
                                     "capabilities": {"experimentalApi": True}})
    assert "userAgent" in reply["result"], reply
    conn.notify("initialized")


def test_pairing_approval_and_a_device_session(home, relay, host, phone):
    console = host.console
    offer, conn, _ = claim(home, relay, console, phone)
    device_id, credential = approve(relay, console, offer, conn)
    # The host's pairing messages have a space after each "," and ":"; its relay messages are compact,
    # members in their documented order.
    recovery = json.loads(conn.pending_text)["recoveryCredential"]
    assert conn.pending_text == '{"type": "pairingPending", "recoveryCredential": "%s"}' % recovery
    assert conn.approved_text == '{"type": "approved", "deviceId": "%s", "credential": "%s"}' % (
        device_id, credential)
    for _, message, raw in relay.records:
        assert message is not None and raw == json.dumps(message, separators=(",", ":")), raw
    orders = {"offer": ["type", "pairingId", "capabilityHash", "expiresAt"],
              "recovery": ["type", "id", "credentialHash"],
              "authorize": ["type", "id", "deviceId", "credentialHash"]}
    for message in relay.host_messages():
        if message["type"] in orders:
            assert list(message) == orders[message["type"]], message
    status = console.status()
    # Approved but not yet back as a device: no session so far.
    assert {"id": device_id, "name": NAME, "verified": True, "online": False} in status["devices"]
    assert pairing_entry(console, offer["pairingId"]) is None
    # The approved pairing connection takes no further message: the phone must come back as a device.
    conn.send_json({"type": "pairingReady"})
    conn.wait_closed()

    device = phone.device(offer, device_id, credential)
    start_session(device)
    started = device.call("thread/start", {})
    thread = started["result"]["thread"]
    # Without a folder of its own the thread got a phone chat folder in the home.
    chats = list((home.path / "Documents" / "Codex" / "phone-chats").iterdir())
    assert len(chats) == 1 and str(chats[0]) in json.dumps(started, ensure_ascii=False)
    read = device.call("thread/read", {"threadId": thread["id"]})
    assert read["result"]["thread"]["id"] == thread["id"], read
    # Methods outside the permitted set are refused by the host itself.
    refused = device.call("config/read", {})
    assert refused["error"] == {"code": -32601, "message": "Unsupported mobile operation"}
    assert home.control("status")["connected"] is True


def test_a_relay_side_claim_without_the_capability_is_refused_when_the_phone_proves_it(home, relay, host, phone):
    console = host.console
    offer = create_offer(home, relay, console)
    # The relay lets through whoever it likes; the intruder knows everything but the capability.
    relay.trust_any_capability = True
    intruder = Phone(relay.cert)
    try:
        conn = intruder.pair(dict(offer, capability=base64.urlsafe_b64encode(bytes(32)).decode().rstrip("=")))
        conn.send_json(conn.pairing_request("张伟的手机"))
        conn.wait_closed()
    finally:
        intruder.close()
    assert pairing_entry(console, offer["pairingId"])["state"] == "offered"
    # The phone that scanned the QR code claims the same offer and is shown as verified.
    conn = phone.pair(offer)
    conn.request_pairing(NAME)
    entry = pairing_entry(console, offer["pairingId"])
    assert entry["state"] == "claimed" and entry["fingerprint"] == phone.key_hex and entry["verified"] is True


def test_a_phone_without_the_proof_still_pairs_and_is_shown_unverified(home, relay, host, phone):
    console = host.console
    offer = create_offer(home, relay, console)
    conn = phone.pair(offer)
    conn.request_pairing(NAME, proof=False)
    entry = pairing_entry(console, offer["pairingId"])
    assert entry["state"] == "claimed" and entry["verified"] is False
    conn.confirm_ready()
    wait_until(lambda: pairing_entry(console, offer["pairingId"])["phoneReady"], timeout=10)
    device_id, credential = approve(relay, console, offer, conn)
    start_session(phone.device(offer, device_id, credential))


def test_resume_after_a_dropped_pairing_connection(home, relay, host, phone):
    console = host.console
    offer = create_offer(home, relay, console)
    conn = phone.pair(offer)
    recovery = conn.request_pairing(NAME)
    conn.close()
    wait_until(lambda: conn.id not in relay.phone_ids())
    # Another phone holding the recovery credential but not the key: the handshake reveals it.
    stranger = Phone(relay.cert)
    try:
        other = stranger.resume(offer, recovery)
        other.send_json({"type": "pairingRequest", "name": "x"})
        other.wait_closed()
    finally:
        stranger.close()
    # The phone itself resumes: the same credential again, then confirmation and approval as usual.
    again = phone.resume(offer, recovery)
    assert again.request_pairing("ignored") == recovery
    assert pairing_entry(console, offer["pairingId"])["name"] == NAME
    again.confirm_ready()
    wait_until(lambda: pairing_entry(console, offer["pairingId"])["phoneReady"], timeout=10)
    device_id, credential = approve(relay, console, offer, again)
    device = phone.device(offer, device_id, credential)
    start_session(device)


def test_device_with_another_static_key_is_refused(home, relay, host, phone):
    offer, device_id, credential = pair_device(home, relay, host.console, phone)
    stranger = Phone(relay.cert)
    try:
        mark = relay.mark()
        with pytest.raises(Closed):
            conn = stranger.device(offer, device_id, credential)
            conn.receive(10)
        relay.wait_for_host(lambda m: m["type"] == "close", start=mark)
    finally:
        stranger.close()
    # The rightful phone still gets in.
    start_session(phone.device(offer, device_id, credential))


def test_reject_drops_the_pairing(home, relay, host, phone):
    console = host.console
    offer, conn, recovery = claim(home, relay, console, phone)
    mark = relay.mark()
    assert console.post("/api/pairings/%s/reject" % offer["pairingId"]) == (200, {"rejected": True})
    assert relay.wait_for_host(lambda m: m["type"] == "reject", start=mark) == {
        "type": "reject", "pairingId": offer["pairingId"]}
    assert pairing_entry(console, offer["pairingId"]) is None
    conn.wait_closed()
    with pytest.raises(Refused):
        phone.resume(offer, recovery)
    code, body = console.post("/api/pairings/%s/approve" % offer["pairingId"])
    assert code == 409 and body["error"] in ("Phone disconnected", "Pairing confirmation unavailable")
    assert console.status()["devices"] == []


def test_revoke_ends_the_device_and_is_replayed_at_connect(home, relay, host, phone):
    console = host.console
    offer, device_id, credential = pair_device(home, relay, console, phone)
    device = phone.device(offer, device_id, credential)
    start_session(device)
    # The relay leaves the device's connection alone, so what ends it is the host itself.
    relay.close_on_revoke = False
    mark = relay.mark()
    assert console.post("/api/devices/%s/revoke" % device_id) == (200, {"revoked": True})
    assert relay.wait_for_host(lambda m: m["type"] == "revoke", start=mark) == {
        "type": "revoke", "deviceId": device_id}
    assert console.status()["devices"] == []
    try:
        device.send_json({"id": 99, "method": "thread/list", "params": {}})
    except ConnectionClosed:
        pass  # the connection may already have ended before this message went out
    device.wait_closed()
    with pytest.raises(Refused):
        phone.device(offer, device_id, credential)
    # At the next connect the host tells the relay again, before anything else.
    connects = relay.host_connects
    mark = relay.mark()
    relay.drop_host(host.host_id)
    relay.wait_connected(host.host_id, timeout=10, after=connects)
    first = relay.wait_for_host(lambda m: True, start=mark)
    assert first == {"type": "revoke", "deviceId": device_id}


def test_relay_restart_is_reconnected(home, relay, host, phone):
    console = host.console
    relay.stop()
    wait_until(lambda: not console.status()["relayReady"], timeout=10)
    assert console.status()["relayError"]
    code, body = console.post("/api/pairings")
    assert code == 409 and body["error"] == "Desktop or relay disconnected"
    connects = relay.host_connects
    relay.start()
    started = time.monotonic()
    relay.wait_connected(host.host_id, timeout=10, after=connects)
    assert time.monotonic() - started < 6
    wait_until(lambda: console.status()["relayReady"], timeout=5)
    # Pairing works on the new connection.
    create_offer(home, relay, console)


def test_desktop_lost_closes_every_device_connection(home, relay, host, desktop, phone):
    console = host.console
    offer, device_id, credential = pair_device(home, relay, console, phone)
    first = phone.device(offer, device_id, credential)
    start_session(first)
    second = phone.device(offer, device_id, credential)
    start_session(second)
    mark = relay.mark()
    desktop.stop()
    first.wait_closed(timeout=20)
    second.wait_closed(timeout=20)
    closed = {m["id"] for m in relay.host_messages()[mark:] if m["type"] == "close"}
    assert {first.id, second.id} <= closed
    # The next discovery pass finds no desktop; then a device is not let in.
    wait_until(lambda: home.control("status")["connected"] is False, timeout=15, interval=0.2)
    with pytest.raises(Closed):
        conn = phone.device(offer, device_id, credential)
        conn.receive(10)


def test_device_connections_follow_the_confirmed_desktop(home, relay, host, desktop, phone):
    from conftest import DesktopServer
    console = host.console
    offer, device_id, credential = pair_device(home, relay, console, phone)
    device = phone.device(offer, device_id, credential)
    start_session(device)
    mark = relay.mark()
    # Discovery passes (every 5 s) that confirm the same socket again keep the session.
    time.sleep(11)
    assert not [m for m in relay.host_messages()[mark:] if m["type"] == "close" and m["id"] == device.id]
    assert "data" in device.call("thread/list", {})["result"]
    # A second instance makes the desktop ambiguous while the first still runs: the host no longer
    # knows which desktop the session belongs to, so it ends it.
    second = DesktopServer(home, home.base / "desktop.sock")
    try:
        device.wait_closed(timeout=30)
        assert [m for m in relay.host_messages()[mark:] if m["type"] == "close" and m["id"] == device.id]
        assert desktop.proc.poll() is None
        assert home.control("status")["connected"] is False
    finally:
        second.stop()


@pytest.mark.parametrize("garbage", [
    "{not json",
    "[]",
    '{"id": "c1"}',
    '{"type": "open", "id": "zz"}',
])
def test_malformed_relay_messages_end_the_relay_connection(home, relay, host, garbage):
    connects = relay.host_connects
    relay.inject(host.host_id, garbage)
    relay.wait_connected(host.host_id, timeout=10, after=connects)
    status = host.console.status()
    assert status["relayError"] and status["connected"] is True
    wait_until(lambda: host.console.status()["relayReady"], timeout=5)


def test_ignored_relay_messages_keep_the_connection(home, relay, host, phone):
    connects = relay.host_connects
    for text in ['{"type": "bogus"}', '{"type": "data", "id": "nobody", "data": "AAAA"}',
                 '{"type": "close", "id": "nobody"}', '{"type": "offered", "pairingId": "x"}']:
        relay.inject(host.host_id, text)
    # Still the same connection: an offer goes through it.
    create_offer(home, relay, host.console)
    assert relay.host_connects == connects and "relayError" not in host.console.status()


@pytest.mark.parametrize("how", ["invalid base64", "random ciphertext", "broken frame", "not json"])
def test_garbage_from_a_phone_ends_only_that_phone(home, relay, host, phone, how):
    console = host.console
    offer = create_offer(home, relay, console)
    conn = phone.pair(offer)
    connects = relay.host_connects
    mark = relay.mark()
    if how == "invalid base64":
        conn.send_raw("@@not base64@@")
    elif how == "random ciphertext":
        conn.send_raw(base64.b64encode(b"\x01" * 40).decode())
    elif how == "broken frame":
        conn.send_frame(b"\x00\x00\x00\x05")
    else:
        conn.send(b"\xff\xfe not json")
    assert relay.wait_for_host(lambda m: m == {"type": "close", "id": conn.id}, start=mark)
    conn.wait_closed()
    assert relay.host_connects == connects and console.status()["relayReady"] is True
    # The offer is still there for a well-behaved connection.
    claim_conn = phone.pair(offer)
    assert len(claim_conn.request_pairing(NAME)) == 43


@pytest.mark.parametrize("messages", [
    [{"type": "pairingReady"}],                                   # before any claim
    [{"type": "pairingRequest", "name": "a" * 81}],               # name too long
    [{"type": "pairingRequest", "name": ""}],                     # empty name
    [{"type": "pairingRequest", "name": "x\ny"}],                 # control character
    [{"type": "hello"}],
    ["not an object"],
])
def test_pairing_conversation_refusals_end_the_connection(home, relay, host, phone, messages):
    offer = create_offer(home, relay, host.console)
    conn = phone.pair(offer)
    for m in messages:
        conn.send_json(m)
    conn.wait_closed()
    # The offer was not claimed.
    assert pairing_entry(host.console, offer["pairingId"])["state"] == "offered"


def test_second_pairing_request_on_one_connection_ends_it(home, relay, host, phone):
    offer = create_offer(home, relay, host.console)
    conn = phone.pair(offer)
    conn.request_pairing(NAME)
    conn.send_json({"type": "pairingRequest", "name": NAME})
    conn.wait_closed()
    assert pairing_entry(host.console, offer["pairingId"])["state"] == "claimed"


def test_relay_lost_while_the_console_waits_is_shown_as_unconfirmed(home, relay, host):
    console = host.console
    relay.unanswered.add("offer")
    mark = relay.mark()
    answer = []
    waiting = threading.Thread(target=lambda: answer.append(console.post("/api/pairings")))
    waiting.start()
    relay.wait_for_host(lambda m: m["type"] == "offer", start=mark)
    relay.drop_host(host.host_id)
    waiting.join(30)
    assert answer == [(409, {"error": "Relay disconnected; outcome unconfirmed"})]


def test_approval_needs_a_ready_connected_phone(home, relay, host, phone):
    console = host.console
    offer = create_offer(home, relay, console)
    path = "/api/pairings/%s/approve" % offer["pairingId"]
    assert console.post(path) == (409, {"error": "Phone disconnected"})
    conn = phone.pair(offer)
    conn.request_pairing(NAME)
    assert console.post(path) == (409, {"error": "Phone identity persistence not confirmed"})
    conn.confirm_ready()
    wait_until(lambda: pairing_entry(console, offer["pairingId"])["phoneReady"], timeout=10)
    conn.close()
    wait_until(lambda: conn.id not in relay.phone_ids())
    wait_until(lambda: console.post(path) == (409, {"error": "Phone disconnected"}), timeout=10)
    assert console.post("/api/devices/no-such-device/revoke") == (409, {"error": "Device unavailable"})


def test_resume_of_an_approved_pairing_repeats_the_approval(home, relay, host, phone):
    console = host.console
    offer, conn, recovery = claim(home, relay, console, phone)
    device_id, credential = approve(relay, console, offer, conn)
    conn.close()
    mark = relay.mark()
    again = phone.resume(offer, recovery)
    again.send_json({"type": "pairingRequest", "name": NAME})
    assert again.wait_approved() == (device_id, credential)
    assert relay.wait_for_host(lambda m: m["type"] == "authorize", start=mark) == {
        "type": "authorize", "id": again.id, "deviceId": device_id, "credentialHash": sha256_hex(credential)}
    assert [d["id"] for d in console.status()["devices"]] == [device_id]


def test_at_most_eight_pending_offers(home, relay, host):
    for _ in range(8):
        assert host.console.post("/api/pairings") == (200, {"created": True})
    assert host.console.post("/api/pairings") == (409, {"error": "Too many pending pairings"})
    assert len(host.console.status()["pairings"]) == 8


def test_open_for_an_unknown_device_is_closed(home, relay, host):
    mark = relay.mark()
    relay.inject(host.host_id, '{"type":"open","id":"x1","role":"device","deviceId":"nobody"}')
    assert relay.wait_for_host(lambda m: m["type"] == "close", start=mark) == {"type": "close", "id": "x1"}
    assert host.console.status()["relayReady"] is True


def test_open_for_a_pairing_the_host_does_not_hold_is_closed_at_once(home, relay, host):
    mark = relay.mark()
    relay.inject(host.host_id, '{"type":"open","id":"x2","role":"pairing","pairingId":"nobody"}')
    assert relay.wait_for_host(lambda m: m["type"] == "close", start=mark) == {"type": "close", "id": "x2"}
    assert host.console.status()["relayReady"] is True


def test_pairing_message_over_four_kib_ends_the_connection(home, relay, host, phone):
    offer = create_offer(home, relay, host.console)
    conn = phone.pair(offer)
    request = json.dumps({"type": "pairingRequest", "name": NAME}, ensure_ascii=False)
    conn.send("{" + " " * (4097 - len(request.encode())) + request[1:])
    conn.wait_closed()
    assert pairing_entry(host.console, offer["pairingId"])["state"] == "offered"


def test_at_most_sixteen_pairing_connections_at_once(home, relay, host, phone):
    offer = create_offer(home, relay, host.console)
    conns = [phone.pair(offer) for _ in range(16)]
    with pytest.raises(Closed):
        phone.pair(offer)
    conns[0].close()
    wait_until(lambda: conns[0].id not in relay.phone_ids())
    # A place is free again, and a connection in it pairs as usual.
    assert len(phone.pair(offer).request_pairing(NAME)) == 43


def test_large_messages_cross_in_several_frames(home, relay, host, phone):
    offer, device_id, credential = pair_device(home, relay, host.console, phone)
    device = phone.device(offer, device_id, credential)
    start_session(device)
    # 300 kB from the phone: five secure frames, reassembled by the host before the method filter.
    reply = device.call("config/read", {"padding": "字" * 100000})
    assert reply["error"] == {"code": -32601, "message": "Unsupported mobile operation"}
    started = device.call("thread/start", {"cwd": str(home.path), "baseInstructions": "x" * 200000})
    assert started["result"]["thread"]["id"]
    # Replies of 750 kB back to the phone: the host's own in many frames, the desktop's chunked.
    big = "i" * 750000
    device.send_json({"id": big, "method": "config/read"})
    assert device.response(big)["error"]["code"] == -32601
    big = "t" * 750000
    before = device.chunk_pieces
    device.send_json({"id": big, "method": "thread/list", "params": {}})
    assert "result" in device.response(big)
    assert device.chunk_pieces - before == 8


def restart_service(home, host):
    stop_cleanly(host.process)
    host.process = home.start_service()


def test_devices_survive_a_service_restart(home, relay, host, phone):
    offer, device_id, credential = pair_device(home, relay, host.console, phone)
    connects = relay.host_connects
    restart_service(home, host)
    relay.wait_connected(host.host_id, timeout=20, after=connects)
    # The same host id and relay credential (the relay trusts the first one it saw).
    assert relay.refused_hosts == []
    start_session(phone.device(offer, device_id, credential))
    assert [d["id"] for d in home.control("status")["devices"]] == [device_id]


def test_an_identity_deleted_while_running_is_not_replaced(home, relay, secrets, host, phone):
    """Deleting the secret item while the service runs loses nothing more: the next change fails as the
    keychain being unavailable and writes no new identity over the paired phones."""
    offer, device_id, credential = pair_device(home, relay, host.console, phone)
    assert secrets.items(LABEL, "identity")
    secrets.delete(LABEL, "identity")
    assert host.console.post("/api/pairings") == (409, {"error": "Action failed; no success confirmed"})
    assert host.console.post("/api/devices/%s/revoke" % device_id) == (
        409, {"error": "Action failed; no success confirmed"})
    assert secrets.items(LABEL, "identity") == []
    assert [d["id"] for d in home.control("status")["devices"]] == [device_id]


def test_a_paused_secret_store_holds_up_no_other_phone(home, relay, secrets, host, phone):
    """The Secret Service stops answering while the owner approves a second phone (as a Keychain access
    prompt holds the store until its owner answers): the paired phone, the console and the relay
    connection go on; once the store answers, the approval completes and the store holds all of it."""
    console = host.console
    first, device_id, credential = pair_device(home, relay, console, phone)
    device = phone.device(first, device_id, credential)
    start_session(device)
    second = Phone(relay.cert)
    try:
        offer, conn, _ = claim(home, relay, console, second, "第二部手机")
        keyring = next(p for p in secrets.processes if p.args[0] == "gnome-keyring-daemon")
        connects = relay.host_connects
        answer = []
        path = "/api/pairings/%s/approve" % offer["pairingId"]
        keyring.send_signal(signal.SIGSTOP)
        try:
            waiting = threading.Thread(target=lambda: answer.append(console.post(path)))
            waiting.start()
            stall_end = time.monotonic() + 8
            slowest = 0.0
            while time.monotonic() < stall_end:
                began = time.monotonic()
                reply = device.call("thread/loaded/list", {})
                slowest = max(slowest, time.monotonic() - began)
                assert "result" in reply, reply
                status = console.status()
                assert status["relayReady"] is True
                assert pairing_entry(console, offer["pairingId"])["state"] == "claimed"
                time.sleep(0.1)
            assert answer == []  # the approval waits for the store
            # A stalled loop would hold each of these for the whole stall.
            assert slowest < 1.0, slowest
            print("slowest request during the stall: %.0f ms" % (slowest * 1000))
        finally:
            keyring.send_signal(signal.SIGCONT)
        waiting.join(30)
        assert answer == [(200, {"approved": True})]
        new_device, _ = conn.wait_approved()
        assert relay.host_connects == connects  # the relay connection was kept
        assert sorted(d["id"] for d in console.status()["devices"]) == sorted([device_id, new_device])
        assert pairing_entry(console, offer["pairingId"]) is None
        assert "result" in device.call("thread/loaded/list", {})
    finally:
        second.close()
    # Nothing half-written: a new service reads both devices and the approved record from the store.
    connects = relay.host_connects
    restart_service(home, host)
    relay.wait_connected(host.host_id, timeout=20, after=connects)
    assert sorted(d["id"] for d in home.control("status")["devices"]) == sorted([device_id, new_device])


def test_a_refused_relay_credential_is_shown(home, relay, host):
    connects = relay.host_connects
    relay.hosts[host.host_id].credential = "someone else"
    restart_service(home, host)
    wait_until(lambda: relay.refused_hosts, timeout=20)
    status = home.control("status")
    assert status["relayReady"] is False and status["relayError"]
    assert relay.host_connects == connects


def test_command_words_read_a_status_with_every_offer_outstanding(home, relay, host):
    """Eight outstanding offers, each with its QR image, make a status record far larger than one receive
    piece: the command words still read it whole."""
    console = host.console
    for _ in range(8):
        assert console.post("/api/pairings") == (200, {"created": True})
    r = home.velmora("status")
    assert r.returncode == 0, r.stderr
    raw = json.loads(r.stdout)
    assert len(raw["pairings"]) == 8 and all(p["qr"].startswith("data:image/png;base64,") for p in raw["pairings"])
    assert len(json.dumps(raw)) > 16384
    # The record the command word prints is the one the service answers.
    assert {p["id"] for p in raw["pairings"]} == {p["id"] for p in home.control("status")["pairings"]}
    r = home.velmora("open")
    assert r.returncode == 0 and "/#bootstrap=" in r.stdout, r.stderr
    r = home.velmora("run")  # in the foreground while serving: opens the running console
    assert r.returncode == 0 and "/#bootstrap=" in r.stdout.strip().splitlines()[-1], r.stderr
