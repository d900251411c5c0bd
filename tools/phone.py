"""A phone simulator, speaking to the host through the development relay (tools/relay.py).

Its Noise side is independent of the host's: dissononce with X25519, ChaChaPoly and SHA-256, prologue
"Velmora/v2", XX when pairing (the host's static key must be the offer's hostPublicKey) and IK as a
device, pinned to that key. Application messages travel as secure frames (total u32 BE, offset u32 BE,
1 to 60000 payload bytes), one frame per Noise transport message. On top: the pairing conversation
(pairingRequest, pairingPending, pairingReady, approved) and the phone JSON-RPC with reassembly of
`mobile/messageChunk` notifications.

Everything runs on an asyncio loop in a background thread; the methods are blocking calls for tests.
"""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import ssl
import struct
import sys
import time
from pathlib import Path

import websockets
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

sys.path.insert(0, str(Path(__file__).resolve().parent))
from relay import LoopThread  # noqa: E402

PROLOGUE = b"Velmora/v2"
PAYLOAD = 60000
LIMIT = 33554432
CLOSED = object()


class Refused(Exception):
    """The relay refused the phone's first message."""


class Closed(Exception):
    """The connection ended; `code` and `reason` are the WebSocket close code and reason."""

    def __init__(self, code=None, reason=""):
        super().__init__("connection closed (%s %s)" % (code, reason))
        self.code = code
        self.reason = reason


def frames(message):
    if not 0 < len(message) <= LIMIT:
        raise ValueError("message size")
    for offset in range(0, len(message), PAYLOAD):
        yield struct.pack(">II", len(message), offset) + message[offset:offset + PAYLOAD]


class Reassembly:
    def __init__(self):
        self.data = bytearray()
        self.total = 0

    def read(self, frame):
        """The complete message once this frame completes it, else None; a broken frame raises."""
        if not 8 < len(frame) <= PAYLOAD + 8:
            raise ValueError("invalid frame of %d bytes" % len(frame))
        total, offset = struct.unpack(">II", frame[:8])
        payload = frame[8:]
        if not 0 < total <= LIMIT or offset != len(self.data) or offset + len(payload) > total or \
                (offset and total != self.total):
            raise ValueError("invalid assembly: total %d offset %d" % (total, offset))
        self.total = total
        self.data += payload
        if len(self.data) < total:
            return None
        message, self.data, self.total = bytes(self.data), bytearray(), 0
        return message


def pairing_proof(capability, handshake_hash):
    """The pairing request's `proof`: HMAC-SHA256 keyed with the 32 bytes the offer's capability (URL-safe
    base64 without padding) decodes to, over the XX handshake hash, as lowercase hex."""
    key = base64.urlsafe_b64decode(capability + "=" * (-len(capability) % 4))
    return hmac.new(key, bytes(handshake_hash), hashlib.sha256).hexdigest()


def public_key(private):
    return X25519DH().generate_keypair(PrivateKey(private)).public.data


class Phone:
    """One phone identity (an X25519 static key) that opens connections through the relay."""

    def __init__(self, cafile, private_key=None):
        self.private = private_key or os.urandom(32)
        self.public = public_key(self.private)
        self.ssl = ssl.create_default_context(cafile=str(cafile))
        self.lt = LoopThread("test-phone")
        self.connections = []

    @property
    def key_hex(self):
        return bytes(self.public).hex()

    def pair(self, offer, timeout=15):
        """Opens a pairing connection with the offer's capability and runs the XX handshake."""
        hello = {"type": "pair", "hostId": offer["hostId"], "pairingId": offer["pairingId"],
                 "capability": offer["capability"]}
        conn = self._open(offer["relayOrigin"], hello, "XX", bytes.fromhex(offer["hostPublicKey"]), timeout)
        conn.capability = offer["capability"]
        return conn

    def resume(self, offer, recovery_credential, timeout=15):
        hello = {"type": "resume", "hostId": offer["hostId"], "pairingId": offer["pairingId"],
                 "recoveryCredential": recovery_credential}
        return self._open(offer["relayOrigin"], hello, "XX", bytes.fromhex(offer["hostPublicKey"]), timeout)

    def device(self, offer, device_id, credential, timeout=15):
        """Connects as a paired device with IK pinned to the offer's host key."""
        hello = {"type": "device", "hostId": offer["hostId"], "deviceId": device_id, "credential": credential}
        return self._open(offer["relayOrigin"], hello, "IK", bytes.fromhex(offer["hostPublicKey"]), timeout)

    def open_raw(self, offer, hello, timeout=15):
        """Sends the relay a first message of one's own and returns the connection before any handshake."""
        conn = Connection(self)
        self.lt.call(conn._connect(offer["relayOrigin"], hello), timeout)
        self.connections.append(conn)
        return conn

    def _open(self, origin, hello, pattern, host_key, timeout):
        conn = Connection(self)
        self.connections.append(conn)
        self.lt.call(conn._connect(origin, hello), timeout)
        self.lt.call(conn._handshake(pattern, host_key), timeout)
        return conn

    def close(self):
        for conn in self.connections:
            try:
                conn.close()
            except Exception:
                pass
        self.lt.close()


