"""The vexil server's endpoints for workspaces a machine serves besides its own: credential
derivation for another workspace, contribution keys (links) and their redemption, the workspace's
registered services and the mesh address's health check. (Artifact reads, seeded ones included, are
routes_artifacts.py's.)

POST /auth/device/enrol-workspace   {refresh_token, workspace_id}: a credential for that
    workspace, {access_token (an unsigned JWT scoped to it), refresh_token "rt-<ws>", expires_in
    3600, device_id "dev-<ws>"}. Switch `enrol_workspace`: "refuse" (403 {"error": "not a member of
    <ws>"}), "no_token" (an answer without access_token), or an object merged over the answer.

POST /auth/links          (bearer) mint: records {link_id "k<n>", code "tk-<n>", label, access,
    workspace_id, revoked false, expired false} and answers {"link": record}. Switch `links_mint`:
    "top" (the record itself, no `link`), "no_code" (the record without code), "no_id" (without
    link_id and code), "401" (a refusal, 401 {"error": "session token expired"}, nothing recorded).
POST /auth/links/list     (bearer) {"links": the workspace's records without their codes}; switch
    `links_list` replaces the whole answer.
POST /auth/links/revoke   (bearer) marks the record revoked; {"machines_unenrolled": n} with n
    from switch `links_unenrolled` (default 2; null leaves the member out).
POST /auth/links/redeem   {code, ...}: a minted, live code gives a credential for its workspace
    ({access_token, refresh_token, expires_in, device_id, workspace_id}); switch `links_redeem`:
    "refuse" (403 {"error": "key revoked"}), "no_credential" (no access_token), or an object merged
    over the answer (e.g. {"workspace_id": "ws-other"}). An unknown code: 404 {"error": "unknown key"}.

POST /auth/embeds/add     (bearer) {code, workspace_id}: takes another owner's channel into the
    workspace; {embed {embed_id "e-<code>", label "shared <code>"}, already} (already true for a code
    added before). Switch `embeds_add`: "403" (403 {"error": "admin token required"}, nothing added).

GET /{ws}/services        (bearer) the services registered on the mesh stand-in by clients of that
    workspace, each the registered record with `presence` "PRESENT"; switch `services_presence`
    {service id: word} sets the presence of those rows, `services_extra` (a list of rows) is
    appended (rescue registrations, ABSENT machines, browsers, plain services: rows as given, e.g.
    {id, presence, config {type, planes, impl, machineId, name}, schema}); switch `services_reply`
    replaces the answer, `services_status` refuses with that status (or [status, error text]).
    Switch `services_tokens` (a list of bearer tokens): any other bearer answers 401
    {"error": "unauthorized"}, so a token can be proven by asking for the services.
GET /{ws}/health          200 {"ok": true}; switch `mesh_health`: an HTTP status to answer with, or
    "drop" (the connection is cut without an answer).
Devices: rows of `services_extra` may be devices of any "tarnkit-" type, with `config.planes`, a
    `config.name` and any presence (ABSENT, SLEEPING_WAKEABLE, ...).
GET /{ws}/services/{id}   (bearer) a service's descriptor: switch `service_descriptors` {service id:
    descriptor}; any other id is 404 {"error": "Service not found: <id>"}.
"""

import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from routes_login import bearer as _bearer, merged as _merged  # noqa: E402
from tokens import unsigned_jwt  # noqa: E402


def _credential(ws):
    return {"access_token": unsigned_jwt(workspace=ws), "refresh_token": f"rt-{ws}", "expires_in": 3600,
            "device_id": f"dev-{ws}"}


