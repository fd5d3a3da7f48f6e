"""The server's subscription service: one follow list per caller, keyed by the token's `sub` claim
(kept in memory, state "subscriptions"). Every route needs a bearer, else 401 {"error": "missing
bearer"}; a body that is not a JSON object is 400.

POST /subscriptions/add     {workspace, collection} -> {"added": true|false, "workspace", "collection"}
    (false when the pair was in the list already)
POST /subscriptions/remove  {workspace, collection} -> {"removed": true|false}
POST /subscriptions/list    {} -> {"items": [{workspace, collection}, …]} in the order they were added
POST /subscriptions/feed    {limit?, kind?} -> {"items": [], "collections": {"total": the list's
    length, "unavailable": []}, "complete": true}

Switch `subscriptions_reply` {op: body}: that op answers 200 with `body` whole instead (scripted
feed items, a reply without `removed`, or {"error": "…"} for a refusal the service words as a
success).
"""

import json
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from routes_login import bearer as _bearer  # noqa: E402
from routes_services import _token_sub  # noqa: E402


def setup(app, standin):
    state = standin.state.setdefault("subscriptions", {})

    async def handle(request):
        if not _bearer(request):
            return web.json_response({"error": "missing bearer"}, status=401)
        try:
            body = json.loads(await request.text())
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return web.json_response({"error": "body must be a JSON object"}, status=400)
        op = request.match_info["op"]
        scripted = standin.switch("subscriptions_reply") or {}
        if op in scripted:
            return web.json_response(scripted[op])
        follows = state.setdefault(_token_sub(request) or "", [])
        entry = {"workspace": body.get("workspace"), "collection": body.get("collection")}
        if op == "add":
            added = entry not in follows
            if added:
                follows.append(entry)
            return web.json_response({"added": added, **entry})
        if op == "remove":
            removed = entry in follows
            if removed:
                follows.remove(entry)
            return web.json_response({"removed": removed})
        if op == "list":
            return web.json_response({"items": follows})
        if op == "feed":
            return web.json_response({"items": [], "collections": {"total": len(follows), "unavailable": []},
                                      "complete": True})
        return web.json_response({"error": "no such operation"}, status=404)

    app.router.add_post("/subscriptions/{op}", handle)
