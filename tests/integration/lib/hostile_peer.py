#!/usr/bin/python3
"""A peer that speaks the link wire by hand, to try a daemon with hostile control TLVs.

    hostile_peer.py HOST PORT PUBKEY_HEX ADDRESS HOLD_SECONDS

Connects over plain TCP and sends, one case at a time, TLVs that are malformed or not meant
for the overlay (an IPv4 update, wrong address encodings, bad lengths...), each followed by a
hello that must be answered with an IHU. Then it announces its own /64 (ADDRESS is the overlay
address of PUBKEY_HEX) with a valid update and holds the link for HOLD_SECONDS, answering the
daemon's hellos, so the test can check that the route travels on. Exits 0 when every hello was
answered and the link stayed up; prints one line per case.
"""
import ipaddress
import socket
import struct
import sys
import threading
import time

ANSWER_WAIT = 5.0


def control(tlv_type, body, tlv_length=None):
    length = len(body) if tlv_length is None else tlv_length
    packet = struct.pack(">BBH", 0x2A, 3, len(body) + 2) + bytes([tlv_type, length]) + body
    return bytes([1, 1, 0, 0]) + packet


def hello(seqno):
    return control(4, struct.pack(">HHH", 0x8000, seqno & 0xFFFF, 2000))


def ihu(ae=0, address=b""):
    return control(5, bytes([ae, 0]) + struct.pack(">HH", 100, 6000) + address)


def update(ae, plen, prefix, router_id, metric=10, seqno=7, interval=30000):
    body = bytes([ae, 0, plen, 0]) + struct.pack(">HHH", interval, seqno, metric)
    return control(8, body + prefix + router_id)


def route_request(ae, plen, prefix, forwards=0):
    return control(9, bytes([forwards, ae, plen]) + prefix)


def seqno_request(ae, plen, prefix, router_id, seqno=1, hops=64):
    body = bytes([ae, plen]) + struct.pack(">HBB", seqno, hops, 0) + router_id + prefix
    return control(10, body)


class Link:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.sock.settimeout(None)
        self.lock = threading.Condition()
        self.ihus = 0
        self.hellos = 0
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.lock:
                    self.closed = True
                    self.lock.notify_all()
                return
            buf += chunk
            while True:
                used = self._frame(buf)
                if used == 0:
                    break
                buf = buf[used:]

    def _frame(self, buf):
        if len(buf) < 4:
            return 0
        if buf[1] == 0:  # data: 4 more header bytes, two addresses, the payload
            if len(buf) < 40:
                return 0
            length = (struct.unpack(">I", buf[4:8])[0] >> 8) & 0xFFFF
            return 40 + length if len(buf) >= 40 + length else 0
        if len(buf) < 8:
            return 0
        body = struct.unpack(">H", buf[6:8])[0]
        if len(buf) < 8 + body:
            return 0
        kind = buf[8] if body else None
        with self.lock:
            if kind == 5:
                self.ihus += 1
            elif kind == 4:
                self.hellos += 1
            self.lock.notify_all()
        if kind == 4:
            self.send(ihu())  # keep the daemon's view of us alive
        return 8 + body

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            with self.lock:
                self.closed = True

    def hello_answered(self, seqno):
        with self.lock:
            before = self.ihus
        self.send(hello(seqno))
        deadline = time.monotonic() + ANSWER_WAIT
        with self.lock:
            while self.ihus == before and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(left)
            return self.ihus > before and not self.closed


