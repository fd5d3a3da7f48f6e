"""The workspace's artifact service: artifacts (folders of files with a JSON manifest and config)
kept in memory per workspace under /{ws}/artifacts/. Every route needs a bearer (401 {"error":
"missing bearer"}) except `read` (and the library's public reads below), which a public collection answers anonymously: an Authorization
header that is there must still carry one. Wherever a route takes `artifact_id` or `parent_id`, an
artifact's id or its alias is accepted; an unknown one is 404 {"error": "not found"}.

Each journal entry of these routes gains `raw`: the path and query exactly as sent (the journal's
`path` and `query` are decoded, which hides %2F and %2B).

POST create            {alias?, type, config?, parent_id?, visibility?, manifest?} -> the record
    {id "art-<n>", alias, type, parent_id, config, manifest, visibility, file_count, versions,
    staging}; a repeated alias in the workspace is 409 {"error": "alias exists"}.
GET  list              ?parent_id= -> {"items": the parent's children, or the top-level artifacts}
GET  read              ?artifact_id= -> the record. Switch `artifacts_read` {id: body} answers that
    body first (seeded reads of other areas); no artifact_id is 400.
GET  list_files        ?artifact_id=&version= -> {"files": [{path, size, etag}], "version"}: the named
    version, else the committed files (versioned; `version` the latest label or null) or the live
    ones (mutable; `version` null).
POST delete            {artifact_id} -> {"deleted": id}; a collection with children is 409.
POST edit              {artifact_id, manifest?, config?, type?, stage?}: the manifest is replaced
    whole, `config` merged at its top level, `type` replaced; with `stage` the changes wait in
    `staging` until a commit. -> the record.
POST commit            {artifact_id, comment?, version?} -> {"versions", "file_count"}: staged files
    and edits applied, a version appended (labelled `version`, else "v<n>").
POST discard_changes   {artifact_id} -> {"discarded": true}: staged files and edits dropped.
POST storage_usage     the body "{}" (anything else is 400) -> {bytes, quota_bytes (switch
    `artifacts_quota`, default 10 GiB), reserved 0, headroom, objects}; switch `artifacts_usage`
    replaces the whole answer.
PUT    {id}/files/{path}  the raw bytes; staged in a versioned artifact ({"staged": true, "size"}),
    live in a mutable one ({"staged": false, "size"}). Segments are percent-decoded one by one, so
    %2F inside an id and %5C inside a name stay inside their segment.
GET    {id}/files/{path}  ?version= -> the bytes (committed or live); 404 {"error": "not found"}.
DELETE {id}/files/{path}  stages the removal (versioned) or removes (mutable) -> {"removed": path}.

Switch `artifacts_fail` {op: {status, body, times, after}}: after the next `after` calls (0 when
absent) pass, the next `times` calls (every call without `times`) of op (create, list, read, list_files, delete, edit, commit, discard_changes,
storage_usage, file_put, file_get, file_delete) answer `status` (default 200) with `body`: JSON
for an object or array, the text as it is for a string (a non-JSON body).
"""

import asyncio
import hashlib
import io
import json
import os
import sys
import types
import zipfile
from urllib.parse import unquote

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from routes_login import bearer as _bearer  # noqa: E402
from routes_services import _token_sub  # noqa: E402

DEFAULT_QUOTA = 10 * 1024 ** 3


def _error(status, message):
    return web.json_response({"error": message}, status=status)


async def _object_body(request):
    """The request's body when it is a JSON object, else None."""
    try:
        value = json.loads(await request.text())
    except ValueError:
        value = None
    return value if isinstance(value, dict) else None


class _Workspace:
    def __init__(self):
        self.records = {}  # id -> record (what the service answers)
        self.live = {}     # id -> {path: bytes}: committed (versioned) or current (mutable) files
        self.staged = {}   # id -> {path: bytes, or None for a staged removal}
        self.history = {}  # id -> {version label: {path: bytes}}

    def find(self, ref):
        if ref in self.records:
            return self.records[ref]
        return next((r for r in self.records.values() if r.get("alias") == ref and ref), None)


