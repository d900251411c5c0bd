"""A phone built on an independent Noise implementation (dissononce), speaking to a host responder
over standard input and output. Records are a 4-byte big-endian length followed by one Noise message.

Usage: dissononce_phone.py PATTERN HOST_PUBLIC_HEX PHONE_PRIVATE_HEX [--pair CAPABILITY] MESSAGE_SIZE...

Runs the handshake as initiator with the prologue "Velmora/v2". With --pair it then sends a pairing
request that proves the offer's capability: `proof` is HMAC-SHA256 keyed with the 32 bytes the
capability (URL-safe base64 without padding) decodes to, over the handshake hash, in lowercase hex.
Then for each size it sends one message of that many random bytes cut into secure frames and expects
the host to send it back. Exits 0 when every echo matched.
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PAYLOAD = 60000
inp = sys.stdin.buffer
out = sys.stdout.buffer


def send(data):
    out.write(struct.pack(">I", len(data)) + bytes(data))


def recv():
    head = inp.read(4)
    if len(head) != 4:
        raise SystemExit("host closed the connection")
    (n,) = struct.unpack(">I", head)
    data = inp.read(n)
    if len(data) != n:
        raise SystemExit("short record")
    return data


def frames(message):
    for offset in range(0, len(message), PAYLOAD):
        yield struct.pack(">II", len(message), offset) + message[offset:offset + PAYLOAD]


def main():
    pattern, host_pub, phone_priv = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    rest = sys.argv[4:]
    capability = None
    if rest[:1] == ["--pair"]:
        capability, rest = rest[1], rest[2:]
    sizes = [int(s) for s in rest]
    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    keypair = dh.generate_keypair(PrivateKey(phone_priv))
    if pattern == "XX":
        hs.initialize(XXHandshakePattern(), True, b"Velmora/v2", s=keypair)
    else:
        hs.initialize(IKHandshakePattern(), True, b"Velmora/v2", s=keypair, rs=PublicKey(host_pub))
    turns = 3 if pattern == "XX" else 2
    ciphers = None
    for i in range(turns):
        if i % 2 == 0:
            buf = bytearray()
            ciphers = hs.write_message(b"", buf)
            send(buf)
            out.flush()
        else:
            payload = bytearray()
            ciphers = hs.read_message(recv(), payload)
            if payload:
                raise SystemExit("non-empty handshake payload")
    if hs.rs.data != host_pub:
        raise SystemExit("host static key differs")
    tx, rx = ciphers
    if capability is not None:
        key = base64.urlsafe_b64decode(capability + "=" * (-len(capability) % 4))
        proof = hmac.new(key, bytes(hs.symmetricstate.get_handshake_hash()), hashlib.sha256).hexdigest()
        request = json.dumps({"type": "pairingRequest", "name": "interop", "proof": proof}).encode()
        for f in frames(request):
            send(tx.encrypt_with_ad(b"", f))
        out.flush()
    for size in sizes:
        message = os.urandom(size)
        for f in frames(message):
            send(tx.encrypt_with_ad(b"", f))
        out.flush()
        got = bytearray()
        while True:
            plain = rx.decrypt_with_ad(b"", recv())
            total, offset = struct.unpack(">II", plain[:8])
            if total != size or offset != len(got) or not 0 < len(plain) - 8 <= PAYLOAD:
                raise SystemExit("bad frame from host")
            got += plain[8:]
            if len(got) == total:
                break
        if bytes(got) != message:
            raise SystemExit("echo differs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
