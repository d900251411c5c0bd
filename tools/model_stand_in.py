"""A stand-in for the model API on loopback, for the demo of scripts/run: every POST is answered with one
streamed response whose assistant message is a fixed text. It lets the desktop app server run turns
without a model account; the text says plainly that it comes from a stand-in.

    model_stand_in.py --reply TEXT   prints {"port": N} once listening, runs until SIGTERM or ^C
"""
import argparse
import http.server
import json
import signal
import threading


def event_stream(text):
    """The streamed response the app server reads: created, one finished assistant message, completed."""
    item = {"type": "message", "role": "assistant", "id": "msg_1",
            "content": [{"type": "output_text", "text": text}]}
    events = [
        {"type": "response.created", "response": {"id": "resp_1"}},
        {"type": "response.output_item.done", "item": item},
        {"type": "response.completed",
         "response": {"id": "resp_1", "usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2}}},
    ]
    return "".join("event: %s\ndata: %s\n\n" % (e["type"], json.dumps(e)) for e in events).encode()


class StandIn(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, reply, port=0):
        self.reply = reply
        super().__init__(("127.0.0.1", port), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 - the library's name
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        body = event_stream(self.server.reply)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # noqa: N802
        self.send_error(404)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description="model API stand-in on 127.0.0.1")
    parser.add_argument("--reply", required=True, help="the assistant text of every answer")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = StandIn(args.reply, args.port)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop.wait()
    server.shutdown()


if __name__ == "__main__":
    main()
