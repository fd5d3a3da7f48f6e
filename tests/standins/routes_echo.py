"""A probe route that answers with what it received; the harness's own tests use it."""

from aiohttp import web, WSMsgType


def setup(app, standin):
    async def echo(request: web.Request):
        status = int(standin.switch("echo_status", 200))
        body = await request.read()
        return web.json_response(
            {"method": request.method, "path": request.path, "body": body.decode("utf-8", "replace")},
            status=status)

    async def ws_echo(request: web.Request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                standin.record_ws(request.path, "in", "text", msg.data)
                await ws.send_str(msg.data)
                standin.record_ws(request.path, "out", "text", msg.data)
            elif msg.type == WSMsgType.BINARY:
                standin.record_ws(request.path, "in", "binary", msg.data)
                await ws.send_bytes(msg.data)
                standin.record_ws(request.path, "out", "binary", msg.data)
        return ws

    app.router.add_route("*", "/_probe/echo", echo)
    app.router.add_get("/_probe/ws", ws_echo)
