#!/usr/bin/python3
"""Local terminals driven by a client the project did not write: the
websockets library of the system Python (Debian's python3-websockets).

Usage: python_terminal_client.py PORT SECRET

Connects to ws://127.0.0.1:PORT/api/v1/ws with the session secret, runs the
checks below against real shells, prints an "ok" line for each, and exits 0
when all held, 1 otherwise (with a "FAIL ..." line).
"""

import asyncio
import base64
import json
import os
import re
import shutil
import sys
import time

import websockets

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import Failure, check  # noqa: E402

PORT = int(sys.argv[1])
SECRET = sys.argv[2]
URI = f"ws://127.0.0.1:{PORT}/api/v1/ws?session_secret={SECRET}"


class Client:
    def __init__(self, ws):
        self.ws = ws
        self.output = {}
        self.errors = []
        self.created = []
        self.base64_chunks = 0
        self.last_send = 0.0
        self.sizes = []

    async def send(self, payload):
        # Paced below the channel's rate limit of 10 messages a second.
        wait = self.last_send + 0.105 - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        self.last_send = time.monotonic()
        await self.ws.send(json.dumps({"type": "terminal", "payload": payload}))

    async def pump(self, done, timeout=15):
        end = time.monotonic() + timeout
        while not done():
            left = end - time.monotonic()
            if left <= 0:
                return False
            try:
                msg = json.loads(await asyncio.wait_for(self.ws.recv(), min(left, 0.5)))
            except asyncio.TimeoutError:
                continue
            if msg.get("type") != "terminal":
                continue
            p = msg["payload"]
            if p["type"] == "created":
                self.created.append(p["sessionId"])
            elif p["type"] == "error":
                self.errors.append(p["error"])
            elif p["type"] == "output":
                data = p["data"].encode()
                self.sizes.append(len(base64.b64decode(p["data"])) if p["encoding"] == "base64" else len(data))
                if p["encoding"] == "base64":
                    self.base64_chunks += 1
                    data = base64.b64decode(p["data"])
                else:
                    check_once(p["encoding"] == "utf8", "encoding is utf8 or base64")
                self.output[p["sessionId"]] = self.output.get(p["sessionId"], b"") + data
        return True

    async def create(self, **extra):
        before = len(self.errors)
        self.created.clear()
        await self.send(dict(action="create", **extra))
        # Another session's "Terminal closed" may arrive meanwhile.
        await self.pump(lambda: self.created or any(e.startswith("Failed to") for e in self.errors[before:]))
        return self.created[-1] if self.created else None

    async def run(self, sid, line, needle, timeout=15):
        await self.send({"action": "input", "sessionId": sid, "data": line})
        return await self.pump(lambda: needle in self.output.get(sid, b""), timeout)

    async def wait_error(self, prefix, timeout=15):
        return await self.pump(lambda: any(e.startswith(prefix) for e in self.errors), timeout)


_seen = set()


def check_once(cond, what):
    if what in _seen and cond:
        return
    _seen.add(what)
    check(cond, what)


def connect():
    return websockets.connect(URI, ping_interval=None, max_size=32 * 1024 * 1024, open_timeout=5)


async def main():
    async with connect() as ws:
        c = Client(ws)
        sid = await c.create(shell="/bin/sh", cols=90, rows=20)
        check(sid is not None and len(sid) == 36, "create answers created with a session id")
        check(await c.run(sid, "stty size\n", b"20 90\r\n"), "the window is 90x20")
        await c.send({"action": "resize", "sessionId": sid, "cols": 133.9, "rows": 41})
        check(await c.run(sid, "stty size\n", b"41 133\r\n"), "resize truncates 133.9 to 133 columns")
        check(await c.run(sid, "env; echo '<env>'\n", b"<env>\r\n"), "env runs")
        env = c.output[sid].decode()
        check("HALCYRA_SESSION_SECRET" not in env and "=" + SECRET not in env, "the secret is not in env")
        check("TERM=xterm-256color" in env, "TERM is xterm-256color")
        check(await c.run(sid, "printf '\\303\\251\\360\\237\\230\\200%.0s' $(seq 5000); echo '<e>'\n", b"<e>\r\n", 30),
              "5000 two- and four-byte character pairs arrive")
        check(("\u00e9\U0001F600" * 5000 + "<e>").encode() in c.output[sid], "the characters join up across chunks")
        check(c.base64_chunks >= 2, "a character cut between chunks comes as base64 " + repr(c.sizes[-12:]))
        await c.send({"action": "close", "sessionId": sid})
        await c.send({"action": "input", "sessionId": sid, "data": "echo x\n"})
        check(await c.wait_error("Session not found"), "input after close: Session not found")

        if shutil.which("bash"):
            b = await c.create(shell="bash")
            check(await c.run(b, "echo bash-$BASH_VERSINFO\n", b"bash-5"), "bash runs")
            await c.send({"action": "input", "sessionId": b, "data": "exit\n"})
            check(await c.wait_error("Terminal closed: "), "exit ends the session with Terminal closed")

        ids = []
        for _ in range(10):
            ids.append(await c.create(shell="/bin/sh"))
        check(all(ids), "ten sessions open " + repr(c.errors[-3:]))
        check(await c.create(shell="/bin/sh") is None, "an eleventh is refused")
        check(c.errors[-1] == "Failed to create session: maximum number of sessions (10) reached",
              "with the limit's text")
        for i in ids:
            await c.send({"action": "close", "sessionId": i})

    # A closed connection ends its sessions.
    async with connect() as ws:
        c = Client(ws)
        sid = await c.create(shell="/bin/sh")
        check(await c.run(sid, 'echo "p""id=$$;"\n', b";\r\n"), "the shell tells its pid")
        pid = int(re.search(rb"pid=(\d+);", c.output[sid]).group(1))
    end = time.monotonic() + 15
    alive = True
    while alive and time.monotonic() < end:
        try:
            os.kill(pid, 0)
            await asyncio.sleep(0.05)
        except ProcessLookupError:
            alive = False
    check(not alive, "closing the connection ended its shell")


try:
    asyncio.run(main())
except Failure as f:
    print("FAIL", f, flush=True)
    sys.exit(1)