class Connection:
    def __init__(self, phone):
        self.phone = phone
        self.ws = None
        self.id = None
        self.tx = self.rx = None
        self.host_key = None
        self.handshake_hash = None  # of the Noise handshake, once complete
        self.capability = None  # the offer's, on a first pairing connection: what the proof is keyed with
        self.incoming = None
        self.reader = None
        self.assembly = Reassembly()
        self.failure = None
        self.close_code = None
        self.close_reason = ""
        self.notifications = []   # JSON messages without our ids: notifications and desktop requests
        self.pending_text = self.approved_text = None  # the host's pairing messages as received
        self.chunk_pieces = 0  # `mobile/messageChunk` notifications received
        self._next_id = 1
        self._chunks = {}

    # ---- relay and handshake ----

    async def _connect(self, origin, hello):
        url = origin.rstrip("/").replace("https://", "wss://", 1) + "/v2/phones/connect"
        self.ws = await websockets.connect(url, ssl=self.phone.ssl, max_size=1 << 21, compression=None,
                                           ping_interval=None, close_timeout=2)
        self.incoming = asyncio.Queue()
        await self.ws.send(json.dumps(hello))
        try:
            answer = json.loads(await self.ws.recv())
        except websockets.ConnectionClosed as e:
            raise Closed(e.code, e.reason)
        if answer.get("type") != "ready":
            await self.ws.close()
            raise Refused(answer.get("error"))
        self.id = answer["id"]

    async def _recv_raw(self):
        try:
            text = await self.ws.recv()
        except websockets.ConnectionClosed as e:
            self.close_code, self.close_reason = e.code, e.reason
            raise Closed(e.code, e.reason)
        return base64.b64decode(text, validate=True)

    async def _handshake(self, pattern, host_key):
        dh = X25519DH()
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
        keypair = dh.generate_keypair(PrivateKey(self.phone.private))
        if pattern == "XX":
            hs.initialize(XXHandshakePattern(), True, PROLOGUE, s=keypair)
            turns = 3
        else:
            hs.initialize(IKHandshakePattern(), True, PROLOGUE, s=keypair, rs=PublicKey(host_key))
            turns = 2
        ciphers = None
        for i in range(turns):
            if i % 2 == 0:
                buf = bytearray()
                ciphers = hs.write_message(b"", buf)
                try:
                    await self.ws.send(base64.b64encode(bytes(buf)).decode("ascii"))
                except websockets.ConnectionClosed as e:  # the host may refuse before the handshake
                    self.close_code, self.close_reason = e.code, e.reason
                    raise Closed(e.code, e.reason)
            else:
                payload = bytearray()
                ciphers = hs.read_message(await self._recv_raw(), payload)
                if payload:
                    raise AssertionError("non-empty handshake payload from the host")
        self.host_key = hs.rs.data
        self.handshake_hash = bytes(hs.symmetricstate.get_handshake_hash())
        if self.host_key != host_key:
            raise AssertionError("the host's static key is not the offer's")
        self.tx, self.rx = ciphers
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            while True:
                cipher = await self._recv_raw()
                message = self.assembly.read(bytes(self.rx.decrypt_with_ad(b"", cipher)))
                if message is not None:
                    await self.incoming.put(message)
        except Closed:
            pass
        except Exception as e:  # noqa: BLE001 - recorded for the test to see
            self.failure = e
            await self.ws.close()
        finally:
            if self.close_code is None and self.ws.close_code is not None:
                self.close_code, self.close_reason = self.ws.close_code, self.ws.close_reason
            await self.incoming.put(CLOSED)

    # ---- messages ----

    def send(self, message):
        """Sends one application message (bytes or text) as encrypted secure frames."""
        if isinstance(message, str):
            message = message.encode("utf-8")

        async def go():
            for f in frames(message):
                await self.ws.send(base64.b64encode(bytes(self.tx.encrypt_with_ad(b"", f))).decode("ascii"))
        self.phone.lt.call(go())

    def send_frame(self, plaintext):
        """Encrypts and sends one transport message exactly as given (no framing)."""
        async def go():
            await self.ws.send(base64.b64encode(bytes(self.tx.encrypt_with_ad(b"", plaintext))).decode("ascii"))
        self.phone.lt.call(go())

    def send_raw(self, text):
        """Sends one text to the relay as it is (for garbage)."""
        self.phone.lt.call(self.ws.send(text))

    def receive(self, timeout=15):
        """The next complete message (bytes); raises Closed when the connection has ended."""
        async def get():
            item = await asyncio.wait_for(self.incoming.get(), timeout)
            if item is CLOSED:
                await self.incoming.put(CLOSED)  # later calls see it too
                raise Closed(self.close_code, self.close_reason)
            return item
        return self.phone.lt.call(get(), timeout + 5)

    def send_json(self, value):
        self.send(json.dumps(value, ensure_ascii=False))

    def receive_json(self, timeout=15):
        return json.loads(self.receive(timeout).decode("utf-8"))

    def wait_closed(self, timeout=15):
        """Waits until the connection has ended, skipping any messages; returns the close code."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.receive(max(0.1, deadline - time.monotonic()))
            except Closed as e:
                return e.code
            except (asyncio.TimeoutError, TimeoutError):
                raise AssertionError("connection still open")

    @property
    def closed(self):
        return self.ws is not None and self.ws.closed

    def close(self):
        if self.ws is not None and not self.ws.closed:
            self.phone.lt.call(self.ws.close(), 10)

    # ---- pairing conversation ----

    def pairing_request(self, name, proof=True):
        """The pairingRequest message; on a first connection it proves the QR's capability unless
        `proof` is false (a phone that predates the proof), or is the given text."""
        message = {"type": "pairingRequest", "name": name}
        if isinstance(proof, str):
            message["proof"] = proof
        elif proof and self.capability is not None:
            message["proof"] = pairing_proof(self.capability, self.handshake_hash)
        return message

    def request_pairing(self, name, timeout=15, proof=True):
        """pairingRequest with a name (and the proof, see pairing_request); returns the recovery credential
        from pairingPending."""
        self.send_json(self.pairing_request(name, proof))
        self.pending_text = self.receive(timeout).decode("utf-8")
        reply = json.loads(self.pending_text)
        assert reply.get("type") == "pairingPending", reply
        assert isinstance(reply.get("recoveryCredential"), str) and len(reply["recoveryCredential"]) == 43, reply
        return reply["recoveryCredential"]

    def confirm_ready(self):
        self.send_json({"type": "pairingReady"})

    def wait_approved(self, timeout=30):
        """The "approved" message: returns (deviceId, credential)."""
        self.approved_text = self.receive(timeout).decode("utf-8")
        reply = json.loads(self.approved_text)
        assert reply.get("type") == "approved", reply
        return reply["deviceId"], reply["credential"]

    # ---- phone JSON-RPC ----

    def next_message(self, timeout=30):
        """The next JSON message, with `mobile/messageChunk` pieces joined into the message they carry."""
        deadline = time.monotonic() + timeout
        while True:
            msg = self.receive_json(max(0.1, deadline - time.monotonic()))
            if msg.get("method") != "mobile/messageChunk":
                return msg
            p = msg["params"]
            self.chunk_pieces += 1
            pieces = self._chunks.setdefault(p["id"], {})
            pieces[p["index"]] = p["data"]
            if len(pieces) == p["count"]:
                del self._chunks[p["id"]]
                return json.loads("".join(pieces[i] for i in range(p["count"])))

    def request(self, method, params=None):
        ident = self._next_id
        self._next_id += 1
        message = {"id": ident, "method": method}
        if params is not None:
            message["params"] = params
        self.send_json(message)
        return ident

    def response(self, ident, timeout=60):
        """Waits for the response to ident; everything else that arrives is kept in `notifications`."""
        deadline = time.monotonic() + timeout
        while True:
            msg = self.next_message(max(0.1, deadline - time.monotonic()))
            if msg.get("id") == ident and "method" not in msg:
                return msg
            self.notifications.append(msg)

    def call(self, method, params=None, timeout=60):
        return self.response(self.request(method, params), timeout)

    def notify(self, method, params=None):
        message = {"method": method}
        if params is not None:
            message["params"] = params
        self.send_json(message)

    def wait_notification(self, predicate, timeout=120):
        """Returns the first kept or arriving message that predicate accepts."""
        deadline = time.monotonic() + timeout
        for msg in self.notifications:
            if predicate(msg):
                return msg
        while True:
            msg = self.next_message(max(0.1, deadline - time.monotonic()))
            self.notifications.append(msg)
            if predicate(msg):
                return msg
