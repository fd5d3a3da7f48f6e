"""A model gateway's model list (`GET /v1/models`), as an agent's context probe asks it.

Switches: gateway_models (the `data` list, default one claude model at 200000 input tokens),
gateway_status (default 200), gateway_delay_ms (answer late), gateway_nonjson (a body that is not
JSON). The request and its headers are in the journal like every request."""

import asyncio

from aiohttp import web


def setup(app, standin):
    async def models(request: web.Request):
        delay = int(standin.switch("gateway_delay_ms", 0))
        if delay:
            await asyncio.sleep(delay / 1000.0)
        status = int(standin.switch("gateway_status", 200))
        if standin.switch("gateway_nonjson", False):
            return web.Response(status=status, text="<html>not a model list</html>")
        data = standin.switch("gateway_models",
                              [{"id": "claude-sonnet-fake", "max_input_tokens": 200000, "type": "model"}])
        return web.json_response({"data": data, "has_more": False}, status=status)

    app.router.add_get("/v1/models", models)
    setup_accounts(app, standin)


# --- Vendor accounts: key probes and the OAuth token endpoint ---------------------------------
#
# `POST /v1/messages` and `POST /<prefix>/v1/messages` (Anthropic-style, key in x-api-key or a
# bearer), `GET /<prefix>/models` (OpenAI-style, bearer): switch account_key_status maps a key to
# the status answered (default 200), account_key_delay_ms maps a key to a delay first.
# `POST /v1/oauth/token` (and `/<prefix>/v1/oauth/token`), both grants; switch oauth_token_mode:
#   "tokens"   (default) access "at-<n>", refresh "rt-<n>", expires_in oauth_expires_in (3600)
#   "keep"     access "at-<n>" without a refresh token or expires_in
#   "error"    400 with a body of 400 "é" (800 bytes) after "bad: "
# oauth_token_delay_ms answers late. Every request is journalled with its body.

def setup_accounts(app, standin):
    state = standin.state.setdefault("accounts", {"tokens": 0})

    def key_of(request):
        key = request.headers.get("x-api-key")
        if key:
            return key
        auth = request.headers.get("authorization", "")
        return auth[7:] if auth.startswith("Bearer ") else ""

    async def probe(request: web.Request):
        key = key_of(request)
        delay = int((standin.switch("account_key_delay_ms", {}) or {}).get(key, 0))
        if delay:
            await asyncio.sleep(delay / 1000.0)
        status = int((standin.switch("account_key_status", {}) or {}).get(key, 200))
        return web.json_response({"probe": True}, status=status)

    async def token(request: web.Request):
        delay = int(standin.switch("oauth_token_delay_ms", 0))
        if delay:
            await asyncio.sleep(delay / 1000.0)
        mode = standin.switch("oauth_token_mode", "tokens")
        if mode == "error":
            return web.Response(status=400, text="bad: " + "é" * 400, content_type="text/plain")
        state["tokens"] += 1
        n = state["tokens"]
        body = {"access_token": f"at-{n}", "token_type": "bearer"}
        if mode != "keep":
            body["refresh_token"] = f"rt-{n}"
            body["expires_in"] = int(standin.switch("oauth_expires_in", 3600))
        return web.json_response(body)

    app.router.add_post("/v1/messages", probe)
    app.router.add_post("/v1/oauth/token", token)
    app.router.add_post("/{prefix}/v1/oauth/token", token)
    app.router.add_post("/{prefix}/v1/messages", probe)
    app.router.add_get("/{prefix}/models", probe)
