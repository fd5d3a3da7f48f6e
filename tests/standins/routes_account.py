"""The vexil server's account endpoints: scoped tokens, the profile, invitations, what is shared with a
person and the workspace roster. Every route wants a bearer (401 {"error": "unauthorized"} without).

Each switch below that takes an answer also takes {"status": N, "json": value}: that answer instead.

GET  /auth/tokens          {"tokens": <switch tokens>}, default the tokens minted so far.
POST /auth/tokens          mints: {token "tk-<n>", jti "j-<n>", workspace_id and scope echoing the
    body, exp now + exp_seconds (3600 when absent)}; `token_mint` is merged over that answer (a null
    member removes it) or is an answer of its own.
POST /auth/tokens/revoke   {"revoked": <jti>}; the minted token is marked revoked.

GET  /auth/profile         the profile, {"profile": {...}}; `profile_bare` true answers it unwrapped.
POST /auth/profile         merges the body into the profile (a null member removes it) and answers it.
    `profile_set`: "taken" answers 409 {"error": "handle_taken"}.

POST /auth/invitations/respond   {"workspace_id", "accepted", "role": "member"} (no role when
    declined). `invitation_respond`: "missing" answers 404 {"error": "invitation not found"}.

GET  /auth/shared          <switch shared>, default no invitations, workspaces or hosts; {status, json}
                          answers with that status instead.
POST /auth/orgs/workspace  {workspace_id} -> {"org_id"} from switch `org_of_workspace` {workspace id:
    org id}; {} for a workspace bound to no organisation.

POST /auth/orgs/list       the caller's organisations: switch `orgs_list` is the whole answer (an
    answer of its own too); default {"orgs": <switch orgs>}, default one row acme / Acme Corp / owner.
POST /auth/orgs/get        one organisation by the body's `slug`: switch `orgs_get` is the whole
    answer; default {"org": <switch org_docs>[slug]}, or {"org": {"slug": slug, "provider": null}}.

POST /auth/members/list    {"members": [...], "invites": [...]} of the body's workspace; the roster
    starts as owner u1@example.com and no invites.
POST /auth/members/add     an `email` is invited ({"pending": true}); a `handle` joins at once.
POST /auth/members/update  sets the role of the `email`.
POST /auth/members/remove  withdraws an invite ({"removed_invite": true}) or removes a member.
    `members_add`: "no_handle" answers 404 {"error": "no such user"} to a `handle`; an answer.
    `members_step_up`: true answers every change 403 {"error": "step_up_required"}.
"""

import os
import sys
import time

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from routes_login import bearer, merged  # noqa: E402


def scripted(answer):
    """The switch's own answer when it is one ({"status", "json"}), else nothing. (A response is a
    mapping that tests false, so callers compare with None.)"""
    if isinstance(answer, dict) and "status" in answer:
        return web.json_response(answer.get("json"), status=answer["status"])
    return None


