"""The vexil server's archived-sessions index.

POST /auth/archived/put     {"session_id", "archived_at", "title", "subtitle", "path",
                             "machine_id", "summary", "workspace_id"}  (bearer token required)
POST /auth/archived/remove  {"workspace_id", "session_id"}             (bearer token required)
    Both answer {"ok": true}; the index is kept in standin.state["archived"] as
    {workspace: {session id: record}}. Every request is in the journal with its body.
POST /auth/archived/list    {"workspace_id", "machine_id"?, "q"?, "limit", "before"?, "before_id"?}
    One page of that workspace's entries of that machine (of every machine without
    "machine_id"; those whose id or title holds "q" when given), newest first (archived_at, then
    id, both descending), strictly before the cursor when one is given: {"sessions": [{"id",
    "summary"}], "total", "cursor": {"before", "before_id"} of the page's last entry or null,
    "hasMore"}; without "machine_id" each row also carries "machineId", "archivedAt" and "title"
    (those the record has). The summary is the record's text as stored.
POST /auth/archived/sync    {"workspace_id", "machine_id", "sessions": [entry, ...]}
    Replaces that machine's entries of the workspace with the given ones (keyed by
    "session_id"); answers {"ok": true, "count": N}.
    Switches:
      archived_status            an HTTP status to answer every route with instead (with
                                 {"error": "archived index unavailable"}); nothing is stored then
      archived_list_status       the same for archived/list alone
      archived_list_no_sessions  true: archived/list answers {"cursor": null, "hasMore": false}
      archived_list_stuck        true: archived/list answers its first page again and again, with
                                 the cursor it was given (or the first page's) and hasMore true
      archived_list_alternate    true: archived/list pages on, but hands back two cursors in turn
                                 (A, B, A, ...) with hasMore true, each naming a page already read
      archived_list_empty_more   true: archived/list answers an empty page with hasMore true

Test control (never part of the real server's surface):
  PUT /_standin/archived/<ws>   body: a list of records; replaces the workspace's index
  GET /_standin/archived/<ws>   the workspace's index, {session id: record}
"""

from aiohttp import web


