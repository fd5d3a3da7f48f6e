"""Stand-in for the vexil tunnel edge.

Run: /usr/bin/python3 tests/standins/tunnel_edge.py [--switch NAME=JSON ...]
Prints {"port": EDGE, "public_port": PUBLIC} once both listen on 127.0.0.1, then serves until its
standard input closes.

Edge port: GET /t/{id} is the connector's WebSocket; GET /connect is the same for a provisioned
tunnel, which its bearer token (any non-empty one) names, so its visitors come to /{token}/{rest}. The bearer token must equal the switch
"token" (default "secret"), else 401; the switch "reject_status" answers every dial with that
status. Each accepted dial is journalled ({"kind": "connect", ...}) with its headers.

Public port: /{id}/{rest} is a visitor's request for the tunnel {id}; it becomes RequestHead,
RequestData (in pieces of "upload_piece" bytes, default 512 KiB, within a 4 MiB request window
that the connector's Window frames refill), RequestEnd; the answer streams back and every
ResponseData is granted back as credit once forwarded. A visitor WebSocket becomes WsOpen and is
relayed. Visitor-supplied x-tarnkit-* headers are dropped; the header x-test-visitor picks an
identity from VISITORS (or the switch "visitors") that the edge adds as x-tarnkit-user,
x-tarnkit-email and x-tarnkit-workspace.

Control on the public port:
  GET  /_standin/journal, POST /_standin/reset, POST /_standin/switch   (as server.py)
  GET  /_standin/tunnels               {id: {"connected": bool, "connects": n}}
  POST /_standin/revoke   {"id", "reason"}   closes the connector link with 4003 and the reason
                                             (or the raw bytes of "reason_b64")
  POST /_standin/control_close {"id"}        sends a ControlClose frame
  POST /_standin/drop     {"id"}             drops the connector's TCP connection
  POST /_standin/frame    {"id", "b64", "pad"?}
                                             sends raw bytes as one binary message, followed by
                                             "pad" zero bytes when given
"""

import argparse
import asyncio
import base64
import json

from aiohttp import WSMsgType, web

from serving import serve

VISITORS = {
    "alice": {"user": "u-alice", "email": "Alice@Example.com", "workspace": "ws-a"},
    "bob": {"user": "u-bob", "email": "bob@example.com", "workspace": "ws-b"},
}

