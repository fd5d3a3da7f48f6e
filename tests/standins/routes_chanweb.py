"""The vexil server's public channel address: a browser's request to a channel a machine hosts is
relayed to that machine's channel service as a `channelHttp` call, and the reply becomes the
HTTP response.

ANY /ch/<channel>/<rest>   relayed to the service `tarnkit-channels-<machine>` (the switch
    chanweb_machine, default "m-1") as channelHttp {channel, method, path: rest, key: the bearer
    credential (else the `key` query parameter), body, query, base_url: this server's own
    http://<host>/ch/<channel>}. The reply's status, content type, headers and body are answered
    as they are; a channel the machine does not host is 404 "channel not hosted", a call that
    finds no machine or gets no answer is 502 with the stand-in's error.
"""

from aiohttp import web


def bearer(request) -> str:
    auth = request.headers.get("authorization", "")
    return auth[7:].strip() if auth[:7].lower() == "bearer " else ""


def setup(app, standin):
    async def relay(request: web.Request):
        channel = request.match_info["channel"]
        query = dict(request.query)
        key = bearer(request) or query.pop("key", "")
        body = (await request.read()).decode("utf-8", "replace")  # read once already, for the journal
        kwargs = {"channel": channel, "method": request.method, "path": request.match_info["rest"], "key": key,
                  "body": body, "query": query, "base_url": f"http://{request.host}/ch/{channel}"}
        machine = standin.switch("chanweb_machine", "m-1")
        call = standin.state["mesh"]["call"]
        status, reply = await call({"service": f"tarnkit-channels-{machine}", "method": "channelHttp", "args": [],
                                    "kwargs": kwargs, "user": "user-9", "ws": "ws-9", "timeout": 60})
        if status != 200 or not reply.get("ok"):
            return web.json_response({"error": "relay failed", "detail": reply}, status=502)
        out = reply.get("result") or {}
        if not out.get("hosted"):
            return web.json_response({"error": "channel not hosted"}, status=404)
        resp = web.Response(status=out.get("status", 500), body=(out.get("body") or "").encode("utf-8"))
        resp.headers["content-type"] = out.get("content_type") or "application/octet-stream"
        for name, value in out.get("headers") or []:
            if name.lower() != "content-length":
                resp.headers.add(name, value)
        return resp

    app.router.add_route("*", "/ch/{channel}/{rest:.*}", relay)