def setup(app, standin):
    index = standin.state.setdefault("archived", {})

    def refused(request, extra=None):
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or not auth[7:]:
            return web.json_response({"error": "unauthorized"}, status=401)
        status = standin.switch("archived_status") or (standin.switch(extra) if extra else None)
        if status:
            return web.json_response({"error": "archived index unavailable"}, status=status)
        return None

    async def body_of(request):
        try:
            body = await request.json()
        except ValueError:
            return None
        return body if isinstance(body, dict) else None

    def lacking(body, *names):
        """A 400 naming the first member the body lacks as a non-empty string, else None."""
        if body is None:
            return web.json_response({"error": "body is not a JSON object"}, status=400)
        for name in names:
            if not isinstance(body.get(name), str) or not body[name]:
                return web.json_response({"error": f"missing '{name}'"}, status=400)
        return None

    async def put(request):
        answer = refused(request)
        if answer is not None:
            return answer
        body = await body_of(request)
        bad = lacking(body, "workspace_id", "session_id")
        if bad is not None:
            return bad
        index.setdefault(body["workspace_id"], {})[body["session_id"]] = body
        return web.json_response({"ok": True})

    async def remove(request):
        answer = refused(request)
        if answer is not None:
            return answer
        body = await body_of(request)
        bad = lacking(body, "workspace_id", "session_id")
        if bad is not None:
            return bad
        index.get(body["workspace_id"], {}).pop(body["session_id"], None)
        return web.json_response({"ok": True})

    def order_key(record):
        at = record.get("archived_at")
        return (at if isinstance(at, (int, float)) else 0, str(record.get("session_id", "")))

    async def listing(request):
        answer = refused(request, "archived_list_status")
        if answer is not None:
            return answer
        body = await body_of(request)
        if body is None:
            return web.json_response({"error": "body is not a JSON object"}, status=400)
        if standin.switch("archived_list_no_sessions"):
            return web.json_response({"cursor": None, "hasMore": False})
        if standin.switch("archived_list_empty_more"):
            return web.json_response({"sessions": [], "total": 3, "cursor": None, "hasMore": True})
        limit = body.get("limit") if isinstance(body.get("limit"), int) and body["limit"] > 0 else 50
        q = body.get("q") if isinstance(body.get("q"), str) else ""
        mine = [r for r in index.get(body.get("workspace_id", ""), {}).values()
                if ("machine_id" not in body or r.get("machine_id") == body.get("machine_id"))
                and (q in str(r.get("session_id", "")) or q in str(r.get("title", "")))]
        mine.sort(key=order_key, reverse=True)

        def rows(records):
            # A listing of every machine (the client's) also carries the index's display members.
            if "machine_id" in body:
                return [{"id": r.get("session_id"), "summary": r.get("summary")} for r in records]
            return [{k: v for k, v in (("id", r.get("session_id")), ("summary", r.get("summary")),
                                       ("machineId", r.get("machine_id")), ("archivedAt", r.get("archived_at")),
                                       ("title", r.get("title"))) if v is not None} for r in records]

        if standin.switch("archived_list_stuck") and mine:
            given = {"before": body["before"], "before_id": body["before_id"]} if "before" in body else None
            return web.json_response({
                "sessions": rows(mine[:limit]), "total": len(mine),
                "cursor": given or {"before": order_key(mine[0])[0], "before_id": order_key(mine[0])[1]},
                "hasMore": True,
            })
        if standin.switch("archived_list_alternate") and mine:
            turn = 0 if body.get("before_id") != order_key(mine[0])[1] else 1
            edge = mine[turn if turn < len(mine) else 0]
            return web.json_response({
                "sessions": rows(mine[:limit]), "total": len(mine),
                "cursor": {"before": order_key(edge)[0], "before_id": order_key(edge)[1]}, "hasMore": True,
            })
        total = len(mine)
        if "before" in body and "before_id" in body:
            edge = (body["before"] if isinstance(body["before"], (int, float)) else 0, str(body["before_id"]))
            mine = [r for r in mine if order_key(r) < edge]
        page = mine[:limit]
        last = page[-1] if page else None
        return web.json_response({
            "sessions": rows(page), **({} if "machine_id" in body else {"total": total}),
            "cursor": {"before": order_key(last)[0], "before_id": order_key(last)[1]} if last else None,
            "hasMore": len(mine) > limit,
        })

    async def sync(request):
        answer = refused(request)
        if answer is not None:
            return answer
        body = await body_of(request)
        bad = lacking(body, "workspace_id", "machine_id")
        if bad is not None:
            return bad
        entries = body.get("sessions")
        if not isinstance(entries, list) or not all(
                isinstance(e, dict) and isinstance(e.get("session_id"), str) for e in entries):
            return web.json_response({"error": "sync needs a 'sessions' array of entries with a session_id"},
                                     status=400)
        ws, machine = body["workspace_id"], body["machine_id"]
        kept = {sid: r for sid, r in index.get(ws, {}).items() if r.get("machine_id") != machine}
        for entry in entries:
            kept[entry["session_id"]] = dict(entry, workspace_id=ws)
        index[ws] = kept
        return web.json_response({"ok": True, "count": len(body["sessions"])})

    async def preset(request):
        records = await request.json()
        ws = request.match_info["ws"]
        index[ws] = {r.get("session_id", ""): r for r in records if isinstance(r, dict)}
        return web.json_response({"ok": True, "count": len(index[ws])})

    async def show(request):
        return web.json_response(index.get(request.match_info["ws"], {}))

    app.router.add_post("/auth/archived/put", put)
    app.router.add_post("/auth/archived/remove", remove)
    app.router.add_post("/auth/archived/list", listing)
    app.router.add_post("/auth/archived/sync", sync)
    app.router.add_put("/_standin/archived/{ws}", preset)
    app.router.add_get("/_standin/archived/{ws}", show)
