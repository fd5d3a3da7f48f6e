"""A probe route that answers with what it received; the harness's own tests use it."""

import asyncio

from aiohttp import web, WSMsgType


def setup(app, standin):
    async def echo(request: web.Request):
        status = int(standin.switch("echo_status", 200))
        body = await request.read()
        return web.json_response(
            {"method": request.method, "path": request.path, "body": body.decode("utf-8", "replace")},
            status=status)

    async def ws_echo(request: web.Request):
        """Echoes every message. A text message "close <code> <reason>" makes the server close
        with that code ("close none" sends a close frame without a code); "drop" cuts the TCP
        connection without a close frame. "pings <n>" sends n pings a millisecond apart beside the
        echo and, once n pongs came back, journals "pongs <n>" as a text message out.
        ?refuse=<status> declines the upgrade."""
        if "refuse" in request.query:
            return web.Response(status=int(request.query["refuse"]), text="upgrade refused")
        # The pongs are counted here, so aiohttp must not answer or swallow control frames itself.
        ws = web.WebSocketResponse(max_msg_size=0, autoping=False)
        pongs = {"want": None, "got": 0}
        # aiohttp lets one send at a time wait for room: the pings and the echo take turns.
        sending = asyncio.Lock()

        async def ping(n):
            for _ in range(n):
                async with sending:
                    await ws.ping()
                await asyncio.sleep(0.001)
        ws.headers["X-Probe"] = "yes"
        await ws.prepare(request)
        async for msg in ws:
            if msg.type == WSMsgType.PING:
                await ws.pong(msg.data)
                continue
            if msg.type == WSMsgType.PONG:
                pongs["got"] += 1
                if pongs["got"] == pongs["want"]:
                    standin.record_ws(request.path, "out", "text", f"pongs {pongs['want']}")
                continue
            if msg.type == WSMsgType.TEXT and msg.data.startswith("pings "):
                pongs["want"] = int(msg.data.split()[1])
                pongs["task"] = asyncio.ensure_future(ping(pongs["want"]))  # held: a task no one holds may vanish
                continue
            if msg.type == WSMsgType.TEXT and msg.data.startswith("close "):
                standin.record_ws(request.path, "in", "text", msg.data)
                _, code, *reason = msg.data.split(" ", 2)
                if code == "none":
                    await ws._writer._send_frame(b"", 0x8)  # close frame with no payload
                    await asyncio.sleep(0.2)
                    request.transport.close()
                else:
                    await ws.close(code=int(code), message=(reason[0] if reason else "").encode())
                return ws
            if msg.type == WSMsgType.TEXT and msg.data == "drop":
                request.transport.close()
                return ws
            if msg.type == WSMsgType.TEXT:
                standin.record_ws(request.path, "in", "text", msg.data)
                async with sending:
                    await ws.send_str(msg.data)
                standin.record_ws(request.path, "out", "text", msg.data)
            elif msg.type == WSMsgType.BINARY:
                standin.record_ws(request.path, "in", "binary", msg.data)
                async with sending:
                    await ws.send_bytes(msg.data)
                standin.record_ws(request.path, "out", "binary", msg.data)
        return ws

    app.router.add_route("*", "/_probe/echo", echo)
    app.router.add_get("/_probe/ws", ws_echo)
