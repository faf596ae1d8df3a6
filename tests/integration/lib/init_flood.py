#!/usr/bin/python3
"""A hostile peer that opens many messages at a daemon and never finishes them.

    init_flood.py HOST PORT KEY_FILE VICTIM_PUBKEY_HEX VICTIM_ADDRESS COUNT HOLD_SECONDS

Links over plain TCP with the x25519 key in KEY_FILE (32 bytes, as the daemon keeps its own),
announces the /64 of its overlay address, and seals its message packets end to end as a node
does: x25519 with the victim's key gives the AES-256-GCM key of a data packet whose payload is
the data header, the message packet, the tag and the nonce. First it sends a whole message
(INIT, CHUNK, DONE) of 32 bytes, "init-flood self-check 0123456789", and waits for the ACK of
its DONE, which shows that its packets are opened; then COUNT INITs of distinct 1 KiB messages
that never get a chunk (small, so that only the count of reassemblies fills up, not the bytes
or the inbox room they reserve), each sent again (up to five times) until it is acked. It
prints "check acked", then "flood acked N of COUNT" (the INITs the victim took), then holds
the link for HOLD_SECONDS answering hellos. Exits 0 when the check was acked and the link
stayed up.
"""
import ipaddress
import os
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_peer import (Link, blake3_32_bytes, data_frame, hello, ihu,  # noqa: E402
                          overlay_address, update)

CHECK = b"init-flood self-check 0123456789"
INIT, DONE, CHUNK, ACK = 0x8000, 0x4000, 0x1000, 0x0100
HOP_LIMIT = 64


class SealedLink(Link):
    """A link that opens the data packets sent to it and records the ACKs in them."""

    def __init__(self, host, port, aead):
        self.aead = aead
        self.acks = set()  # (message id, flags without ACK)
        self.write_lock = threading.Lock()
        super().__init__(host, port)

    def send(self, data):
        with self.write_lock:  # the reader answers hellos while the flood is written
            super().send(data)

    def _frame(self, buf):
        used = super()._frame(buf)
        if used and buf[1] == 0:
            sealed = bytes(buf[40:used])
            try:
                plain = self.aead.decrypt(sealed[-12:], sealed[:-12], None)
            except Exception:  # not for us, or not sealed with our key
                return used
            if len(plain) >= 4 + 12 and plain[:2] == bytes([1, 1]):
                packet = plain[4:]
                flags = struct.unpack(">H", packet[8:10])[0]
                if flags & ACK:
                    with self.lock:
                        self.acks.add((packet[:8], flags & ~ACK))
                        self.lock.notify_all()
        return used

    def acked(self, mid, flags):
        with self.lock:
            return (mid, flags) in self.acks

    def wait_acked(self, mid, flags, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            while (mid, flags) not in self.acks and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return (mid, flags) in self.acks


def message_packet(mid, flags, body):
    return mid + struct.pack(">HH", flags, 0) + body


def init(mid, length):
    return message_packet(mid, INIT, struct.pack(">Q", length) + b"\x00")  # no topic


def chunk(mid, idx, offset, data):
    return message_packet(mid, CHUNK, struct.pack(">QQQ", idx, offset, len(data)) + data)


def done(mid, chunks, checksum):
    return message_packet(mid, DONE, struct.pack(">Q", chunks) + checksum)


def main():
    host, port, key_file, victim_hex, victim_address, count, hold = sys.argv[1:8]
    count, hold = int(count), float(hold)
    with open(key_file, "rb") as f:
        secret = X25519PrivateKey.from_private_bytes(f.read(32))
    key = secret.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    victim = X25519PublicKey.from_public_bytes(bytes.fromhex(victim_hex))
    aead = AESGCM(secret.exchange(victim))
    src = overlay_address(key)
    dst = ipaddress.IPv6Address(victim_address).packed

    def seal(packet):
        nonce = os.urandom(12)
        # AESGCM gives the ciphertext with its tag behind; the nonce follows the tag.
        return data_frame(src, dst, aead.encrypt(nonce, bytes([1, 1, 0, 0]) + packet, None) + nonce,
                          HOP_LIMIT)

    link = SealedLink(host, port, aead)
    link.send(hello(1) + ihu())
    link.send(update(2, 64, src[:8], key + bytes([0, 0, 1, 2, 3, 4, 5, 6]), metric=10, seqno=1))

    # The whole message; its INIT is sent again until the route to us is in place.
    mid = os.urandom(8)
    deadline = time.monotonic() + 30
    while not link.wait_acked(mid, INIT, 1.0):
        if time.monotonic() > deadline or link.closed:
            print("FAIL the check INIT was never acked", flush=True)
            return 1
        link.send(seal(init(mid, len(CHECK))))
    link.send(seal(chunk(mid, 0, 0, CHECK)))
    if not link.wait_acked(mid, CHUNK, 10):
        print("FAIL the check CHUNK was never acked", flush=True)
        return 1
    link.send(seal(done(mid, 1, blake3_32_bytes(CHECK, 32))))
    if not link.wait_acked(mid, DONE, 10):
        print("FAIL the check DONE was never acked", flush=True)
        return 1
    print("check acked", flush=True)

    # In small batches, and again for those not acked: the daemon's queue of incoming message
    # packets is short and drops what does not fit, as a sender that retries would find.
    ids = [os.urandom(8) for _ in range(count)]
    for _ in range(5):
        waiting = [i for i in ids if not link.acked(i, INIT)]
        if not waiting:
            break
        for start in range(0, len(waiting), 16):
            link.send(b"".join(seal(init(i, 1024)) for i in waiting[start:start + 16]))
            time.sleep(0.05)
        time.sleep(1.0)  # the ACKs of what V took come back in well under that
    print("flood acked %d of %d" % (sum(link.acked(i, INIT) for i in ids), count), flush=True)

    deadline = time.monotonic() + hold
    while time.monotonic() < deadline and not link.closed:
        time.sleep(0.5)
    if not link.hello_answered(99):
        print("FAIL the link did not hold", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
