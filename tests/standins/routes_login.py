"""The vexil server's login and account endpoints: device authorisation, the workspace list and
account deletion.

POST /auth/device/begin   the body is journaled; answers device_code "dc-1", user_code "ABCD-EFGH",
    verification_uri "<base>/device", verification_uri_complete "<base>/device?code=ABCD-EFGH",
    interval 1, expires_in 600.
    Switches:
      login_begin          an object merged over that answer (a null member removes it)
      login_begin_status   an HTTP status to refuse with instead ({"error": "begin refused"})

POST /auth/device/poll    plays the script of `login_poll_script`, one step per poll, the last step
    repeating (default ["approve"]). Steps:
      "pending"      200 {"error": "authorization_pending"}
      "slow_down"    400 {"error": "slow_down"}
      "too_many"     429 with no error member
      "denied"       403 {"error": "access_denied"};   "forbidden"  403 with an empty body
      "expired"      410 {"error": "expired_token"}
      "invalid"      400 {"error": "invalid_request"}
      "error"        500 {"error": "internal"}
      "drop"         the connection is closed without an answer
      "garbage"      200 with a body that is not JSON
      "approve"      200 {access_token, refresh_token, expires_in, workspace_id, device_id}
      {"status": N, "json": value}   any other answer
    The approval's token is an unsigned JWT for `login_sub` (default "user-1") scoped to
    `login_workspace` (default "ws-1"); `login_approval` is merged over the approval (null removes).

GET /device              the sign-in page a person approves a device on: the `code` query shown as
    text, under its own content security policy (its one style by hash, nothing else).

GET /auth/workspaces      (bearer required) {"workspaces": <switch workspaces>}, default one
    owned workspace ws-1 "Lab One". `workspaces_status`: refuse with that status instead.

POST /auth/workspaces     (bearer required) create: {name} gives {"workspace": {workspace_id
    "ws-<name>", name, role "owner"}}; the body is journaled. Switch `workspace_create`: an object
    answered whole instead.

POST /auth/workspaces/archive, /auth/workspaces/unarchive   (bearer required) {workspace_id}:
    {"changed": <switch workspace_changed, default true>, "connections_closed": <switch
    workspace_connections_closed, default 2>}. Switch `workspace_step_up`: true refuses both with
    403 {"error": "step_up_required", "message": "Confirm it's you"}.

POST /auth/workspaces/delete   (bearer required) {workspace_id, confirm}: a wipe report shaped as
    the account deletion's, chosen by switch `workspace_delete` with the same four values.

POST /auth/account/delete (bearer required) switch `account_delete`:
      "complete" (default)  a report whose classes all completed and `complete` true
      "incomplete"          the class "files" still pending, `complete` false
      "missing"             an answer without `report`
      "step_up"             403 {"error": "step_up_required", "message": "Confirm it's you"}
"""

import base64
import hashlib
import html
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tokens import unsigned_jwt  # noqa: E402

CLASSES = [
    {"class": "sessions", "status": "complete", "deleted": 3, "coverage": "all regions"},
    {"class": "files", "status": "complete", "deleted": 12, "coverage": "primary",
     "note": "backups age out within 30 days"},
]