# --- Collections and creations -------------------------------------------------------------------
# Collections are artifacts of type "collection" aliased "collections/<slug>" (the root feed is
# "collections"); creations are artifacts of type "creation" inside one; comments and reactions
# are "comment" and "reaction" children of a creation.
#
# GET  collections_list   -> {"items": every collection but the root feed, in creation order, with
#     `post_count` (published creations) and `submitted_count` (creations awaiting review)}.
# GET  creations_list     ?q=&collection=&kind=&tags=&author=&thread=&cites=&status=&order=&since=
#     &cursor=&limit= -> {"items", "next_cursor"?}: newest first ("oldest" for `order`), only
#     published creations unless `status` names another or "any"; `collection` an id, alias or
#     slug; every `tags` pair must be among the creation's tags; `q` looks in title and summary
#     (any case); `since` keeps `published_at` at or after it. Items carry `comment_count` and
#     `reaction_count`. Pages of `limit` (default 50) continue with `next_cursor`.
# GET  creation_comments  ?post=&limit=&cursor= -> {"items", "next_cursor"?}: the post's comments,
#     oldest first, `limit` (default 100) a page. Switch `comments_cursor_repeat` true: every page
#     after the first hands back the cursor it was asked with (a service stuck on one page).
# POST /orgs/{org}/{op}   switch `org_replies` {op: {"status"?, "body"}} -> that answer; any other
#     op is 404 {"error": "no such organization"}.
# Each route also answers the `artifacts_fail` switch under its own name ("orgs" for the last), and
# its journal entries carry `raw` like the routes above.

def collection_routes(app, standin, space, refused, counted):
    def children(ws, record, kind):
        return [r for r in ws.records.values() if r.get("parent_id") == record["id"] and r.get("type") == kind]

    def manifest(record):
        m = record.get("manifest")
        return m if isinstance(m, dict) else {}

    def page(items, request, default_limit):
        try:
            limit = int(request.query.get("limit", default_limit))
            start = int(request.query.get("cursor", "o0")[1:])
        except ValueError:
            return None
        reply = {"items": items[start:start + limit]}
        if start + limit < len(items):
            reply["next_cursor"] = f"o{start + limit}"
        return reply

    async def collections_list(request):
        if (r := refused(request, "collections_list")) is not None:
            return r
        ws, items = space(request), []
        for record in ws.records.values():
            if record.get("type") != "collection" or not record.get("alias", "").startswith("collections/"):
                continue
            posts = children(ws, record, "creation")
            items.append(dict(counted(ws, record),
                              post_count=sum(manifest(p).get("status", "published") == "published" for p in posts),
                              submitted_count=sum(manifest(p).get("status") == "submitted" for p in posts)))
        return web.json_response({"items": items})

    def matches(ws, record, query):
        m = manifest(record)
        wanted = query.get("collection")
        if wanted:
            parent = ws.find(wanted) or ws.find("collections/" + wanted)
            if parent is None or record.get("parent_id") != parent["id"]:
                return False
        status = query.get("status", "published")
        if status != "any" and m.get("status", "published") != status:
            return False
        for key in ("kind", "thread"):
            if key in query and m.get(key) != query[key]:
                return False
        if "author" in query and record.get("created_by") != query["author"]:
            return False
        if "cites" in query and query["cites"] not in (m.get("cites") or []):
            return False
        if any(t not in (m.get("tags") or []) for t in query.getall("tags", [])):
            return False
        q = query.get("q", "").lower()
        if q and q not in f"{m.get('title', '')}\n{m.get('summary', '')}".lower():
            return False
        return int(m.get("published_at") or 0) >= int(query.get("since", 0))

    async def creations_list(request):
        if (r := refused(request, "creations_list")) is not None:
            return r
        ws = space(request)
        found = [r for r in ws.records.values() if r.get("type") == "creation" and matches(ws, r, request.query)]
        if request.query.get("order") != "oldest":
            found.reverse()
        items = [dict(counted(ws, r), comment_count=len(children(ws, r, "comment")),
                      reaction_count=len(children(ws, r, "reaction"))) for r in found]
        reply = page(items, request, 50)
        return web.json_response(reply) if reply else _error(400, "bad limit or cursor")

    async def creation_comments(request):
        if (r := refused(request, "creation_comments")) is not None:
            return r
        ws = space(request)
        post = ws.find(request.query.get("post", ""))
        if post is None:
            return _error(404, "not found")
        reply = page(children(ws, post, "comment"), request, 100)
        if reply is None:
            return _error(400, "bad limit or cursor")
        if standin.switch("comments_cursor_repeat") and "cursor" in request.query and reply["items"]:
            reply["next_cursor"] = request.query["cursor"]
        return web.json_response(reply)

    async def org_post(request):
        if (r := refused(request, "orgs")) is not None:
            return r
        answer = (standin.switch("org_replies") or {}).get(request.match_info["op"])
        if answer is None:
            return _error(404, "no such organization")
        return web.json_response(answer.get("body"), status=answer.get("status", 200))

    base = "/{ws}/artifacts"
    app.router.add_get(base + "/collections_list", collections_list)
    app.router.add_get(base + "/creations_list", creations_list)
    app.router.add_get(base + "/creation_comments", creation_comments)
    app.router.add_post("/orgs/{org}/{op}", org_post)


