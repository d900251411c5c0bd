"""Pairing and devices from a terminal: `velmora pair`, `devices` and `revoke` driven through a
pseudo-terminal against the running service, with the test relay and the phone simulator. The QR code
the terminal shows is decoded back into the offer."""
import codecs
import collections
import json
import os
import pty
import select
import signal
import struct
import subprocess
import tempfile
import time
import zlib

import pytest

from conftest import BIN, start_relay_service, wait_until
from phone import Phone

OFFER_KEYS = ["protocolVersion", "relayOrigin", "hostId", "hostPublicKey", "pairingId", "capability", "expiresAt"]
NAME = "张伟的手机"
UNVERIFIED = "未验证：这部手机没有证明它扫描过此处的二维码。请确认是你自己的手机后再批准。"


class Terminal:
    """A command word run on a pseudo-terminal of its own (its controlling terminal, so Ctrl-C is the
    terminal's interrupt character)."""

    def __init__(self, home, *args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(str(BIN), [str(BIN), *args], home.env())
            finally:
                os._exit(127)
        self.text = ""
        self.status = None
        # A read may end inside a character: decode across reads.
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")

    def read_until(self, needle, timeout=30):
        deadline = time.monotonic() + timeout
        while needle not in self.text:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r not shown; the terminal shows:\n%s" % (needle, self.text))
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:  # the other side closed
                data = b""
            if not data:
                raise AssertionError("ended before %r; the terminal shows:\n%s" % (needle, self.text))
            self._take(data)
        return self.text

    def _take(self, data):
        self.text = (self.text + self._decoder.decode(data)).replace("\r\n", "\n")

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def wait(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:  # drain, or the child may block on a full terminal
                ready, _, _ = select.select([self.fd], [], [], 0.05)
                if ready:
                    self._take(os.read(self.fd, 65536))
            except OSError:
                pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                os.close(self.fd)
                assert "Sanitizer" not in self.text and "runtime error" not in self.text, self.text
                return self.status
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError("still running; the terminal shows:\n" + self.text)


def png(rows, scale=4):
    """A greyscale PNG of a bitmap (True = dark), each module scale x scale pixels."""
    width = len(rows[0]) * scale
    raw = b""
    for row in rows:
        line = b"\x00" + b"".join((b"\x00" if dark else b"\xff") * scale for dark in row)
        raw += line * scale
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, len(rows) * scale, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


HALVES = {"█": (False, False), "▀": (False, True), "▄": (True, False), " ": (True, True)}  # (top, bottom) dark


def decode_terminal_qr(text):
    """The text of the QR code drawn with half blocks in `text` (light modules drawn, dark ones blank)."""
    lines = [l for l in text.split("\n") if l and set(l) <= set(HALVES) and "█" in l]
    assert lines, text
    width = len(lines[0])
    assert all(len(l) == width for l in lines), lines
    # The quiet zone: the first and last lines and columns are light.
    assert set(lines[0]) == {"█"} and set(lines[-1]) <= {"█", "▀"}
    assert all(l[0] == "█" and l[-1] == "█" for l in lines)
    rows = []
    for line in lines:
        rows.append([HALVES[c][0] for c in line])
        rows.append([HALVES[c][1] for c in line])
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png(rows))
        f.flush()
        r = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", f.name],
                           capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("ascii").rstrip("\n")


@pytest.fixture
def host(home, secrets, relay, desktop):
    p, console, host_id = start_relay_service(home, relay)
    yield console
    assert p.poll() is None, p.communicate()
    p.send_signal(signal.SIGTERM)
    _, err = p.communicate(timeout=30)
    assert p.returncode == 0, err


def pairings(home):
    return {p["id"]: p for p in home.control("status")["pairings"]}


def offer_on_screen(home, relay, term):
    screen = term.read_until("用手机扫描上面的二维码。")
    text = decode_terminal_qr(screen)
    offer = json.loads(text, object_pairs_hook=collections.OrderedDict)
    assert list(offer) == OFFER_KEYS
    assert text == json.dumps(offer, separators=(",", ":"), ensure_ascii=True)
    assert offer["relayOrigin"] == relay.origin and offer["hostId"] == relay.host_id()
    assert pairings(home)[offer["pairingId"]]["state"] == "offered"
    term.read_until("剩余 ")
    return offer


def pair_through_terminal(home, relay, phone, name=NAME):
    term = Terminal(home, "pair")
    offer = offer_on_screen(home, relay, term)
    conn = phone.pair(offer)
    conn.request_pairing(name)
    conn.confirm_ready()
    screen = term.read_until("批准这台手机？[y/N]")
    fp = phone.key_hex
    assert "手机：" + name in screen
    assert "指纹：" + " ".join(fp[i:i + 4] for i in range(0, len(fp), 4)) in screen
    assert "二维码验证：已验证" in screen
    term.type("y\n")
    term.read_until("已批准手机「%s」。" % name)
    assert term.wait() == 0
    device_id, _ = conn.wait_approved()
    return device_id


def test_pair_from_the_terminal_then_list_and_revoke(home, relay, host, phone):
    device_id = pair_through_terminal(home, relay, phone)
    [entry] = home.control("status")["devices"]
    assert (entry["id"], entry["name"], entry["verified"]) == (device_id, NAME, True)

    listed = home.velmora("devices")
    assert listed.returncode == 0, listed.stderr
    [line] = listed.stdout.splitlines()
    name, ident, contact, proof = line.split("\t")
    assert (name, ident, proof) == (NAME, device_id, "二维码已验证") and contact

    # Revoking asks first; anything but yes keeps the device.
    term = Terminal(home, "revoke", NAME)
    term.read_until("撤销后手机「%s」将立即断开，且需要重新配对才能使用。确定撤销吗？[y/N]" % NAME)
    term.type("\n")
    term.read_until("未撤销。")
    assert term.wait() == 1
    assert [d["id"] for d in home.control("status")["devices"]] == [device_id]

    term = Terminal(home, "revoke", device_id)
    term.read_until("确定撤销吗？[y/N]")
    term.type("y\n")
    term.read_until("已撤销手机「%s」的授权。" % NAME)
    assert term.wait() == 0
    assert home.control("status")["devices"] == []
    assert home.velmora("devices").stdout == "还没有已配对的手机。\n"
    # The console's refusal, word for word, for a device that is not there.
    again = home.velmora("revoke", device_id, "--yes")
    assert again.returncode == 1 and again.stderr == "Device unavailable\n"


def test_revoke_yes_asks_nothing_and_a_name_shared_by_two_phones_needs_the_id(home, relay, host, phone):
    first = pair_through_terminal(home, relay, phone)
    other = Phone(relay.cert)
    try:
        second = pair_through_terminal(home, relay, other)
    finally:
        other.close()
    shared = home.velmora("revoke", NAME, "--yes")
    assert shared.returncode == 1
    assert first in shared.stderr and second in shared.stderr and "请用编号指定" in shared.stderr
    done = home.velmora("revoke", second, "--yes", stdin=subprocess.DEVNULL)
    assert done.returncode == 0 and done.stdout == "已撤销手机「%s」的授权。\n" % NAME
    assert [d["id"] for d in home.control("status")["devices"]] == [first]


def test_ctrl_c_rejects_the_offer(home, relay, host, phone):
    term = Terminal(home, "pair")
    offer = offer_on_screen(home, relay, term)
    mark = relay.mark()
    term.type("\x03")
    term.read_until("已拒绝该配对。")
    assert term.wait() == 1
    assert relay.wait_for_host(lambda m: m["type"] == "reject", start=mark)["pairingId"] == offer["pairingId"]
    assert offer["pairingId"] not in pairings(home)
    # The phone that scans it now finds nothing to claim.
    with pytest.raises(Exception):
        phone.pair(offer).request_pairing(NAME)


def test_ctrl_c_at_the_question_rejects_the_claimed_phone(home, relay, host, phone):
    term = Terminal(home, "pair")
    offer = offer_on_screen(home, relay, term)
    conn = phone.pair(offer)
    conn.request_pairing(NAME, proof=False)
    conn.confirm_ready()
    screen = term.read_until("批准这台手机？[y/N]")
    assert "二维码验证：" + UNVERIFIED in screen
    term.type("\x03")
    term.read_until("已拒绝该配对。")
    assert term.wait() == 1
    conn.wait_closed()
    assert home.control("status")["devices"] == []


def test_no_qr_prints_the_offer_json(home, relay, host):
    term = Terminal(home, "pair", "--no-qr")
    screen = term.read_until("剩余 ")
    line = next(l for l in screen.split("\n") if l.startswith("{"))
    offer = json.loads(line, object_pairs_hook=collections.OrderedDict)
    assert list(offer) == OFFER_KEYS and "█" not in screen
    assert pairings(home)[offer["pairingId"]]["state"] == "offered"
    term.type("\x03")
    assert term.wait() == 1


def test_the_console_refusals_word_for_word(home, service):
    # No relay configuration: the console's own refusal.
    r = home.velmora("pair", "--no-qr", stdin=subprocess.DEVNULL)
    assert r.returncode == 1 and r.stderr == "连接服务尚未就绪，未建立手机授权\n"
    assert home.velmora("devices").stdout == "还没有已配对的手机。\n"
    r = home.velmora("revoke", "nobody", "--yes")
    assert r.returncode == 1 and r.stderr == "Device unavailable\n"
    # Usage errors: revoke without a device, an option of another command.
    assert home.velmora("revoke").returncode == 2
    assert home.velmora("pair", "--yes").returncode == 2
    assert home.velmora("devices", "x").returncode == 2
