"""Clients of the daemon's message APIs that misbehave on purpose: they close at once, pipeline
requests and read only the first answer, or stop reading in the middle of an answer.

Usage: message_clients.py COMMAND ARGS...
  close-at-once HOST PORT rest|rpc   send one pop and close the socket without reading
  pipelined HOST PORT N              send N REST pops in one write, read the first answer, close
  ws-pipelined URL N                 send N popMessage calls on one WebSocket, read one, close
  ws-stall HOST PORT SECONDS         one popMessage on a WebSocket, then read nothing for a while
  post HOST PORT PATH FILE           POST the file as JSON without waiting for 100-continue and
                                     print the status and the first 200 bytes of the body
"""
import asyncio
import base64
import json
import os
import socket
import sys
import time

POP = {"jsonrpc": "2.0", "id": 1, "method": "popMessage"}


def http_request(method, path, body=b"", content_type=None):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if content_type:
        head += f"Content-Type: {content_type}\r\n"
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def read_response(sock, buf=b""):
    """One HTTP response (Content-Length framed); returns (status, body, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("connection closed before an answer")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("connection closed in the middle of an answer")
        rest += chunk
    return status, rest[:length], rest[length:]


def close_at_once(host, port, which):
    if which == "rest":
        request = http_request("GET", "/api/v1/messages")
    else:
        request = http_request("POST", "/", json.dumps(POP).encode(), "application/json")
    s = socket.create_connection((host, int(port)))
    s.sendall(request)
    s.close()


def pipelined(host, port, n):
    s = socket.create_connection((host, int(port)))
    s.sendall(http_request("GET", "/api/v1/messages") * int(n))
    status, body, _ = read_response(s)
    print(status, body.decode(errors="replace")[:200])
    s.close()


async def ws_pipelined_async(url, n):
    import websockets
    async with websockets.connect(url, max_size=None) as ws:
        for i in range(int(n)):
            await ws.send(json.dumps(dict(POP, id=i + 1)))
        print(await ws.recv())


def ws_stall(host, port, seconds):
    # A small receive buffer, so that a large answer cannot hide in it.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect((host, int(port)))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(1)
        if not chunk:
            raise SystemExit("no upgrade")
        buf += chunk
    if b" 101 " not in buf.split(b"\r\n", 1)[0]:
        raise SystemExit("upgrade refused: " + buf.decode(errors="replace"))
    payload = json.dumps(POP).encode()
    mask = os.urandom(4)
    frame = bytes([0x81, 0x80 | len(payload)]) + mask
    frame += bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    s.sendall(frame)
    print("stalled", flush=True)
    time.sleep(float(seconds))
    s.close()


def post(host, port, path, file):
    with open(file, "rb") as f:
        body = f.read()
    s = socket.create_connection((host, int(port)))
    request = http_request("POST", path, body, "application/json")
    try:
        s.sendall(request)
    except (BrokenPipeError, ConnectionResetError) as e:
        # The answer may still be there to read.
        print("send failed:", e, file=sys.stderr)
    status, answer, _ = read_response(s)
    print(status, answer.decode(errors="replace")[:200])
    s.close()


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "close-at-once":
        close_at_once(*args)
    elif command == "pipelined":
        pipelined(*args)
    elif command == "ws-pipelined":
        asyncio.run(ws_pipelined_async(*args))
    elif command == "ws-stall":
        ws_stall(*args)
    elif command == "post":
        post(*args)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