# --- Acting on one creation ------------------------------------------------------------------------
# POST edit with `expect` {dotted path: value}: every path must hold that value now (a missing member
#     holds null), else 409 {"error": "precondition failed: <path>"} and nothing changes. `attest`
#     [dotted path, ...]: after the edit each path is set to the token's `sub`. The check, the edit
#     and the attested values are one step per artifact: of two conditional edits on the same
#     value only the first lands.
# POST create of a "comment" whose manifest `post`, or a "reaction" whose manifest `creation`,
#     names a creation: filed under that creation (so its comments and likes count there); a
#     reaction remembers the token's `sub` as `created_by`.
# GET  creation_reactions ?creation= -> {"count": the creation's reactions, "mine"?: the id of the
#     caller's own (by `sub`)}; it answers the `artifacts_fail` switch under its own name.
# Switch `read_hold` N: reads wait until N of them are waiting, then all answer and the switch is
#     cleared (two readers that both see the state before either writes).

def creation_act_routes(app, standin, space, refused, create, read, edit):
    locks = {}
    held = {"waiting": 0, "go": None}

    def at_path(record, path):
        value = record
        for key in path.split("."):
            if not isinstance(value, dict) or key not in value:
                return None
            value = value[key]
        return value

    def set_path(record, path, value):
        *parents, last = path.split(".")
        for key in parents:
            if not isinstance(record.get(key), dict):
                record[key] = {}
            record = record[key]
        record[last] = value

    async def edit_checked(request):
        body = await _object_body(request)
        expect = body.get("expect") if body else None
        attest = body.get("attest") if body else None
        record = space(request).find(body.get("artifact_id", "")) if body else None
        if record is None or not (isinstance(expect, dict) or isinstance(attest, list)):
            return await edit(request)
        async with locks.setdefault(record["id"], asyncio.Lock()):
            for path, wanted in (expect or {}).items():
                if at_path(record, path) != wanted:
                    return _error(409, f"precondition failed: {path}")
            answer = await edit(request)
            if answer.status != 200:
                return answer
            for path in attest or []:
                if isinstance(path, str):
                    set_path(record, path, _token_sub(request))
            return web.json_response(record)

    async def create_filed(request):
        answer = await create(request)
        body = await _object_body(request)
        if answer.status != 200 or not body:
            return answer
        ws = space(request)
        try:
            made = json.loads(answer.text or "null")
        except ValueError:
            return answer
        # A failure the switch planted answers 200 too: only a record this create stored is filed.
        record = ws.records.get(made.get("id")) if isinstance(made, dict) else None
        if record is None:
            return answer
        wanted = {"comment": "post", "reaction": "creation"}.get(record["type"])
        post = ws.find((record.get("manifest") or {}).get(wanted) or "") if wanted else None
        if post is None or post.get("type") != "creation":
            return answer
        record["parent_id"] = post["id"]
        if record["type"] == "reaction":
            record["created_by"] = _token_sub(request)
        return web.json_response(record)

    async def read_held(request):
        count = standin.switch("read_hold")
        if count:
            if held["go"] is None:
                held["go"] = asyncio.Event()
            go = held["go"]
            held["waiting"] += 1
            if held["waiting"] >= count:
                standin.switches.pop("read_hold", None)
                held.update(waiting=0, go=None)
                go.set()
            else:
                await asyncio.wait_for(go.wait(), 120)
        return await read(request)

    async def creation_reactions(request):
        if (r := refused(request, "creation_reactions")) is not None:
            return r
        ws = space(request)
        post = ws.find(request.query.get("creation", ""))
        if post is None:
            return _error(404, "not found")
        reactions = [r for r in ws.records.values() if r.get("parent_id") == post["id"] and r.get("type") == "reaction"]
        reply = {"count": len(reactions)}
        mine = next((r["id"] for r in reactions if r.get("created_by") == _token_sub(request)), None)
        if mine:
            reply["mine"] = mine
        return web.json_response(reply)

    app.router.add_get("/{ws}/artifacts/creation_reactions", creation_reactions)
    return create_filed, read_held, edit_checked


