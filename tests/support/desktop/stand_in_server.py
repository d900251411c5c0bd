#!/usr/bin/python3
"""A stand-in desktop app server for the connector's bad-input tests, started the way the connector starts
the real one (`app-server ... --listen unix://<socket>`). It echoes every text message, and on request
sends an oversized message ("big"), echoes a line's length ("size"), or drops the connection without a
closing handshake ("drop")."""
import asyncio
import sys

import websockets

LIMIT = 33554432


async def serve(ws, path=None):
    async for message in ws:
        if message == "big":
            await ws.send("b" * (LIMIT + 1))
        elif message == "drop":
            ws.transport.abort()
            return
        elif message.startswith("size:"):
            await ws.send("size %d" % len(message))
        else:
            await ws.send(message)


async def main():
    listen = sys.argv[sys.argv.index("--listen") + 1]
    assert listen.startswith("unix://"), listen
    async with websockets.unix_serve(serve, listen[len("unix://"):], max_size=None):
        print("listening", " ".join(sys.argv[1:]), flush=True)
        await asyncio.Future()


asyncio.run(main())
