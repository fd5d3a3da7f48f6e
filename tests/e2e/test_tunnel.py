"""The one-shot tunnel connector (`tarn ws://... host:port [token]`) against the edge and origin
stand-ins: HTTP exchanges, large bodies, uploads and WebSockets across the tunnel, and how the
connector reacts to rejection, errors, revocation and dropped links."""

import asyncio
import hashlib
import json
import os
import sys
import threading
import time
import urllib.request

import aiohttp
import pytest
from harness import StandinProcess

MiB = 1024 * 1024
PATTERN = bytes(range(256))


def pattern(n):
    return (PATTERN * (n // 256 + 1))[:n]


class Server(StandinProcess):
    """One stand-in script as a child process, stopped by closing its standard input."""

    def __init__(self, script, *args):
        super().__init__(script=script, args=args)

    def control(self, path, body=None, port=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{port or self.port}/_standin/{path}", data=data,
                                     method="POST" if data is not None else "GET",
                                     headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())


class Connector:
    """A running one-shot connector whose standard error is collected line by line."""

    def __init__(self, tarn, *args, env=None):
        self.proc = tarn.start(*args, env=env)
        self.lines = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, pred, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in list(self.lines):
                if pred(line):
                    return line
            time.sleep(0.02)
        raise AssertionError(f"no such line in {self.lines}")

    def count(self, pred):
        return sum(1 for line in list(self.lines) if pred(line))

    def wait_exit(self, timeout=20):
        code = self.proc.wait(timeout=timeout)
        self.thread.join(timeout=5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def origin():
    s = Server("tunnel_origin.py")
    yield s
    s.stop()


@pytest.fixture
def edge():
    s = Server("tunnel_edge.py")
    s.public = s.ready["public_port"]
    yield s
    s.stop()


def wait_connects(edge, tid, n, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        t = edge.control("tunnels").get(tid)
        if t and t["connected"] and t["connects"] >= n:
            return
        time.sleep(0.02)
    raise AssertionError(f"tunnel {tid} never reached {n} connects: {edge.control('tunnels')}")


@pytest.fixture
def tunnel(tarn, edge, origin):
    c = Connector(tarn, f"ws://127.0.0.1:{edge.port}/t/t1", f"127.0.0.1:{origin.port}", "secret",
                  env={"TARNKIT_RECONNECT_MS": "50"})
    wait_connects(edge, "t1", 1)
    yield c
    c.stop()


def run(coro):
    return asyncio.run(coro)


def test_http_exchanges_cross_the_tunnel(tunnel, edge, origin):
    base = f"http://127.0.0.1:{edge.public}/t1"
    upload = os.urandom(5 * MiB)

    async def go():
        async with aiohttp.ClientSession() as s:
            # Identity comes from the edge: a visitor's own x-tarnkit-* headers never pass.
            async with s.get(base + "/echo/a?x=1", headers={"x-test-visitor": "alice", "x-tarnkit-user": "mallory",
                                                            "X-Custom": "c"}) as r:
                assert r.status == 200
                echo = await r.json()
            async with s.get(base + f"/big?size={5 * MiB}") as r:
                big = await r.read()
            async with s.get(base + f"/chunked?size={3 * MiB}&piece=700000") as r:
                chunked = await r.read()
            async with s.post(base + "/echo", data=upload) as r:
                up = await r.json()
            async with s.head(base + "/head") as r:
                head = (r.status, r.headers.get("content-length"), await r.read())
            async with s.get(base + "/status/204") as r:
                no_content = r.status
        return echo, big, chunked, up, head, no_content

    echo, big, chunked, up, head, no_content = run(go())
    assert tunnel.lines[0] == (f"[tarn] tunnel=ws://127.0.0.1:{edge.port}/t/t1 -> local=127.0.0.1:{origin.port} "
                               "(token: set)")
    assert echo["path"] == "/echo/a" and echo["query"] == "x=1"
    ids = [(k.lower(), v) for k, v in echo["headers"] if k.lower().startswith("x-tarnkit-")]
    assert ids == [("x-tarnkit-user", "u-alice"), ("x-tarnkit-email", "Alice@Example.com"),
                   ("x-tarnkit-workspace", "ws-a")]
    assert ["X-Custom", "c"] in echo["headers"]
    assert big == pattern(5 * MiB)
    assert chunked == pattern(3 * MiB)
    assert up["body_len"] == len(upload) and up["body_sha256"] == hashlib.sha256(upload).hexdigest()
    assert head == (200, "10", b"")
    assert no_content == 204

    journal = edge.control("journal")
    assert {"kind": "hello", "id": "t1", "version": 3} in journal
    connect = next(e for e in journal if e["kind"] == "connect")
    assert ["Authorization", "Bearer secret"] in connect["headers"]
    pieces = [e["len"] for e in journal if e["kind"] == "response-data"]
    assert pieces and max(pieces) <= MiB
    # Upload credit comes back in batches of at least 1 MiB.
    credits = [e["credit"] for e in journal if e["kind"] == "window"]
    assert credits and min(credits) >= MiB and sum(credits) <= len(upload)


def test_websocket_pass_through(tunnel, edge, origin):
    base = f"ws://127.0.0.1:{edge.public}/t1"

    async def go():
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(base + "/ws/echo", protocols=("chat",)) as ws:
                assert ws.protocol == "chat"
                await ws.send_str("hello")
                t = await ws.receive(timeout=10)
                await ws.send_bytes(b"\x00\x01")
                b = await ws.receive(timeout=10)
                await ws.send_str("close 4001 bye")
                c = await ws.receive(timeout=10)
            refused = None
            try:
                async with s.ws_connect(base + "/ws/refuse"):
                    pass
            except aiohttp.WSServerHandshakeError as e:
                refused = (e.status, e.headers.get("x-ws-close-code"))
        return t, b, c, ws.close_code, refused

    t, b, c, code, refused = run(go())
    assert t.type == aiohttp.WSMsgType.TEXT and t.data == "hello"
    assert b.type == aiohttp.WSMsgType.BINARY and b.data == b"\x00\x01"
    assert c.type == aiohttp.WSMsgType.CLOSE and code == 4001
    assert refused == (502, "1011")


@pytest.mark.parametrize("reason,text", [({"reason": "policy says no"}, "tunnel revoked: policy says no"),
                                         ({"reason": ""}, "tunnel revoked"),
                                         ({"reason_b64": "//79"}, "tunnel revoked")])  # FF FE FD: not UTF-8
def test_revocation_stops_the_connector(tunnel, edge, reason, text):
    edge.control("revoke", {"id": "t1", **reason})
    assert tunnel.wait_exit() == 0
    assert tunnel.lines[-1] == f"[connector] {text}; not reconnecting"
    assert edge.control("tunnels")["t1"]["connects"] == 1


def test_rejected_token_stops_and_server_errors_retry(tarn, edge, origin):
    c = Connector(tarn, f"ws://127.0.0.1:{edge.port}/t/t2", f"127.0.0.1:{origin.port}", "wrong")
    try:
        assert c.wait_exit() == 0
        assert c.lines[-1] == "[connector] tunnel rejected the token (HTTP 401); not reconnecting"
    finally:
        c.stop()

    edge.control("switch", {"reject_status": 502})
    # The token may also come from the environment, trimmed.
    c = Connector(tarn, f"ws://127.0.0.1:{edge.port}/t/t3", f"127.0.0.1:{origin.port}",
                  env={"TARNKIT_RECONNECT_MS": "+20", "TARNKIT_TUNNEL_TOKEN": " secret "})
    try:
        c.wait_line(lambda l: l.endswith("(token: set)"))
        for _ in range(200):
            if c.count(lambda l: l.startswith("[connector] session ended: ") and l.endswith("; reconnecting")) >= 3:
                break
            time.sleep(0.05)
        assert c.count(lambda l: "502" in l and l.endswith("; reconnecting")) >= 3
        assert c.proc.poll() is None
    finally:
        c.stop()


def test_reconnects_after_close_and_drop(tunnel, edge):
    edge.control("control_close", {"id": "t1"})
    tunnel.wait_line(lambda l: l == "[connector] session closed; reconnecting")
    wait_connects(edge, "t1", 2)
    edge.control("drop", {"id": "t1"})
    wait_connects(edge, "t1", 3)
    # A malformed frame is dropped and the link stays.
    edge.control("frame", {"id": "t1", "b64": "BwA="})
    r = urllib.request.urlopen(f"http://127.0.0.1:{edge.public}/t1/status/204", timeout=10)
    assert r.status == 204
    assert edge.control("tunnels")["t1"]["connects"] == 3


def peak_rss(pid):
    with open(f"/proc/{pid}/status", "rb") as f:
        for line in f:
            if line.startswith(b"VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def test_a_message_past_the_frame_bound_drops_the_link_unread(tunnel, edge):
    before = peak_rss(tunnel.proc.pid)
    # A data frame's head (ResponseData, rid 1) with more bytes than any frame may carry.
    edge.control("frame", {"id": "t1", "b64": "IQE=", "pad": 34 * MiB})
    tunnel.wait_line(lambda l: "exceeds the" in l and "limit; connection closed" in l)
    wait_connects(edge, "t1", 2)
    assert peak_rss(tunnel.proc.pid) - before < 16 * MiB
    r = urllib.request.urlopen(f"http://127.0.0.1:{edge.public}/t1/status/204", timeout=10)
    assert r.status == 204


def test_tunnel_host_addresses_the_request(tarn, edge, origin):
    c = Connector(tarn, f"ws://127.0.0.1:{edge.port}/t/t4", f"127.0.0.1:{origin.port}", "secret",
                  env={"TARNKIT_TUNNEL_HOST": " edge.example "})
    try:
        wait_connects(edge, "t4", 1)
        connect = next(e for e in edge.control("journal") if e["kind"] == "connect")
        assert ["Host", "edge.example"] in connect["headers"]
    finally:
        c.stop()