def setup(app, standin):
    state = standin.state.setdefault("artifacts", {"n": 0, "ws": {}})

    def space(request):
        return state["ws"].setdefault(request.match_info["ws"], _Workspace())

    def note_raw(request):
        # The journal middleware has recorded this request already; name the bytes as sent.
        for entry in reversed(standin.journal):
            if entry.get("method") == request.method and entry.get("path") == request.path and "raw" not in entry:
                entry["raw"] = request.raw_path
                return

    def failure(op):
        plan = (standin.switch("artifacts_fail") or {}).get(op)
        if not plan:
            return None
        if plan.get("after", 0) > 0:
            plan["after"] -= 1
            return None
        if "times" in plan:
            if plan["times"] <= 0:
                return None
            plan["times"] -= 1
        body, status = plan.get("body"), plan.get("status", 200)
        if isinstance(body, str):
            return web.Response(status=status, text=body, content_type="text/plain")
        return web.json_response(body, status=status)

    def refused(request, op, anonymous=False):
        note_raw(request)
        header = request.headers.get("Authorization")
        if not _bearer(request) and not (anonymous and header is None):
            return _error(401, "missing bearer")
        return failure(op)

    def versioned(record):
        return record["config"].get("mode") != "mutable"

    def counted(ws, record):
        record["file_count"] = len(ws.live.get(record["id"], {}))
        return record

    async def create(request):
        if (r := refused(request, "create")) is not None:
            return r
        ws, body = space(request), await _object_body(request)
        if body is None:
            return _error(400, "body must be a JSON object")
        alias = body.get("alias") or None
        if alias and ws.find(alias):
            return _error(409, "alias exists")
        parent = None
        if body.get("parent_id"):
            parent = ws.find(body["parent_id"])
            if parent is None:
                return _error(404, "not found")
            if (refusal := feed_schema_refusal(parent, body)) is not None:
                return _error(400, refusal)
        state["n"] += 1
        record = {"id": f"art-{state['n']}", "type": body.get("type", "generic"),
                  "config": dict(body.get("config") or {}), "manifest": body.get("manifest", {}),
                  "file_count": 0, "versions": [], "staging": None}
        if alias:
            record["alias"] = alias
        if parent:
            record["parent_id"] = parent["id"]
        if body.get("visibility"):
            record["visibility"] = body["visibility"]
        ws.records[record["id"]] = record
        ws.live[record["id"]], ws.staged[record["id"]], ws.history[record["id"]] = {}, {}, {}
        return web.json_response(record)

    async def list_(request):
        if (r := refused(request, "list")) is not None:
            return r
        ws = space(request)
        parent = request.query.get("parent_id")
        if parent:
            found = ws.find(parent)
            if found is None:
                return _error(404, "not found")
            items = [r for r in ws.records.values() if r.get("parent_id") == found["id"]]
        else:
            items = [r for r in ws.records.values() if "parent_id" not in r]
        return web.json_response({"items": [counted(ws, r) for r in items]})

    async def read(request):
        if (r := refused(request, "read", anonymous=True)) is not None:
            return r
        if "artifact_id" not in request.query:
            return _error(400, "artifact_id is required")
        ref = request.query["artifact_id"]
        seeded = standin.switch("artifacts_read") or {}
        if ref in seeded:
            return web.json_response(seeded[ref])
        record = space(request).find(ref)
        if record is None:
            return _error(404, "not found")
        return web.json_response(counted(space(request), record))

    def listing(files):
        return [{"path": p, "size": len(b), "etag": hashlib.md5(b).hexdigest()} for p, b in sorted(files.items())]

    async def list_files(request):
        if (r := refused(request, "list_files", anonymous=True)) is not None:
            return r
        ws = space(request)
        record = ws.find(request.query.get("artifact_id", ""))
        if record is None:
            return _error(404, "not found")
        wanted = request.query.get("version")
        if wanted:
            files = ws.history[record["id"]].get(wanted)
            if files is None:
                return _error(404, "no such version")
            return web.json_response({"files": listing(files), "version": wanted})
        latest = record["versions"][-1]["version"] if versioned(record) and record["versions"] else None
        if standin.switch("artifacts_files_bare"):
            return web.json_response(listing(ws.live[record["id"]]))
        return web.json_response({"files": listing(ws.live[record["id"]]), "version": latest})

    async def with_record(request, op):
        """The request's body and its artifact, or the refusal to answer with."""
        if (r := refused(request, op)) is not None:
            return None, None, r
        body = await _object_body(request)
        if body is None:
            return None, None, _error(400, "body must be a JSON object")
        record = space(request).find(body.get("artifact_id", ""))
        if record is None:
            return None, None, _error(404, "not found")
        return body, record, None

    async def delete(request):
        body, record, r = await with_record(request, "delete")
        if r is not None:
            return r
        ws = space(request)
        if any(c.get("parent_id") == record["id"] for c in ws.records.values()):
            return _error(409, "collection is not empty")
        for table in (ws.records, ws.live, ws.staged, ws.history):
            table.pop(record["id"], None)
        return web.json_response({"deleted": record["id"]})

    def apply_edit(record, change):
        if "manifest" in change:
            record["manifest"] = change["manifest"]
        if isinstance(change.get("config"), dict):
            record["config"].update(change["config"])
        if change.get("type"):
            record["type"] = change["type"]

    async def edit(request):
        body, record, r = await with_record(request, "edit")
        if r is not None:
            return r
        change = {k: body[k] for k in ("manifest", "config", "type") if k in body}
        if body.get("stage"):
            staging = record["staging"] or {}
            if isinstance(change.get("config"), dict):
                change["config"] = dict(staging.get("config") or {}, **change["config"])
            staging.update(change)
            record["staging"] = staging
        else:
            apply_edit(record, change)
        return web.json_response(counted(space(request), record))

    async def commit(request):
        body, record, r = await with_record(request, "commit")
        if r is not None:
            return r
        ws, rid = space(request), record["id"]
        for path, data in ws.staged[rid].items():
            if data is None:
                ws.live[rid].pop(path, None)
            else:
                ws.live[rid][path] = data
        ws.staged[rid] = {}
        if record["staging"]:
            apply_edit(record, record["staging"])
            record["staging"] = None
        label = body.get("version") or f"v{len(record['versions']) + 1}"
        record["versions"].append({"version": label, "comment": body.get("comment", ""),
                                   "file_count": len(ws.live[rid])})
        ws.history[rid][label] = dict(ws.live[rid])
        return web.json_response({"versions": record["versions"], "file_count": len(ws.live[rid])})

    async def discard(request):
        body, record, r = await with_record(request, "discard_changes")
        if r is not None:
            return r
        space(request).staged[record["id"]] = {}
        record["staging"] = None
        return web.json_response({"discarded": True})

    async def storage_usage(request):
        if (r := refused(request, "storage_usage")) is not None:
            return r
        if await request.text() != "{}":
            return _error(400, 'the body must be "{}"')
        if standin.switch("artifacts_usage") is not None:
            return web.json_response(standin.switch("artifacts_usage"))
        ws = space(request)
        blobs = [b for files in list(ws.live.values()) + list(ws.staged.values()) for b in files.values() if b]
        quota = standin.switch("artifacts_quota", DEFAULT_QUOTA)
        used = sum(len(b) for b in blobs)
        return web.json_response({"bytes": used, "quota_bytes": quota, "reserved": 0,
                                  "headroom": max(quota - used, 0), "objects": len(blobs)})

    def file_target(request):
        """(record, path) of /{ws}/artifacts/{id}/files/{path}, decoded segment by segment."""
        raw = request.raw_path.split("?", 1)[0]
        prefix = f"/{request.match_info['ws']}/artifacts/"
        parts = raw[raw.index(prefix) + len(prefix):].split("/") if prefix in raw else []
        if len(parts) < 3 or parts[1] != "files":
            return None, None
        record = space(request).find(unquote(parts[0]))
        return record, "/".join(unquote(p) for p in parts[2:])

    def file_request(request, op):
        """(record, path, None) of a file route, or (None, None, the refusal to answer with)."""
        if (r := refused(request, op, anonymous=op == "file_get")) is not None:
            return None, None, r
        record, path = file_target(request)
        if record is None:
            return None, None, _error(404, "not found")
        return record, path, None

    async def file_put(request):
        record, path, r = file_request(request, "file_put")
        if r is not None:
            return r
        data, ws = await request.read(), space(request)
        staged = versioned(record)
        (ws.staged if staged else ws.live)[record["id"]][path] = data
        counted(ws, record)
        return web.json_response({"staged": staged, "size": len(data), "path": path})

    async def file_get(request):
        record, path, r = file_request(request, "file_get")
        if r is not None:
            return r
        ws, version = space(request), request.query.get("version")
        files = ws.history[record["id"]].get(version, {}) if version else ws.live[record["id"]]
        if path not in files:
            return _error(404, "not found")
        if standin.switch("artifacts_file_redirect"):
            return _storage_redirect(request, state, record, path, version)
        if (flood := standin.switch("artifacts_file_flood")) is not None:
            return await _flood(request, flood)
        return web.Response(body=files[path], content_type="application/octet-stream")

    async def file_delete(request):
        record, path, r = file_request(request, "file_delete")
        if r is not None:
            return r
        ws = space(request)
        if versioned(record):
            ws.staged[record["id"]][path] = None
        elif ws.live[record["id"]].pop(path, None) is None:
            return _error(404, "not found")
        counted(ws, record)
        return web.json_response({"removed": path, "staged": versioned(record)})

    # The collection routes first: the file routes below take every other path.
    collection_routes(app, standin, space, refused, counted)
    create, read, edit = creation_act_routes(app, standin, space, refused, create, read, edit)
    base = "/{ws}/artifacts"
    for method, op, handler in (("POST", "create", create), ("GET", "list", list_), ("GET", "read", read),
                                ("GET", "list_files", list_files), ("POST", "delete", delete),
                                ("POST", "edit", edit), ("POST", "commit", commit),
                                ("POST", "discard_changes", discard), ("POST", "storage_usage", storage_usage)):
        app.router.add_route(method, f"{base}/{op}", handler)
    _transfer_routes(app, standin, state, types.SimpleNamespace(
        space=space, refused=refused, with_record=with_record, versioned=versioned, counted=counted, error=_error))
    _library_routes(app, standin, types.SimpleNamespace(
        space=space, refused=refused, with_record=with_record, versioned=versioned, counted=counted, error=_error))
    # One pattern for every file route: an id holding %2F must not be split by the router, so the
    # handlers take the raw path apart themselves.
    for method, handler in (("PUT", file_put), ("GET", file_get), ("DELETE", file_delete)):
        app.router.add_route(method, base + "/{rest:.+}", handler)
    publish_routes(app, refused)


