"""A channel's byte lane on the daemon's local API: callers identified by their own mesh token,
uploads into the owner-only quarantine held to their grant's size and digest, the arrival letter
once per call, downloads only to the caller a reply answered, and channel segments that cannot
reach outside a channel store."""

import hashlib
import http.client
import json
import os
import socket
import stat
import threading
import time

from test_inbox import mail_dir
from test_local_api import listening_port
from test_machine import daemons, wait_for  # noqa: F401  (daemons is a fixture)
from test_send import new_session, send_started

CH = "c_0a1b2c3d4e"
SERVICE = f"tarnkit-channel-{CH}"
TOK = "eyJh.caller-one.sig"        # confined to the channel, user u-caller of ws-9
OTHER = "eyJh.caller-two.sig"      # confined to the channel, another account
WIDE = "eyJh.wide-other.sig"       # unconfined, of another workspace
FRESH = "eyJh.fresh-one.sig"       # confined; asked about only where the mesh check is counted
DOWN = "eyJh.mesh-down.sig"        # confined; asked about only while the mesh does not serve the check
UT = "upload-token-1"
SCOPES = {
    TOK: {"user_id": "u-caller", "workspace": "ws-9", "service": SERVICE},
    OTHER: {"user_id": "u-other", "workspace": "ws-9", "service": SERVICE},
    WIDE: {"user_id": "u-wide", "workspace": "ws-7", "service": None},
    FRESH: {"user_id": "u-fresh", "workspace": "ws-9", "service": SERVICE},
    DOWN: {"user_id": "u-down", "workspace": "ws-9", "service": SERVICE},
}


def sha(data):
    return hashlib.sha256(data).hexdigest()


def store_dir(project):
    return os.path.join(project, ".tarnkit", "channels")


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.replace(path + ".tmp", path)


def channel_record(cid=CH, label="drop-box"):
    return {"v": 2, "id": cid, "admission": "identified", "join_policy": "anyone", "label": label,
            "description": "", "session": "", "enabled": True, "discoverable": True, "created": 1,
            "guardian": {"enabled": False},
            "limits": {"calls_per_hour": 60, "max_message_bytes": 32768, "attachments": {"enabled": True}},
            "last_calls": []}


def grant(gid, call, index, name, data, token=UT, **over):
    row = {"id": gid, "channel": CH, "call": call, "index": index, "name": name, "bytes": len(data),
           "media_type": "text/plain", "sha256": sha(data), "expires": int(time.time() * 1000) + 1_800_000,
           "stored": "", "token_sha256": sha(token.encode())}
    row.update(over)
    return row


def set_grants(project, rows, download=False):
    write_json(os.path.join(store_dir(project), f"{CH}.{'dgrants' if download else 'grants'}.json"),
               {"grants": rows})


def window_rows(project):
    path = os.path.join(store_dir(project), f"{CH}.window.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def roster(project):
    with open(os.path.join(store_dir(project), f"{CH}.json")) as f:
        return json.load(f).get("callers", [])


def arrival_letters(tarn, sid):
    folder = mail_dir(tarn, sid, "active")
    out = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name)) as f:
            text = f.read()
        if "file(s) arrived" in text:
            out.append(text)
    return out


def call(port, method, path, headers=None, body=None):
    """One request on its own connection, as curl makes it: (status, lower-cased headers, body)."""
    # The time-out bounds a stall, not the transfer: Python's sendall counts it over the whole
    # body, and a 100 MiB body into a sanitizer-built daemon on a busy machine can take minutes.
    timeout = 60 if body is None or len(body) < (1 << 20) else 900
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    conn.close()
    return out


def upload(port, gid, data, token=TOK, upload_token=UT, channel=CH):
    headers = {"x-upload-token": upload_token, "content-type": "application/octet-stream"}
    if token:
        headers["authorization"] = f"Bearer {token}"
    status, headers, raw = call(port, "PUT", f"/c/{channel}/upload?grant={gid}", headers, data)
    return status, headers, json.loads(raw)


