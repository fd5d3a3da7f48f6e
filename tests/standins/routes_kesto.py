"""The kesto sharing service: rooms, file uploads, the pre-check, submissions and their
publication, as the outward copy of a published creation uses them. `KESTO_SERVER` is this
server's base. Every route needs the bearer of switch `kesto_token` (default "t"), else 401
{"error": "bad bearer"}; every request lands in the journal as usual, and uploaded files are kept
in memory per room (state "kesto": {"files": {room: {path: bytes}}}).

POST /rooms                          {room_id, name, visibility, ensure} -> {"room_id", "created"}
POST /rooms/{owner}/{room}/invite    {agents} -> {"invited": agents}
PUT  /rooms/{owner}/{room}/files/{path}  the raw bytes -> {"size"}
POST /creations/check                the submit body with room_id -> {"ok": true, "quality_score": 80}
POST /rooms/{owner}/{room}/creations the submit body -> {"id": "kc_1", "status": "pending_review"}
POST /creations/{id}/publish         -> {"id", "status": "published"}

Switches:
  kesto_fail {op: {status, body}}  op room, invite, upload, check, submit or publish answers
      `status` (default 500) with `body` (JSON; default {"error": "<op> refused"}); a body "cut"
      drops the connection instead of answering.
  kesto_submit_reply  an object that replaces the submit reply whole (a 200 unless kesto_fail says
      otherwise): advisories, a rejected status, a missing id.
  kesto_publish_reply an object that replaces the publish reply whole (a missing `status`).
  kesto_check_reply   an object that replaces the pre-check reply whole (reasons, quality_score).

The public skill search (no bearer needed):
GET  /skills/search?q=&limit=       -> {"items": the switch `kesto_skills` (default [])}
  kesto_search_reply  answers 200 with this instead: any JSON value (a bare array, {}), or a
      string sent as a text body (not JSON).
  kesto_fail {"search": {status, body}} as for the other ops.
"""

from aiohttp import web

DEFAULT_TOKEN = "t"


def setup(app, standin):
    state = standin.state.setdefault("kesto", {"files": {}})

    def authorised(request):
        want = standin.switch("kesto_token", DEFAULT_TOKEN)
        return request.headers.get("Authorization", "") == f"Bearer {want}"

    def fault(request, op):
        """The switched answer of `op`, None to answer normally, or "cut" (connection dropped)."""
        if not authorised(request):
            return web.json_response({"error": "bad bearer"}, status=401)
        rule = (standin.switch("kesto_fail") or {}).get(op)
        if rule is None:
            return None
        if rule.get("body") == "cut":
            request.transport.close()
            return web.Response(status=500)
        return web.json_response(rule.get("body", {"error": f"{op} refused"}), status=int(rule.get("status", 500)))

    async def json_body(request):
        try:
            return await request.json()
        except ValueError:
            return None

    async def rooms(request):
        if (answer := fault(request, "room")) is not None:
            return answer
        body = await json_body(request) or {}
        return web.json_response({"room_id": body.get("room_id"), "created": True})

    async def invite(request):
        if (answer := fault(request, "invite")) is not None:
            return answer
        body = await json_body(request) or {}
        return web.json_response({"invited": body.get("agents")})

    async def upload(request):
        if (answer := fault(request, "upload")) is not None:
            return answer
        room = f"{request.match_info['owner']}/{request.match_info['room']}"
        data = await request.read()
        state["files"].setdefault(room, {})[request.match_info["path"]] = data
        return web.json_response({"size": len(data)})

    async def check(request):
        if (answer := fault(request, "check")) is not None:
            return answer
        return web.json_response(standin.switch("kesto_check_reply", {"ok": True, "quality_score": 80}))

    async def submit(request):
        if (answer := fault(request, "submit")) is not None:
            return answer
        return web.json_response(standin.switch("kesto_submit_reply", {"id": "kc_1", "status": "pending_review"}))

    async def publish(request):
        if (answer := fault(request, "publish")) is not None:
            return answer
        reply = standin.switch("kesto_publish_reply", {"id": request.match_info["id"], "status": "published"})
        return web.json_response(reply)

    app.router.add_post("/rooms", rooms)
    app.router.add_post("/rooms/{owner}/{room}/invite", invite)
    app.router.add_put("/rooms/{owner}/{room}/files/{path:.+}", upload)
    app.router.add_post("/creations/check", check)
    app.router.add_post("/rooms/{owner}/{room}/creations", submit)
    app.router.add_post("/creations/{id}/publish", publish)
    setup_search(app, standin)


def setup_search(app, standin):
    async def search(request):
        rule = (standin.switch("kesto_fail") or {}).get("search")
        if rule is not None:
            return web.json_response(rule.get("body", {"error": "search refused"}), status=int(rule.get("status", 500)))
        reply = standin.switch("kesto_search_reply")
        if isinstance(reply, str):
            return web.Response(text=reply, content_type="text/plain")
        if reply is not None:
            return web.json_response(reply)
        return web.json_response({"items": standin.switch("kesto_skills", [])})

    app.router.add_get("/skills/search", search)
