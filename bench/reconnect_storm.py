#!/usr/bin/python3
"""Reconnect storm: 10,000 hosts lose the relay at the same moment; the relay is down for 2 minutes and
then takes connections again. Simulates each host's reconnect rule and counts connection attempts per
second at the relay, for the fixed 3 s pause and for the backoff the runtime uses (three pauses of 3 s,
then exponential with full jitter up to 60 s; src/relay/reconnect_backoff.cpp). An attempt while the
relay is down fails at once (connection refused); after the restart the relay accepts `capacity`
connections per second (none: all) and refuses the rest, which then pause like any failure.

Prints one line per rule and case, and with --svg writes the attempts-per-second figure.

usage: bench/reconnect_storm.py [--hosts N] [--down S] [--capacity C] [--seed S] [--svg docs/reconnect-storm.svg]
"""
import argparse
import heapq
import math
import random

STEADY = 3.0
STEADY_ATTEMPTS = 3
CEILING = 60.0


def fixed_rule(rng):
    def pause(failures):
        return STEADY
    return pause


def backoff_rule(rng):
    def pause(failures):  # failures counts this one: 1, 2, 3 are the steady pauses
        if failures <= STEADY_ATTEMPTS:
            return STEADY
        cap = min(CEILING, STEADY * 2 ** min(failures - STEADY_ATTEMPTS, 20))
        return rng.random() * cap
    return pause


def simulate(rule, hosts, down, capacity, seed, horizon):
    """Attempts per whole second, and the second by which every host was connected."""
    rng = random.Random(seed)
    pause = rule(rng)
    # Every host notices the loss within the same few milliseconds, then pauses once before trying.
    events = [(rng.random() * 0.05 + pause(1), i, 1) for i in range(hosts)]
    heapq.heapify(events)
    per_second = [0] * horizon
    accepted_in = {}
    connected = 0
    last = 0.0
    while events:
        t, host, failures = heapq.heappop(events)
        second = int(t)
        if second < horizon:
            per_second[second] += 1
        ok = t >= down
        if ok and capacity:
            taken = accepted_in.get(second, 0)
            ok = taken < capacity
            if ok:
                accepted_in[second] = taken + 1
        if ok:
            connected += 1
            last = t
            continue
        heapq.heappush(events, (t + pause(failures + 1), host, failures + 1))
    assert connected == hosts
    return per_second, last


def summary(name, per_second, last, down):
    during = per_second[:int(down)]
    after = per_second[int(down):]
    return ("%-22s peak while down %6d/s   peak after restart %6d/s   all connected %6.1f s after restart"
            "   attempts %7d" % (name, max(during), max(after), last - down, sum(per_second)))


def svg(series, down, path):
    width, height, left, bottom, top, right = 760, 360, 60, 40, 20, 150
    horizon = max(len(s) for _, s, _ in series)
    ymax = max(max(s) for _, s, _ in series)
    decades = max(1, math.ceil(math.log10(ymax)))

    def x(t):
        return left + (width - left - right) * t / horizon

    def y(v):
        v = max(v, 1)
        return height - bottom - (height - bottom - top) * math.log10(v) / decades

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>']
    for d in range(decades + 1):
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (left, y(10 ** d), width - right, y(10 ** d)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%d</text>' % (left - 6, y(10 ** d) + 4, 10 ** d))
    for t in range(0, horizon + 1, 30):
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%d s</text>' % (x(t), height - bottom + 16, t))
    out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#999" stroke-dasharray="4 3"/>'
               % (x(down), top, x(down), height - bottom))
    out.append('<text x="%.1f" y="%d" fill="#666">relay back</text>' % (x(down) + 4, top + 12))
    for i, (name, s, colour) in enumerate(series):
        points = " ".join("%.1f,%.1f" % (x(t + 0.5), y(v)) for t, v in enumerate(s))
        out.append('<polyline fill="none" stroke="%s" stroke-width="1.5" points="%s"/>' % (colour, points))
        out.append('<text x="%d" y="%d" fill="%s">%s</text>' % (width - right + 10, top + 20 + 18 * i, colour, name))
    out.append('<text x="%d" y="%d" transform="rotate(-90 14 %d)" text-anchor="middle">attempts per second (log)'
               '</text>' % (14, (height - bottom + top) // 2, (height - bottom + top) // 2))
    out.append('</svg>')
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hosts", type=int, default=10000)
    ap.add_argument("--down", type=float, default=120.0)
    ap.add_argument("--capacity", type=int, default=2000, help="connections the restarted relay accepts per second")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--svg")
    a = ap.parse_args()
    horizon = int(a.down) + 90
    series = []
    for capacity in (0, a.capacity):
        label = "relay takes all" if not capacity else "relay takes %d/s" % capacity
        print(label + ":")
        for name, rule, colour in (("fixed 3 s", fixed_rule, "#c0392b"), ("backoff + jitter", backoff_rule, "#2471a3")):
            per_second, last = simulate(rule, a.hosts, a.down, capacity, a.seed, horizon)
            print("  " + summary(name, per_second, last, a.down))
            if capacity:
                series.append((name, per_second, colour))
    if a.svg:
        svg(series, a.down, a.svg)


if __name__ == "__main__":
    main()
