"""The vexil server's append-only logs: /<workspace>/logs/<log id> (the id may span segments).

State persists across connections (standin.state["logs"]): per log its entries (seq from 1),
the idempotency keys already taken, and the consumers' acknowledged positions.

Requests and answers:
  binary {"op": "append", "rid", "idem"?, "subject"?, "enc"?} + bytes
      -> {"type": "appended", "rid", "seq", "deduped"}; a repeated idem is not stored again and
         answers the first append's seq with deduped true. Live subscribers get an "event" frame.
  {"op": "read", "rid", "limit", "afterSeq" | "beforeSeq"}
      -> binary "entry" frames (afterSeq: the oldest `limit` after it; beforeSeq: the newest
         `limit` before it, oldest first), then {"type": "page_end", "rid", "hasMore"}
  {"op": "subscribe", "rid", "sinceSeq"?, "consumer"?}
      -> {"type": "subscribed", "rid", "sinceSeq"}: sinceSeq, else the consumer's acknowledged
         position, else 0; then an "event" frame for each later entry, now and as they come
  {"op": "ack", "rid", "consumer", "seq"} -> {"type": "acked", "rid"}
  anything else -> {"type": "error", "rid", "message"}

Switches besides those of wire_common (prefix "logs_"):
  logs_connected_bare  true: the "connected" answer carries neither client_id nor log
  logs_refuse_appends  {"ws1/chat-x": N}: the next N appends to that log are answered
                       {"type": "error", "message": "injected append failure"} and not stored
  logs_close_on_append {"ws1/chat-x": N}: the next N appends to that log close the socket unanswered
(both are per-log counts that every use lowers by one, as in docfaults.py; [K, N] lets K through first)
  logs_entry_max N     an append whose entry is over N bytes closes the socket with 1009 (message too
                       big) unanswered and is not stored, as a server whose WebSocket bounds its
                       messages does; without it an entry of any size is stored, as the logs bound none
  logs_append_delay_ms N: every append waits N ms before it is stored and answered (a slow server,
                       so that a long run can be caught midway)
  logs_refuse          {"ws1/chat-x": N}: the next N connections to that log are refused with HTTP
                       503 before the upgrade; {"ws1/chat-x": [K, N]} lets K connections through first
                       (so a test can refuse the reopen after a dropped socket, not the first connect)

Test control (never part of the real server's surface):
  GET /_standin/logs/<ws>/<log id>[?after=N][&bodies=0]
      {"entries": [{"seq", "t", "enc", "bytes"}]}: the entries after seq N (all without it), t
      the stand-in's receipt in seconds (float), bytes in base64, enc null for a plain entry; an unknown log
      lists no entries. With bodies=0 each entry has "size" (its body's length) in place of "bytes": a
      follower that only waits for a log to go quiet costs the server nothing per byte
  POST /_standin/logs/<ws>/<log id>  body {"entries": [{"body": text | "body_b64": base64, "enc"?}]}
      appends the entries as a writer would (live subscribers get their "event" frames) and answers
      {"seqs": [...]}
"""

import asyncio
import base64
import itertools
import time

import docfaults
from aiohttp import web
from wire_common import WireSession, frame


