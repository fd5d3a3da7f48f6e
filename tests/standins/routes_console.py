"""The console's operator surface: LLM mounts and organisation policy. A service of its own address,
served only when named (`--routes console`). Every route wants the administrator token as bearer,
switch `admin_token` (default "tok9"); anything else answers 403 {"error": "forbidden: operator surface"}.
Bodies reach the journal byte for byte (the server's journal).

GET  /llm-mounts     {"mounts": <state>}; the mounts start as switch `mounts` (default one, m1).
POST /llm-mounts     {mount, org}: the mount's `org` set (null removes it); a mount it does not hold
    answers 404 {"error": "no such mount"}.
GET  /org-policy     {"orgs": <switch policies>}, only the row of `?org=` when given (default none).
POST /org-policy     {"ok": true}; switch `policy_refuse` (a text) answers every change 409 with that
    text as `error`; a body carrying a `prefix` text answers {"validated": <switch prefix_validated,
    default true>, "note": <switch prefix_note, default "">}.

GET /_standin/console/asked lists the request targets as sent, before any decoding of the query.

Switch `hold` true: each request prints {"held": <path>} on standard output, so the test knows it
arrived, and is answered only after POST /_standin/console/release.
"""

import asyncio
import json
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from routes_login import bearer  # noqa: E402

OWN_PORT = True


def setup(app, standin):
    state = standin.state.setdefault("console", {"mounts": None, "release": asyncio.Event(), "asked": []})

    def mounts():
        if state["mounts"] is None:
            state["mounts"] = standin.switch("mounts", [
                {"mount": "m1", "label": "Claude (team)", "access": "anyone this console authorises",
                 "command": "tarn org llm bind m1 --org <slug>"}])
        return state["mounts"]

    def admin(handler):
        async def run(request: web.Request):
            state["asked"].append(request.raw_path)
            if bearer(request) != standin.switch("admin_token", "tok9"):
                return web.json_response({"error": "forbidden: operator surface"}, status=403)
            if standin.switch("hold"):
                print(json.dumps({"held": request.path_qs}), flush=True)
                await state["release"].wait()
            return await handler(request)
        return run

    async def release(_request):
        state["release"].set()
        return web.json_response({"ok": True})

    async def mounts_get(_request):
        return web.json_response({"mounts": mounts()})

    async def mounts_post(request):
        body = await request.json()
        for row in mounts():
            if row.get("mount") == body.get("mount"):
                if body.get("org") is None:
                    row.pop("org", None)
                else:
                    row["org"] = body["org"]
                return web.json_response({"ok": True})
        return web.json_response({"error": "no such mount"}, status=404)

    async def policy_get(request):
        rows = standin.switch("policies", [])
        org = request.query.get("org")
        if org is not None:
            rows = [r for r in rows if r.get("org") == org]
        return web.json_response({"orgs": rows})

    async def policy_post(request):
        body = await request.json()
        refusal = standin.switch("policy_refuse")
        if refusal:
            return web.json_response({"error": refusal}, status=409)
        if isinstance(body.get("prefix"), str):
            return web.json_response({"validated": standin.switch("prefix_validated", True),
                                      "note": standin.switch("prefix_note", "")})
        return web.json_response({"ok": True})

    async def asked(_request):
        return web.json_response(state["asked"])

    app.router.add_post("/_standin/console/release", release)
    app.router.add_get("/_standin/console/asked", asked)
    app.router.add_get("/llm-mounts", admin(mounts_get))
    app.router.add_post("/llm-mounts", admin(mounts_post))
    app.router.add_get("/org-policy", admin(policy_get))
    app.router.add_post("/org-policy", admin(policy_post))