def main():
    host, port, key_hex, address, hold = sys.argv[1:6]
    key = bytes.fromhex(key_hex)
    rid = key + bytes([0, 0, 1, 2, 3, 4, 5, 6])
    net = ipaddress.ip_network(address + "/64", strict=False)
    prefix64 = net.network_address.packed[:8]
    v4 = bytes([10, 0, 0])
    ll8 = bytes(range(1, 9))
    cases = [
        ("update IPv4 10.0.0.0/24", update(1, 24, v4, rid)),
        ("update IPv4 retraction", update(1, 24, v4, rid, metric=0xFFFF)),
        ("update IPv4 metric 0", update(1, 24, v4, rid, metric=0)),
        ("update IPv4 0.0.0.0/0", update(1, 0, b"", rid)),
        ("update IPv4 /33", update(1, 33, bytes(5), rid)),
        ("update AE 0 ::/0", update(0, 0, b"", rid)),
        ("update AE 0 with a prefix length", update(0, 8, b"", rid)),
        ("update AE 2 /129", update(2, 129, bytes(17), rid)),
        ("update AE 2 ::/0", update(2, 0, b"", rid)),
        ("update AE 3 link-local", update(3, 64, ll8, rid)),
        ("update AE 3 /63", update(3, 63, ll8, rid)),
        ("update AE 7", update(7, 64, prefix64, rid)),
        ("update short router id", update(2, 64, prefix64, rid[:20])),
        ("update with trailing bytes", update(2, 64, prefix64, rid + bytes(30))),
        ("update subnet of another key", update(2, 64, bytes([4, 0, 0, 0, 0, 0, 0, 1]), rid)),
        ("route request IPv4", route_request(1, 24, v4)),
        ("route request IPv4 /33", route_request(1, 33, bytes(5))),
        ("route request AE 3", route_request(3, 64, ll8)),
        ("route request AE 9", route_request(9, 64, ll8)),
        ("route request wildcard with junk", route_request(0, 200, bytes(7))),
        ("route request forwarded 255 times", route_request(2, 64, bytes([5, 0xff] + [0] * 6), 255)),
        ("route request short", route_request(2, 64, b"\x04")),
        ("seqno request IPv4", seqno_request(1, 24, v4, rid)),
        ("seqno request AE 0", seqno_request(0, 0, b"", rid)),
        ("seqno request AE 0 with a prefix length", seqno_request(0, 16, b"", rid)),
        ("seqno request AE 3", seqno_request(3, 64, ll8, rid)),
        ("seqno request AE 8", seqno_request(8, 64, ll8, rid)),
        ("seqno request hop count 0", seqno_request(2, 64, prefix64, rid, hops=0)),
        ("seqno request hop count 1", seqno_request(2, 64, prefix64, rid, hops=1)),
        ("seqno request short", seqno_request(2, 64, prefix64, rid[:10])),
        ("IHU IPv4", ihu(1, bytes([192, 168, 1, 1]))),
        ("IHU IPv4 short", ihu(1, bytes([192]))),
        ("IHU IPv6 short", ihu(2, bytes(9))),
        ("IHU link-local", ihu(3, ll8)),
        ("IHU AE 4", ihu(4, ll8)),
        ("hello short", control(4, b"\x80\x00")),
        ("hello long", control(4, bytes(50))),
        ("hello with a wrong TLV length", control(4, bytes(6), tlv_length=250)),
        ("unknown TLV type", control(42, b"\x01\x02\x03")),
        ("empty control packet", bytes([1, 1, 0, 0, 0x2A, 3, 0, 0])),
        ("control packet of another version", bytes([1, 1, 0, 0, 0x2A, 2, 0, 2, 4, 0])),
    ]
    link = Link(host, port)
    failed = 0
    seqno = 1
    for name, frame in cases:
        link.send(frame)
        seqno += 1
        ok = link.hello_answered(seqno)
        print(("ok   " if ok else "FAIL ") + name, flush=True)
        failed += 0 if ok else 1
    link.send(update(2, 64, prefix64, rid, metric=10, seqno=1))
    print("announced " + str(net), flush=True)
    deadline = time.monotonic() + float(hold)
    while time.monotonic() < deadline and not link.closed:
        time.sleep(0.5)
    seqno += 1
    if not link.hello_answered(seqno):
        print("FAIL the link did not hold", flush=True)
        failed += 1
    return 1 if failed else 0



# -- Many valid routes -------------------------------------------------------------------------
# The overlay address of a key is the BLAKE3 hash of its 32 bytes cut to 16, with the first
# byte set to 0x04 or 0x05 by the parity of its bits. A 32-byte input is one block of one
# chunk, so one compression gives it: fast enough in plain Python for a hundred thousand keys.

_B3_IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
          0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19)
_B3_PERM = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
_M32 = 0xFFFFFFFF


def _b3_g(v, a, b, c, d, x, y):
    v[a] = (v[a] + v[b] + x) & _M32
    t = v[d] ^ v[a]
    v[d] = ((t >> 16) | (t << 16)) & _M32
    v[c] = (v[c] + v[d]) & _M32
    t = v[b] ^ v[c]
    v[b] = ((t >> 12) | (t << 20)) & _M32
    v[a] = (v[a] + v[b] + y) & _M32
    t = v[d] ^ v[a]
    v[d] = ((t >> 8) | (t << 24)) & _M32
    v[c] = (v[c] + v[d]) & _M32
    t = v[b] ^ v[c]
    v[b] = ((t >> 7) | (t << 25)) & _M32


def blake3_32_bytes(data, out_len=16):
    """BLAKE3 (default mode) of exactly 32 bytes, the first out_len (<= 32) bytes."""
    assert len(data) == 32 and out_len <= 32
    m = list(struct.unpack("<8I", data)) + [0] * 8
    # counter 0, block length 32, flags CHUNK_START | CHUNK_END | ROOT
    v = list(_B3_IV) + list(_B3_IV[:4]) + [0, 0, 32, 1 | 2 | 8]
    for r in range(7):
        _b3_g(v, 0, 4, 8, 12, m[0], m[1])
        _b3_g(v, 1, 5, 9, 13, m[2], m[3])
        _b3_g(v, 2, 6, 10, 14, m[4], m[5])
        _b3_g(v, 3, 7, 11, 15, m[6], m[7])
        _b3_g(v, 0, 5, 10, 15, m[8], m[9])
        _b3_g(v, 1, 6, 11, 12, m[10], m[11])
        _b3_g(v, 2, 7, 8, 13, m[12], m[13])
        _b3_g(v, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in _B3_PERM]
    words = [v[i] ^ v[i + 8] for i in range(8)]
    return struct.pack("<8I", *words)[:out_len]


