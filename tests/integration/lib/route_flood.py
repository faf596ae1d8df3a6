#!/usr/bin/python3
"""Route floods and liveness probes against a daemon, over the link wire by hand.

    route_flood.py flood HOST PORT N HOLD_SECONDS
        Announces N valid /64 routes (each the real subnet of a fresh key, so every update
        passes the route filters), answering the daemon's hellos, then holds the link for
        HOLD_SECONDS (or until the daemon closes it) and closes it. Prints "sent K" and, when
        the daemon closed the link, "closed by the daemon".
    route_flood.py probe HOST PORT SECONDS
        Sends a hello every 0.25 s for SECONDS (or until the file ROUTE_FLOOD_STOP names
        exists, as for rest) and times the IHU that answers each. Prints
        "answered A of S, longest L s" and "closed by the daemon" if it closed the link.
    route_flood.py rest SECONDS URL...
        Calls each URL in turn, one call every 0.1 s, for SECONDS or until the file that the
        environment variable ROUTE_FLOOD_STOP names exists (each call bounded at 10 s),
        and prints "longest L s over N calls", then "slow URL T" for every call over 1 s and
        "failed URL" for every call that got no answer.
    route_flood.py low-order HOST PORT HOLD_SECONDS
        Sends an update for the /64 of every low-order key, each followed by a hello that must
        be answered, then a valid update for a fresh key (printing "valid SUBNET"), and holds
        the link for HOLD_SECONDS. Exits 0 when every hello was answered and the link held.
"""
import ipaddress
import os
import sys
import threading
import time

import hostile_peer as hp


class LockedLink(hp.Link):
    """A link whose writes never interleave: the reader answers hellos while the main thread
    sends large batches."""

    def __init__(self, host, port):
        self.write_lock = threading.Lock()
        super().__init__(host, port)

    def send(self, data):
        with self.write_lock:
            super().send(data)


def flood(host, port, n, hold):
    link = LockedLink(host, port)
    link.send(hp.hello(1))
    sent = hp.announce_routes(link, n)
    print("sent %d" % sent, flush=True)
    deadline = time.monotonic() + hold
    while time.monotonic() < deadline and not link.closed:
        time.sleep(0.2)
    if link.closed:
        print("closed by the daemon", flush=True)
    link.sock.close()
    return 0


def probe(host, port, seconds):
    link = LockedLink(host, port)
    asked = answered = 0
    longest = 0.0
    seqno = 1
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not link.closed and not stopped():
        seqno += 1
        with link.lock:
            before = link.ihus
        start = time.monotonic()
        link.send(hp.hello(seqno))
        asked += 1
        with link.lock:
            while link.ihus == before and not link.closed:
                left = start + 30 - time.monotonic()
                if left <= 0:
                    break
                link.lock.wait(left)
            got = link.ihus > before
        took = time.monotonic() - start
        if got:
            answered += 1
        longest = max(longest, took)
        time.sleep(max(0.0, 0.25 - took))
    print("answered %d of %d, longest %.3f s" % (answered, asked, longest), flush=True)
    if link.closed:
        print("closed by the daemon", flush=True)
    return 0


def low_order(host, port, hold):
    link = LockedLink(host, port)
    failed = 0
    seqno = 1
    for key in hp.LOW_ORDER_KEYS:
        for top in (0, 0x80):
            k = key[:31] + bytes([key[31] | top])
            link.send(hp.low_order_update(k))
            seqno += 1
            ok = link.hello_answered(seqno)
            print(("ok   " if ok else "FAIL ") + "low-order key " + k.hex(), flush=True)
            failed += 0 if ok else 1
    key = os.urandom(32)
    subnet = ipaddress.IPv6Network((hp.overlay_address(key)[:8] + bytes(8), 64))
    link.send(hp.update(2, 64, subnet.network_address.packed[:8], key + bytes(8), metric=10))
    print("valid " + subnet.compressed, flush=True)
    time.sleep(hold)
    seqno += 1
    if not link.hello_answered(seqno):
        print("FAIL the link did not hold", flush=True)
        failed += 1
    return 1 if failed else 0


def stopped():
    """Whether the file named by ROUTE_FLOOD_STOP exists: the test asks the loops to end."""
    name = os.environ.get("ROUTE_FLOOD_STOP")
    return bool(name) and os.path.exists(name)


def rest(seconds, urls):
    import urllib.error
    import urllib.request
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    longest = 0.0
    calls = 0
    notes = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not stopped():
        url = urls[calls % len(urls)]
        start = time.monotonic()
        try:
            with opener.open(url, timeout=10) as answer:
                answer.read()
        except urllib.error.HTTPError:
            pass  # an answer all the same
        except OSError:
            notes.append("failed " + url)
        took = time.monotonic() - start
        calls += 1
        longest = max(longest, took)
        if took > 1.0:
            notes.append("slow %s %.3f" % (url, took))
        time.sleep(max(0.0, 0.1 - took))
    print("longest %.3f s over %d calls" % (longest, calls), flush=True)
    for note in notes:
        print(note, flush=True)
    return 0


def main():
    if sys.argv[1] == "rest":
        return rest(float(sys.argv[2]), sys.argv[3:])
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "flood":
        return flood(host, port, int(sys.argv[4]), float(sys.argv[5]))
    if mode == "probe":
        return probe(host, port, float(sys.argv[4]))
    if mode == "low-order":
        return low_order(host, port, float(sys.argv[4]))
    print("unknown mode " + mode, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
