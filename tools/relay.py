"""The development relay: a TLS WebSocket server on 127.0.0.1 that does what the host relies on a relay
doing. It runs in-process on an asyncio loop in a background thread and lets tests watch and disturb it;
run as a program (scripts/run) it keeps its certificate authority and registrations in a folder.

Host side, as the host speaks it:
  wss://localhost:<port>/v2/hosts/<hostId>/connect with "Authorization: Bearer <credential>". The first
  credential seen for a host id is trusted from then on; a different one is refused with 401. A new
  connection for a host id replaces the previous one. Relay messages are compact JSON text messages:
  "offer" -> "offered", "authorize" -> "authorized", "recovery" -> "recoveryReady", "revoke" ->
  "revoked", "reject" drops the pairing (its registrations and open connections), "close" ends a phone
  connection, "data" goes to the phone unchanged.

Phone side (this relay's own protocol):
  wss://localhost:<port>/v2/phones/connect. The phone's first message is one JSON text object:
    {"type": "pair",   "hostId": h, "pairingId": p, "capability": c}            role "pairing"
    {"type": "resume", "hostId": h, "pairingId": p, "recoveryCredential": r}    role "pairing", resume
    {"type": "device", "hostId": h, "deviceId": d, "credential": c}             role "device"
  The relay checks the SHA-256 of the secret against what the host registered ("offer" before its
  expiresAt, "recovery", "authorize" and no "revoke"), and that the host is connected. Refused: one
  text {"type": "refused", "error": <reason>} and close code 4403. Accepted: the host gets "open" for a
  fresh connection id, the phone gets {"type": "ready", "id": <id>}. Every later text message from the
  phone is one Noise message in standard base64, forwarded as the host's "data"; every "data" from the
  host reaches the phone as one text message holding its `data`. When either side ends the connection
  the host is sent "close" for its id (also after a "close" of its own) and the phone's WebSocket closes.

Hooks for tests: `host_messages()` (everything the host sent, parsed, in order) and `wait_for_host()`,
`inject()` raw text to the host, `drop_host()`, `stop()` and `start()` again on the same port, counters
of host connections, `close_on_revoke` (False leaves a revoked device's connections to the host),
`unanswered` (host message types the relay records and leaves unanswered), `trust_any_capability` (True
admits a "pair" for a registered offer whatever capability it shows: a relay whose operator plays the
phone, which the host's check of the pairing proof must catch).
"""
import asyncio
import base64
import datetime
import hashlib
import http
import ipaddress
import itertools
import json
import os
import ssl
import threading
import time

import websockets
import websockets.server
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HOST_PATH = "/v2/hosts/"
PHONE_PATH = "/v2/phones/connect"
MAX_MESSAGE = 1 << 21


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def _load_pair(cert_path, key_path):
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    return cert, key


def make_certificate(folder):
    """The relay's certificate authority (ca.pem, ca-key.pem: made once, kept in folder) and a server
    certificate for localhost and 127.0.0.1 signed by it (cert.pem, key.pem: made at every start).
    Returns (authority certificate path, server certificate path, server key path); clients trust the
    authority's certificate."""
    ca_path = os.path.join(folder, "ca.pem")
    ca_key_path = os.path.join(folder, "ca-key.pem")
    now = datetime.datetime.now(datetime.timezone.utc)
    if os.path.exists(ca_path) and os.path.exists(ca_key_path):
        ca_cert, ca_key = _load_pair(ca_path, ca_key_path)
    else:
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Velmora development relay authority")])
        ca_cert = (x509.CertificateBuilder()
                   .subject_name(ca_name).issuer_name(ca_name)
                   .public_key(ca_key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=3650))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                   .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                                  critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
                   .sign(ca_key, hashes.SHA256()))
        _write_private(ca_key_path, ca_key.private_bytes(serialization.Encoding.PEM,
                                                         serialization.PrivateFormat.PKCS8,
                                                         serialization.NoEncryption()))
        with open(ca_path, "wb") as f:
            f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.IPv4Address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    cert_path = os.path.join(folder, "cert.pem")
    key_path = os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    _write_private(key_path, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    return ca_path, cert_path, key_path


class LoopThread:
    """An asyncio loop in a daemon thread; `call` runs a coroutine there and waits for its result."""

    def __init__(self, name):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self.thread.start()

    def call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def soon(self, fn, *args):
        self.loop.call_soon_threadsafe(fn, *args)

    def close(self):
        if self.loop.is_running():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)
        if not self.loop.is_running():
            self.loop.close()