def setup(app, standin):
    state = standin.state.setdefault("account", {"minted": [], "profile": {"display_name": "User One"},
                                                 "rosters": {}})

    def guarded(handler):
        async def run(request: web.Request):
            if not bearer(request):
                return web.json_response({"error": "unauthorized"}, status=401)
            return await handler(request)
        return run

    async def tokens(_request):
        return web.json_response({"tokens": standin.switch("tokens", state["minted"])})

    async def mint(request):
        body = await request.json()
        switch = standin.switch("token_mint")
        if (own := scripted(switch)) is not None:
            return own
        n = len(state["minted"]) + 1
        exp_seconds = body.get("exp_seconds", 3600)
        answer = {"token": f"tk-{n}", "jti": f"j-{n}", "workspace_id": body.get("workspace_id"),
                  "scope": body.get("scope"), "exp": int(time.time()) + exp_seconds}
        answer = merged(answer, switch)
        state["minted"].append({k: v for k, v in answer.items() if k != "token"})
        return web.json_response(answer)

    async def revoke(request):
        jti = (await request.json()).get("jti")
        for row in state["minted"]:
            if row.get("jti") == jti:
                row["revoked"] = True
        return web.json_response({"revoked": jti})

    def profile_answer():
        profile = dict(state["profile"])
        return web.json_response(profile if standin.switch("profile_bare") else {"profile": profile})

    async def profile_get(_request):
        return profile_answer()

    async def profile_set(request):
        body = await request.json()
        switch = standin.switch("profile_set")
        if switch == "taken":
            return web.json_response({"error": "handle_taken"}, status=409)
        if (own := scripted(switch)) is not None:
            return own
        state["profile"] = merged(state["profile"], body)
        return profile_answer()

    async def respond(request):
        body = await request.json()
        switch = standin.switch("invitation_respond")
        if switch == "missing":
            return web.json_response({"error": "invitation not found"}, status=404)
        if (own := scripted(switch)) is not None:
            return own
        answer = {"workspace_id": body.get("workspace_id"), "accepted": body.get("accept")}
        if body.get("accept"):
            answer["role"] = "member"
        return web.json_response(answer)

    async def shared(_request):
        answer = standin.switch("shared", {"invitations": [], "workspaces": [], "hosts": []})
        if (own := scripted(answer)) is not None:
            return own
        return web.json_response(answer)

    def roster(workspace):
        return state["rosters"].setdefault(workspace, {"members": [{"email": "u1@example.com", "role": "owner"}],
                                                       "invites": []})

    def members_route(verb):
        async def run(request):
            body = await request.json()
            if verb != "list" and standin.switch("members_step_up"):
                return web.json_response({"error": "step_up_required", "message": "Confirm it's you"}, status=403)
            r = roster(body.get("workspace_id"))
            if verb == "list":
                return web.json_response(r)
            if verb == "add":
                switch = standin.switch("members_add")
                if (own := scripted(switch)) is not None:
                    return own
                if "handle" in body:
                    if switch == "no_handle":
                        return web.json_response({"error": "no such user"}, status=404)
                    r["members"].append({"email": f"{body['handle']}@example.com", "role": body.get("role")})
                    return web.json_response({"pending": False})
                r["invites"].append({"email": body.get("email"), "role": body.get("role")})
                return web.json_response({"pending": True})
            email = body.get("email")
            if verb == "update":
                for m in r["members"]:
                    if m["email"] == email:
                        m["role"] = body.get("role")
                return web.json_response({"ok": True})
            invited = [i for i in r["invites"] if i["email"] == email]
            if invited:
                r["invites"] = [i for i in r["invites"] if i["email"] != email]
                return web.json_response({"removed_invite": True})
            r["members"] = [m for m in r["members"] if m["email"] != email]
            return web.json_response({"removed": True})
        return run

    async def org_of_workspace(request):
        # Switch `org_of_workspace` {workspace id: org id}; a workspace bound to none answers {}.
        body = await request.json()
        org = (standin.switch("org_of_workspace") or {}).get(body.get("workspace_id"))
        return web.json_response({"org_id": org} if org else {})

    async def orgs_list(_request):
        answer = standin.switch("orgs_list")
        if (own := scripted(answer)) is not None:
            return own
        if answer is None:
            answer = {"orgs": standin.switch("orgs", [{"slug": "acme", "display_name": "Acme Corp", "role": "owner"}])}
        return web.json_response(answer)

    async def orgs_get(request):
        slug = (await request.json()).get("slug")
        answer = standin.switch("orgs_get")
        if (own := scripted(answer)) is not None:
            return own
        if answer is None:
            doc = (standin.switch("org_docs") or {}).get(slug, {"slug": slug, "provider": None})
            answer = {"org": doc}
        return web.json_response(answer)

    app.router.add_post("/auth/orgs/list", guarded(orgs_list))
    app.router.add_post("/auth/orgs/get", guarded(orgs_get))
    app.router.add_get("/auth/tokens", guarded(tokens))
    app.router.add_post("/auth/tokens", guarded(mint))
    app.router.add_post("/auth/tokens/revoke", guarded(revoke))
    app.router.add_get("/auth/profile", guarded(profile_get))
    app.router.add_post("/auth/profile", guarded(profile_set))
    app.router.add_post("/auth/invitations/respond", guarded(respond))
    app.router.add_get("/auth/shared", guarded(shared))
    app.router.add_post("/auth/orgs/workspace", guarded(org_of_workspace))
    for verb in ("list", "add", "update", "remove"):
        app.router.add_post(f"/auth/members/{verb}", guarded(members_route(verb)))
