"""The vexil mesh WebSocket at /<workspace>/ws: the connect handshake, ping/pong, service
registration and look-up, publish, and the relay of calls and replies between connected clients
(text frames and binary mesh frames; sealed bodies pass through untouched, the relay only adds the
caller's identity to the header). Every frame is journalled with standin.record_ws. GET /ws is the
same socket unlabelled: its workspace is the `workspace` claim of the token in the connect frame.

Switches:
  mesh_connect        "normal" (default) | "silent" (never answers connect) | "reject" (error frame
                      with mesh_reject_message, or without a message when that is null) | "close"
                      (close frame before "connected") | "drop" (cut the TCP connection) | "noise"
                      (a binary message and a frame of another type before "connected") | "bare"
                      ("connected" without client_id and workspace)
  mesh_tokens         when a list: the tokens accepted at connect (others get an error frame)
  mesh_pong           false: pings get no pong
  mesh_register_error a text: register is answered with an error frame carrying it
  mesh_register_silent
                      true: register is never answered
  mesh_get_service_script
                      a list consumed one entry per get_service: "agree", "silent" (no answer),
                      "missing" (error "Service not found: <id>"), "not_found" (error "not_found"),
                      "null" (a descriptor of null), "busy" (error "workspace busy"), or an object
                      merged into the descriptor (e.g. {"presence": "ABSENT"}); an empty or absent
                      list answers from the registrations
  mesh_identity       an object with user, roles and orgs added to relayed calls
  mesh_relay_keep_cid true: calls are relayed under the caller's own cid (a reply goes to the
                      latest caller still waiting under that cid)
  mesh_sealed_reply_clear
                      any JSON value: a sealed call is not relayed; the relay itself answers the
                      caller in clear with {"type": "reply", "cid", "ok": true, "result": value}
  mesh_stop_reading   true: after "connected" the server never reads the socket again (nor
                      answers anything), so the client's writes back up; "chatty": the same, but
                      a {"type": "pong"} goes out every 100 ms, so the link never looks silent

Scripts (consumed as they are used; see the block at the end of setup):
  mesh_connect_script a list, one entry taken per connect: "accept", {"refuse": text} (error frame),
                      "cut" (the TCP connection is cut), {"accept_close_ms": n} (accepted, closed after
                      n ms); once empty, mesh_connect decides
  mesh_close_after_ms a number: every accepted connection is closed that many ms after "connected"
  mesh_register_fail  {"prefix": p, "times": n, "message": text}: the next n registrations of a
                      service id starting with p are answered with an error frame
  mesh_late_reap_ms   a number: a closed connection's services are dropped by id at least that many
                      ms after it closed, once another connection has registered one of them again,
                      so that registration goes too (a server that reaps a dead link late)

Control (never part of the real server):
  POST /_standin/mesh/send   {"client": id (default: the latest), one of "text", "b64",
                              "close": {"code": n or null, "reason": s}, "drop": true,
                              "big": n (one binary message of n bytes, not journalled)}
  GET  /_standin/mesh/state  clients, services (with their hosts) and published items
  POST /_standin/mesh/call   {"service", "method", "args", optional "kwargs", "user", "ws", "roles",
                              "from", "orgs", "client" (default: the service's), "timeout" (s,
                              default 10)}:
                              sends a call frame and answers with the reply frame

Tunnel provisioning (journalled like every request):
  POST /auth/tunnels          {"name", "access", "gated", "workspace"} -> {"tunnel": {"host",
                              "tunnel_id"}, "token"}; the host is the switch auth_tunnel_host
                              (default "edge.invalid"), the id "tl-" and 22 hex digits; the switch
                              auth_tunnels_reply, when an object, is the whole answer instead;
                              the switch auth_tunnel_id replaces the id (a named label, say) and
                              auth_tunnels_status answers with that error status instead
  POST /auth/tunnels/revoke   {"tunnel_id"} -> {"ok": true, "revoked": tunnel_id}; the switch
                              auth_tunnel_revoke_fail, a list of ids, answers those with 500
  POST /auth/tunnels/access   {"tunnel_id", "access", "gated", "workspace"} -> {"ok": true}

The account's tunnel records:
  GET  /auth/tunnels          {"tunnels": the switch auth_tunnel_rows (default [])}; with the switch
                              auth_tunnel_rows_unpinned true every row loses its `pinned` member
  POST /auth/tunnels/retain   {"tunnel_id", "retain"} -> {"tunnel_id", "name" (the scripted row's),
                              "pinned": retain}; with auth_tunnel_retain_unpinned true, no `pinned`
"""