class HostState:
    """What the relay keeps per host id; survives host reconnects and relay restarts."""

    def __init__(self, credential):
        self.credential = credential
        self.offers = {}        # pairingId -> (capabilityHash, expiresAt ms)
        self.recoveries = {}    # pairingId -> recovery credential hash
        self.devices = {}       # deviceId -> credential hash
        self.revoked = set()
        self.socket = None


class PhoneConnection:
    def __init__(self, ident, host_id, ws, role, pairing_id=None, device_id=None):
        self.id = ident
        self.host_id = host_id
        self.ws = ws
        self.role = role
        self.pairing_id = pairing_id
        self.device_id = device_id


class TestRelay:
    __test__ = False  # not a pytest test class

    def __init__(self, folder, port=0, persist=False):
        self.folder = str(folder)
        # `cert` is what clients trust: the authority that signed the server certificate.
        self.cert, self.server_cert, self.key = make_certificate(self.folder)
        self.port = port
        # With persist, the registrations are kept in state.json in folder, so paired devices survive a
        # restart of the relay (the development relay of scripts/run).
        self.state_path = os.path.join(self.folder, "state.json") if persist else None
        self.hosts = {}          # hostId -> HostState
        self.phones = {}         # connection id -> PhoneConnection
        self.records = []        # (hostId, parsed message or None, raw text) from the host, in order
        self.refused_hosts = []  # (hostId, reason) of refused host upgrades
        self.host_connects = 0
        self.close_on_revoke = True
        self.unanswered = set()  # host message types recorded but never answered
        self.trust_any_capability = False  # True: a relay that admits any capability for a known offer
        self._ids = itertools.count(1)
        self._cond = threading.Condition()
        self._server = None
        self._lt = LoopThread("test-relay")
        self._load()
        self.start()

    # ---- lifecycle ----

    @property
    def origin(self):
        return "https://localhost:%d" % self.port

    def start(self):
        self._lt.call(self._start())

    async def _start(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.server_cert, self.key)
        self._server = await websockets.serve(
            self._handle, "127.0.0.1", self.port, ssl=ctx, process_request=self._check_request,
            max_size=MAX_MESSAGE, compression=None, ping_interval=None)
        self.port = self._server.sockets[0].getsockname()[1]

    def stop(self):
        """Closes the listening socket and every connection; registrations stay for a restart."""
        self._lt.call(self._stop())

    async def _stop(self):
        if self._server is None:
            return
        server, self._server = self._server, None
        server.close()
        for ws in [h.socket for h in self.hosts.values() if h.socket] + [p.ws for p in self.phones.values()]:
            ws.transport.abort()
        await server.wait_closed()

    def close(self):
        try:
            self.stop()
        finally:
            self._lt.close()

    # ---- registrations kept across restarts ----

    def _load(self):
        if self.state_path is None or not os.path.exists(self.state_path):
            return
        with open(self.state_path) as f:
            saved = json.load(f)
        for host_id, h in saved.items():
            state = HostState(h["credential"])
            state.recoveries = dict(h.get("recoveries", {}))
            state.devices = dict(h.get("devices", {}))
            state.revoked = set(h.get("revoked", []))
            self.hosts[host_id] = state

    def _save(self):
        """Writes the registrations atomically (offers are short-lived and not kept)."""
        if self.state_path is None:
            return
        with self._cond:
            saved = {host_id: {"credential": h.credential, "recoveries": h.recoveries, "devices": h.devices,
                               "revoked": sorted(h.revoked)} for host_id, h in self.hosts.items()}
        tmp = self.state_path[:-len(".json")] + ".tmp"
        _write_private(tmp, json.dumps(saved).encode())
        os.replace(tmp, self.state_path)

    # ---- hooks ----

    def host_messages(self, host_id=None):
        with self._cond:
            return [m for h, m, _ in self.records if m is not None and (host_id is None or h == host_id)]

    def wait_for_host(self, predicate, timeout=15.0, start=0):
        """Waits for a message from the host (at index >= start) that predicate accepts; returns it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for _, m, _ in self.records[start:]:
                    if m is not None and predicate(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the host did not send the awaited message; sent: %r" %
                                         [m for _, m, _ in self.records][-20:])
                self._cond.wait(left)

    def mark(self):
        """Index for wait_for_host(start=...): only messages after this call."""
        with self._cond:
            return len(self.records)

    def wait_connected(self, host_id=None, timeout=15.0, after=0):
        """Waits until a host (or that host) is connected and host_connects > after."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if self.host_connects > after and any(
                        s.socket is not None for h, s in self.hosts.items() if host_id in (None, h)):
                    return self.host_connects
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no host connection")
                self._cond.wait(left)

    def host_id(self):
        with self._cond:
            return next(iter(self.hosts)) if self.hosts else None

    def connected(self, host_id):
        with self._cond:
            state = self.hosts.get(host_id)
            return state is not None and state.socket is not None

    def inject(self, host_id, text):
        """Sends one raw text message to the host's connection."""
        async def send():
            await self.hosts[host_id].socket.send(text)
        self._lt.call(send())

    def drop_host(self, host_id):
        """Ends the host's connection abruptly (no closing handshake)."""
        async def drop():
            ws = self.hosts[host_id].socket
            if ws is not None:
                ws.transport.abort()
        self._lt.call(drop())

    def phone_ids(self, host_id=None):
        with self._cond:
            return [i for i, p in self.phones.items() if host_id in (None, p.host_id)]

    # ---- host side ----

    async def _check_request(self, path, headers):
        if path == PHONE_PATH:
            return None
        parts = path.split("/")
        # "", "v2", "hosts", <hostId>, "connect"
        if len(parts) != 5 or not path.startswith(HOST_PATH) or parts[4] != "connect" or not parts[3]:
            return http.HTTPStatus.NOT_FOUND, [], b"unknown path\n"
        host_id = parts[3]
        auth = headers.get_all("Authorization")
        if len(auth) != 1 or not auth[0].startswith("Bearer ") or len(auth[0]) <= 7:
            self.refused_hosts.append((host_id, "no credential"))
            return http.HTTPStatus.UNAUTHORIZED, [], b"credential required\n"
        credential = auth[0][7:]
        with self._cond:
            state = self.hosts.get(host_id)
            new_host = state is None
            if new_host:
                self.hosts[host_id] = HostState(credential)
            elif state.credential != credential:
                self.refused_hosts.append((host_id, "wrong credential"))
                return http.HTTPStatus.UNAUTHORIZED, [], b"credential refused\n"
        if new_host:
            self._save()
        return None

    async def _handle(self, ws, path=None):
        path = ws.path
        if path == PHONE_PATH:
            await self._phone(ws)
        else:
            await self._host(ws, path.split("/")[3])

    async def _host(self, ws, host_id):
        state = self.hosts[host_id]
        previous = state.socket
        with self._cond:
            state.socket = ws
            self.host_connects += 1
            self._cond.notify_all()
        if previous is not None:
            await previous.close(4000, "replaced")
        try:
            async for text in ws:
                if isinstance(text, bytes):
                    self._record(host_id, None, repr(text))
                    continue
                try:
                    msg = json.loads(text)
                except ValueError:
                    msg = None
                self._record(host_id, msg if isinstance(msg, dict) else None, text)
                if isinstance(msg, dict):
                    await self._from_host(state, host_id, msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._cond:
                if state.socket is ws:
                    state.socket = None
                self._cond.notify_all()
            # The host's phone connections end with it.
            for conn in [p for p in self.phones.values() if p.host_id == host_id]:
                self.phones.pop(conn.id, None)
                asyncio.ensure_future(conn.ws.close(1001, "host disconnected"))

    def _record(self, host_id, msg, raw):
        with self._cond:
            self.records.append((host_id, msg, raw))
            self._cond.notify_all()

    async def _send_host(self, state, msg):
        ws = state.socket
        if ws is None:
            return
        try:
            await ws.send(json.dumps(msg, separators=(",", ":")))
        except websockets.ConnectionClosed:
            pass

    async def _from_host(self, state, host_id, msg):
        kind = msg.get("type")
        if kind in self.unanswered:
            return
        if kind in ("authorize", "recovery", "revoke", "reject"):
            try:
                await self._apply(state, host_id, msg, kind)
            finally:
                self._save()
        else:
            await self._apply(state, host_id, msg, kind)

    async def _apply(self, state, host_id, msg, kind):
        if kind == "offer":
            state.offers[msg.get("pairingId")] = (msg.get("capabilityHash"), msg.get("expiresAt"))
            await self._send_host(state, {"type": "offered", "pairingId": msg.get("pairingId")})
        elif kind == "authorize":
            conn = self.phones.get(msg.get("id"))
            state.devices[msg.get("deviceId")] = msg.get("credentialHash")
            if conn is not None and conn.pairing_id is not None:
                state.offers.pop(conn.pairing_id, None)
            await self._send_host(state, {"type": "authorized", "id": msg.get("id")})
        elif kind == "recovery":
            conn = self.phones.get(msg.get("id"))
            if conn is not None and conn.pairing_id is not None:
                state.recoveries[conn.pairing_id] = msg.get("credentialHash")
            await self._send_host(state, {"type": "recoveryReady", "id": msg.get("id")})
        elif kind == "revoke":
            device = msg.get("deviceId")
            state.revoked.add(device)
            state.devices.pop(device, None)
            await self._send_host(state, {"type": "revoked", "deviceId": device})
            if self.close_on_revoke:
                for conn in [p for p in self.phones.values() if p.host_id == host_id and p.device_id == device]:
                    await self._end_phone(conn, 1008, "device revoked")
        elif kind == "reject":
            pairing = msg.get("pairingId")
            state.offers.pop(pairing, None)
            state.recoveries.pop(pairing, None)
            for conn in [p for p in self.phones.values() if p.host_id == host_id and p.pairing_id == pairing]:
                await self._end_phone(conn, 1008, "pairing rejected")
        elif kind == "close":
            conn = self.phones.get(msg.get("id"))
            if conn is not None and conn.host_id == host_id:
                await self._end_phone(conn, 1000, "closed by host")
        elif kind == "data":
            conn = self.phones.get(msg.get("id"))
            if conn is not None and conn.host_id == host_id and isinstance(msg.get("data"), str):
                try:
                    await conn.ws.send(msg["data"])
                except websockets.ConnectionClosed:
                    pass

    async def _end_phone(self, conn, code, reason):
        """Ends a phone connection and tells the host, once."""
        if self.phones.pop(conn.id, None) is None:
            return
        state = self.hosts.get(conn.host_id)
        if state is not None:
            await self._send_host(state, {"type": "close", "id": conn.id})
        # Not awaited: a phone slow to finish the closing handshake must not hold up the host's messages.
        asyncio.ensure_future(conn.ws.close(code, reason))

    # ---- phone side ----

    async def _refuse(self, ws, reason):
        await ws.send(json.dumps({"type": "refused", "error": reason}))
        await ws.close(4403, reason)

    def _admit(self, hello):
        """The (host state, open message) for a phone's first message, or a refusal text."""
        if not isinstance(hello, dict):
            return "first message must be a JSON object"
        state = self.hosts.get(hello.get("hostId"))
        if state is None or state.socket is None:
            return "host offline"
        kind = hello.get("type")
        secret_keys = {"pair": "capability", "resume": "recoveryCredential", "device": "credential"}
        secret = hello.get(secret_keys.get(kind, ""))
        if not isinstance(secret, str):
            return "unknown request"
        digest = sha256_hex(secret)
        if kind == "pair":
            offer = state.offers.get(hello.get("pairingId"))
            if offer is None or (offer[0] != digest and not self.trust_any_capability) or \
                    time.time() * 1000 >= offer[1]:
                return "pairing unavailable"
            return state, {"role": "pairing", "pairingId": hello["pairingId"]}
        if kind == "resume":
            if state.recoveries.get(hello.get("pairingId")) != digest:
                return "pairing unavailable"
            return state, {"role": "pairing", "pairingId": hello["pairingId"], "resume": True}
        device = hello.get("deviceId")
        if device in state.revoked or state.devices.get(device) != digest:
            return "device unavailable"
        return state, {"role": "device", "deviceId": device}

    async def _phone(self, ws):
        try:
            first = await asyncio.wait_for(ws.recv(), 10)
            try:
                hello = json.loads(first)
            except (ValueError, TypeError):
                hello = None
            admitted = self._admit(hello)
            if isinstance(admitted, str):
                await self._refuse(ws, admitted)
                return
            state, opening = admitted
            ident = "c%d" % next(self._ids)
            conn = PhoneConnection(ident, hello["hostId"], ws, opening["role"], opening.get("pairingId"),
                                   opening.get("deviceId"))
            with self._cond:
                self.phones[ident] = conn
            await self._send_host(state, {"type": "open", "id": ident, **opening})
            await ws.send(json.dumps({"type": "ready", "id": ident}))
            async for text in ws:
                if ident not in self.phones:
                    break
                if isinstance(text, bytes):
                    text = text.decode("latin-1")
                await self._send_host(state, {"type": "data", "id": ident, "data": text})
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            pass
        finally:
            conn = next((p for p in self.phones.values() if p.ws is ws), None)
            if conn is not None:
                await self._end_phone(conn, 1000, "")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def main():
    """The development relay of scripts/run: runs until SIGTERM or ^C, keeping its authority and its
    registrations in the given folder. Prints one JSON line with its origin and authority file."""
    import argparse
    import signal
    parser = argparse.ArgumentParser(description="Velmora development relay (TLS WebSocket on 127.0.0.1)")
    parser.add_argument("--folder", required=True, help="where the authority and registrations are kept")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    args = parser.parse_args()
    os.makedirs(args.folder, mode=0o700, exist_ok=True)
    relay = TestRelay(args.folder, args.port, persist=True)
    print(json.dumps({"origin": relay.origin, "authority": relay.cert}), flush=True)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    relay.close()


if __name__ == "__main__":
    main()
