#!/usr/bin/python3
"""JSON-RPC over WebSocket against a running daemon.

usage: ws_check.py URL ADMIN_JSON_FILE

URL is the JSON-RPC address (ws://127.0.0.1:8990/); ADMIN_JSON_FILE holds the body of the
REST GET /api/v1/admin of the same daemon. Exits non-zero with a message on the first failure.
"""
import asyncio
import json
import sys
import time

import websockets

TIMEOUT = 10  # seconds, for any one answer


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def call(id_, method, params=None):
    c = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        c["params"] = params
    return c


async def send(ws, message):
    await ws.send(json.dumps(message))


async def receive(ws):
    try:
        return json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
    except asyncio.TimeoutError:
        fail("no answer within %d s" % TIMEOUT)


async def exchange(ws, message):
    await send(ws, message)
    return await receive(ws)


async def main(url, admin):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        r = await exchange(ws, call(5, "getInfo", [1, 2]))
        if r.get("id") != 5 or r.get("result") != admin:
            fail(f"getInfo [1,2] answered {r}, REST /admin is {admin}")

        r = await exchange(ws, call("x", "getinfo"))
        if r.get("id") != "x" or r.get("error", {}).get("code") != -32601:
            fail(f"getinfo answered {r}")

        r = await exchange(ws, call(6, "addPeer"))
        error = r.get("error", {})
        if error.get("code") != -32602 or error.get("message") != "Invalid params" or \
                not isinstance(error.get("data"), str) or not error["data"]:
            fail(f"addPeer without params answered {r}")

        # A notification answers nothing: the next message is the answer to the next call.
        await send(ws, {"jsonrpc": "2.0", "method": "getPeers"})
        r = await exchange(ws, call(7, "getInfo"))
        if r.get("id") != 7:
            fail(f"after a notification the next message was {r}")

        r = await exchange(ws, [call(8, "getInfo"), call(9, "getPeers")])
        if not isinstance(r, list) or sorted(x.get("id") for x in r) != [8, 9]:
            fail(f"the batch answered {r}")

        # popMessage waits (nothing arrives) while rpc.discover, sent after it on the same
        # socket, answers at once.
        started = time.monotonic()
        await send(ws, call(10, "popMessage", {"timeout": 2}))
        await send(ws, call(11, "rpc.discover"))
        first = await receive(ws)
        first_at = time.monotonic() - started
        second = await receive(ws)
        second_at = time.monotonic() - started
        if first.get("id") != 11 or first.get("result", {}).get("openrpc") != "1.2.6":
            fail(f"rpc.discover did not answer first: {str(first)[:200]}")
        if first_at >= 1.5:
            fail(f"rpc.discover answered only after {first_at:.2f} s")
        if second.get("id") != 10 or second.get("error", {}).get("code") != -32014:
            fail(f"popMessage answered {second}")
        if second_at < 1.9:
            fail(f"popMessage gave up after {second_at:.2f} s, not 2 s")

    # A message over 24 MiB (the limit that fits a 16 MiB message as base64) is answered with
    # the "Request is too big" error, and the session goes on.
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        padding = "x" * (24 * 1024 * 1024)
        await send(ws, call(12, "getInfo", [padding]))
        r = await receive(ws)
        if r.get("error", {}).get("message") != "Request is too big":
            fail(f"a message over 24 MiB was answered: {str(r)[:200]}")
        r = await exchange(ws, call(14, "getInfo"))
        if r.get("result") != admin:
            fail(f"the session did not go on after a message over 24 MiB: {str(r)[:200]}")
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        r = await exchange(ws, call(13, "getInfo"))
        if r.get("result") != admin:
            fail(f"after an oversized message getInfo answered {r}")

    # A page elsewhere cannot open a session: its browser sends its Origin.
    try:
        async with websockets.connect(url, origin="http://evil.example"):
            fail("a foreign Origin was upgraded")
    except websockets.exceptions.InvalidStatusCode as e:
        if e.status_code != 403:
            fail(f"a foreign Origin got status {e.status_code}")


if __name__ == "__main__":
    with open(sys.argv[2]) as f:
        admin_record = json.load(f)
    asyncio.run(main(sys.argv[1], admin_record))
    print("websocket checks passed")