import asyncio
import base64
import json

from aiohttp import web, WSMsgType

# The binary mesh frame, shared with the document and log sockets.
from wire_common import frame as encode_binary, unframe as decode_binary


# --- unlabelled mesh socket (GET /ws) ---
def token_workspace(token):
    """The `workspace` claim of an unsigned test JWT, or "" when it has none."""
    try:
        part = token.split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
        return claims.get("workspace") or "" if isinstance(claims, dict) else ""
    except (AttributeError, IndexError, ValueError):
        return ""
# --- end unlabelled mesh socket ---


class Conn:
    def __init__(self, ws, request, workspace, client_id, token):
        self.ws = ws
        self.request = request
        self.path = request.path
        self.workspace = workspace
        self.client_id = client_id
        self.token = token
        self.raw_closed = False


def setup(app, standin):
    st = standin.state.setdefault("mesh", {
        "clients": {},     # client id -> Conn
        "order": [],       # client ids in connect order
        "services": {},    # service id -> {"service": record, "client": id}
        "relays": {},      # relay cid -> [(caller client id, caller's cid), ...], latest last
        "published": [],
        "counter": 0,
        "script_pos": 0,
    })

    def next_n():
        st["counter"] += 1
        return st["counter"]

    async def send_text(conn, obj_or_text):
        text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text, separators=(",", ":"))
        standin.record_ws(conn.path, "out", "text", text)
        await conn.ws.send_str(text)

    async def send_bytes(conn, data):
        standin.record_ws(conn.path, "out", "binary", data)
        await conn.ws.send_bytes(data)

    async def close_without_code(conn):
        conn.raw_closed = True
        standin.record_ws(conn.path, "out", "close", None)
        await conn.ws._writer._send_frame(b"", 0x8)
        await asyncio.sleep(0.2)
        if conn.request.transport is not None:
            conn.request.transport.close()

    def identity():
        ident = standin.switch("mesh_identity") or {}
        return {
            "user": ident.get("user", "user-1"),
            "roles": ident.get("roles", ["owner"]),
            "orgs": ident.get("orgs", ["org-1"]),
        }

    def with_caller(frame: dict, caller: Conn, relay_cid: str) -> dict:
        out = dict(frame)
        out["cid"] = relay_cid
        out["from"] = caller.client_id
        out["ws"] = caller.workspace
        out.update(identity())
        return out

    def descriptor(service_id):
        row = st["services"].get(service_id)
        if row is None:
            return None
        owner = st["clients"].get(row["client"])
        desc = dict(row["service"])
        desc["host"] = f"{owner.workspace}/{owner.client_id}" if owner else ""
        desc["presence"] = "PRESENT" if owner else "ABSENT"
        return desc

    async def answer_get_service(conn, frame):
        rid, sid = frame.get("rid"), frame.get("id")
        script = standin.switch("mesh_get_service_script") or []
        step = None
        if st["script_pos"] < len(script):
            step = script[st["script_pos"]]
            st["script_pos"] += 1
        if step == "silent":
            return
        errors = {"missing": f"Service not found: {sid}", "not_found": "not_found", "busy": "workspace busy"}
        if isinstance(step, str) and step in errors:
            await send_text(conn, {"type": "error", "rid": rid, "message": errors[step]})
            return
        if step == "null":
            await send_text(conn, {"type": "service", "rid": rid, "descriptor": None})
            return
        desc = descriptor(sid)
        if desc is None:
            await send_text(conn, {"type": "error", "rid": rid, "message": f"Service not found: {sid}"})
            return
        if isinstance(step, dict):
            desc.update(step)
        await send_text(conn, {"type": "service", "rid": rid, "descriptor": desc})

    async def relay_call(conn, header, body=None):
        """A call from `conn`: to the client that registered the service, with the caller's
        identity added; the body of a binary call is passed on untouched."""
        cid = header.get("cid")
        forged = standin.switch("mesh_sealed_reply_clear")
        if body is not None and forged is not None:
            await send_text(conn, {"type": "reply", "cid": cid, "ok": True, "result": forged})
            return
        row = st["services"].get(header.get("service_id"))
        target = st["clients"].get(row["client"]) if row else None
        if target is None:
            await send_text(conn, {"type": "error", "cid": cid,
                                   "message": f"Service not found: {header.get('service_id')}"})
            return
        relay_cid = cid if standin.switch("mesh_relay_keep_cid") else f"x{next_n()}"
        st["relays"].setdefault(relay_cid, []).append((conn.client_id, cid))
        out = with_caller(header, conn, relay_cid)
        if body is None:
            await send_text(target, out)
        else:
            await send_bytes(target, encode_binary(out, body))

    async def relay_reply(header, body=None):
        if injected_reply(header):
            return
        waiting = st["relays"].get(header.get("cid"))
        if not waiting:
            return
        back = waiting.pop()
        if not waiting:
            del st["relays"][header.get("cid")]
        caller = st["clients"].get(back[0])
        if caller is None:
            return
        out = dict(header)
        out["cid"] = back[1]
        if body is None:
            await send_text(caller, out)
        else:
            await send_bytes(caller, encode_binary(out, body))

    async def on_text(conn, text):
        try:
            frame = json.loads(text)
        except ValueError:
            return
        if not isinstance(frame, dict):
            return
        kind = frame.get("type")
        if kind == "ping":
            if standin.switch("mesh_pong", True):
                await send_text(conn, {"type": "pong"})
        elif kind == "register":
            if standin.switch("mesh_register_silent"):
                return
            err = standin.switch("mesh_register_error") or register_failure((frame.get("service") or {}).get("id"))
            if err:
                await send_text(conn, {"type": "error", "rid": frame.get("rid"), "message": err})
                return
            service = frame.get("service") or {}
            sid = service.get("id")
            st["services"][sid] = {"service": service, "client": conn.client_id}
            await send_text(conn, {"type": "registered", "rid": frame.get("rid"), "service_id": sid})
        elif kind == "unregister":
            sid = frame.get("service_id")
            st["services"].pop(sid, None)
            await send_text(conn, {"type": "unregistered", "rid": frame.get("rid"), "service_id": sid})
        elif kind == "get_service":
            await answer_get_service(conn, frame)
        elif kind == "publish":
            st["published"].append({"topic": frame.get("topic"), "data": frame.get("data"),
                                    "client": conn.client_id})
            await send_text(conn, {"type": "published", "rid": frame.get("rid")})
        elif kind == "call":
            await relay_call(conn, frame)
        elif kind == "reply":
            await relay_reply(frame)

    async def on_binary(conn, data):
        decoded = decode_binary(data)
        if decoded is None:
            return
        header, body = decoded
        if header.get("type") == "call":
            await relay_call(conn, header, body)
        elif header.get("type") == "reply":
            await relay_reply(header, body)

    async def handshake(conn_path, ws, request, workspace):
        """Reads the connect frame; returns (client id, token) to go on, or None when the
        scenario ends the connection here."""
        mode = standin.switch("mesh_connect", "normal")
        scripted = next_connect_step()
        while True:
            msg = await ws.receive()
            if msg.type != WSMsgType.TEXT:
                if msg.type == WSMsgType.BINARY:
                    standin.record_ws(conn_path, "in", "binary", msg.data)
                    continue
                return None
            standin.record_ws(conn_path, "in", "text", msg.data)
            try:
                frame = json.loads(msg.data)
            except ValueError:
                continue
            if isinstance(frame, dict) and frame.get("type") == "connect":
                break
        fake = Conn(ws, request, workspace, "", None)
        if scripted is not None:
            mode, refuse_text = scripted_mode(scripted, request)
            if refuse_text is not None:
                await send_text(fake, {"type": "error", "message": refuse_text})
                await asyncio.sleep(0.1)
                return None
        if mode == "silent":
            async for m in ws:
                if m.type == WSMsgType.TEXT:
                    standin.record_ws(conn_path, "in", "text", m.data)
            return None
        if mode == "close":
            standin.record_ws(conn_path, "out", "close", None)
            await ws.close(code=1000, message=b"bye")
            return None
        if mode == "drop":
            request.transport.close()
            return None
        if mode == "reject":
            msg = standin.switch("mesh_reject_message")
            err = {"type": "error"}
            if msg is not None:
                err["message"] = msg
            await send_text(fake, err)
            await asyncio.sleep(0.1)
            return None
        token = frame.get("token")
        tokens = standin.switch("mesh_tokens")
        if isinstance(tokens, list) and token not in tokens:
            await send_text(fake, {"type": "error", "message": "invalid token"})
            return None
        client_id = frame.get("client_id") or f"cl-{next_n()}"
        if mode == "noise":
            await send_bytes(fake, b"\x00\x01")
            await send_text(fake, {"type": "hello"})
        if mode == "bare":
            await send_text(fake, {"type": "connected"})
        else:
            await send_text(fake, {"type": "connected", "client_id": client_id,
                                   "workspace": workspace or token_workspace(token)})
        return client_id, token

    async def mesh_ws(request: web.Request):
        workspace = request.match_info.get("ws")
        # No automatic close answer: a scenario that closes without a code must not be followed
        # by a close frame of aiohttp's own.
        ws = web.WebSocketResponse(max_msg_size=0, autoclose=False)
        await ws.prepare(request)
        got = await handshake(request.path, ws, request, workspace)
        if got is None:
            return ws
        client_id, token = got
        workspace = workspace or token_workspace(token)
        conn = Conn(ws, request, workspace, client_id, token)
        st["clients"][client_id] = conn
        st["order"].append(client_id)
        schedule_close(conn, scripted_close_ms(request))
        stop = standin.switch("mesh_stop_reading")
        if stop:
            # aiohttp stops reading the transport once its queue of unread frames is full.
            for _ in range(36000):
                if stop == "chatty":
                    try:
                        await ws.send_str('{"type":"pong"}')
                    except (ConnectionError, RuntimeError):
                        break
                await asyncio.sleep(0.1)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    standin.record_ws(conn.path, "in", "text", msg.data)
                    await on_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    standin.record_ws(conn.path, "in", "binary", msg.data)
                    await on_binary(conn, msg.data)
            standin.record_ws(conn.path, "in", "close", None)
            if conn.raw_closed:
                # The control request is closing this socket itself; returning now would make
                # aiohttp close it first with a code of its own.
                await asyncio.sleep(0.5)
            elif not ws.closed:
                await ws.close()
        finally:
            if st["clients"].get(client_id) is conn:
                del st["clients"][client_id]
                owned = [s for s, row in st["services"].items() if row["client"] == client_id]
                late = standin.switch("mesh_late_reap_ms")
                if isinstance(late, (int, float)) and not isinstance(late, bool):
                    async def reap_late():
                        # The reap comes late: at least `late` ms after the close, and only once
                        # another connection has registered one of the ids again (at most a minute
                        # on), so it drops that registration however long the new daemon took to
                        # start.
                        await asyncio.sleep(late / 1000)
                        for _ in range(600):
                            if any((st["services"].get(sid) or {}).get("client") not in (None, client_id)
                                   for sid in owned):
                                break
                            await asyncio.sleep(0.1)
                        for sid in owned:
                            st["services"].pop(sid, None)
                    asyncio.ensure_future(reap_late())
                else:
                    for sid in owned:
                        del st["services"][sid]
        return ws

    async def control_send(request: web.Request):
        body = await request.json()
        cid = body.get("client") or (st["order"][-1] if st["order"] else None)
        conn = st["clients"].get(cid)
        if conn is None:
            return web.json_response({"error": f"no client {cid}"}, status=404)
        if "text" in body:
            await send_text(conn, body["text"])
        elif "b64" in body:
            await send_bytes(conn, base64.b64decode(body["b64"]))
        elif "close" in body:
            code = body["close"].get("code")
            if code is None:
                await close_without_code(conn)
            else:
                conn.raw_closed = True
                standin.record_ws(conn.path, "out", "close", None)
                await conn.ws.close(code=int(code), message=body["close"].get("reason", "").encode())
        elif body.get("drop"):
            conn.request.transport.close()
        elif "big" in body:
            # A hostile relay: one message far past any mesh frame. The client may cut the link
            # as soon as it has read the header.
            try:
                await conn.ws.send_bytes(bytes(int(body["big"])))
            except (ConnectionError, RuntimeError):
                pass
        return web.json_response({"ok": True, "client": cid})

    async def control_state(_request):
        return web.json_response({
            "clients": [{"client_id": c.client_id, "workspace": c.workspace} for c in st["clients"].values()],
            "services": {sid: descriptor(sid) for sid in st["services"]},
            "published": st["published"],
        })

    # ---- scripted connects, failing registrations and injected calls ----

    def next_connect_step():
        script = standin.switch("mesh_connect_script")
        if isinstance(script, list) and script:
            return script.pop(0)
        return None

    def scripted_mode(step, request):
        """(mode, refusal text or None) of one script entry; the close delay is kept apart."""
        if step == "cut":
            return "drop", None
        if isinstance(step, dict) and "refuse" in step:
            return "normal", step["refuse"]
        if isinstance(step, dict) and "accept_close_ms" in step:
            request["close_ms"] = step["accept_close_ms"]
        return "normal", None

    def scripted_close_ms(request):
        ms = request.get("close_ms")
        if ms is None:
            ms = standin.switch("mesh_close_after_ms")
        return ms

    def schedule_close(conn, ms):
        if ms is None:
            return

        async def later():
            await asyncio.sleep(ms / 1000)
            if not conn.ws.closed:
                conn.raw_closed = True
                standin.record_ws(conn.path, "out", "close", None)
                await conn.ws.close(code=1000, message=b"closed by the stand-in")
        asyncio.ensure_future(later())

    def register_failure(service_id):
        rule = standin.switch("mesh_register_fail")
        if not isinstance(rule, dict) or not isinstance(service_id, str):
            return None
        if not service_id.startswith(rule.get("prefix", "")) or rule.get("times", 0) <= 0:
            return None
        rule["times"] -= 1
        return rule.get("message", "register refused by the stand-in")

    injected = st.setdefault("injected", {})

    def injected_reply(header):
        fut = injected.pop(header.get("cid"), None)
        if fut is None:
            return False
        if not fut.done():
            fut.set_result(header)
        return True

    async def call_service(body):
        """Sends one call frame as the control call describes it; (HTTP status, reply or error)."""
        sid = body.get("service")
        cid_client = body.get("client")
        if cid_client is None:
            row = st["services"].get(sid)
            cid_client = row["client"] if row else None
        conn = st["clients"].get(cid_client)
        if conn is None:
            return 404, {"error": f"no client for {sid}"}
        cid = f"inj-{next_n()}"
        frame = {"type": "call", "cid": cid, "service_id": sid, "method": body.get("method"),
                 "args": body.get("args", [])}
        for k in ("kwargs", "user", "ws", "roles", "from"):
            if k in body:
                frame[k] = body[k]
        # The organizations the mesh attests for the caller (host enrollment reads them).
        if "orgs" in body:
            frame["orgs"] = body["orgs"]
        fut = asyncio.get_running_loop().create_future()
        injected[cid] = fut
        await send_text(conn, frame)
        try:
            reply = await asyncio.wait_for(fut, body.get("timeout", 10))
        except asyncio.TimeoutError:
            injected.pop(cid, None)
            return 504, {"error": "no reply"}
        return 200, reply

    # Other route modules that front a service over HTTP call it through this.
    st["call"] = call_service

    async def control_call(request: web.Request):
        status, reply = await call_service(await request.json())
        return web.json_response(reply, status=status)

    app.router.add_post("/_standin/mesh/call", control_call)

    async def tunnels_provision(request: web.Request):
        if not request.headers.get("authorization", "").startswith("Bearer "):
            return web.json_response({"error": "unauthorized"}, status=401)
        body = await request.json()
        canned = standin.switch("auth_tunnels_reply")
        if isinstance(canned, dict):
            return web.json_response(canned)
        status = standin.switch("auth_tunnels_status")
        if status:
            return web.json_response({"error": "provisioning refused"}, status=int(status))
        n = next_n()
        return web.json_response({
            "tunnel": {"host": standin.switch("auth_tunnel_host", "edge.invalid"),
                       "tunnel_id": standin.switch("auth_tunnel_id", "tl-%022x" % n), "name": body.get("name")},
            "token": f"tt-{n}"})

    def bearer(request):
        return request.headers.get("authorization", "").startswith("Bearer ")

    async def tunnels_revoke(request: web.Request):
        if not bearer(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        tunnel_id = (await request.json()).get("tunnel_id")
        if tunnel_id in (standin.switch("auth_tunnel_revoke_fail") or []):
            return web.json_response({"error": "revoke refused by the stand-in"}, status=500)
        return web.json_response({"ok": True, "revoked": tunnel_id})

    async def tunnels_access(request: web.Request):
        if not bearer(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        return web.json_response({"ok": True})

    def tunnel_rows():
        rows = [dict(r) for r in standin.switch("auth_tunnel_rows") or []]
        if standin.switch("auth_tunnel_rows_unpinned"):
            for r in rows:
                r.pop("pinned", None)
        return rows

    async def tunnels_list(request: web.Request):
        if not bearer(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        return web.json_response({"tunnels": tunnel_rows()})

    async def tunnels_retain(request: web.Request):
        if not bearer(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        body = await request.json()
        row = next((r for r in tunnel_rows() if r.get("tunnel_id") == body.get("tunnel_id")), {})
        answer = {"tunnel_id": body.get("tunnel_id"), "name": row.get("name")}
        if not standin.switch("auth_tunnel_retain_unpinned"):
            answer["pinned"] = bool(body.get("retain"))
        return web.json_response(answer)

    app.router.add_post("/auth/tunnels", tunnels_provision)
    app.router.add_get("/auth/tunnels", tunnels_list)
    app.router.add_post("/auth/tunnels/revoke", tunnels_revoke)
    app.router.add_post("/auth/tunnels/retain", tunnels_retain)
    app.router.add_post("/auth/tunnels/access", tunnels_access)
    app.router.add_get("/{ws}/ws", mesh_ws)
    # The unlabelled mesh socket: its workspace is the token's `workspace` claim.
    app.router.add_get("/ws", mesh_ws)
    app.router.add_post("/_standin/mesh/send", control_send)
    app.router.add_get("/_standin/mesh/state", control_state)