def setup(app, standin):
    logs = standin.state.setdefault("logs", {})
    client_ids = itertools.count(1)

    def entry_frame(kind, rid, e):
        h = {"type": kind, "rid": rid, "seq": e["seq"], "ts": e["ts"], "author": e["author"]}
        for k in ("subject", "enc"):
            if e.get(k) is not None:
                h[k] = e[k]
        return frame(h, e["body"])

    # ---- logs_refuse: refused connections to one log ----
    def logs_refused(key):
        return docfaults.take(standin, "logs_refuse", key)
    # ---- end logs_refuse ----

    async def log_socket(request):
        log_id = request.match_info["log"]
        key = (request.match_info["ws"], log_id)
        if logs_refused(key):
            return web.Response(status=503, text="log service unavailable")
        log = logs.setdefault(key, {"entries": [], "idem": {}, "consumers": {}, "subs": []})
        s = WireSession(standin, request, "logs")
        connected = {"type": "connected"}
        if not standin.switch("logs_connected_bare"):
            connected.update(client_id=f"c{next(client_ids)}", log=log_id)
        if not await s.handshake(request, connected):
            return s.ws
        mine = []
        try:
            async for kind, msg in s.messages():
                body = None
                if kind == "binary":
                    msg, body = msg
                rid, op = msg.get("rid"), msg.get("op")
                if await s.scripted(rid):
                    continue
                # ---- logs_append_delay_ms: a slow server ----
                if op == "append" and body is not None and standin.switch("logs_append_delay_ms"):
                    await asyncio.sleep(standin.switch("logs_append_delay_ms") / 1000)
                # ---- end logs_append_delay_ms ----
                if op == "append" and body is not None and standin.switch("logs_entry_max") \
                        and len(body) > standin.switch("logs_entry_max"):
                    await s.ws.close(code=1009, message=b"message too big")
                    break
                if op == "append" and body is not None and docfaults.take(standin, "logs_close_on_append", key):
                    await s.ws.close()
                    break
                if op == "append" and body is not None and docfaults.take(standin, "logs_refuse_appends", key):
                    await s.send_text({"type": "error", "rid": rid, "message": "injected append failure"})
                    continue
                if op == "append" and body is not None:
                    idem = msg.get("idem")
                    if idem is not None and idem in log["idem"]:
                        await s.send_text({"type": "appended", "rid": rid, "seq": log["idem"][idem], "deduped": True})
                        continue
                    e = {"seq": len(log["entries"]) + 1, "ts": int(time.time() * 1000), "t": time.time(), "author": "user-1",
                         "subject": msg.get("subject"), "enc": msg.get("enc"), "body": body}
                    log["entries"].append(e)
                    if idem is not None:
                        log["idem"][idem] = e["seq"]
                    await s.send_text({"type": "appended", "rid": rid, "seq": e["seq"], "deduped": False})
                    for sub, sub_rid in list(log["subs"]):
                        if not sub.ws.closed:
                            await sub.send_binary(entry_frame("event", sub_rid, e))
                elif op == "read":
                    limit = int(msg.get("limit", 0))
                    if "beforeSeq" in msg:
                        older = [e for e in log["entries"] if e["seq"] < msg["beforeSeq"]]
                        page = older[-limit:] if limit else []
                        more = len(older) > len(page)
                    else:
                        newer = [e for e in log["entries"] if e["seq"] > msg.get("afterSeq", 0)]
                        page = newer[:limit]
                        more = len(newer) > len(page)
                    for e in page:
                        await s.send_binary(entry_frame("entry", rid, e))
                    await s.send_text({"type": "page_end", "rid": rid, "hasMore": more})
                elif op == "subscribe":
                    since = msg.get("sinceSeq")
                    if since is None:
                        since = log["consumers"].get(msg.get("consumer"), 0)
                    await s.send_text({"type": "subscribed", "rid": rid, "sinceSeq": since})
                    for e in [e for e in log["entries"] if e["seq"] > since]:
                        await s.send_binary(entry_frame("event", rid, e))
                    log["subs"].append((s, rid))
                    mine.append((s, rid))
                elif op == "ack":
                    log["consumers"][msg.get("consumer")] = msg.get("seq")
                    await s.send_text({"type": "acked", "rid": rid})
                else:
                    await s.send_text({"type": "error", "rid": rid, "message": f"unknown op {op!r}"})
        finally:
            for sub in mine:
                if sub in log["subs"]:
                    log["subs"].remove(sub)
        return s.ws

    async def listing(request):
        log = logs.get((request.match_info["ws"], request.match_info["log"]), {"entries": []})
        after = int(request.query.get("after", 0))
        if request.query.get("bodies") == "0":
            return web.json_response({"entries": [
                {"seq": e["seq"], "t": e["t"], "enc": e.get("enc"), "size": len(e["body"])}
                for e in log["entries"][after:]]})
        return web.json_response({"entries": [
            {"seq": e["seq"], "t": e["t"], "enc": e.get("enc"), "bytes": base64.b64encode(e["body"]).decode()}
            for e in log["entries"][after:]]})

    app.router.add_get("/_standin/logs/{ws}/{log:.+}", listing)
    async def preset(request):
        from aiohttp import web
        log = logs.setdefault((request.match_info["ws"], request.match_info["log"]),
                              {"entries": [], "idem": {}, "consumers": {}, "subs": []})
        seqs = []
        for item in (await request.json()).get("entries", []):
            body = base64.b64decode(item["body_b64"]) if "body_b64" in item else item["body"].encode()
            e = {"seq": len(log["entries"]) + 1, "ts": int(time.time() * 1000), "t": time.time(), "author": "user-1",
                 "subject": None, "enc": item.get("enc"), "body": body}
            log["entries"].append(e)
            seqs.append(e["seq"])
            for sub, sub_rid in list(log["subs"]):
                if not sub.ws.closed:
                    await sub.send_binary(entry_frame("event", sub_rid, e))
        return web.json_response({"seqs": seqs})

    app.router.add_get("/{ws}/logs/{log:.+}", log_socket)
    app.router.add_post("/_standin/logs/{ws}/{log:.+}", preset)
