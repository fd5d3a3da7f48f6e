"""Stand-in for the local HTTP server behind a tunnel (the origin a connector publishes).

Run: /usr/bin/python3 tests/standins/tunnel_origin.py
Prints {"port": N} once it listens on 127.0.0.1, then serves until its standard input closes.

Routes:
  ANY  /echo[...]           JSON: method, path, query, raw headers, body length and sha256
  GET  /big?size=N          N bytes of a fixed pattern with a content-length
  GET  /chunked?size=N&piece=M   N bytes sent chunked in pieces of M
  GET  /head                10 bytes (HEAD answers with content-length 10 and no body)
  ANY  /status/{code}       an empty answer with that status
  GET  /ws/echo             WebSocket echo; the text "close <code> [reason]" closes with that code,
                            "drop" drops the TCP connection, "ping <x>" sends a ping; a requested
                            sub-protocol "chat" is chosen; the answer carries x-origin: yes
  GET  /ws/refuse           404 to an upgrade
Control: GET /_standin/journal, POST /_standin/reset, POST /_standin/switch (as server.py).
"""

import asyncio
import hashlib

from aiohttp import WSMsgType, web

from serving import request_entry, serve

PATTERN = bytes(range(256))


def pattern(n: int) -> bytes:
    return (PATTERN * (n // 256 + 1))[:n]


def build_app(state):
    journal = state["journal"]

    async def echo(req: web.Request):
        body = await req.read()
        entry = request_entry("http", req)
        entry.update(body_len=len(body), body_sha256=hashlib.sha256(body).hexdigest())
        journal.append(entry)
        return web.json_response(entry)

    async def big(req: web.Request):
        n = int(req.query.get("size", "0"))
        return web.Response(body=pattern(n), content_type="application/octet-stream")

    async def chunked(req: web.Request):
        n = int(req.query.get("size", "0"))
        piece = int(req.query.get("piece", "65536"))
        resp = web.StreamResponse()
        resp.enable_chunked_encoding()
        resp.content_type = "application/octet-stream"
        await resp.prepare(req)
        data = pattern(n)
        for i in range(0, n, piece):
            await resp.write(data[i:i + piece])
        await resp.write_eof()
        return resp

    # Announces `announce` bytes, sends `size` of them and drops the connection.
    async def short(req: web.Request):
        n = int(req.query.get("size", "0"))
        resp = web.StreamResponse()
        resp.content_type = "application/octet-stream"
        resp.content_length = int(req.query.get("announce", "0"))
        await resp.prepare(req)
        await resp.write(pattern(n))
        req.transport.close()
        return resp

    async def head(req: web.Request):
        return web.Response(body=b"0123456789", content_type="text/plain")

    async def status(req: web.Request):
        return web.Response(status=int(req.match_info["code"]))

    async def ws_echo(req: web.Request):
        journal.append(request_entry("ws-open", req))
        ws = web.WebSocketResponse(protocols=("chat",))
        ws.headers["x-origin"] = "yes"
        ws.headers["x-other"] = "1"
        await ws.prepare(req)
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                journal.append({"kind": "ws", "dir": "in", "type": "text", "text": msg.data})
                if msg.data.startswith("close "):
                    parts = msg.data.split(" ", 2)
                    await ws.close(code=int(parts[1]), message=(parts[2] if len(parts) > 2 else "").encode())
                    break
                if msg.data == "drop":
                    req.transport.abort()
                    break
                if msg.data.startswith("ping "):
                    await ws.ping(msg.data[5:].encode())
                    continue
                await ws.send_str(msg.data)
            elif msg.type == WSMsgType.BINARY:
                journal.append({"kind": "ws", "dir": "in", "type": "binary", "len": len(msg.data)})
                await ws.send_bytes(msg.data)
            elif msg.type == WSMsgType.PONG:
                journal.append({"kind": "ws", "dir": "in", "type": "pong", "text": msg.data.decode("utf-8", "replace")})
        journal.append({"kind": "ws-closed", "code": ws.close_code})
        return ws

    async def ws_refuse(req: web.Request):
        return web.Response(status=404, text="no socket here")

    async def get_journal(_req):
        return web.json_response(journal)

    async def reset(_req):
        journal.clear()
        return web.json_response({"ok": True})

    async def set_switch(req):
        state["switches"].update(await req.json())
        return web.json_response(state["switches"])

    app = web.Application(client_max_size=256 * 1024 * 1024)
    app.router.add_get("/_standin/journal", get_journal)
    app.router.add_post("/_standin/reset", reset)
    app.router.add_post("/_standin/switch", set_switch)
    app.router.add_get("/big", big)
    app.router.add_get("/chunked", chunked)
    app.router.add_get("/head", head)
    app.router.add_get("/short", short)
    app.router.add_route("*", "/status/{code}", status)
    app.router.add_get("/ws/echo", ws_echo)
    app.router.add_get("/ws/refuse", ws_refuse)
    app.router.add_route("*", "/echo", echo)
    app.router.add_route("*", "/echo/{tail:.*}", echo)
    return app


async def main():
    state = {"journal": [], "switches": {}}
    await serve([build_app(state)])


if __name__ == "__main__":
    asyncio.run(main())
