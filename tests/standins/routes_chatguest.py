"""A daemon's guest routes for one chat thread, mounted under /chatguest (a channel blob's url is
"<stand-in>/chatguest"); the token is the path segment after it. Every request is journalled.

POST /chatguest/{token}/msg/send    {"message": text}: appends {"from": "guest", "body": the body}
                                    and answers {"seq": its 1-based position}
GET  /chatguest/{token}/msg/recv    ?since=n[&wait=s]: {"entries": the entries after n, "cursor":
                                    their count}; with a wait and nothing new, the answer is held
                                    until an entry arrives or s seconds pass (a long poll)
POST /chatguest/{token}/msg/close   marks the thread closed: {"ok": true}; a closed thread's routes
                                    answer 404 {"error": "unknown thread"}

Switch `chatguest_seed` {token: [entry, ...]}: the threads that exist and the entries each starts
with (read when the token is first used); any other token answers 404. A guest carries no bearer:
a request with an Authorization header, a send body other than {"message": text} and a recv
without `since` answer 400.
"""

import asyncio
import json

from aiohttp import web


def setup(app, standin):
    threads = {}

    def refuse(text):
        raise web.HTTPBadRequest(text=json.dumps({"error": text}), content_type="application/json")

    def thread(request):
        if "Authorization" in request.headers:
            refuse("a guest request carries no bearer")
        token = request.match_info["token"]
        if token not in threads:
            seeds = standin.switch("chatguest_seed") or {}
            if token not in seeds:
                raise web.HTTPNotFound(text='{"error": "unknown thread"}', content_type="application/json")
            threads[token] = {"entries": list(seeds[token]), "closed": False, "changed": asyncio.Event()}
        t = threads[token]
        if t["closed"]:
            raise web.HTTPNotFound(text='{"error": "unknown thread"}', content_type="application/json")
        return t

    async def send(request: web.Request):
        t = thread(request)
        body = await request.json()
        if not isinstance(body, dict) or set(body) != {"message"} or not isinstance(body["message"], str):
            refuse('the body must be {"message": text}')
        t["entries"].append({"from": "guest", "body": body})
        t["changed"].set()
        t["changed"] = asyncio.Event()
        return web.json_response({"seq": len(t["entries"])})

    async def recv(request: web.Request):
        t = thread(request)
        if "since" not in request.query:
            refuse("since is required")
        since = int(request.query["since"])
        wait = float(request.query.get("wait", "0"))
        if len(t["entries"]) <= since and wait > 0:
            try:
                await asyncio.wait_for(t["changed"].wait(), wait)
            except asyncio.TimeoutError:
                pass
        return web.json_response({"entries": t["entries"][since:], "cursor": len(t["entries"])})

    async def close(request: web.Request):
        thread(request)["closed"] = True
        return web.json_response({"ok": True})

    app.router.add_post("/chatguest/{token}/msg/send", send)
    app.router.add_get("/chatguest/{token}/msg/recv", recv)
    app.router.add_post("/chatguest/{token}/msg/close", close)