# --- Publishing ------------------------------------------------------------------------------------
# POST {id}/cover        the body "{}" (anything else is 400) -> {}: a cover is generated. Switch
#     `artifacts_fail` under "cover" answers instead (an {"error"} reply, a 500).
# A collection created under a parent whose config holds `collection_schema` (the root feed) must
# carry a manifest that the schema accepts: each required member present, each string property of
# its type within `minLength`/`maxLength`, and not equal to the collection's slug where the schema
# says `notEqualTo` "slug"; otherwise 400 {"error": "<member>: <why>"}. The default collection
# "collections/main" is exempt, since its description is shorter than the schema allows.

def feed_schema_refusal(parent, body):
    schema = (parent.get("config") or {}).get("collection_schema")
    if not isinstance(schema, dict) or body.get("alias") == "collections/main":
        return None
    manifest = body.get("manifest") if isinstance(body.get("manifest"), dict) else {}
    for key in schema.get("required", []):
        if key not in manifest:
            return f"{key}: required"
    slug = (body.get("alias") or "").removeprefix("collections/")
    for key, rule in (schema.get("properties") or {}).items():
        if key not in manifest:
            continue
        value = manifest[key]
        if rule.get("type") == "string" and not isinstance(value, str):
            return f"{key}: must be a string"
        if isinstance(value, str):
            if len(value) < rule.get("minLength", 0):
                return f"{key}: shorter than {rule['minLength']} characters"
            if "maxLength" in rule and len(value) > rule["maxLength"]:
                return f"{key}: longer than {rule['maxLength']} characters"
            if rule.get("notEqualTo") == "slug" and value == slug:
                return f"{key}: must not be the slug"
    return None