WINDOW = 4 * 1024 * 1024
HOP = {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection", "content-length", "host"}

# ---- frame codec ---------------------------------------------------------------------------------


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def lp(b):
    if isinstance(b, str):
        b = b.encode()
    return varint(len(b)) + b


def hdrs(pairs):
    return varint(len(pairs)) + b"".join(lp(k) + lp(v) for k, v in pairs)


def enc(tag, rid, payload=b""):
    return bytes([tag]) + varint(rid) + payload


class Reader:
    def __init__(self, b):
        self.b, self.p = b, 0

    def varint(self):
        v, s = 0, 0
        while True:
            c = self.b[self.p]
            self.p += 1
            v |= (c & 0x7F) << s
            if not c & 0x80:
                return v
            s += 7

    def bytes(self):
        n = self.varint()
        d = self.b[self.p:self.p + n]
        self.p += n
        return d

    def text(self):
        return self.bytes().decode()

    def headers(self):
        return [(self.text(), self.text()) for _ in range(self.varint())]

    def flag(self):
        c = self.b[self.p]
        self.p += 1
        return bool(c & 1)


def dec(b):
    r = Reader(b)
    tag = b[0]
    r.p = 1
    rid = r.varint()
    f = {"tag": tag, "rid": rid}
    if tag == 0x01:
        f["version"] = r.varint()
    elif tag == 0x14:
        f["credit"] = r.varint()
    elif tag == 0x20:
        f["status"] = r.varint()
        f["headers"] = r.headers()
        f["has_body"] = r.flag()
    elif tag == 0x21:
        f["data"] = r.bytes()
    elif tag == 0x23:
        f["status"] = r.varint()
        f["message"] = r.text()
    elif tag == 0x31:
        f["headers"] = r.headers()
    elif tag == 0x32:
        f["binary"] = r.flag()
        f["data"] = r.bytes()
    elif tag == 0x33:
        f["code"] = r.varint()
        f["reason"] = r.text()
    return f


# ---- tunnels -------------------------------------------------------------------------------------


class Tunnel:
    def __init__(self, ws, request):
        self.ws = ws
        self.request = request
        self.next_rid = 1
        self.exchanges = {}  # rid -> asyncio.Queue of decoded frames
        self.credit = {}     # rid -> [available, asyncio.Event]
        self.send_lock = asyncio.Lock()
        self.control = asyncio.Queue()

    async def send(self, data):
        async with self.send_lock:
            await self.ws.send_bytes(data)

    def open(self):
        rid = self.next_rid
        self.next_rid += 1
        self.exchanges[rid] = asyncio.Queue()
        self.credit[rid] = [WINDOW, asyncio.Event()]
        return rid

    def close_rid(self, rid):
        self.exchanges.pop(rid, None)
        self.credit.pop(rid, None)


class Edge:
    def __init__(self, switches):
        self.switches = switches
        self.journal = []
        self.tunnels = {}
        self.connects = {}

    def visitors(self):
        return self.switches.get("visitors", VISITORS)

    def record(self, e):
        self.journal.append(e)

    def visitor_headers(self, request):
        out = []
        for k, v in request.headers.items():
            lk = k.lower()
            if lk.startswith("x-tarnkit-") or lk in HOP and lk != "host" or lk == "x-test-visitor":
                continue
            out.append((k, v))
        who = self.visitors().get(request.headers.get("x-test-visitor", ""))
        if who:
            out.append(("x-tarnkit-user", who["user"]))
            if who.get("email"):
                out.append(("x-tarnkit-email", who["email"]))
            if who.get("workspace"):
                out.append(("x-tarnkit-workspace", who["workspace"]))
        return out

    # -- connector side --

    async def connector(self, request):
        if "id" in request.match_info:
            tid = request.match_info["id"]
        else:
            # A provisioned tunnel dials /connect: its bearer token names it, and any token is taken.
            auth = request.headers.get("Authorization", "")
            if not auth.startswith("Bearer ") or not auth[7:]:
                self.record({"kind": "rejected", "id": "", "status": 401,
                             "headers": [[k, v] for k, v in request.headers.items()]})
                return web.Response(status=401, text="no token")
            tid = auth[7:]
        reject = self.switches.get("reject_status")
        headers = [[k, v] for k, v in request.headers.items()]
        if reject:
            self.record({"kind": "rejected", "id": tid, "status": reject, "headers": headers})
            return web.Response(status=int(reject), text="rejected")
        token = self.switches.get("token", "secret") if "id" in request.match_info else tid
        if request.headers.get("Authorization") != f"Bearer {token}":
            self.record({"kind": "rejected", "id": tid, "status": 401, "headers": headers})
            return web.Response(status=401, text="bad token")
        ws = web.WebSocketResponse(max_msg_size=0, autoping=True)
        await ws.prepare(request)
        self.connects[tid] = self.connects.get(tid, 0) + 1
        self.record({"kind": "connect", "id": tid, "headers": headers})
        t = Tunnel(ws, request)
        self.tunnels[tid] = t
        try:
            # One task reads the link and carries out control actions, so a close is never
            # raced by a concurrent reader.
            recv = ctl = None
            while True:
                recv = recv or asyncio.ensure_future(ws.receive())
                ctl = ctl or asyncio.ensure_future(t.control.get())
                done, _ = await asyncio.wait({recv, ctl}, return_when=asyncio.FIRST_COMPLETED)
                if ctl in done:
                    action, body = ctl.result()
                    ctl = None
                    if action == "revoke":
                        recv.cancel()
                        reason = (base64.b64decode(body["reason_b64"]) if "reason_b64" in body
                                  else body.get("reason", "").encode())
                        await ws.close(code=4003, message=reason)
                        break
                    if action == "drop":
                        recv.cancel()
                        request.transport.abort()
                        break
                    if action == "control_close":
                        await t.send(enc(0x03, 0, varint(1000) + lp("bye")))
                    elif action == "frame":
                        try:
                            await t.send(base64.b64decode(body["b64"]) + bytes(body.get("pad", 0)))
                        except ConnectionError:
                            break
                    continue
                msg = recv.result()
                recv = None
                if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                    break
                if msg.type == WSMsgType.BINARY:
                    try:
                        f = dec(msg.data)
                    except Exception:
                        continue
                    if f["tag"] == 0x01:
                        self.record({"kind": "hello", "id": tid, "version": f["version"]})
                        continue
                    if f["tag"] == 0x14:
                        c = t.credit.get(f["rid"])
                        self.record({"kind": "window", "id": tid, "rid": f["rid"], "credit": f["credit"]})
                        if c:
                            c[0] += f["credit"]
                            c[1].set()
                        continue
                    if f["tag"] == 0x21:
                        self.record({"kind": "response-data", "id": tid, "rid": f["rid"], "len": len(f["data"])})
                    q = t.exchanges.get(f["rid"])
                    if q:
                        q.put_nowait(f)
                elif msg.type == WSMsgType.TEXT:
                    self.record({"kind": "text", "id": tid, "text": msg.data})
            if ctl:
                ctl.cancel()
        finally:
            self.record({"kind": "disconnect", "id": tid})
            if self.tunnels.get(tid) is t:
                del self.tunnels[tid]
            for q in t.exchanges.values():
                q.put_nowait({"tag": -1})
        return ws

    # -- visitor side --

    async def visitor(self, request):
        tid = request.match_info["id"]
        t = self.tunnels.get(tid)
        if t is None:
            return web.Response(status=502, text="tunnel offline")
        target = "/" + request.match_info["rest"]
        if request.query_string:
            target += "?" + request.query_string
        headers = self.visitor_headers(request)
        if request.headers.get("Upgrade", "").lower() == "websocket":
            return await self.visitor_ws(request, t, target, headers)
        rid = t.open()
        q = t.exchanges[rid]
        has_body = request.can_read_body
        try:
            await t.send(enc(0x10, rid, lp(request.method) + lp(target) + hdrs(headers) + bytes([1 if has_body else 0])))
            if has_body:
                piece = int(self.switches.get("upload_piece", 512 * 1024))
                sent = 0
                while True:
                    data = await request.content.read(piece)
                    if not data:
                        break
                    c = t.credit.get(rid)
                    while c and c[0] < len(data):
                        c[1].clear()
                        await c[1].wait()
                    if c:
                        c[0] -= len(data)
                    await t.send(enc(0x11, rid, lp(data)))
                    sent += len(data)
                await t.send(enc(0x12, rid))
            f = await q.get()
            if f["tag"] == 0x23:
                return web.Response(status=f["status"], text=f["message"],
                                    headers={"x-edge-response-error": "1"})
            if f["tag"] != 0x20:
                return web.Response(status=502, text="tunnel dropped")
            resp = web.StreamResponse(status=f["status"])
            for k, v in f["headers"]:
                if k.lower() in HOP - {"content-length"}:
                    continue
                resp.headers.add(k, v)
            await resp.prepare(request)
            if f["has_body"]:
                while True:
                    f = await q.get()
                    if f["tag"] == 0x21:
                        await resp.write(f["data"])
                        await t.send(enc(0x14, rid, varint(len(f["data"]))))
                    elif f["tag"] == 0x22:
                        break
                    else:
                        # Error or drop mid-body: cut the visitor's connection.
                        request.transport.abort() if request.transport else None
                        return resp
            else:
                f = await q.get()
            await resp.write_eof()
            return resp
        finally:
            t.close_rid(rid)

    async def visitor_ws(self, request, t, target, headers):
        rid = t.open()
        q = t.exchanges[rid]
        try:
            await t.send(enc(0x30, rid, lp(target) + hdrs(headers)))
            f = await q.get()
            if f["tag"] == 0x33:
                return web.Response(status=502, text=f"ws closed {f['code']}: {f['reason']}",
                                    headers={"x-ws-close-code": str(f["code"])})
            if f["tag"] != 0x31:
                return web.Response(status=502, text="tunnel dropped")
            protos = [v for k, v in f["headers"] if k == "sec-websocket-protocol"]
            extra = {k: v for k, v in f["headers"] if k.startswith("x-")}
            ws = web.WebSocketResponse(protocols=tuple(protos))
            ws.headers.update(extra)
            await ws.prepare(request)

            recv = got = None
            while True:
                recv = recv or asyncio.ensure_future(ws.receive())
                got = got or asyncio.ensure_future(q.get())
                done, _ = await asyncio.wait({recv, got}, return_when=asyncio.FIRST_COMPLETED)
                if got in done:
                    f = got.result()
                    got = None
                    if f["tag"] == 0x32:
                        if f["binary"]:
                            await ws.send_bytes(f["data"])
                        else:
                            await ws.send_str(f["data"].decode())
                        continue
                    recv.cancel()
                    if f["tag"] == 0x33:
                        self.record({"kind": "ws-close", "rid": rid, "code": f["code"], "reason": f["reason"]})
                        code = f["code"] if f["code"] not in (1005, 1006) else 1011
                        await ws.close(code=code, message=f["reason"].encode())
                    else:
                        await ws.close(code=1011, message=b"tunnel dropped")
                    break
                msg = recv.result()
                recv = None
                if msg.type == WSMsgType.TEXT:
                    await t.send(enc(0x32, rid, b"\x00" + lp(msg.data)))
                elif msg.type == WSMsgType.BINARY:
                    await t.send(enc(0x32, rid, b"\x01" + lp(msg.data)))
                else:
                    got.cancel()
                    await t.send(enc(0x33, rid, varint(ws.close_code or 1000) + lp("")))
                    break
            return ws
        finally:
            t.close_rid(rid)

    # -- control --

    async def control(self, request):
        action = request.match_info["action"]
        if action == "journal":
            return web.json_response(self.journal)
        if action == "tunnels":
            return web.json_response({k: {"connected": k in self.tunnels, "connects": v}
                                      for k, v in self.connects.items()})
        body = await request.json() if request.can_read_body else {}
        if action == "reset":
            self.journal.clear()
            return web.json_response({"ok": True})
        if action == "switch":
            self.switches.update(body)
            return web.json_response(self.switches)
        t = self.tunnels.get(body.get("id"))
        if t is None:
            return web.json_response({"ok": False, "error": "no such tunnel"}, status=404)
        if action not in ("revoke", "control_close", "drop", "frame"):
            return web.json_response({"ok": False}, status=404)
        t.control.put_nowait((action, body))
        return web.json_response({"ok": True})


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--switch", action="append", default=[], metavar="NAME=JSON")
    args = ap.parse_args()
    switches = {}
    for s in args.switch:
        k, _, v = s.partition("=")
        switches[k] = json.loads(v)
    edge = Edge(switches)

    edge_app = web.Application()
    edge_app.router.add_get("/t/{id}", edge.connector)
    edge_app.router.add_get("/connect", edge.connector)
    edge_app.router.add_route("*", "/_standin/{action}", edge.control)
    public = web.Application(client_max_size=256 * 1024 * 1024)
    public.router.add_route("*", "/_standin/{action}", edge.control)
    public.router.add_route("*", "/{id}/{rest:.*}", edge.visitor)

    await serve([edge_app, public], names=("port", "public_port"))


if __name__ == "__main__":
    asyncio.run(main())