def overlay_address(key):
    """The overlay address (16 bytes) of a 32-byte public key, as the daemon derives it."""
    out = bytearray(blake3_32_bytes(key))
    out[0] = 0x04 | (bin(out[0]).count("1") & 1)
    return bytes(out)


def route_updates(n, metric=0, seqno=1):
    """n updates, each for the real /64 of a fresh key: every one passes the route filters."""
    import os
    pool = os.urandom(38 * n)
    for i in range(n):
        chunk = pool[38 * i:38 * (i + 1)]
        key = chunk[:32]
        rid = key + bytes([0, 0]) + chunk[32:]
        yield update(2, 64, overlay_address(key)[:8], rid, metric=metric, seqno=seqno)


def announce_routes(link, n, batch=256, metric=0):
    """Sends n valid route updates over link in writes of `batch` frames; the count sent."""
    sent = 0
    frames = []
    for frame in route_updates(n, metric=metric):
        frames.append(frame)
        if len(frames) == batch:
            link.send(b"".join(frames))
            sent += len(frames)
            frames = []
            if link.closed:
                return sent
    if frames:
        link.send(b"".join(frames))
        sent += len(frames)
    return sent


# The u-coordinates of the points of small order on Curve25519 (and the other encodings of 0
# and 1 below 2^255): x25519 with any of them gives the all-zero secret.
LOW_ORDER_KEYS = [
    bytes(32),
    bytes([1]) + bytes(31),
    bytes.fromhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
    bytes.fromhex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
    bytes.fromhex("ec" + "ff" * 30 + "7f"),
    bytes.fromhex("ed" + "ff" * 30 + "7f"),
    bytes.fromhex("ee" + "ff" * 30 + "7f"),
]


def low_order_update(key, metric=0, seqno=1):
    """An update for the /64 of a low-order key, from a router id holding that key: it passes
    the route filters, and must be dropped all the same."""
    rid = key + bytes([0, 0, 9, 9, 9, 9, 9, 9])
    return update(2, 64, overlay_address(key)[:8], rid, metric=metric, seqno=seqno)


def data_frame(src, dst, payload=bytes(64), hop_limit=64):
    """A data frame from one overlay address to another (16 bytes each), payload as given."""
    return (bytes([1, 0, 0, 0]) + struct.pack(">I", len(payload) << 8 | hop_limit) + src + dst
            + payload)


def storm_prefix(block, i):
    """The i-th /64 of a storm: the first two bytes name the storm, the next six count."""
    return struct.pack(">H", block) + i.to_bytes(6, "big")


class RequestCountingLink(Link):
    """A link that also counts the route requests it receives, by the first two bytes of
    their prefix (the storm they belong to)."""

    def __init__(self, host, port):
        self.requests = {}
        super().__init__(host, port)

    def _frame(self, buf):
        used = super()._frame(buf)
        if used and buf[1] != 0 and used > 8 and buf[8] == 9 and used >= 8 + 2 + 3 + 2:
            body = buf[10:used]
            if body[1] == 2 and body[2] == 64 and len(body) >= 5:
                block = struct.unpack(">H", body[3:5])[0]
                with self.lock:
                    self.requests[block] = self.requests.get(block, 0) + 1
        return used

    def count(self, block):
        with self.lock:
            return self.requests.get(block, 0)


def route_request_storm(host, port, count, window, out=sys.stdout):
    """Links two peers to the daemon: H sends `count` route requests for distinct unknown /64s
    as fast as it can, then `count` data frames to distinct unknown /64s; S only listens. For
    each storm prints, on one line, what S and H received of it within `window` seconds of its
    start ("<storm> sent N to_other M to_sender K"). Returns 0 when both links stayed up."""
    h = RequestCountingLink(host, port)
    s = RequestCountingLink(host, port)
    if not (h.hello_answered(1) and s.hello_answered(1)):
        print("FAIL the links did not come up", file=out, flush=True)
        return 1
    time.sleep(1.0)  # both links registered before the storm starts
    source = bytes([4, 0x99]) + bytes(13) + b"\x01"
    storms = [
        ("requests", 0x0542, lambda i: route_request(2, 64, storm_prefix(0x0542, i))),
        ("data", 0x0543,
         lambda i: data_frame(source, storm_prefix(0x0543, i) + bytes(7) + b"\x01")),
    ]
    seqno = 2
    for name, block, frame in storms:
        start = time.monotonic()
        batch = b""
        for i in range(count):
            batch += frame(i)
            if len(batch) > 65536:
                h.send(batch)
                batch = b""
        h.send(batch)
        time.sleep(max(0.0, start + window - time.monotonic()))
        print("%s sent %d to_other %d to_sender %d" % (name, count, s.count(block), h.count(block)),
              file=out, flush=True)
        seqno += 1
        if not (h.hello_answered(seqno) and s.hello_answered(seqno)):
            print("FAIL a link did not hold", file=out, flush=True)
            return 1
        time.sleep(6.0)  # the buckets fill up again between the storms
    return 0


if __name__ == "__main__":
    sys.exit(main())
