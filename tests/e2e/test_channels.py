"""A session manages the channels of its folder through sessionRPC: create with a guarded contract
compiled by the guardian stand-in, list, read calls, change, invite, share and compile a trial
contract; refusals leave records untouched, and a record is named only by a channel id of its own
store. Archiving a shared session whose channel is gone keeps its workspace. On a real daemon
through the mesh stand-in, with the guardian stand-in on an address of its own."""

import hashlib
import json
import os
import re

import pytest

from harness import StandinProcess
from test_idle_edge import ok, started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import new_session, rpc
from test_spawn import spawn


@pytest.fixture
def guardian():
    g = StandinProcess(args=["--routes", "guardian"])
    yield g
    g.stop()


def store(folder):
    return os.path.join(folder, ".tarnkit", "channels")


def record(folder, cid):
    with open(os.path.join(store(folder), cid + ".json")) as f:
        return json.load(f)


def raw(folder, cid):
    with open(os.path.join(store(folder), cid + ".json"), "rb") as f:
        return f.read()


def write_record(folder, rec):
    os.makedirs(store(folder), exist_ok=True)
    with open(os.path.join(store(folder), rec["id"] + ".json"), "w") as f:
        json.dump(rec, f, indent=2)


def plain(cid, session, created):
    return {"v": 2, "id": cid, "admission": "identified", "join_policy": "anyone", "label": cid, "description": "",
            "session": session, "enabled": True, "discoverable": True, "created": created,
            "guardian": {"enabled": False}, "limits": {"calls_per_hour": 60, "max_message_bytes": 32768},
            "last_calls": []}


def call(standin, sid, method, params):
    return ok(rpc(standin, sid, method, params))


def compiles(g):
    return [e for e in g.journal() if e.get("path") == "/v1/compile"]


def setup_session(tarn, standin, daemons, tmp_path, guardian):  # noqa: F811
    started(tarn, standin, daemons, tmp_path, TARNKIT_GUARDIAN_URL=guardian.url)
    return new_session(standin, tmp_path, "D")


def test_create_list_change_and_refusals(tarn, standin, daemons, tmp_path, guardian):  # noqa: F811
    sid, folder = setup_session(tarn, standin, daemons, tmp_path, guardian)

    made = call(standin, sid, "chanCreate", {"label": "x", "contract": "only arithmetic",
                                             "service": {"url": guardian.url}})
    assert made["ok"] is True and "compile_error" not in made, made
    x = made["channel"]
    assert x["guarded"] is True and x["label"] == "x" and x["session"] == sid, x
    assert x["guardian"]["compiled"] is True and x["guardian"]["unmentioned"] == "deny", x
    assert x["guardian"]["endpoint"] == {"url": guardian.url, "timeout_ms": 15000, "pinned": True, "auth": False}
    assert x["url"].endswith(f"/session/{sid}/channel/{x['id']}") and x["published"] is True, x
    assert len(compiles(guardian)) == 1
    g = record(folder, x["id"])["guardian"]
    assert g["policy_for"] == g["contract_hash"] == "sha256:" + hashlib.sha256(b"only arithmetic").hexdigest()
    assert wait_for(lambda: os.path.exists(os.path.join(tarn.home, "files-tunnel-wanted")))

    # A project channel is listed; one pinned to another session is not.
    write_record(folder, plain("c_project", "", 5))
    write_record(folder, plain("c_other", "s-other", 6))
    listed = call(standin, sid, "chanList", {})
    assert [c["id"] for c in listed["channels"]] == [x["id"], "c_project"], listed
    assert listed["broken"] == []
    assert call(standin, sid, "chanCalls", {"params": {"channel": "x"}})["window_hours"] == 12

    # Arming a channel without a contract, and a literal credential, are refused with nothing written.
    y = call(standin, sid, "chanCreate", {"label": "y"})["channel"]
    before = raw(folder, y["id"])
    assert call(standin, sid, "chanUpdate", {"channel": "y", "guardian": True}) == {
        "error": "cannot arm the guardian: this channel has no contract yet"}
    assert call(standin, sid, "chanUpdate", {"channel": "y", "service": {"url": guardian.url, "auth": "tok"}}) == {
        "error": "guardian service auth must be a reference — `secret://<name>` or `env://<VAR>`, never the token "
                 "itself"}
    assert raw(folder, y["id"]) == before

    # A contract the guardian refuses is saved, and the reply says the channel refuses every call.
    guardian.switch(guardian_status=422)
    changed = call(standin, sid, "chanUpdate", {"channel": "y", "contract": "only sums"})
    assert changed["ok"] is True and changed["channel"]["guarded"] is True, changed
    assert changed["compile_error"] == (
        "saved, but this contract did not compile, so the channel refuses every call until it does: the contract "
        "did not compile: HTTP 422: guardian says no"), changed
    assert record(folder, y["id"])["guardian"]["contract"] == "only sums"
    guardian.switch(guardian_status=None)

    # Hostile names and addresses: nothing touched, saved or sent.
    guardian.reset()
    before = raw(folder, x["id"])
    assert call(standin, sid, "chanRemove", {"channel": "../../etc/x"}) == {"error": "channel not found"}
    evil = call(standin, sid, "chanUpdate", {"channel": "x", "service": {"url": "http://localhost.evil.example/"}})
    assert evil == {"error": "guardian.service.url must be https:// (http only for localhost)"}, evil
    assert raw(folder, x["id"]) == before and guardian.journal() == []

    assert call(standin, sid, "chanRemove", {"channel": "y"}) == {"ok": True, "id": y["id"]}
    assert not os.path.exists(os.path.join(store(folder), y["id"] + ".json"))


