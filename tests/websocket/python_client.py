#!/usr/bin/python3
"""A client of the application channel that the project did not write: the
websockets library of the system Python (Debian's python3-websockets).

Usage: python_client.py PORT SCENARIO

Runs one scenario against ws://127.0.0.1:PORT/api/v1/ws, prints "ok" lines
for what it checked, and exits 0 when everything held, 1 otherwise (with a
"FAIL ..." line). The C++ test that starts the server checks the server's
side of each scenario.
"""

import asyncio
import json
import os
import sys

import websockets

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import Failure, check  # noqa: E402

PORT = int(sys.argv[1])
SCENARIO = sys.argv[2]
URI = f"ws://127.0.0.1:{PORT}/api/v1/ws"
LIMIT = 10 * 1024 * 1024


def connect(**kwargs):
    kwargs.setdefault("ping_interval", None)  # the server's pings only
    kwargs.setdefault("max_size", 32 * 1024 * 1024)
    kwargs.setdefault("open_timeout", 5)
    return websockets.connect(URI, **kwargs)


async def recv_json(ws, timeout=5, skip_heartbeats=True):
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if not (skip_heartbeats and msg.get("type") == "heartbeat"):
            return msg


async def heartbeat():
    async with connect() as ws:
        msg = await recv_json(ws, timeout=10, skip_heartbeats=False)
        check(msg.get("type") == "heartbeat", "heartbeat arrives within 10 s")
        check(sorted(msg) == ["timestamp", "type"], "heartbeat carries type and timestamp only")


async def subscribe():
    async with connect() as ws:
        await ws.send(json.dumps({"type": "subscribe", "payload": {"topic": "items:c1:_:v1:pods:_"}}))
        await ws.send(json.dumps({"type": "subscribe", "payload": {"topic": "counts:c1"}}))
        msg = await recv_json(ws, timeout=10)
        check(msg.get("type") == "count", "a message published on the subscribed topic arrives")
        await ws.send(json.dumps({"type": "unsubscribe", "payload": {"topic": "items:c1::v1:pods:"}}))
        await ws.send(json.dumps({"type": "unsubscribe", "payload": {"topic": "counts:c1"}}))
        await ws.send(json.dumps({"type": "echo", "payload": "done"}))
        msg = await recv_json(ws)
        check(msg.get("payload") == "done", "the unsubscribes were handled")


async def invalid():
    async with connect() as ws:
        await ws.send("this is { not json")
        msg = await recv_json(ws)
        check(msg.get("type") == "error", "an undecodable message is answered with type error")
        check(msg.get("error") == "invalid message format", 'error "invalid message format"')
        check(msg.get("code") == "INVALID_FORMAT", 'code "INVALID_FORMAT"')
        await ws.send(json.dumps({"type": "echo", "payload": 1}))
        check((await recv_json(ws)).get("payload") == 1, "the connection goes on")


async def ratelimit():
    async with connect() as ws:
        for i in range(11):
            await ws.send(json.dumps({"type": "echo", "payload": i}))
        got = [(await recv_json(ws)).get("payload") for _ in range(10)]
        check(got == list(range(10)), "ten messages sent at once pass")
        await asyncio.sleep(0.6)
        await ws.send(json.dumps({"type": "echo", "payload": "later"}))
        check((await recv_json(ws)).get("payload") == "later", "the eleventh was dropped, a later one passes")


def size_message(total):
    prefix = '{"type":"size","payload":"'
    return prefix + "y" * (total - len(prefix) - 2) + '"}'


async def size():
    async with connect(max_size=None) as ws:
        await ws.send(size_message(LIMIT))
        msg = await recv_json(ws, timeout=20)
        check(msg.get("payload") == LIMIT - 28, "a message of exactly 10485760 bytes passes")
        await ws.send(size_message(LIMIT + 1))
        try:
            while True:
                await recv_json(ws, timeout=20)
        except websockets.ConnectionClosed as closed:
            check(closed.code == 1009, f"one byte more closes the connection with 1009 (got {closed.code})")


