#!/usr/bin/python3
"""A stand-in desktop app server for black-box tests: JSON-RPC over a WebSocket on a Unix socket.

Started as a process; prints "ready" on standard output once the socket listens, and ends on
SIGTERM or SIGINT, removing its socket. Modes:

  answer        answers "initialize" (userAgent), "thread/loaded/list" (the --thread ids, in pages of
                the request's limit, the cursor being the last id of the previous page), "thread/start"
                (a new thread, which then counts as loaded); other requests get error -32601
  error         answers every request with an error
  never         accepts the WebSocket and never answers
  no-handshake  accepts the connection and never answers the opening handshake
  invalid-json  answers every request with a text that is not JSON
  not-object    answers every request with a JSON text that is not an object

--noise sends a notification and a server request before every answer.
Needs python3-websockets (Debian's, so run it with /usr/bin/python3).
"""
import argparse
import asyncio
import json
import os
import signal
import sys
import uuid

import websockets


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--socket", required=True)
    p.add_argument("--mode", default="answer",
                   choices=["answer", "error", "never", "no-handshake", "invalid-json", "not-object"])
    p.add_argument("--user-agent", default="stand-in/0.0.1")
    p.add_argument("--thread", action="append", default=[], help="a loaded thread id (repeatable)")
    p.add_argument("--noise", action="store_true")
    return p.parse_args()


class Desktop:
    def __init__(self, args):
        self.args = args
        self.loaded = list(dict.fromkeys(args.thread))

    def answer(self, method, params):
        """(result, error) for one request."""
        if method == "initialize":
            return {"userAgent": self.args.user_agent}, None
        if method == "thread/loaded/list":
            limit = params.get("limit") or len(self.loaded) or 1
            cursor = params.get("cursor")
            start = 0
            if cursor is not None:
                if cursor not in self.loaded:
                    return None, {"code": -32600, "message": "invalid cursor: %s" % cursor}
                start = self.loaded.index(cursor) + 1
            data = self.loaded[start:start + limit]
            more = start + limit < len(self.loaded)
            return {"data": data, "nextCursor": data[-1] if more and data else None}, None
        if method == "thread/start":
            thread = str(uuid.uuid4())
            self.loaded.append(thread)
            return {"thread": {"id": thread, "name": None}}, None
        return None, {"code": -32601, "message": "Method not found: %s" % method}

    async def serve(self, ws, path=None):
        mode = self.args.mode
        try:
            async for text in ws:
                try:
                    message = json.loads(text)
                except ValueError:
                    continue
                if not isinstance(message, dict) or "id" not in message or "method" not in message:
                    continue  # notifications and responses need no answer
                if mode == "never":
                    continue
                if self.args.noise:
                    await ws.send(json.dumps({"method": "configWarning", "params": {"summary": "noise"}}))
                    await ws.send(json.dumps({"id": message["id"], "method": "item/tool/requestUserInput",
                                              "params": {}}))
                if mode == "invalid-json":
                    await ws.send("{not json")
                    continue
                if mode == "not-object":
                    await ws.send(json.dumps([message["id"]]))
                    continue
                if mode == "error":
                    result, error = None, {"code": -32603, "message": "scripted failure"}
                else:
                    result, error = self.answer(message["method"], message.get("params") or {})
                reply = {"id": message["id"]}
                if error is not None:
                    reply["error"] = error
                else:
                    reply["result"] = result
                await ws.send(json.dumps(reply))
        except websockets.ConnectionClosed:
            pass


async def hold_silently(reader, writer):
    try:
        while await reader.read(4096):
            pass
    finally:
        writer.close()


async def main():
    args = parse_args()
    if os.path.lexists(args.socket):
        os.unlink(args.socket)
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    if args.mode == "no-handshake":
        server = await asyncio.start_unix_server(hold_silently, path=args.socket)
    else:
        desktop = Desktop(args)
        server = await websockets.unix_serve(desktop.serve, args.socket, max_size=2 ** 25)
    print("ready", flush=True)
    try:
        await stop
    finally:
        server.close()
        if os.path.lexists(args.socket):
            os.unlink(args.socket)


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