def service_access_calls(standin):
    return [e for e in standin.journal() if e.get("path") == "/auth/token/service-access"]


def started_channel(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    write_json(os.path.join(store_dir(str(project)), f"{CH}.json"), channel_record())
    standin.switch(scope_tokens=SCOPES)
    return d, sid, str(project), listening_port(d)


def quarantine(tarn, call_id):
    return os.path.join(tarn.home, "channel-uploads", CH, call_id)


def test_upload_lands_in_quarantine_once_and_refusals_leave_nothing(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, sid, project, port = started_channel(tarn, standin, daemons, tmp_path)
    note = b"meeting notes\n"
    shebang = b"#!/bin/sh\necho hi\n"
    set_grants(project, [
        grant("att_0000000001", "call_a", 0, "../../etc/notes.txt", note),
        grant("att_0000000002", "call_b", 0, "run.txt", shebang),
        grant("att_0000000003", "call_c", 0, "data.csv", b"a,b\n", sha256="0" * 64),
        grant("att_0000000004", "call_d", 0, "big.txt", b"12345"),
    ])

    status, headers, body = upload(port, "att_0000000001", note)
    assert status == 201, body
    assert headers["cache-control"] == "no-store"
    assert headers["content-type"] == "application/json; charset=utf-8"
    stored = os.path.join(quarantine(tarn, "call_a"), "01-_.._etc_notes.txt")
    assert body == {"ok": True, "id": "att_0000000001", "call_id": "call_a", "name": "../../etc/notes.txt",
                    "bytes": len(note), "sha256": sha(note), "state": "received", "awaiting_upload": 0,
                    "inspected": False,
                    "note": "stored unread, outside the project tree, non-executable. Contents were not inspected."}
    with open(stored, "rb") as f:
        assert f.read() == note
    assert stat.S_IMODE(os.stat(stored).st_mode) == 0o600
    for folder in (os.path.join(tarn.home, "channel-uploads"), os.path.join(tarn.home, "channel-uploads", CH),
                   quarantine(tarn, "call_a")):
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700, folder
    assert os.listdir(quarantine(tarn, "call_a")) == ["01-_.._etc_notes.txt"]
    with open(os.path.join(store_dir(project), f"{CH}.grants.json")) as f:
        assert json.load(f)["grants"][0]["stored"] == stored

    letters = wait_for(lambda: arrival_letters(tarn, sid))
    assert len(letters) == 1
    assert "channel: 1 file(s) arrived" in letters[0] and "NOTHING HAS INSPECTED THE CONTENTS" in letters[0]
    assert f"call=\"call_a\" from=\"channel\"" in letters[0], letters[0]
    assert f"../../etc/notes.txt — {len(note)} bytes, text/plain\n    {stored}" in letters[0]

    callers = roster(project)
    assert [(c["subject"], c["home_workspace"]) for c in callers] == [("u-caller", "ws-9")]
    cal = callers[0]["caller_id"]
    assert cal.startswith("cal_") and len(cal) == 16
    assert any(l.startswith(f"[chanserve] channel {CH}: u-caller of ws-9 called with a mesh credential "
                            f"(confined to this channel), recorded as {cal}") for l in d.lines()), d.lines()

    # The grant is spent: the same bytes again are refused and recorded.
    assert upload(port, "att_0000000001", note)[0::2] == (409, {
        "error": "already_uploaded", "message": "this grant has already been used"})
    # Refusals of the bytes leave nothing in quarantine.
    assert upload(port, "att_0000000002", shebang)[0::2] == (415, {
        "error": "executable_refused",
        "message": "this looks like a script with a shebang; a channel does not accept executables"})
    assert upload(port, "att_0000000003", b"a,b\n")[0::2] == (422, {
        "error": "hash_mismatch", "message": "the bytes do not hash to the sha256 this grant was issued for"})
    assert upload(port, "att_0000000004", b"123456")[0::2] == (413, {
        "error": "size_mismatch", "message": "this grant is for exactly 5 bytes"})
    assert upload(port, "att_0000000004", b"1234")[0::2] == (400, {
        "error": "size_mismatch", "message": "this grant is for exactly 5 bytes; 4 arrived"})
    for c in ("call_b", "call_c", "call_d"):
        assert os.listdir(quarantine(tarn, c)) == [], c
    reasons = [(r["callId"], r["reason"]) for r in window_rows(project) if r.get("outcome") == "upload_refused"]
    assert reasons == [("call_a", "already_uploaded"), ("call_b", "refused: a script with a shebang"),
                       ("call_c", "sha256 did not match the declaration"),
                       ("call_d", "more than the declared 5 bytes")], reasons
    # A refused attempt leaves the grant open: the right bytes still go in.
    assert upload(port, "att_0000000004", b"12345")[0] == 201

    # A wrong upload token, an unknown grant and a missing token name nothing.
    assert upload(port, "att_0000000002", shebang, upload_token="nope")[0::2] == (404, {
        "error": "unknown_grant", "message": "no such upload grant for this channel"})
    assert upload(port, "att_0000000009", shebang)[0] == 404
    assert upload(port, "att_0000000002", shebang, upload_token="")[0::2] == (400, {
        "error": "no_upload_token", "message": "send the grant's upload_token in the `x-upload-token` header"})


def test_callers_are_identified_by_their_own_mesh_token(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, sid, project, port = started_channel(tarn, standin, daemons, tmp_path)
    set_grants(project, [grant("att_0000000001", "call_a", 0, "a.txt", b"x")])
    unauthorized = {"error": "unauthorized", "message": (
        "this channel admits only callers bound to a Tarnkit account. Send your own token as `Authorization: "
        "Bearer <token>`; GET /skill.md says how to get one and bind it.")}
    for token in (None, "not-a-token", "a..c", "a.b/c.d"):
        assert upload(port, "att_0000000001", b"x", token=token)[0::2] == (401, unauthorized), token
    status, _, body = upload(port, "att_0000000001", b"x", token="eyJh.never-issued.sig")
    assert (status, body["error"]) == (401, "token_rejected")
    assert body["message"].startswith("the mesh did not accept that token: it is expired, revoked, or was never issued.")
    status, _, body = upload(port, "att_0000000001", b"x", token=WIDE)
    assert (status, body["error"]) == (403, "token_unconfined"), body
    assert f"confined to {SERVICE} and nothing else" in body["message"]

    # Identification comes before the method check.
    assert call(port, "POST", f"/c/{CH}/upload?grant=att_0000000001")[0] == 401
    status, headers, raw = call(port, "POST", f"/c/{CH}/upload?grant=att_0000000001",
                                {"authorization": f"Bearer {TOK}"})
    assert (status, headers["allow"], json.loads(raw)["error"]) == (405, "PUT", "method_not_allowed")

    # A verdict is kept for 30 seconds: two requests, one question to the mesh.
    before = len(service_access_calls(standin))
    for _ in range(2):
        assert call(port, "GET", f"/c/{CH}/download?grant=att_x", {"x-channel-key": FRESH})[0] == 404
    assert len(service_access_calls(standin)) == before + 1

    # A mesh that does not serve the check: nobody can be admitted, and the caller is told why.
    standin.switch(scope_status=404)
    status, _, body = upload(port, "att_0000000001", b"x", token=DOWN)
    assert (status, body["error"]) == (503, "admission_unavailable")
    assert body["message"].startswith(f"could not establish who you are: the mesh at {standin.url} does not serve "
                                      "/auth/token/service-access, "), body
    assert body["message"].endswith(". This is not a verdict on your token.")


def test_channel_segments_never_leave_a_store(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, sid, project, port = started_channel(tarn, standin, daemons, tmp_path)
    # Records a traversing segment would find if it were decoded or followed.
    x = channel_record("x", "x")
    write_json(os.path.join(project, "x.json"), x)
    write_json(os.path.join(project, ".tarnkit", "x.json"), x)
    not_found = {"error": "channel_not_found", "message": "no such channel, or it is closed"}
    for path in ("/c/a%2Fb/download", "/c/..%2F..%2Fx/upload", "/c/../upload", "/c/./download",
                 "/c/..%2Fx/download", "/c/c_0000000000/download"):
        status, headers, raw = call(port, "GET", path, {"authorization": f"Bearer {TOK}"})
        assert (status, json.loads(raw)) == (404, not_found), path
        assert headers["cache-control"] == "no-store"
    other = {"error": "not_found", "message": "this address carries a channel's view and its attachment bytes only"}
    for path in (f"/c/{CH}/info", f"/c/{CH}/upload/more", f"/c/{CH}/", f"/c/{CH}/send"):
        status, _, raw = call(port, "GET", path)
        assert (status, json.loads(raw)) == (404, other), path
    assert roster(project) == []  # nobody was identified on the way


def test_downloads_go_only_to_the_caller_of_the_call(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, sid, project, port = started_channel(tarn, standin, daemons, tmp_path)
    # The caller binds by calling once; the call's window row then names them.
    assert call(port, "GET", f"/c/{CH}/download?grant=att_none", {"authorization": f"Bearer {TOK}"})[0] == 404
    cal = roster(project)[0]["caller_id"]
    with open(os.path.join(store_dir(project), f"{CH}.window.jsonl"), "a") as f:
        f.write(json.dumps({"callId": "call_r", "outcome": "delivered", "from": "u-caller@ws-9", "callerId": cal,
                            "verified": True, "at": 1}) + "\n")
    payload = os.urandom(300_000)
    reply_file = os.path.join(project, "out", "report.bin")
    os.makedirs(os.path.dirname(reply_file))
    with open(reply_file, "wb") as f:
        f.write(payload)
    row = {"id": "dl_1", "channel": CH, "call": "call_r", "index": 0, "name": 'report "final".bin',
           "bytes": len(payload), "media_type": "application/octet-stream", "sha256": sha(payload),
           "expires": int(time.time() * 1000) + 600_000, "stored": reply_file}
    set_grants(project, [row], download=True)
    auth = {"authorization": f"Bearer {TOK}"}

    status, headers, raw = call(port, "GET", f"/c/{CH}/download?grant=dl_1", auth)
    assert status == 200 and raw == payload
    assert headers["content-disposition"] == 'attachment; filename="report _final_.bin"'
    assert headers["x-attachment-sha256"] == sha(payload)
    assert headers["content-length"] == str(len(payload))
    assert headers["x-content-type-options"] == "nosniff" and headers["cache-control"] == "no-store"
    status, headers, raw = call(port, "HEAD", f"/c/{CH}/download?grant=dl_1", auth)
    assert (status, raw, headers["content-length"]) == (200, b"", str(len(payload)))
    # The caller's roster note and the download's event are saved together: neither is lost.
    with open(os.path.join(store_dir(project), f"{CH}.json")) as f:
        record = json.load(f)
    last = record["last_calls"][0]
    assert (last["outcome"], last["callId"]) == ("downloaded", "call_r")
    assert roster(project)[0]["last_seen_at"] >= last["at"]

    # Another identified account holding the grant id reads nothing, and the attempt is kept.
    status, _, raw = call(port, "GET", f"/c/{CH}/download?grant=dl_1", {"authorization": f"Bearer {OTHER}"})
    assert (status, json.loads(raw)["error"]) == (404, "unknown_attachment")
    status, headers, raw = call(port, "POST", f"/c/{CH}/download?grant=dl_1", auth)
    assert (status, headers["allow"], json.loads(raw)["error"]) == (405, "GET", "method_not_allowed")

    # The file changed after it was approved: refused, also for HEAD, and recorded. The first byte
    # is flipped, not overwritten: a byte written over random data can be the one already there.
    with open(reply_file, "r+b") as f:
        f.write(bytes([payload[0] ^ 0xFF]))
    for method in ("GET", "HEAD"):
        status, _, raw = call(port, method, f"/c/{CH}/download?grant=dl_1", auth)
        assert status == 409
        if method == "GET":
            assert json.loads(raw)["error"] == "attachment_changed"
    refused = [r for r in window_rows(project) if r.get("outcome") == "download_refused"]
    assert [r["reason"] for r in refused][-2:] == ["the file changed after it was approved for sending"] * 2
    assert any(r["reason"].startswith("caller ") for r in refused), refused
    assert [r["bytes"] for r in window_rows(project) if r.get("outcome") == "downloaded"] == [len(payload)] * 2


def test_two_files_of_one_call_at_once_make_one_letter(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, sid, project, port = started_channel(tarn, standin, daemons, tmp_path)
    rounds = 4
    files = {}
    rows = []
    for r in range(rounds):
        for i in range(2):
            data = os.urandom(200_000 + i)
            gid = f"att_{r:05d}{i:05d}"
            files[gid] = data
            rows.append(grant(gid, f"call_{r}", i, f"part{i}.txt", data))
    set_grants(project, rows)
    # The letter names the call's recorded caller, never a name the uploader chose.
    with open(os.path.join(store_dir(project), f"{CH}.window.jsonl"), "a") as f:
        f.write(json.dumps({"callId": "call_0", "outcome": "delivered", "from": "u-caller@ws-9 <&>",
                            "callerId": "cal_000000000000", "at": 1}) + "\n")
    upload(port, "att_x", b"")  # binds the caller first, so the rounds race only on their grants
    results = {}

    def put(gid):
        results[gid] = upload(port, gid, files[gid])

    for r in range(rounds):
        workers = [threading.Thread(target=put, args=(f"att_{r:05d}{i:05d}",)) for i in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(60)
    assert all(res[0] == 201 for res in results.values()), results
    for r in range(rounds):
        assert sorted(results[f"att_{r:05d}{i:05d}"][2]["awaiting_upload"] for i in range(2)) == [0, 1]
    with open(os.path.join(store_dir(project), f"{CH}.grants.json")) as f:
        assert all(g["stored"] for g in json.load(f)["grants"])
    letters = wait_for(lambda: len(arrival_letters(tarn, sid)) >= rounds and arrival_letters(tarn, sid))
    time.sleep(1)
    letters = arrival_letters(tarn, sid)
    assert len(letters) == rounds, letters
    for r in range(rounds):
        assert sum(f'call="call_{r}"' in l for l in letters) == 1
    assert sum('call="call_0" from="u-caller@ws-9 &lt;&amp;&gt;"' in l for l in letters) == 1, letters


def test_a_killed_upload_leaves_no_file_and_the_grant_open(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, sid, project, port = started_channel(tarn, standin, daemons, tmp_path)
    size = 100 * 1024 * 1024
    chunk = os.urandom(1024 * 1024)
    data_sha = hashlib.sha256(chunk * 100).hexdigest()
    set_grants(project, [grant("att_0000000001", "call_k", 0, "big.txt", b"", bytes=size, sha256=data_sha)])
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall((f"PUT /c/{CH}/upload?grant=att_0000000001 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"authorization: Bearer {TOK}\r\nx-upload-token: {UT}\r\ncontent-length: {size}\r\n\r\n").encode())
    for _ in range(40):
        sock.sendall(chunk)
    folder = quarantine(tarn, "call_k")
    wait_for(lambda: any(n.endswith(".part") and os.path.getsize(os.path.join(folder, n)) > 0
                         for n in os.listdir(folder)) if os.path.isdir(folder) else False)
    d.kill()
    sock.close()
    assert not os.path.exists(os.path.join(folder, "01-big.txt"))

    d2 = daemons()
    port2 = listening_port(d2)
    # The restarted daemon serves the channel once the session is live again.
    assert wait_for(lambda: json.loads(call(port2, "GET", f"/c/{CH}/download?grant=none",
                                            {"authorization": f"Bearer {TOK}"})[2])["error"] == "unknown_attachment",
                    60)
    status, _, body = upload(port2, "att_0000000001", chunk * 100)
    assert status == 201, body
    assert os.listdir(folder) == ["01-big.txt"]  # the killed request's buffer is gone too