def publish_routes(app, refused):
    async def cover(request):
        if not request.raw_path.split("?", 1)[0].endswith("/cover"):
            return _error(404, "no such route")
        if (r := refused(request, "cover")) is not None:
            return r
        if await request.text() != "{}":
            return _error(400, 'the body must be "{}"')
        return web.json_response({})

    app.router.add_route("POST", "/{ws}/artifacts/{rest:.+}", cover)


# ---- Transfers: presigned URLs, the storage plane, multipart uploads and zips ----------------------
#
# POST get_presigned_url  {artifact_id, path, method, size?, version?, expires_in?} -> {url, method,
#     expires_in (the one asked, else 3600)}; the url is http://127.0.0.1:<P>/_storage/<token> on this
#     server. POST put_file takes the same body, requires `size` (400) and hands out a PUT URL.
# POST start_multipart_upload {artifact_id, path, part_count, size, part_size} -> {upload_id "up-<n>",
#     parts [{part_number, url}] (one storage URL per planned part), key "<ws>/<id>/<path>"}. Switch
#     `artifacts_multipart`: "no_parts" (an empty `parts`), "extra_part" (one part URL too many).
# PUT/GET /_storage/<token>: the storage plane. A request carrying Authorization is 403 (a presigned
#     URL is its own authorisation); an unknown token is 404. A PUT keeps the bytes (a part of its
#     upload, or the file of a put_file URL, staged or live as a file PUT would be) and answers the
#     header etag: "<md5 hex>" with its quotes; a GET answers the file of a get_presigned_url URL.
# POST complete_multipart_upload {artifact_id, path, upload_id, parts [{part_number, etag}]}: every
#     part named must have been PUT and its etag must be the md5 of its bytes without quotes (else
#     400); the parts are joined in the order listed into the file -> {"staged", "size", "path"}.
# GET {id}/zip ?version=&paths=a,b: a zip (zipfile) of the committed files, or of that version's,
#     narrowed to the comma-separated paths; an unknown version is 404.
# `artifacts_fail` also takes the ops get_presigned_url, put_file, start_multipart_upload,
#     complete_multipart_upload and zip.

