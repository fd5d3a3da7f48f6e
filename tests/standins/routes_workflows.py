"""The workspace's workflow scheduler: `POST /<ws>/workflows` answers two requests, both journalled like
every request.

  {"op": "sync", "workflows": [...]}  -> {"ok": true}; the list is kept as the pushed list
  {"op": "runs", "since": N}          -> {"runs": [{"name", "seq"}...], "head": H}: the queued due runs
                                         with seq > N, and the last seq handed out (0 before any)

The stand-in evaluates no cron expression: a test queues a due run with
`POST /_standin/workflows/due {"name": ...}` (answers {"seq": n}).

Switches:
  workflows_fail       "sync" or "runs": that request answers 500 {"error": "boom"}
  workflows_head       "missing" (no `head` in the runs reply) or "below" (`head` one below `since`)
  workflows_runs_bad   true: `runs` is an object, not an array"""

from aiohttp import web


def setup(app, standin):
    state = standin.state.setdefault("workflows", {"due": [], "pushed": {}})

    async def workflows(request):
        ws = request.match_info["ws"]
        try:
            body = await request.json()
        except ValueError:
            return web.json_response({"error": "body is not JSON"}, status=400)
        op = body.get("op") if isinstance(body, dict) else None
        if op not in ("sync", "runs"):
            return web.json_response({"error": f"unknown op {op!r}"}, status=400)
        if standin.switch("workflows_fail") == op:
            return web.json_response({"error": "boom"}, status=500)
        if op == "sync":
            state["pushed"][ws] = body.get("workflows")
            return web.json_response({"ok": True})
        since = body.get("since")
        if not isinstance(since, int) or since < 0:
            return web.json_response({"error": "since must be an unsigned integer"}, status=400)
        runs = [{"name": r["name"], "seq": r["seq"]} for r in state["due"] if r["seq"] > since]
        reply = {"runs": {"bad": runs} if standin.switch("workflows_runs_bad") else runs}
        head_mode = standin.switch("workflows_head")
        if head_mode == "below":
            reply["head"] = max(since - 1, 0)
        elif head_mode != "missing":
            reply["head"] = state["due"][-1]["seq"] if state["due"] else 0
        return web.json_response(reply)

    async def due(request):
        body = await request.json()
        seq = (state["due"][-1]["seq"] if state["due"] else 0) + 1
        state["due"].append({"name": body["name"], "seq": seq})
        return web.json_response({"seq": seq})

    app.router.add_post("/{ws}/workflows", workflows)
    app.router.add_post("/_standin/workflows/due", due)
