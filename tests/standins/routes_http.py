"""Plain HTTP answers for the HTTP client's tests: a status, body and headers chosen by the test,
an answer that never comes, a body that arrives slowly, a large body, and server-sent event
streams written chunk by chunk exactly as the test lays them out."""

import asyncio
import base64

from aiohttp import web


def setup(app, standin):
    async def answer(request: web.Request):
        # ?status=N&body=TEXT&ctype=TYPE&header=name:value (repeatable)
        q = request.query
        status = int(q.get("status", "200"))
        body = q.get("body", "").encode("utf-8")
        headers = {}
        if "ctype" in q:
            headers["Content-Type"] = q["ctype"]
        resp = web.Response(status=status, body=body if status not in (204, 304) else None, headers=headers)
        for h in q.getall("header", []):
            name, _, value = h.partition(":")
            resp.headers.add(name, value)
        return resp

    async def silent(request: web.Request):
        # Accepts the request and never answers (the handler ends when the client hangs up).
        await asyncio.sleep(float(request.query.get("secs", "30")))
        return web.Response(text="late")

    async def slow(request: web.Request):
        # The head at once, then the body in `parts` pieces `delay` seconds apart.
        parts = int(request.query.get("parts", "3"))
        delay = float(request.query.get("delay", "0.05"))
        piece = request.query.get("piece", "x").encode("utf-8")
        resp = web.StreamResponse(status=200)
        resp.content_length = len(piece) * parts
        await resp.prepare(request)
        for i in range(parts):
            if i:
                await asyncio.sleep(delay)
            await resp.write(piece)
        await resp.write_eof()
        return resp

    async def big(request: web.Request):
        return web.Response(body=b"x" * int(request.query["bytes"]))

    async def events(request: web.Request):
        # The posted JSON lays the stream out: {"status", "content_type", "delay",
        # "chunks": [text | {"b64": ...} | {"fill": char, "bytes": n}]}; each chunk goes out on
        # its own, `delay` apart (a fill in pieces of 64 KiB, as fast as the client reads).
        layout = await request.json()
        resp = web.StreamResponse(status=int(layout.get("status", 200)))
        resp.content_type = layout.get("content_type", "text/event-stream")
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        delay = float(layout.get("delay", 0.05))
        for i, chunk in enumerate(layout.get("chunks", [])):
            if i:
                await asyncio.sleep(delay)
            if isinstance(chunk, dict) and "fill" in chunk:
                left = int(chunk["bytes"])
                piece = chunk["fill"].encode("utf-8") * 65536
                try:
                    while left > 0:
                        await resp.write(piece[:left])
                        left -= len(piece)
                except ConnectionError:
                    return resp
                continue
            data = base64.b64decode(chunk["b64"]) if isinstance(chunk, dict) else chunk.encode("utf-8")
            await resp.write(data)
        await resp.write_eof()
        return resp

    app.router.add_route("*", "/_http/answer", answer)
    app.router.add_route("*", "/_http/silent", silent)
    app.router.add_get("/_http/slow", slow)
    app.router.add_get("/_http/big", big)
    app.router.add_post("/_http/events", events)
