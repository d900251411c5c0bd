"""A terminal phone for the demo of scripts/run, built on the phone simulator. It speaks only the public
phone protocol through the relay and keeps its device identity in the demo folder.

    terminal_phone.py pair [QR.png | -] [--name NAME]
        Pairs with the host: the offer is read from the QR code of the newest open pairing in the
        running host's status record, from a PNG file of the QR code, or (with "-") from pasted JSON.
        Waits until the owner approves the phone in the console.
    terminal_phone.py
        Connects as the paired device and reads commands (type "help"), from the terminal or a pipe.
"""
import argparse
import base64
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))
from demo import demo_folder  # noqa: E402
from phone import Closed, Phone, Refused  # noqa: E402

PIECE = 262144  # bytes per upload piece


class Failed(Exception):
    pass


def why_ended(closed, during=None):
    """Why a connection ended, in the owner's words, from the close code and reason the relay gave;
    `during` names the command that was waiting for an answer."""
    code, reason = closed.code, closed.reason or ""
    if code == 1000 and reason == "closed by host":
        text = "the computer ended this phone's session"
        if during:
            text += (" while answering '%s'; the host does that when the desktop app cannot be reached or "
                     "the request cannot be answered (host.log in the demo folder may say more)" % during)
    elif code == 1001:
        text = "the host on the computer went offline (it stopped, or lost its connection to the relay)"
    elif code == 1008 and reason == "device revoked":
        text = "this phone was removed in the console; pair it again with scripts/phone pair"
    elif code == 1008 and reason == "pairing rejected":
        text = "the pairing was rejected in the console"
    elif code == 1008 and reason == "Pairing expired":
        text = "the pairing offer expired; create a new one in the console"
    elif code == 4403:
        text = "the relay refused the connection (%s)" % (reason or "no reason given")
    elif code in (None, 1006):
        text = "the connection to the relay was lost"
    else:
        text = "the connection ended (code %s%s)" % (code, ", " + reason if reason else "")
    return text


def running_demo():
    record = demo_folder() / "run.json"
    if not record.exists():
        raise Failed("no demo is running (start it with scripts/run)")
    return json.loads(record.read_text())


def device_file():
    return demo_folder() / "phone" / "device.json"


def save_private(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.chmod(path.parent, 0o700)
    tmp = path.with_suffix(".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(value, f, indent=1)
    os.replace(tmp, path)


def decode_qr_png(png):
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png)
        f.flush()
        # QR only: other symbologies now and then misread a QR's modules as a second, linear code.
        r = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", f.name],
                           capture_output=True, timeout=30)
    if r.returncode != 0:
        raise Failed("no QR code could be read from the image")
    return r.stdout.decode("utf-8").strip()