def test_invite_share_and_a_trial_compile(tarn, standin, daemons, tmp_path, guardian):  # noqa: F811
    sid, folder = setup_session(tarn, standin, daemons, tmp_path, guardian)
    x = call(standin, sid, "chanCreate", {"label": "x", "contract": "only arithmetic"})["channel"]

    inv = call(standin, sid, "chanInvite", {"channel": "x", "label": "guest-1"})
    assert re.fullmatch(r"cal_[0-9a-f]{12}", inv["caller_id"]) and re.fullmatch(r"[0-9a-f]{32}", inv["code"]), inv
    assert inv["link"].endswith("/join?invite=" + inv["code"]), inv
    rec = record(folder, x["id"])
    row = next(c for c in rec["callers"] if c["caller_id"] == inv["caller_id"])
    assert row["invite_hash"] == "sha256:" + hashlib.sha256(inv["code"].encode()).hexdigest()
    assert inv["code"] not in json.dumps(rec) and inv["code"] not in json.dumps(inv["channel"])

    # Once claimed, the row is a person: no new code for it.
    row["subject"] = "user-9"
    del row["invite_hash"]
    write_record(folder, rec)
    again = call(standin, sid, "chanInvite", {"channel": "x", "caller_id": inv["caller_id"]})
    assert again["error"].startswith(f"no unclaimed invite {inv['caller_id']} on this channel. "), again

    # A share link is asked of the server under the app's sign-in, naming this session's stream.
    shared = call(standin, sid, "chanShare", {"channel": "x", "session_token": " st-1 "})
    assert shared["ok"] is True and shared["link"]["link_id"], shared
    mint = [e for e in standin.journal() if e.get("path") == "/auth/links"][-1]
    body = json.loads(mint["text"])
    assert body["channel"]["objects"] == [f"released-{sid}", f"thread-{x['id']}"], body
    assert body["workspace_id"] == "ws-1" and body["access"] == "interact" and body["label"] == "x", body
    assert ["authorization", "Bearer st-1"] in mint["headers"], mint["headers"]
    own = call(standin, sid, "chanShare", {"channel": "x", "producer": "own", "session_token": "st-1"})
    assert own["error"].startswith("a share LINK cannot hand over the raw transcript"), own
    assert call(standin, sid, "chanShare", {"channel": "x"})["error"].startswith(
        "minting a share link needs a freshly confirmed sign-in")
    standin.switch(links_mint="401")
    assert call(standin, sid, "chanShare", {"channel": "x", "session_token": "st-1"}) == {
        "error": "HTTP 401: session token expired"}

    # A trial contract is compiled and shown, never stored.
    before = raw(folder, x["id"])
    trial = call(standin, sid, "chanCompile", {"channel": "x", "contract": "only multiplication", "sample": "  "})
    assert trial["ok"] is True and trial["stored"] is False and trial["id"] == x["id"], trial
    assert "q1" in trial["summary"] and trial["policy"]["questions"][0]["key"] == "q1", trial
    assert trial["request"]["message"] == "<the caller's message goes here>"
    assert trial["request"]["policy"]["thresholds"] == {"allow": 0.8, "escalate": 0.55, "block": 0.2}
    assert raw(folder, x["id"]) == before
    draft = call(standin, sid, "chanCompile", {"contract": "only sums"})
    assert draft["id"] is None and draft["channel"] is None and draft["stored"] is False, draft
    assert call(standin, sid, "chanCompile", {"channel": "nope"}) == {"error": "channel not found"}


def test_archiving_a_shared_session_whose_channel_is_gone_keeps_its_workspace(tarn, standin, daemons,  # noqa: F811
                                                                           tmp_path, guardian):
    d, _ = started(tarn, standin, daemons, tmp_path)
    folder = tmp_path / "shared"
    folder.mkdir()
    reply = spawn(standin, {"directory": str(folder), "sharedOrigin": {"embedId": "e1", "channelId": "c_gone"}},
                  user="user-1", ws="ws-1")
    sid = ok(reply)["sessionId"]
    assert ok(rpc(standin, sid, "archiveSession", {}))["archived"] is True
    want = f"[tarnkit:chanspawn] {sid}: its channel c_gone is gone, so its workspace was KEPT"
    assert wait_for(lambda: any(want in line for line in d.lines())), d.lines()
    assert folder.exists()
