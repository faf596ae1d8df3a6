#!/usr/bin/python3
"""Hostile peers that flood a daemon, beside hostile_peer.py (whose wire helpers they use).

    flood_peer.py MODE HOST PORT [ARGS...]

Every mode links over plain TCP, sends a hello and an IHU, and prints one line "sent N" (or
more key=value lines) when it is done. Modes:

    stuck PUBKEY_HEX ADDRESS SECONDS
        Links with a 4 KiB receive buffer, announces the /64 of ADDRESS (the overlay address of
        PUBKEY_HEX), then never reads: only a hello and an IHU every 5 s keep it alive, for
        SECONDS or until the daemon closes the link. Prints "closed after S s" if it did.
    data DST_ADDRESS COUNT [SIZE [HOP_LIMIT]]
        Sends COUNT data frames of SIZE bytes (1200) to DST_ADDRESS with the given hop limit
        (64), as fast as the link takes them. The payload is random: a sealed packet that no
        key opens. DST_ADDRESS "random" gives every frame an address in a fresh /64 of the
        overlay range (subnets that nobody owns).
    routes COUNT [HOLD_SECONDS]
        Announces COUNT distinct /64s, each the real overlay subnet of a fresh random key, so
        that every update passes the route filters; then holds the link (answering hellos) for
        HOLD_SECONDS and closes it.
    requests COUNT
        Sends COUNT route requests for distinct unknown /64s.

The link answers the daemon's hellos with IHUs (except in `stuck`), so it stays alive.
"""
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_peer import (Link, data_frame, hello, ihu, overlay_address,  # noqa: E402
                          route_request, update)

class _FloodLink(Link):
    """A Link whose writes are whole: its reader answers hellos while the flood is written."""

    def __init__(self, host, port):
        self.write_lock = threading.Lock()
        super().__init__(host, port)

    def send(self, data):
        with self.write_lock:
            super().send(data)


def link_up(host, port, rcvbuf=None):
    if rcvbuf is None:
        link = _FloodLink(host, port)
    else:
        link = _StuckLink(host, port, rcvbuf)
    link.send(hello(1) + ihu())
    return link


class _StuckLink:
    """A link that never reads: its kernel receive buffer fills, then the daemon's send queue."""

    def __init__(self, host, port, rcvbuf):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect((host, int(port)))
        self.closed = False

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True

    def gone(self):
        """Whether the daemon closed the link (a zero-length peek or a reset)."""
        try:
            self.sock.settimeout(0.01)
            # A peek of one byte reads nothing away; a full buffer simply answers at once.
            return self.sock.recv(1, socket.MSG_PEEK) == b""
        except socket.timeout:
            return False
        except OSError:
            return True
        finally:
            self.sock.settimeout(10)


def stuck(host, port, key_hex, address, seconds):
    key = bytes.fromhex(key_hex)
    rid = key + bytes([0, 0, 1, 2, 3, 4, 5, 6])
    prefix64 = socket.inet_pton(socket.AF_INET6, address)[:8]
    link = link_up(host, port, rcvbuf=4096)
    link.send(update(2, 64, prefix64, rid, metric=10, seqno=1))
    print("announced", flush=True)
    start = time.monotonic()
    seqno = 2
    while time.monotonic() - start < float(seconds):
        time.sleep(5)
        # The kernel takes these while the daemon still reads: it is our reading that stops.
        link.send(hello(seqno) + ihu())
        seqno += 1
        if link.closed or link.gone():
            print("closed after %d s" % (time.monotonic() - start), flush=True)
            return 0
    print("held %d s" % (time.monotonic() - start), flush=True)
    return 0


def data(host, port, dst, count, size=1200, hop_limit=64):
    link = link_up(host, port)
    src = socket.inet_pton(socket.AF_INET6, "400::1")
    fixed = None if dst == "random" else socket.inet_pton(socket.AF_INET6, dst)
    count, size, hop_limit = int(count), int(size), int(hop_limit)
    batch = 64
    # A few distinct payloads are enough: nothing on the way looks at them but the lengths.
    payloads = [os.urandom(size) for _ in range(batch)]

    def chunk(n):
        frames = []
        for i in range(n):
            to = fixed or bytes([4 | random.getrandbits(1)]) + os.urandom(15)
            frames.append(data_frame(src, to, payloads[i], hop_limit))
        return b"".join(frames)

    full = chunk(batch) if fixed else None
    sent = 0
    start = time.monotonic()
    while sent < count and not link.closed:
        n = min(batch, count - sent)
        link.send(full if full and n == batch else chunk(n))
        sent += n
    print("sent %d in %.1f s" % (sent, time.monotonic() - start), flush=True)
    return 0 if not link.closed else 1


def routes(host, port, count, hold=0):
    link = link_up(host, port)
    count = int(count)
    buf = []
    start = time.monotonic()
    for i in range(count):
        key = os.urandom(32)
        rid = key + bytes([0, 0, 1, 2, 3, 4, 5, 6])
        buf.append(update(2, 64, overlay_address(key)[:8], rid, metric=10, seqno=1))
        if len(buf) == 256:
            link.send(b"".join(buf))
            buf = []
    link.send(b"".join(buf))
    print("sent %d in %.1f s" % (count, time.monotonic() - start), flush=True)
    deadline = time.monotonic() + float(hold)
    seqno = 2
    while time.monotonic() < deadline and not link.closed:
        time.sleep(1)
        link.send(hello(seqno))
        seqno += 1
    link.sock.close()
    return 0


def requests(host, port, count):
    link = link_up(host, port)
    count = int(count)
    buf = []
    start = time.monotonic()
    for i in range(count):
        # Distinct /64s inside the overlay range that no key is likely to own.
        prefix = bytes([4, 0xFE]) + struct.pack(">IH", i, random.getrandbits(16))
        buf.append(route_request(2, 64, prefix))
        if len(buf) == 256:
            link.send(b"".join(buf))
            buf = []
    link.send(b"".join(buf))
    print("sent %d in %.1f s" % (count, time.monotonic() - start), flush=True)
    time.sleep(2)
    return 0 if not link.closed else 1


MODES = {"stuck": stuck, "data": data, "routes": routes, "requests": requests}

if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[1] not in MODES:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(MODES[sys.argv[1]](*sys.argv[2:]))
