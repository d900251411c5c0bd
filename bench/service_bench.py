#!/usr/bin/python3
"""Service figures of the built executable (a release build, not the sanitized test build):
`velmora status` round trip as a whole process, start (`run --no-browser`, no desktop) to control
socket ready, and idle resident memory. Prints one line per figure.

usage: bench/service_bench.py [path/to/velmora]   (default build/release/velmora)
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BIN = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "release" / "velmora")


def answers(sock):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(str(sock))
        s.sendall(b"status\n")
        return s.recv(65536).endswith(b"\n")
    except OSError:
        return False
    finally:
        s.close()


def main():
    home = Path(tempfile.mkdtemp(prefix="vl-bench-", dir="/var/tmp"))
    env = dict(os.environ, HOME=str(home))
    sock = home / "Library/Application Support/Orrinvale/host-v2/control.sock"
    starts = []
    try:
        for _ in range(10):
            t0 = time.perf_counter()
            p = subprocess.Popen([str(BIN), "run", "--no-browser"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not (sock.exists() and answers(sock)):
                time.sleep(0.0005)
            starts.append(time.perf_counter() - t0)
            p.send_signal(signal.SIGTERM)
            p.wait()
        p = subprocess.Popen([str(BIN), "run", "--no-browser"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not (sock.exists() and answers(sock)):
            time.sleep(0.001)
        rounds = []
        for _ in range(200):
            t0 = time.perf_counter()
            subprocess.run([str(BIN), "status"], env=env, stdout=subprocess.DEVNULL, check=True)
            rounds.append(time.perf_counter() - t0)
        baseline = []
        for _ in range(200):
            t0 = time.perf_counter()
            subprocess.run(["/bin/true"], stdout=subprocess.DEVNULL, check=True)
            baseline.append(time.perf_counter() - t0)
        time.sleep(6)  # past one refresh pass
        rss = next(int(l.split()[1]) for l in open("/proc/%d/status" % p.pid) if l.startswith("VmRSS"))
        p.send_signal(signal.SIGTERM)
        p.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print("status round trip (whole process): median %.2f ms, p90 %.2f ms" %
          (statistics.median(rounds) * 1e3, statistics.quantiles(rounds, n=10)[-1] * 1e3))
    print("  (starting /bin/true the same way: median %.2f ms)" % (statistics.median(baseline) * 1e3))
    print("start to control socket ready: median %.1f ms, max %.1f ms" %
          (statistics.median(starts) * 1e3, max(starts) * 1e3))
    print("idle resident memory: %.2f MiB" % (rss / 1024))


if __name__ == "__main__":
    main()
