"""The vexil server's credential endpoints: device refresh, workspace keys and token scope.

POST /auth/device/refresh  {"refresh_token", "device_pubkey"?}
    Refresh tokens form a one-use chain: each accepted token is spent and a new one ("rt-<n>")
    is issued with a new access token ("at-<n>"). A token presented a second time, or one never
    issued, is refused with HTTP 401 {"error": "invalid_grant", ...}. The chain starts with the
    tokens of the switch `auth_refresh_tokens` (default ["rt-0"]).
    Switches:
      auth_refresh_mode   "ok" (default) | "refuse" (401 invalid_grant) | "fail" (HTTP 500)
                          | "no_access_token" | "fork" (refresh_forked true)
      auth_expires_in     seconds, default 3600; null leaves `expires_in` out
      auth_refresh_reply_token  when set, the `refresh_token` member given back (e.g. "")
      auth_fork_count, auth_fork_warning   members of a fork answer
      auth_refresh_delay_ms     a pause before answering (to let refreshes overlap)
    Every device_pubkey seen is remembered as a device of every workspace.

GET /auth/device-keys   (bearer token required)
    Answers {"devices": [{"device_id", "device_pubkey"}, ...]}: by default one entry per
    device_pubkey a refresh has presented, each under the device id the refresh issues ("dev-1"),
    so a key once published is listed from then on.
    Switches:
      device_keys         the "devices" array to answer instead
      device_keys_status  an HTTP status to answer with instead (with {"error": "..."})

POST /auth/workspace-keys/get  {"workspace_id"}   (bearer token required)
    Answers {"epoch", "epochs": {"<epoch>": {<fingerprint>: <base64 wrap>}}} with real wraps,
    made with e2e_box, of the key sha256("<workspace>:<epoch>") for every known device.
    Switches:
      wk_epoch            the current epoch, default 1
      wk_epochs           the epochs listed under `epochs`, default [wk_epoch]
      wk_top_level        true: the current epoch's wraps go in a top-level `wraps` instead
      wk_devices          extra device public keys (hex) to wrap for
      wk_status           an HTTP status to answer with instead (with {"error": "..."})
      wk_admit_after      N: the first N answers given while it is set leave out every device above
                          (this machine was admitted later) and wrap only for a bystander device of
                          the stand-in's own

POST /auth/workspace-device-keys  {"workspace_id"}   (bearer token required)
    The device roster: {"recipients": [{"device_pubkey" (hex), "id", "name", "kind", "owner",
    "platform"}, ...]}; by default one entry per device public key the keyring wraps for (refreshed
    devices, then `wk_devices`), as {"device_pubkey", "id": "dev-<n>", "kind": "device"}.
    Switch `device_roster`: the "recipients" array to answer instead.

POST /auth/workspace-keys/put  {"workspace_id", "expected_epoch", "wraps": {fingerprint: base64}}
    (bearer token required) Stores the wraps at the expected epoch, so later keyring answers list
    them, and answers {"ok": true, "epoch"}. Switch `wk_put_conflict`: an epoch; the answer is
    {"ok": false, "conflict": true, "epoch": that epoch} and nothing is stored.

POST /auth/token/service-access  {"service_id"}   (bearer token: the token presented to a channel)
    What the presented token may reach. Answers from the token table, the switch `scope_tokens`:
    {"<token>": {"user_id", "workspace", "service"}}, where "service" is the one service id the
    token is confined to (null: allowed for every service, not confined). A token outside the
    table, or none, is refused with 401. A known token answers {"service_id" (as asked),
    "allowed", "confined", "user_id", "workspace"}: allowed and confined for its own service,
    allowed and not confined when it has none, neither for another one.
    Switches:
      scope_status        an HTTP status to answer with instead (with {"error": "..."})
      scope_not_json      true: a 200 answer whose body is not JSON
      scope_service_id    the "service_id" to answer with instead of the asked one
      scope_drop          member names left out of the answer (e.g. ["confined"], ["user_id"])
"""

import asyncio
import base64
import hashlib
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_box  # noqa: E402


def workspace_key(workspace: str, epoch: int) -> bytes:
    return hashlib.sha256(f"{workspace}:{epoch}".encode()).digest()


