"""The vexil server's shared JSON documents: /<workspace>/docs/<encoded id>/ws.

Every document has a version, 0 before its first change. Requests: {"op": "get", "rid"} is
answered with a binary "doc" frame (header version, body the document; an empty body for a
document never written); a binary frame with header {"op": "patch", "rid", "ifVersion"?} and a
JSON merge patch as body is applied and answered {"type": "patched", "rid", "version"}, unless
"ifVersion" differs from the current version: then a binary "conflict" frame carries the current
version and document. Documents persist across connections (standin.state["docs"]).

Switches besides those of wire_common (prefix "docs_"):
  docs_race   N: the next N patches that name a version lose a race: another writer changes the
              document (its version goes up by one) just before they are checked.
  docs_refuse, docs_fail_patches, docs_hold_patches, docs_fail_gets, docs_conflict_patches:
              per-document faults, see docfaults.py.
  docs_park_patches {"ws1/session-x": "text"}: a patch of that document whose body holds the text
              waits, unanswered and with the frames after it on its socket, until the switch no
              longer names the document; then it is applied and answered as any other.
"""

import asyncio
import json

from aiohttp import web

import docfaults
from wire_common import WireSession, frame


def merge_patch(target, patch):
    if not isinstance(patch, dict):
        return patch
    out = dict(target) if isinstance(target, dict) else {}
    for k, v in patch.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = merge_patch(out.get(k), v)
    return out


def setup(app, standin):
    docs = standin.state.setdefault("docs", {})

    async def doc_socket(request):
        key = (request.match_info["ws"], request.match_info["doc"])
        if docfaults.take(standin, "docs_refuse", key):
            return web.Response(status=503, text="document service unavailable")
        s = WireSession(standin, request, "docs")
        if not await s.handshake(request, {"type": "connected"}):
            return s.ws
        async for kind, msg in s.messages():
            if kind == "text":
                rid, op = msg.get("rid"), msg.get("op")
                body = None
            else:
                (msg, body) = msg
                rid, op = msg.get("rid"), msg.get("op")
            if await s.scripted(rid):
                continue
            cur = docs.setdefault(key, {"doc": None, "version": 0})
            if op == "get" and docfaults.take(standin, "docs_fail_gets", key):
                await s.send_text({"type": "error", "rid": rid, "message": "injected get failure"})
            elif op == "get":
                data = b"" if cur["doc"] is None else json.dumps(cur["doc"]).encode()
                await s.send_binary(frame({"type": "doc", "rid": rid, "version": cur["version"]}, data))
            elif op == "patch" and body is not None and docfaults.take(standin, "docs_hold_patches", key):
                continue  # neither applied nor answered: the writer waits, as for a server that hung
            elif op == "patch" and body is not None and docfaults.take(standin, "docs_fail_patches", key):
                message = standin.switch("docs_patch_failure_message", "injected patch failure")
                await s.send_text({"type": "error", "rid": rid, "message": message})
            elif op == "patch" and body is not None and docfaults.take(standin, "docs_conflict_patches", key):
                # Another writer got there first, whatever version the patch named (or none).
                data = b"" if cur["doc"] is None else json.dumps(cur["doc"]).encode()
                await s.send_binary(frame({"type": "conflict", "rid": rid, "version": cur["version"]}, data))
            elif op == "patch" and body is not None:
                while (text := (standin.switch("docs_park_patches") or {}).get(f"{key[0]}/{key[1]}")) \
                        and text.encode() in bytes(body):
                    await asyncio.sleep(0.05)
                try:
                    patch = json.loads(body)
                except ValueError:
                    await s.send_text({"type": "error", "rid": rid, "message": "patch is not JSON"})
                    continue
                if "ifVersion" in msg and standin.switch("docs_race", 0) > 0:
                    standin.switches["docs_race"] -= 1
                    cur["version"] += 1
                    cur["doc"] = merge_patch(cur["doc"], {"raced": cur["version"]})
                if "ifVersion" in msg and msg["ifVersion"] != cur["version"]:
                    data = b"" if cur["doc"] is None else json.dumps(cur["doc"]).encode()
                    await s.send_binary(frame({"type": "conflict", "rid": rid, "version": cur["version"]}, data))
                    continue
                cur["doc"] = merge_patch(cur["doc"], patch)
                cur["version"] += 1
                await s.send_text({"type": "patched", "rid": rid, "version": cur["version"]})
            else:
                await s.send_text({"type": "error", "rid": rid, "message": f"unknown op {op!r}"})
        return s.ws

    app.router.add_get("/{ws}/docs/{doc:.+}/ws", doc_socket)