DEVICE_STYLE = "body { font: 16px system-ui; margin: 40px; } code { font-size: 22px; }"
DEVICE_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Approve a sign-in</title><style>{style}</style></head>
<body><h1>Approve a sign-in</h1><p>A device asks to sign in with the code <code>{code}</code>.</p>
<p>Once you approve it, go back to the page that asked.</p></body></html>
"""
DEVICE_POLICY = ("default-src 'none'; style-src 'sha256-"
                 + base64.b64encode(hashlib.sha256(DEVICE_STYLE.encode()).digest()).decode()
                 + "'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'")


def merged(base: dict, over) -> dict:
    out = dict(base)
    for k, v in (over or {}).items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = v
    return out


def bearer(request) -> str:
    auth = request.headers.get("Authorization", "")
    return auth[7:] if auth.startswith("Bearer ") else ""


def setup(app, standin):
    state = standin.state.setdefault("login", {"polls": 0})

    async def begin(request: web.Request):
        status = standin.switch("login_begin_status")
        if status:
            return web.json_response({"error": "begin refused"}, status=status)
        base = f"http://{request.host}"
        answer = {
            "device_code": "dc-1",
            "user_code": "ABCD-EFGH",
            "verification_uri": f"{base}/device",
            "verification_uri_complete": f"{base}/device?code=ABCD-EFGH",
            "interval": 1,
            "expires_in": 600,
        }
        return web.json_response(merged(answer, standin.switch("login_begin")))

    def approval():
        workspace = standin.switch("login_workspace", "ws-1")
        token = unsigned_jwt(sub=standin.switch("login_sub", "user-1"), workspace=workspace)
        answer = {"access_token": token, "refresh_token": "rt-login", "expires_in": 3600,
                  "workspace_id": workspace, "device_id": "dev-login"}
        return merged(answer, standin.switch("login_approval"))

    async def poll(request: web.Request):
        script = standin.switch("login_poll_script", ["approve"])
        step = script[min(state["polls"], len(script) - 1)]
        state["polls"] += 1
        if isinstance(step, dict):
            return web.json_response(step.get("json"), status=step.get("status", 200))
        if step == "pending":
            return web.json_response({"error": "authorization_pending"})
        if step == "slow_down":
            return web.json_response({"error": "slow_down"}, status=400)
        if step == "too_many":
            return web.json_response({"retry": True}, status=429)
        if step == "denied":
            return web.json_response({"error": "access_denied"}, status=403)
        if step == "forbidden":
            return web.Response(status=403)
        if step == "expired":
            return web.json_response({"error": "expired_token"}, status=410)
        if step == "invalid":
            return web.json_response({"error": "invalid_request"}, status=400)
        if step == "error":
            return web.json_response({"error": "internal"}, status=500)
        if step == "drop":
            request.transport.close()
            return web.Response()
        if step == "garbage":
            return web.Response(text="<html>approved</html>", content_type="text/html")
        if step == "approve":
            return web.json_response(approval())
        raise ValueError(f"unknown poll step {step!r}")

    async def workspaces(request: web.Request):
        if not bearer(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        status = standin.switch("workspaces_status")
        if status:
            return web.json_response({"error": "unauthorized" if status == 401 else "unavailable"}, status=status)
        listed = standin.switch("workspaces", [{"workspace_id": "ws-1", "name": "Lab One", "role": "owner"}])
        return web.json_response({"workspaces": listed})

    def wipe_answer(mode):
        if mode == "step_up":
            return web.json_response({"error": "step_up_required", "message": "Confirm it's you"}, status=403)
        if mode == "missing":
            return web.json_response({"deleted": True})
        classes = [dict(c) for c in CLASSES]
        if mode == "incomplete":
            classes[1]["status"] = "pending"
        return web.json_response({"deleted": True, "report": {"classes": classes, "complete": mode == "complete"}})

    async def account_delete(request: web.Request):
        if not bearer(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        return wipe_answer(standin.switch("account_delete", "complete"))

    async def workspace_create(request: web.Request):
        if not bearer(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        body = await request.json()
        over = standin.switch("workspace_create")
        if over is not None:
            return web.json_response(over)
        name = str(body.get("name", ""))
        return web.json_response({"workspace": {"workspace_id": f"ws-{name}", "name": name, "role": "owner"}})

    async def workspace_archive(request: web.Request):
        if not bearer(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        if standin.switch("workspace_step_up"):
            return web.json_response({"error": "step_up_required", "message": "Confirm it's you"}, status=403)
        return web.json_response({"changed": standin.switch("workspace_changed", True),
                                  "connections_closed": standin.switch("workspace_connections_closed", 2)})

    async def workspace_delete(request: web.Request):
        if not bearer(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        if standin.switch("workspace_step_up"):
            return web.json_response({"error": "step_up_required", "message": "Confirm it's you"}, status=403)
        return wipe_answer(standin.switch("workspace_delete", "complete"))

    async def device_page(request: web.Request):
        page = DEVICE_PAGE.format(style=DEVICE_STYLE, code=html.escape(request.query.get("code", "")))
        return web.Response(text=page, content_type="text/html",
                            headers={"content-security-policy": DEVICE_POLICY, "x-content-type-options": "nosniff",
                                     "referrer-policy": "no-referrer"})

    app.router.add_get("/device", device_page)
    app.router.add_post("/auth/device/begin", begin)
    app.router.add_post("/auth/device/poll", poll)
    app.router.add_get("/auth/workspaces", workspaces)
    app.router.add_post("/auth/account/delete", account_delete)
    app.router.add_post("/auth/workspaces", workspace_create)
    app.router.add_post("/auth/workspaces/archive", workspace_archive)
    app.router.add_post("/auth/workspaces/unarchive", workspace_archive)
    app.router.add_post("/auth/workspaces/delete", workspace_delete)