def offer_from_status(demo):
    """The offer in the QR image of the newest open pairing of the running host."""
    env = dict(os.environ, HOME=demo["home"])
    r = subprocess.run([demo["bin"], "status"], env=env, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise Failed("the host's status could not be read: " + r.stderr.strip())
    open_offers = [p for p in json.loads(r.stdout).get("pairings", []) if p.get("qr")]
    if not open_offers:
        raise Failed("no open pairing: create one in the console first")
    newest = max(open_offers, key=lambda p: p.get("expiresAt", 0))
    prefix = "data:image/png;base64,"
    return decode_qr_png(base64.b64decode(newest["qr"][len(prefix):]))


def pair(args):
    demo = running_demo()
    if args.offer == "-":
        print("Paste the pairing offer (one line of JSON):", flush=True)
        text = sys.stdin.readline()
    elif args.offer:
        text = decode_qr_png(Path(args.offer).read_bytes())
    else:
        text = offer_from_status(demo)
    try:
        offer = json.loads(text)
    except ValueError:
        raise Failed("the pairing offer is not JSON")
    if not isinstance(offer, dict) or not all(k in offer for k in ("hostId", "hostPublicKey", "pairingId",
                                                                    "capability", "relayOrigin")):
        raise Failed("the text is not a pairing offer")
    phone = Phone(demo["authority"])
    try:
        conn = phone.pair(offer)
        conn.request_pairing(args.name, proof=True)  # proves the QR code's capability to the host
        conn.confirm_ready()
        print("Paired as %r; waiting for the owner's approval in the console (%s) ..." %
              (args.name, demo["console"]), flush=True)
        device_id, credential = conn.wait_approved(timeout=args.wait)
    except Refused as e:
        raise Failed("the relay refused the pairing: %s" % e)
    except Closed as e:
        raise Failed("the pairing ended: %s" % why_ended(e))
    except TimeoutError:
        raise Failed("no approval arrived in time")
    finally:
        phone.close()
    save_private(device_file(), {"hostId": offer["hostId"], "hostPublicKey": offer["hostPublicKey"],
                                 "deviceId": device_id, "credential": credential,
                                 "privateKey": bytes(phone.private).hex(), "name": args.name})
    print("Approved: this terminal phone is device %s. Run scripts/phone to use it." % device_id, flush=True)


class Session:
    """One device connection and the prompt's commands."""

    def __init__(self, demo, device):
        self.demo = demo
        self.phone = Phone(demo["authority"], bytes.fromhex(device["privateKey"]))
        offer = {"relayOrigin": demo["origin"], "hostId": device["hostId"],
                 "hostPublicKey": device["hostPublicKey"]}
        try:
            self.conn = self.phone.device(offer, device["deviceId"], device["credential"])
        except Refused as e:
            raise Failed("the relay refused this device (%s); pair again with scripts/phone pair" % e)
        except Closed as e:
            raise Failed("the connection ended: %s" % why_ended(e))
        init = self.conn.call("initialize", {"clientInfo": {"name": "velmora-terminal-phone", "version": "1"},
                                            "capabilities": {"experimentalApi": True}})
        if "error" in init:
            raise Failed("initialize failed: %s" % init["error"].get("message"))
        self.conn.notify("initialized")
        self.thread = None
        self.threads = []
        self.projects = []
        self.links = []

    # ---- helpers ----

    def call(self, method, params=None, timeout=120):
        reply = self.conn.call(method, params, timeout)
        if "error" in reply:
            raise Failed("%s: %s" % (method, reply["error"].get("message")))
        result = reply.get("result")
        if isinstance(result, dict) and result.get("status") == "error":
            raise Failed(result.get("message", "failed"))
        if isinstance(result, dict) and set(result) == {"error"}:
            raise Failed(result["error"])
        return result

    def note_links(self, text):
        start = 0
        while True:
            i = text.find("](", start)
            if i < 0:
                return
            j = i + 2
            if text.startswith("<", j):
                end = text.find(">", j)
                target = text[j + 1:end] if end > 0 else ""
            else:
                end = text.find(")", j)
                target = text[j:end] if end > 0 else ""
            if target.startswith("/") and target not in self.links:
                self.links.append(target)
            start = j

    def pick(self, word):
        if word.isdigit() and 0 < int(word) <= len(self.links):
            return self.links[int(word) - 1]
        return word

    # ---- commands ----

    def cmd_threads(self, _):
        result = self.call("thread/list", {"limit": 20})
        self.threads = result.get("data", [])
        for n, t in enumerate(self.threads, 1):
            title = t.get("name") or t.get("preview") or "(untitled)"
            print("%2d. %s  %s" % (n, t.get("id"), title.splitlines()[0][:60] if title else ""))
        if not self.threads:
            print("no threads yet: start one with 'new'")

    def cmd_new(self, _):
        result = self.call("thread/start", {})
        self.thread = result["thread"]["id"]
        print("thread %s started in %s" % (self.thread, result.get("cwd") or result["thread"].get("cwd", "")))

    def cmd_use(self, words):
        if not words:
            raise Failed("use N (a number from 'threads')")
        key = words[0]
        ident = self.threads[int(key) - 1]["id"] if key.isdigit() and 0 < int(key) <= len(self.threads) else key
        self.call("thread/resume", {"threadId": ident})
        self.thread = ident
        print("now in thread %s" % ident)

    def cmd_say(self, words):
        if not words:
            raise Failed("say TEXT")
        if self.thread is None:
            self.cmd_new([])
        text = " ".join(words)
        result = self.call("turn/start", {"threadId": self.thread, "input": [{"type": "text", "text": text}]})
        turn = result["turn"]["id"]
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            msg = self.conn.next_message(max(1, deadline - time.monotonic()))
            method, params = msg.get("method"), msg.get("params") or {}
            if method == "item/completed":
                item = params.get("item", {})
                if item.get("type") == "agentMessage":
                    print("desktop: " + item.get("text", ""), flush=True)
                    self.note_links(item.get("text", ""))
                elif item.get("type") not in ("userMessage", "reasoning"):
                    print("  [%s]" % item.get("type"), flush=True)
            elif method == "turn/completed" and params.get("turn", {}).get("id") == turn:
                status = params["turn"].get("status")
                if status not in (None, "completed"):
                    print("  turn ended: %s %s" % (status, json.dumps(params["turn"].get("error"))))
                break
            elif method == "error":
                print("  error: %s" % json.dumps(params.get("error"), ensure_ascii=False))
        if self.links:
            print("linked files: 'files' lists them, 'preview N' shows one")

    def cmd_files(self, _):
        for n, path in enumerate(self.links, 1):
            print("%2d. %s" % (n, path))
        if not self.links:
            print("no files linked in this conversation yet")

    def cmd_preview(self, words):
        if not words:
            raise Failed("preview N|PATH")
        result = self.call("mobile/files/read", {"path": self.pick(words[0])})
        print("%s  %s  %d bytes" % (result["name"], result["mime"], result["size"]))
        body = result.get("text") or result.get("html")
        if body:
            print(body[:2000] + ("\n..." if len(body) > 2000 else ""))
        if result.get("note"):
            print("(%s)" % result["note"])

    def cmd_download(self, words):
        if not words:
            raise Failed("download N|PATH (an .apk the conversation linked)")
        start = self.call("mobile/files/downloadStart", {"path": self.pick(words[0])})
        target = demo_folder() / "phone" / "downloads" / start["name"]
        target.parent.mkdir(parents=True, exist_ok=True)
        digest = hashlib.sha256()
        try:
            with open(target, "wb") as out:
                offset = 0
                while offset < start["size"]:
                    piece = base64.b64decode(self.call("mobile/files/downloadChunk",
                                                       {"id": start["id"], "offset": offset})["data"])
                    out.write(piece)
                    digest.update(piece)
                    offset += len(piece)
        finally:
            self.call("mobile/files/downloadEnd", {"id": start["id"]})
        if digest.hexdigest() != start["sha256"]:
            raise Failed("the download's digest does not match")
        print("downloaded %s (%d bytes, digest checked)%s" %
              (target, start["size"], "; a LAN offer came with it" if "lan" in start else ""))

    def cmd_upload(self, words):
        if not words:
            raise Failed("upload FILE (a file on this terminal's side)")
        data = Path(os.path.expanduser(words[0])).read_bytes()
        import uuid
        start = self.call("mobile/files/uploadStart", {"id": str(uuid.uuid4()), "name": Path(words[0]).name,
                                                        "size": len(data),
                                                        "sha256": hashlib.sha256(data).hexdigest()})
        result = start
        offset = 0
        while not result.get("complete"):
            piece = data[offset:offset + PIECE]
            result = self.call("mobile/files/uploadChunk", {"id": start["id"], "offset": offset,
                                                            "data": base64.b64encode(piece).decode()})
            offset += len(piece)
        print("uploaded to %s" % result["path"])
        if result["path"] not in self.links:
            self.links.append(result["path"])

    def cmd_browse(self, words):
        result = self.call("mobile/files/browse", {"path": words[0]} if words else {})
        print(result["path"])
        for entry in result.get("folders", []):
            print("  %s%s" % (entry["name"], "/" if entry.get("directory") else ""))

    def cmd_projects(self, _):
        result = self.call("mobile/projects/list", {})
        self.projects = [p for p in result.get("projects", []) if isinstance(p, dict)]
        synced = result.get("serverProjectIds") or {}
        for n, p in enumerate(self.projects, 1):
            roots = p.get("rootPaths") or []
            print("%2d. %s  %s%s" % (n, p.get("name") or p.get("id"), roots[0] if roots else "(no folder)",
                                     "" if p.get("id") in synced else "  (not synced yet)"))
        if not self.projects:
            print("no projects on the computer")
        else:
            print("'start N' starts a thread in project N")

    def cmd_start(self, words):
        if not words:
            raise Failed("start N (a number from 'projects')")
        key = words[0]
        if key.isdigit() and 0 < int(key) <= len(self.projects):
            project = self.projects[int(key) - 1]
        else:
            project = next((p for p in self.projects if p.get("id") == key), {"id": key})
        result = self.call("mobile/thread/start", {"projectId": project.get("id")})
        self.thread = result["thread"]["id"]
        print("thread %s started in project %s (%s)" % (self.thread, project.get("name") or project.get("id"),
                                                       result.get("cwd") or result["thread"].get("cwd", "")))

    def cmd_help(self, _):
        print("""commands:
  threads           list threads
  use N             switch to thread N of the list
  new               start a thread
  projects          list the computer's projects
  start N           start a thread in project N of the list
  say TEXT          send a message, show the reply
  files             files the conversation linked
  preview N|PATH    preview a linked file
  download N|PATH   download a linked .apk
  upload FILE       upload a file
  browse [PATH]     list a folder on the computer
  help              this list
  quit              end the session""")

    def run(self, interactive):
        print("connected to the desktop; type 'help' for commands", flush=True)
        while not self.conn.closed:
            if interactive:
                try:
                    line = input("phone> ")
                except EOFError:
                    break
            else:
                line = sys.stdin.readline()
                if not line:
                    break
                print("phone> " + line.rstrip("\n"), flush=True)
            try:
                words = shlex.split(line)
            except ValueError as e:
                print("?", e)
                continue
            if not words:
                continue
            if words[0] in ("quit", "exit"):
                break
            handler = getattr(self, "cmd_" + words[0], None)
            if handler is None:
                print("unknown command %r; type 'help'" % words[0])
                continue
            try:
                handler(words[1:])
            except Failed as e:
                print("failed: %s" % e, flush=True)
            except Closed as e:
                print("session ended: %s" % why_ended(e, words[0]), flush=True)
                return 1
            sys.stdout.flush()
        if self.conn.closed:
            closed = Closed(self.conn.close_code, self.conn.close_reason)
            print("session ended: %s" % why_ended(closed), flush=True)
            return 1
        return 0

    def close(self):
        self.phone.close()


def main():
    parser = argparse.ArgumentParser(description="terminal phone for the Velmora demo")
    sub = parser.add_subparsers(dest="command")
    p = sub.add_parser("pair", help="pair with the running demo's host")
    p.add_argument("offer", nargs="?", help="a PNG of the QR code, or - to paste the offer's JSON")
    p.add_argument("--name", default="终端手机", help="the phone's name shown in the console")
    p.add_argument("--wait", type=float, default=600, help="seconds to wait for the approval")
    args = parser.parse_args()
    try:
        if args.command == "pair":
            pair(args)
            return 0
        if not device_file().exists():
            raise Failed("this terminal phone is not paired yet: run scripts/phone pair")
        session = Session(running_demo(), json.loads(device_file().read_text()))
        try:
            return session.run(sys.stdin.isatty())
        finally:
            session.close()
    except Failed as e:
        print("phone: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
