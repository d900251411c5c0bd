#!/usr/bin/python3
"""An independent LAN transfer client: TLS with the server certificate accepted only by its SHA-256 pin,
then the WebSocket protocol through python3-websockets' own connection state machine.

Usage: lan_client.py '<json options>'; prints one JSON line of what happened.
Options: port, pin, ticket (or "auth": the whole Authorization header, null for none), target ("/apk"),
  pause_after (frames; prints "paused" and waits for a line on stdin), stall (seconds without reading
  after the upgrade), send (text to send after the upgrade), idle_tcp (connect and send nothing).
Output: {"status", "body", "frames": [sizes], "sha256", "texts", "close": [code, reason], "bytes",
  "eof", "seconds"} as far as the connection got; {"pin_mismatch": true} when the pin differs.
"""
import hashlib
import json
import socket
import ssl
import sys
import time

from websockets.client import ClientConnection
from websockets.datastructures import Headers
from websockets.frames import Close, Opcode
from websockets.http11 import Response
from websockets.uri import parse_uri

HOST = "127.0.0.1"  # tests talk to the loopback address only


def main():
    opts = json.loads(sys.argv[1])
    started = time.monotonic()
    out = {}
    raw = socket.create_connection((HOST, opts["port"]), timeout=opts.get("timeout", 60))
    if opts.get("idle_tcp"):
        # Never start TLS: the server must give up on its own.
        try:
            while raw.recv(65536):
                pass
        except OSError:
            pass
        out["eof"] = True
        out["seconds"] = time.monotonic() - started
        print(json.dumps(out), flush=True)
        return

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # trust comes from the pin alone
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    sock = ctx.wrap_socket(raw, server_hostname=None)
    der = sock.getpeercert(binary_form=True)
    if hashlib.sha256(der).hexdigest() != opts["pin"]:
        print(json.dumps({"pin_mismatch": True}), flush=True)
        return
    out["tls"] = sock.version()

    conn = ClientConnection(parse_uri("wss://%s:%d%s" % (HOST, opts["port"], opts.get("target", "/apk"))),
                            max_size=None)
    request = conn.connect()
    if "auth" in opts:
        if opts["auth"] is not None:
            request.headers["Authorization"] = opts["auth"]
    else:
        request.headers["Authorization"] = "Bearer " + opts["ticket"]
    conn.send_request(request)
    sock.sendall(b"".join(conn.data_to_send()))

    digest = hashlib.sha256()
    frames = []
    texts = []
    total = 0
    upgraded = False
    paused = False
    stalled = False

    def flush():
        data = conn.data_to_send()
        for piece in data:
            if piece:
                try:
                    sock.sendall(piece)
                except OSError:
                    pass

    while True:
        if upgraded and not stalled and opts.get("stall"):
            stalled = True
            time.sleep(opts["stall"])
        try:
            data = sock.recv(262144)
        except (ConnectionResetError, ssl.SSLError, OSError):
            data = b""
        if not data:
            conn.receive_eof()
            out["eof"] = True
            break
        total += len(data)
        conn.receive_data(data)
        done = False
        for event in conn.events_received():
            if isinstance(event, Response):
                out["status"] = event.status_code
                out["body"] = (event.body or b"").decode("utf-8", "replace")
                if event.status_code != 101:
                    done = True
                    break
                upgraded = True
                if "send" in opts:
                    conn.send_text(opts["send"].encode())
                continue
            if event.opcode == Opcode.BINARY:
                frames.append(len(event.data))
                digest.update(event.data)
                if opts.get("pause_after") and len(frames) == opts["pause_after"] and not paused:
                    paused = True
                    flush()
                    print("paused", flush=True)
                    sys.stdin.readline()
            elif event.opcode == Opcode.TEXT:
                texts.append(event.data.decode())
            elif event.opcode == Opcode.CLOSE:
                close = Close.parse(event.data) if event.data else None
                out["close"] = [close.code, close.reason] if close else [1005, ""]
        flush()
        if done:
            break
    out["frames"] = frames if len(frames) <= 16 else [len(frames), sum(frames)]
    out["frame_count"] = len(frames)
    out["received"] = sum(frames)
    out["max_frame"] = max(frames) if frames else 0
    out["sha256"] = digest.hexdigest()
    out["texts"] = texts
    out["bytes"] = total
    out["seconds"] = time.monotonic() - started
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