def setup(app, standin):
    state = standin.state.setdefault("links", {"links": [], "n": 0})

    async def enrol_workspace(request: web.Request):
        body = await request.json()
        ws = body.get("workspace_id", "")
        mode = standin.switch("enrol_workspace")
        if mode == "refuse":
            return web.json_response({"error": f"not a member of {ws}"}, status=403)
        answer = _credential(ws)
        if mode == "no_token":
            answer.pop("access_token")
        elif isinstance(mode, dict):
            answer = _merged(answer, mode)
        return web.json_response(answer)

    def need_bearer(request):
        if not _bearer(request):
            raise web.HTTPUnauthorized(text='{"error": "missing bearer"}', content_type="application/json")

    async def mint(request: web.Request):
        need_bearer(request)
        body = await request.json()
        if standin.switch("links_mint") == "401":
            return web.json_response({"error": "session token expired"}, status=401)
        state["n"] += 1
        n = state["n"]
        record = {"link_id": f"k{n}", "code": f"tk-{n}", "label": body.get("label", ""),
                  "access": body.get("access", ""), "workspace_id": body.get("workspace_id", ""),
                  "revoked": False, "expired": False}
        state["links"].append(record)
        shape = standin.switch("links_mint")
        out = dict(record)
        if shape in ("no_code", "no_id"):
            out.pop("code")
        if shape == "no_id":
            out.pop("link_id")
        return web.json_response(out if shape == "top" else {"link": out})

    async def list_links(request: web.Request):
        need_bearer(request)
        body = await request.json()
        if standin.switch("links_list") is not None:
            return web.json_response(standin.switch("links_list"))
        ws = body.get("workspace_id")
        links = [{k: v for k, v in r.items() if k != "code"} for r in state["links"] if r["workspace_id"] == ws]
        return web.json_response({"links": links})

    async def revoke(request: web.Request):
        need_bearer(request)
        body = await request.json()
        for r in state["links"]:
            if r["link_id"] == body.get("link_id"):
                r["revoked"] = True
        unenrolled = standin.switch("links_unenrolled", 2)
        return web.json_response({} if unenrolled is None else {"machines_unenrolled": unenrolled})

    async def redeem(request: web.Request):
        body = await request.json()
        mode = standin.switch("links_redeem")
        if mode == "refuse":
            return web.json_response({"error": "key revoked"}, status=403)
        record = next((r for r in state["links"] if r["code"] == body.get("code") and not r["revoked"]), None)
        if record is None:
            return web.json_response({"error": "unknown key"}, status=404)
        answer = dict(_credential(record["workspace_id"]), workspace_id=record["workspace_id"])
        if mode == "no_credential":
            answer.pop("access_token")
        elif isinstance(mode, dict):
            answer = _merged(answer, mode)
        return web.json_response(answer)

    async def services(request: web.Request):
        need_bearer(request)
        # Token proof: only the listed bearers are let in.
        accepted = standin.switch("services_tokens")
        if accepted is not None and _bearer(request) not in accepted:
            return web.json_response({"error": "unauthorized"}, status=401)
        status = standin.switch("services_status")
        if status:
            status, text = status if isinstance(status, list) else (status, "services refused")
            return web.json_response({"error": text}, status=status)
        if standin.switch("services_reply") is not None:
            return web.json_response(standin.switch("services_reply"))
        ws = request.match_info["ws"]
        mesh = standin.state.get("mesh", {"services": {}, "clients": {}})
        out = []
        for row in mesh["services"].values():
            owner = mesh["clients"].get(row["client"])
            if owner is not None and owner.workspace == ws:
                out.append(dict(row["service"], presence="PRESENT"))
        presence = standin.switch("services_presence") or {}
        for entry in out:
            if entry.get("id") in presence:
                entry["presence"] = presence[entry["id"]]
        out.extend(standin.switch("services_extra") or [])
        return web.json_response(out)

    async def service_descriptor(request: web.Request):
        need_bearer(request)
        service = request.match_info["service"]
        descriptors = standin.switch("service_descriptors") or {}
        if service not in descriptors:
            return web.json_response({"error": f"Service not found: {service}"}, status=404)
        return web.json_response(descriptors[service])

    async def health(request: web.Request):
        mode = standin.switch("mesh_health", 200)
        if mode == "drop":
            request.transport.close()
            return web.Response(status=500)
        return web.json_response({"ok": True}, status=int(mode))

    app.router.add_post("/auth/device/enrol-workspace", enrol_workspace)
    app.router.add_post("/auth/links", mint)
    app.router.add_post("/auth/links/list", list_links)
    app.router.add_post("/auth/links/revoke", revoke)
    app.router.add_post("/auth/links/redeem", redeem)
    async def embeds_add(request: web.Request):
        need_bearer(request)
        body = await request.json()
        if standin.switch("embeds_add") == "403":
            return web.json_response({"error": "admin token required"}, status=403)
        code = str(body.get("code", ""))
        added = state.setdefault("embeds", [])
        already = code in added
        if not already:
            added.append(code)
        return web.json_response({"embed": {"embed_id": f"e-{code}", "label": f"shared {code}"},
                                  "already": already})

    app.router.add_post("/auth/embeds/add", embeds_add)
    app.router.add_get("/{ws}/services", services)
    app.router.add_get("/{ws}/services/{service}", service_descriptor)
    app.router.add_get("/{ws}/health", health)
