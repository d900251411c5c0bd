#!/usr/bin/python3
"""Soak of the relay path: does a long-running service give back what its phones take? The built
service (`run --no-browser`) with the scripted desktop app server, the development relay and phone
simulators, in a temporary home with a private Secret Service:

  - 2,000 device sessions of a paired phone through the real router, in turns: a plain session
    (initialize, thread/loaded/list), an upload of 600 kB in 256 KiB pieces left unfinished or
    finished, a session that ends in the middle of a request, one that sends garbage;
  - 200 pairings made from the console, claimed by a new phone and rejected, as far as the registry's
    limit allows (8 unexpired records; a rejected one counts until its expiry, 2 minutes after the
    offer): the pairings the owner could not have made are counted as refused at the limit;
  - 50 relay losses (the relay drops the host's connection; the host reconnects).

After a warm-up (a little of everything, then a pause) and at the end (after the same pause) it reads
the service's open descriptors, threads and resident memory from /proc. Goal: flat, at most 2
descriptors and 4 MiB more at the end. Bounded: every wait has a limit; the whole run stops after
`--limit` seconds.

A sanitized build keeps freed memory in quarantine; run it with ASAN_OPTIONS=quarantine_size_mb=0 or,
better, against a release build.

usage: bench/relay_soak.py [--bin build/release/velmora] [--sessions 2000] [--pairings 200] [--losses 50]
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

PIECE = 262144


def figures(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return fds, int(status["Threads"]), int(status["VmRSS"].split()[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build" / "release" / "velmora"))
    ap.add_argument("--sessions", type=int, default=2000)
    ap.add_argument("--pairings", type=int, default=200)
    ap.add_argument("--losses", type=int, default=50)
    ap.add_argument("--settle", type=float, default=5.0, help="pause before each reading (s)")
    ap.add_argument("--limit", type=float, default=1800.0, help="bound of the whole run (s)")
    a = ap.parse_args()
    os.environ["VELMORA_BIN"] = a.bin

    import conftest
    from conftest import Console, Home, use_relay, wait_until
    from phone import Phone
    from relay import TestRelay
    from secret_service import SecretService
    from test_relay_pairing import create_offer, pair_device, start_session

    def give_up():
        print("FAILED: no end after %.0f s" % a.limit, flush=True)
        os._exit(1)
    watchdog = threading.Timer(a.limit, give_up)
    watchdog.daemon = True
    watchdog.start()

    folder = Path(tempfile.mkdtemp(prefix="vl-soak-", dir="/var/tmp"))
    home = Home(folder / "h")
    home.path.mkdir()
    conftest.BIN = Path(a.bin)
    secrets = SecretService(home.path).start()
    home.extra_env.update(secrets.env)
    (folder / "relay").mkdir()
    relay = TestRelay(str(folder / "relay"))
    home.app_sock.parent.mkdir(parents=True, exist_ok=True)
    desktop = subprocess.Popen([sys.executable, str(ROOT / "tests" / "support" / "scripted_app_server.py"),
                                "--socket", str(home.app_sock)], stdout=subprocess.PIPE, text=True)
    assert desktop.stdout.readline().strip() == "ready"
    phones = []
    try:
        use_relay(home, relay)
        service = home.start_service()
        wait_until(lambda: (lambda s: s["connected"] and s["relayReady"])(home.control("status")), timeout=30)
        console = Console(home)
        owner = Phone(relay.cert)
        phones.append(owner)
        offers = [time.monotonic()]  # when each pairing record was offered
        offer, device_id, credential = pair_device(home, relay, console, owner, "soak")
        host_id = relay.host_id()
        content = os.urandom(600000)
        digest = hashlib.sha256(content).hexdigest()
        counts = {"plain": 0, "upload": 0, "mid-request": 0, "garbage": 0, "pairings": 0,
                  "refused at the limit": 0, "losses": 0}

        def session(i):
            kind = ("plain", "upload", "mid-request", "garbage")[i % 4]
            conn = owner.device(offer, device_id, credential)
            try:
                if kind == "garbage":
                    conn.send_raw("not base64 at all %d" % i)
                    conn.wait_closed(timeout=15)
                    return kind
                start_session(conn)
                if kind == "plain":
                    assert "result" in conn.call("thread/loaded/list", {"limit": 10})
                elif kind == "upload":
                    upload_id = str(uuid.uuid4())
                    r = conn.call("mobile/files/uploadStart", {"id": upload_id, "name": "soak.bin",
                                                                "size": len(content), "sha256": digest})
                    assert "result" in r, r
                    pieces = 3 if i % 8 == 1 else 1  # every other upload is left unfinished
                    for p in range(pieces):
                        piece = content[p * PIECE:(p + 1) * PIECE]
                        r = conn.call("mobile/files/uploadChunk", {
                            "id": upload_id, "offset": p * PIECE, "data": base64.b64encode(piece).decode()})
                        assert "result" in r, r
                else:
                    conn.request("thread/loaded/list", {"limit": 10})  # and leaves without the answer
            finally:
                conn.close()
            return kind

        def pairing():
            # The registry holds at most 8 unexpired records (rejected ones count until their expiry,
            # 120 s after the offer): at the limit the owner's request would be refused, so it is counted
            # and skipped.
            now = time.monotonic()
            offers[:] = [t for t in offers if now - t < 125]
            if len(offers) >= 8:
                counts["refused at the limit"] += 1
                return False
            offers.append(now)
            new = Phone(relay.cert)
            try:
                pairing_offer = create_offer(home, relay, console)
                conn = new.pair(pairing_offer)
                conn.request_pairing("soak %d" % counts["pairings"])
                code, body = console.post("/api/pairings/%s/reject" % pairing_offer["pairingId"])
                assert code == 200, body
                conn.close()
            finally:
                new.close()
            return True

        def relay_loss():
            connects = relay.host_connects
            relay.drop_host(host_id)
            relay.wait_connected(host_id, timeout=90, after=connects)
            wait_until(lambda: home.control("status")["relayReady"], timeout=30)

        def reading(label):
            time.sleep(a.settle)
            fds, threads, rss = figures(service.pid)
            print("%-6s descriptors %4d   threads %3d   resident %8.1f MiB" % (label, fds, threads, rss / 1024),
                  flush=True)
            return fds, threads, rss

        # Warm-up: a little of everything.
        for i in range(40):
            session(i)
        pairing()
        relay_loss()
        start = reading("start")
        began = time.monotonic()
        pairing_every = max(1, a.sessions // max(1, a.pairings))
        loss_every = max(1, a.sessions // max(1, a.losses))
        for i in range(a.sessions):
            counts[session(i)] += 1
            if counts["pairings"] < a.pairings and i % pairing_every == pairing_every - 1:
                if pairing():
                    counts["pairings"] += 1
            if counts["losses"] < a.losses and i % loss_every == loss_every - 1:
                relay_loss()
                counts["losses"] += 1
            if i % 200 == 199:
                print("  %d sessions, %.0f s" % (i + 1, time.monotonic() - began), flush=True)
        end = reading("end")
        print("ran %s in %.0f s" % (", ".join("%d %s" % (v, k) for k, v in counts.items()), time.monotonic() - began))
        grew_fds, grew_rss = end[0] - start[0], (end[2] - start[2]) / 1024
        print("grew by %d descriptors, %d threads, %.1f MiB (goal: at most 2 descriptors and 4 MiB)"
              % (grew_fds, end[1] - start[1], grew_rss))
        assert service.poll() is None, "the service ended"
        return 0 if grew_fds <= 2 and grew_rss <= 4 else 1
    finally:
        for p in phones:
            p.close()
        home.cleanup()
        desktop.send_signal(signal.SIGTERM)
        desktop.wait(10)
        relay.close()
        secrets.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