async def deflate():
    async with connect(compression="deflate") as ws:
        ext = ws.response_headers.get("Sec-WebSocket-Extensions", "")
        check("permessage-deflate" in ext, f"permessage-deflate negotiated ({ext})")
        text = "z" * 200000
        await ws.send(json.dumps({"type": "echo", "payload": text}))
        check((await recv_json(ws)).get("payload") == text, "compressed messages flow both ways")
    async with connect(compression=None) as ws:
        check("Sec-WebSocket-Extensions" not in ws.response_headers, "no extension when the client offers none")


# The server runs without a session secret: pages loaded from files
# ("null", "file://") are refused then.
ORIGINS = [
    (None, True),
    ("null", False),
    ("file://", False),
    ("http://localhost:5173", True),
    ("http://localhost:8080", True),
    ("https://localhost:5173", False),
    ("http://127.0.0.1:5173", False),
    ("http://localhost", False),
    ("file:///home/user/app/index.html", False),
    ("http://example.com:5173", False),
]


async def origins():
    for origin, accepted in ORIGINS:
        try:
            async with connect(origin=origin) as ws:
                await recv_json(ws, skip_heartbeats=False)
                check(accepted, f"origin {origin!r} accepted")
        except websockets.InvalidStatusCode as refused:
            check(not accepted and refused.status_code == 403, f"origin {origin!r} refused with {refused.status_code}")


async def stopread():
    # Holds at most one message and a small buffer, then stops reading.
    # Uncompressed, so that the server's writes really fill the socket.
    async with connect(max_queue=1, read_limit=2 ** 16, compression=None) as ws:
        await ws.send(json.dumps({"type": "subscribe", "payload": {"topic": "flood"}}))
        print("ok subscribed, not reading", flush=True)
        await asyncio.sleep(2)
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed as closed:
            # Its socket was full, so no close frame could reach it.
            check(closed.code == 1006, f"the server cut the connection off (code {closed.code})")


async def limit():
    # Each handshake completes before the next begins, but the server counts
    # a connection once its upgrade has run, and upgrades may run in any
    # order: any one of the three may be the one over the limit.
    conns = [await connect() for _ in range(3)]

    async def fate(ws):
        try:
            msg = await recv_json(ws, timeout=20, skip_heartbeats=False)
            return ("admitted", msg.get("type"))
        except websockets.ConnectionClosed as closed:
            return ("closed", closed.code)

    fates = await asyncio.gather(*(fate(ws) for ws in conns))
    closed = [f for f in fates if f[0] == "closed"]
    check(len(closed) == 1, f"one of three connections is over the limit of two ({fates})")
    check(closed[0][1] == 1006, f"...the handshake completes, then the socket closes without a close frame ({fates})")
    admitted = [ws for ws, f in zip(conns, fates) if f[0] == "admitted"]
    check(all(f[1] == "heartbeat" for f in fates if f[0] == "admitted"), "the other two are served")
    await admitted[0].close(code=1001)
    # The server lets the closed one go in its own time; a connection that
    # comes before is over the limit too, so try again until one is admitted.
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 30
    while True:
        later = await connect()
        try:
            msg = await recv_json(later, timeout=20, skip_heartbeats=False)
            break
        except websockets.ConnectionClosed:
            check(loop.time() < deadline, "after one leaves, a new connection is admitted within 30 s")
            await asyncio.sleep(0.05)
    check(msg.get("type") == "heartbeat", "after one leaves, a new connection is admitted")
    for ws in (admitted[1], later):
        await ws.close()


SCENARIOS = {f.__name__: f for f in (heartbeat, subscribe, invalid, ratelimit, size, deflate, origins, stopread, limit)}


def main():
    try:
        asyncio.run(asyncio.wait_for(SCENARIOS[SCENARIO](), 60))
    except Failure as failure:
        print("FAIL", failure, flush=True)
        sys.exit(1)
    except Exception as e:  # anything unexpected is a failure too
        print("FAIL", type(e).__name__, e, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
