"""A daemon's guest routes for one chat thread, mounted under /chatguest (a channel blob's url is
"<stand-in>/chatguest"); the token is the path segment after it. Every request is journalled.

POST /chatguest/{token}/msg/send    {"message": text}: appends {"from": "guest", "body": the body}
                                    and answers {"seq": its 1-based position}
GET  /chatguest/{token}/msg/recv    ?since=n[&wait=s]: {"entries": the entries after n, "cursor":
                                    their count}; with a wait and nothing new, the answer is held
                                    until an entry arrives or s seconds pass (a long poll)
POST /chatguest/{token}/msg/close   marks the thread closed: {"ok": true}; a closed thread's routes
                                    answer 404 {"error": "unknown thread"}

Switch `chatguest_seed` {token: [entry, ...]}: the entries a thread starts with (read when the
token is first used).
"""

import asyncio

from aiohttp import web


def setup(app, standin):
    threads = {}

    def thread(token):
        if token not in threads:
            seed = (standin.switch("chatguest_seed") or {}).get(token, [])
            threads[token] = {"entries": list(seed), "closed": False, "changed": asyncio.Event()}
        t = threads[token]
        if t["closed"]:
            raise web.HTTPNotFound(text='{"error": "unknown thread"}', content_type="application/json")
        return t

    async def send(request: web.Request):
        t = thread(request.match_info["token"])
        body = await request.json()
        t["entries"].append({"from": "guest", "body": body})
        t["changed"].set()
        t["changed"] = asyncio.Event()
        return web.json_response({"seq": len(t["entries"])})

    async def recv(request: web.Request):
        t = thread(request.match_info["token"])
        since = int(request.query.get("since", "0"))
        wait = float(request.query.get("wait", "0"))
        if len(t["entries"]) <= since and wait > 0:
            try:
                await asyncio.wait_for(t["changed"].wait(), wait)
            except asyncio.TimeoutError:
                pass
        return web.json_response({"entries": t["entries"][since:], "cursor": len(t["entries"])})

    async def close(request: web.Request):
        thread(request.match_info["token"])["closed"] = True
        return web.json_response({"ok": True})

    app.router.add_post("/chatguest/{token}/msg/send", send)
    app.router.add_get("/chatguest/{token}/msg/recv", recv)
    app.router.add_post("/chatguest/{token}/msg/close", close)