def _transfer_routes(app, standin, state, h):
    """`h`: the helpers of setup (space, refused, with_record, versioned, counted)."""
    storage = state.setdefault("storage", {"n": 0, "tokens": {}, "uploads": {}})

    def mint(request, grant):
        storage["n"] += 1
        token = f"tok-{storage['n']}"
        storage["tokens"][token] = grant
        return f"http://{request.host}/_storage/{token}"

    def put_into(ws, record, path, data):
        staged = h.versioned(record)
        (ws.staged if staged else ws.live)[record["id"]][path] = data
        h.counted(ws, record)
        return {"staged": staged, "size": len(data), "path": path}

    async def presign(request, op):
        body, record, r = await h.with_record(request, op)
        if r is not None:
            return r
        if op == "put_file" and not isinstance(body.get("size"), int):
            return h.error(400, "size is required")
        method = str(body.get("method", "GET")).upper()
        url = mint(request, {"ws": request.match_info["ws"], "id": record["id"], "path": body.get("path", ""),
                             "method": method, "version": body.get("version")})
        return web.json_response({"url": url, "method": method, "expires_in": body.get("expires_in", 3600)})

    async def get_presigned_url(request):
        return await presign(request, "get_presigned_url")

    async def put_file(request):
        return await presign(request, "put_file")

    async def start_multipart(request):
        body, record, r = await h.with_record(request, "start_multipart_upload")
        if r is not None:
            return r
        storage["n"] += 1
        upload_id = f"up-{storage['n']}"
        ws = request.match_info["ws"]
        storage["uploads"][upload_id] = {"ws": ws, "id": record["id"], "parts": {}}
        mode = standin.switch("artifacts_multipart")
        count = 0 if mode == "no_parts" else int(body.get("part_count", 0)) + (1 if mode == "extra_part" else 0)
        parts = [{"part_number": n, "url": mint(request, {"upload": upload_id, "part_number": n})}
                 for n in range(1, count + 1)]
        return web.json_response({"upload_id": upload_id, "parts": parts,
                                  "key": f"{ws}/{record['id']}/{body.get('path', '')}"})

    async def complete_multipart(request):
        body, record, r = await h.with_record(request, "complete_multipart_upload")
        if r is not None:
            return r
        upload = storage["uploads"].get(body.get("upload_id"))
        if upload is None or upload["id"] != record["id"]:
            return h.error(404, "no such upload")
        data = b""
        for part in body.get("parts") or []:
            got = upload["parts"].get(part.get("part_number"))
            if got is None or hashlib.md5(got).hexdigest() != part.get("etag"):
                return h.error(400, f"part {part.get('part_number')} was not uploaded with that etag")
            data += got
        return web.json_response(put_into(h.space(request), record, body.get("path", ""), data))

    async def storage_object(request):
        if "Authorization" in request.headers:
            return h.error(403, "a presigned URL takes no Authorization")
        grant = storage["tokens"].get(request.match_info["token"])
        if grant is None:
            return h.error(404, "no such object")
        if request.method == "PUT":
            data = await request.read()
            if "upload" in grant:
                storage["uploads"][grant["upload"]]["parts"][grant["part_number"]] = data
            elif grant["method"] == "PUT":
                ws = state["ws"][grant["ws"]]
                put_into(ws, ws.records[grant["id"]], grant["path"], data)
            else:
                return h.error(403, "this URL is not for PUT")
            return web.Response(headers={"etag": f'"{hashlib.md5(data).hexdigest()}"'})
        if grant.get("method") != "GET":
            return h.error(403, "this URL is not for GET")
        ws = state["ws"][grant["ws"]]
        files = ws.history[grant["id"]].get(grant["version"], {}) if grant["version"] else ws.live[grant["id"]]
        if grant["path"] not in files:
            return h.error(404, "not found")
        return web.Response(body=files[grant["path"]], content_type="application/octet-stream")

    async def zip_(request):
        if (r := h.refused(request, "zip")) is not None:
            return r
        ws = h.space(request)
        record = ws.find(request.match_info["id"])
        if record is None:
            return h.error(404, "not found")
        version = request.query.get("version")
        files = ws.history[record["id"]].get(version) if version else ws.live[record["id"]]
        if files is None:
            return h.error(404, "no such version")
        wanted = [p for p in request.query.get("paths", "").split(",") if p]
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            for path, data in sorted(files.items()):
                if not wanted or path in wanted:
                    z.writestr(path, data)
        return web.Response(body=out.getvalue(), content_type="application/zip")

    base = "/{ws}/artifacts"
    app.router.add_post(base + "/get_presigned_url", get_presigned_url)
    app.router.add_post(base + "/put_file", put_file)
    app.router.add_post(base + "/start_multipart_upload", start_multipart)
    app.router.add_post(base + "/complete_multipart_upload", complete_multipart)
    app.router.add_get(base + "/{id}/zip", zip_)
    app.router.add_route("*", "/_storage/{token}", storage_object)


