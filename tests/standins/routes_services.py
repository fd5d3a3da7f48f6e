"""The vexil server's service-call endpoint: an HTTP call of a method of a service registered on
the mesh stand-in, relayed to the registering client as a plain call frame.

POST /{ws}/services/{service}/{method}   (bearer) The body (journalled byte for byte) is the
    arguments: a bare JSON array, or {"_args": [...], "_kwargs": {...}}. Relayed as
    {"type": "call", "cid", "service_id", "method", "args", ["kwargs"], "user" (the token's `sub`),
    "ws" (the path's), "roles", "orgs"}. A reply with ok true answers {"result": r}; any other reply
    {"type": "error", "error": text}. An unknown service: 404 {"error": "Service not found: <id>"}.
    No reply within switch `services_call_timeout` seconds (default 60): 504 {"error": "timeout: no
    reply within <n>s"}. Switch `services_call_status` {service: [status, ...]}: the next calls of
    that service are answered with those statuses first (one consumed per call; body
    {"error": "status <n> from the stand-in"}), before anything is relayed. Switch
    `services_lose_reply` [name, ...]: a call of a method named there (a `sessionRPC` call also by
    "sessionRPC:<its session method>") is relayed and its reply awaited as usual, then answered with
    the time-out's 504 whatever the callee said: a reply lost on the way back.
"""

import asyncio
import base64
import json

from aiohttp import web


def _token_sub(request):
    auth = request.headers.get("Authorization", "")
    token = auth[7:] if auth.startswith("Bearer ") else ""
    try:
        part = token.split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
        return claims.get("sub")
    except (IndexError, ValueError):
        return None


def _error_text(reply):
    err = reply.get("error")
    if isinstance(err, str):
        return err
    if isinstance(err, dict) and isinstance(err.get("message"), str):
        return err["message"]
    return json.dumps(err)


def _loses_reply(names, method, args):
    if not isinstance(names, list):
        return False
    if method in names:
        return True
    return method == "sessionRPC" and len(args) >= 2 and f"sessionRPC:{args[1]}" in names


def setup(app, standin):
    counter = {"n": 0}

    async def call(request: web.Request):
        if not request.headers.get("Authorization", "").startswith("Bearer "):
            return web.json_response({"error": "missing bearer token"}, status=401)
        ws = request.match_info["ws"]
        service = request.match_info["service"]
        method = request.match_info["method"]
        scripted = (standin.switch("services_call_status") or {}).get(service)
        if isinstance(scripted, list) and scripted:
            status = int(scripted.pop(0))
            return web.json_response({"error": f"status {status} from the stand-in"}, status=status)
        try:
            body = json.loads(await request.read() or b"null")
        except ValueError:
            return web.json_response({"error": "body is not JSON"}, status=400)
        if isinstance(body, dict) and "_args" in body:
            args, kwargs = body.get("_args"), body.get("_kwargs")
        else:
            args, kwargs = body, None
        # The server takes a bare array of arguments, or {"_args": [...], "_kwargs": {...}}.
        if not isinstance(args, list) or (kwargs is not None and not isinstance(kwargs, dict)):
            return web.json_response({"error": "the body must be an array of arguments, or an object with "
                                               "an `_args` array and a `_kwargs` object"}, status=400)
        st = standin.state.get("mesh")
        row = st["services"].get(service) if st else None
        target = st["clients"].get(row["client"]) if row else None
        if target is None or target.workspace != ws:
            return web.json_response({"error": f"Service not found: {service}"}, status=404)
        counter["n"] += 1
        cid = f"svc-{counter['n']}"
        frame = {"type": "call", "cid": cid, "service_id": service, "method": method, "args": args,
                 "user": _token_sub(request), "ws": ws, "roles": ["owner"], "orgs": ["org-1"]}
        if kwargs is not None:
            frame["kwargs"] = kwargs
        fut = asyncio.get_running_loop().create_future()
        st["injected"][cid] = fut
        text = json.dumps(frame, separators=(",", ":"))
        standin.record_ws(target.path, "out", "text", text)
        try:
            await target.ws.send_str(text)
        except (ConnectionError, RuntimeError):
            st["injected"].pop(cid, None)
            return web.json_response({"error": "callee-gone"}, status=502)
        limit = standin.switch("services_call_timeout", 60)
        try:
            reply = await asyncio.wait_for(fut, limit)
        except asyncio.TimeoutError:
            st["injected"].pop(cid, None)
            return web.json_response({"error": f"timeout: no reply within {limit}s"}, status=504)
        if _loses_reply(standin.switch("services_lose_reply"), method, args):
            return web.json_response({"error": f"timeout: no reply within {limit}s"}, status=504)
        if reply.get("ok") is True:
            return web.json_response({"result": reply.get("result")})
        return web.json_response({"type": "error", "error": _error_text(reply)})

    app.router.add_post("/{ws}/services/{service}/{method}", call)
