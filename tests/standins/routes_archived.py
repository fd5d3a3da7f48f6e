"""The vexil server's archived-sessions index.

POST /auth/archived/put     {"session_id", "archived_at", "title", "subtitle", "path",
                             "machine_id", "summary", "workspace_id"}  (bearer token required)
POST /auth/archived/remove  {"workspace_id", "session_id"}             (bearer token required)
    Both answer {"ok": true}; the index is kept in standin.state["archived"] as
    {workspace: {session id: record}}. Every request is in the journal with its body.
    Switch:
      archived_status   an HTTP status to answer with instead (with {"error": "archived index
                        unavailable"}); nothing is stored then
"""

from aiohttp import web


def setup(app, standin):
    index = standin.state.setdefault("archived", {})

    def refused(request):
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or not auth[7:]:
            return web.json_response({"error": "unauthorized"}, status=401)
        status = standin.switch("archived_status")
        if status:
            return web.json_response({"error": "archived index unavailable"}, status=status)
        return None

    async def put(request):
        answer = refused(request)
        if answer is not None:
            return answer
        body = await request.json()
        index.setdefault(body.get("workspace_id", ""), {})[body.get("session_id", "")] = body
        return web.json_response({"ok": True})

    async def remove(request):
        answer = refused(request)
        if answer is not None:
            return answer
        body = await request.json()
        index.get(body.get("workspace_id", ""), {}).pop(body.get("session_id", ""), None)
        return web.json_response({"ok": True})

    app.router.add_post("/auth/archived/put", put)
    app.router.add_post("/auth/archived/remove", remove)