def setup(app, standin):
    state = standin.state.setdefault("auth", {"issued": set(), "spent": set(), "next": 1, "devices": [],
                                              "withheld": 0})
    bystander = e2e_box.public_bytes(e2e_box.private_from_scalar(hashlib.sha256(b"bystander").digest())).hex()

    def refused(message):
        return web.json_response({"error": "invalid_grant", "message": message}, status=401)

    async def refresh(request: web.Request):
        body = await request.json()
        delay = standin.switch("auth_refresh_delay_ms", 0)
        if delay:
            await asyncio.sleep(delay / 1000)
        pub = body.get("device_pubkey")
        if isinstance(pub, str) and pub not in state["devices"]:
            state["devices"].append(pub)
        token = body.get("refresh_token")
        mode = standin.switch("auth_refresh_mode", "ok")
        if mode == "fail":
            return web.json_response({"error": "refresh backend unavailable"}, status=500)
        if mode == "refuse":
            return refused("token has been revoked")
        valid = state["issued"] | set(standin.switch("auth_refresh_tokens", ["rt-0"]))
        if token in state["spent"]:
            return refused("refresh token has already been used")
        if token not in valid:
            return refused("unknown refresh token")
        state["spent"].add(token)
        n = state["next"]
        state["next"] += 1
        new_refresh = f"rt-{n}"
        state["issued"].add(new_refresh)
        reply = {"access_token": f"at-{n}", "refresh_token": new_refresh, "device_id": "dev-1"}
        if mode == "no_access_token":
            del reply["access_token"]
        expires_in = standin.switch("auth_expires_in", 3600)
        if expires_in is not None:
            reply["expires_in"] = expires_in
        if standin.switch("auth_refresh_reply_token") is not None:
            reply["refresh_token"] = standin.switch("auth_refresh_reply_token")
        if mode == "fork":
            reply["refresh_forked"] = True
            reply["fork_count"] = standin.switch("auth_fork_count", 1)
            warning = standin.switch("auth_fork_warning")
            if warning is not None:
                reply["warning"] = warning
        return web.json_response(reply)

    def refusal(request, status_switch, failure):
        """The answer of a request without a bearer token, or of a switched-on failure status."""
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or not auth[7:]:
            return web.json_response({"error": "unauthorized"}, status=401)
        status = standin.switch(status_switch)
        if status:
            return web.json_response({"error": failure}, status=status)
        return None

    async def workspace_keys(request: web.Request):
        refused_now = refusal(request, "wk_status", "keyring unavailable")
        if refused_now is not None:
            return refused_now
        body = await request.json()
        workspace = body.get("workspace_id", "")
        epoch = int(standin.switch("wk_epoch", 1))
        devices = state["devices"] + list(standin.switch("wk_devices", []))
        if state["withheld"] < int(standin.switch("wk_admit_after", 0)):
            state["withheld"] += 1
            devices = [bystander]

        def wraps_for(e):
            key = workspace_key(workspace, e)
            context = e2e_box.workspace_key_context(workspace, e)
            out = {}
            for pub_hex in devices:
                pub = bytes.fromhex(pub_hex)
                out[e2e_box.fingerprint(pub)] = base64.b64encode(e2e_box.wrap(pub, key, context)).decode()
            return out

        reply = {"epoch": epoch, "epochs": {}}
        for e in standin.switch("wk_epochs", [epoch]):
            if standin.switch("wk_top_level", False) and e == epoch:
                continue
            reply["epochs"][str(e)] = dict(wraps_for(e), **state.get("stored", {}).get((workspace, e), {}))
        if standin.switch("wk_top_level", False):
            reply["wraps"] = wraps_for(epoch)
        return web.json_response(reply)

    async def device_keys(request: web.Request):
        refused_now = refusal(request, "device_keys_status", "device keys unavailable")
        if refused_now is not None:
            return refused_now
        devices = standin.switch("device_keys")
        if devices is None:
            devices = [{"device_id": "dev-1", "device_pubkey": pub} for pub in state["devices"]]
        return web.json_response({"devices": devices})

    async def service_access(request: web.Request):
        status = standin.switch("scope_status")
        if status:
            return web.json_response({"error": "scope check unavailable"}, status=status)
        auth = request.headers.get("Authorization", "")
        entry = (standin.switch("scope_tokens") or {}).get(auth[7:]) if auth.startswith("Bearer ") else None
        if entry is None:
            return web.json_response({"error": "unauthorized"}, status=401)
        if standin.switch("scope_not_json", False):
            return web.Response(text="<html>upstream hiccup</html>", content_type="text/html")
        asked = (await request.json()).get("service_id")
        service = entry.get("service")
        reply = {"service_id": standin.switch("scope_service_id") or asked,
                 "allowed": service is None or service == asked,
                 "confined": service is not None and service == asked,
                 "user_id": entry.get("user_id"), "workspace": entry.get("workspace")}
        for name in standin.switch("scope_drop") or []:
            reply.pop(name, None)
        return web.json_response(reply)

    async def device_roster(request: web.Request):
        refused_now = refusal(request, "device_roster_status", "roster unavailable")
        if refused_now is not None:
            return refused_now
        roster = standin.switch("device_roster")
        if roster is None:
            keys = state["devices"] + list(standin.switch("wk_devices", []))
            roster = [{"device_pubkey": pub, "id": f"dev-{i + 1}", "kind": "device"} for i, pub in enumerate(keys)]
        return web.json_response({"recipients": roster})

    async def workspace_keys_put(request: web.Request):
        refused_now = refusal(request, "wk_put_status", "keyring write unavailable")
        if refused_now is not None:
            return refused_now
        body = await request.json()
        conflict = standin.switch("wk_put_conflict")
        if conflict is not None:
            return web.json_response({"ok": False, "conflict": True, "epoch": conflict})
        epoch = body.get("expected_epoch")
        stored = state.setdefault("stored", {}).setdefault((body.get("workspace_id", ""), epoch), {})
        stored.update(body.get("wraps") or {})
        return web.json_response({"ok": True, "epoch": epoch})

    app.router.add_post("/auth/device/refresh", refresh)
    app.router.add_post("/auth/workspace-device-keys", device_roster)
    app.router.add_post("/auth/workspace-keys/put", workspace_keys_put)
    app.router.add_get("/auth/device-keys", device_keys)
    app.router.add_post("/auth/workspace-keys/get", workspace_keys)
    app.router.add_post("/auth/token/service-access", service_access)