# ---- The skill library's reads and moves ---------------------------------------------------------
#
# GET  list_children ?parent_id=&limit= -> {"items": the parent's children, at most `limit`}; a bare
#     array with switch `artifacts_children_bare`; an unknown parent is 404. Needs no bearer.
# POST set_parent   {artifact_id, parent_id} -> the record, now a child of that parent (404 for
#     either unknown).
# POST remove_file  {artifact_id, path} -> {"removed", "staged"}: staged (versioned) or done
#     (mutable), as a DELETE of the file would; a live file that is not there is 404.
# `list_files` and the file GET need no bearer either. Switch `artifacts_files_bare`: list_files
#     answers a bare array. Switch `artifacts_file_redirect`: a file GET answers 302 to a
#     /_storage/<token> URL that serves the file (a request there carrying Authorization is 403
#     and, like every request, lands in the journal with its headers). Switch
#     `artifacts_file_flood` {"announce": N}: a file GET streams zeros, announcing N bytes (no length,
#     chunked, without `announce`), until the client goes or 64 MiB are out; {"chunk_line": true}: a
#     chunked answer whose first chunk-size line never ends (its extension runs on for 64 MiB).
# `artifacts_fail` takes the ops list_children, set_parent and remove_file.

async def _flood(request, flood):
    """Zeros, as a library that announces `announce` bytes (none: no length, chunked) sends them, until the
    client goes; never more than 64 MiB, so the answer ends by itself."""
    announce = flood.get("announce")
    resp = web.StreamResponse(headers={"content-type": "application/octet-stream"})
    if flood.get("chunk_line"):
        return await _endless_chunk_line(request, resp)
    if announce:
        resp.content_length = announce
    await resp.prepare(request)
    chunk, sent = bytes(65536), 0
    try:
        while sent < min(announce or (64 << 20), 64 << 20):
            await resp.write(chunk)
            sent += len(chunk)
    except (ConnectionError, asyncio.CancelledError):
        pass
    return resp


async def _endless_chunk_line(request, resp):
    """A chunked answer whose chunk-size line is written raw and never reaches its line end."""
    resp.enable_chunked_encoding()
    await resp.prepare(request)
    transport, sent = request.transport, 0
    line = b"1;" + b"a" * 65534
    try:
        while transport is not None and not transport.is_closing() and sent < (64 << 20):
            transport.write(line)
            sent += len(line)
            while transport.get_write_buffer_size() > (1 << 20) and not transport.is_closing():
                await asyncio.sleep(0.005)
    except (ConnectionError, asyncio.CancelledError):
        pass
    if transport is not None:
        transport.close()
    return resp


def _storage_redirect(request, state, record, path, version):
    storage = state["storage"]
    storage["n"] += 1
    token = f"tok-{storage['n']}"
    storage["tokens"][token] = {"ws": request.match_info["ws"], "id": record["id"], "path": path,
                                "method": "GET", "version": version}
    raise web.HTTPFound(f"http://{request.host}/_storage/{token}")


def _library_routes(app, standin, h):
    async def list_children(request):
        if (r := h.refused(request, "list_children", anonymous=True)) is not None:
            return r
        ws = h.space(request)
        parent = ws.find(request.query.get("parent_id", ""))
        if parent is None:
            return h.error(404, "not found")
        try:
            limit = int(request.query.get("limit", "100"))
        except ValueError:
            return h.error(400, "limit must be a number")
        items = [h.counted(ws, r) for r in ws.records.values() if r.get("parent_id") == parent["id"]][:limit]
        return web.json_response(items if standin.switch("artifacts_children_bare") else {"items": items})

    async def set_parent(request):
        body, record, r = await h.with_record(request, "set_parent")
        if r is not None:
            return r
        parent = h.space(request).find(body.get("parent_id", ""))
        if parent is None:
            return h.error(404, "not found")
        record["parent_id"] = parent["id"]
        return web.json_response(record)

    async def remove_file(request):
        body, record, r = await h.with_record(request, "remove_file")
        if r is not None:
            return r
        ws, path = h.space(request), body.get("path", "")
        if h.versioned(record):
            ws.staged[record["id"]][path] = None
        elif ws.live[record["id"]].pop(path, None) is None:
            return h.error(404, "not found")
        return web.json_response({"removed": path, "staged": h.versioned(record)})

    base = "/{ws}/artifacts"
    app.router.add_get(base + "/list_children", list_children)
    app.router.add_post(base + "/set_parent", set_parent)
    app.router.add_post(base + "/remove_file", remove_file)
