"""Channels under races, on a real daemon through the mesh stand-in with the fake Claude agent: an
owner's block and disable written while a call compiles the contract survive its save; the hourly
budget holds against calls sent together; an approval raced by others is carried out once; a
reply killed between its outbox row and its audit row is still the answer; and a turn's end
releases failures only for calls delivered into that session."""

import json
import os
import subprocess
import threading
import time

from conftest import TARN
from test_channel_inbound import TOK, chans, letters, result, rows, store, with_channel
from test_channel_replies import CH, outbox as replies_outbox, record as replies_record, write_channel
from test_channel_replies import window as replies_window
from test_channel_reviews import armed, edit, guard, review, reviews_dir
from test_channels import guardian  # noqa: F401 (a fixture)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import fake_stdin, new_session, rpc, send_started


def record(folder, cid):
    with open(os.path.join(store(folder), f"{cid}.json")) as f:
        return json.load(f)


def channel_cmd(tarn, folder, *args):
    return tarn.run("channel", *args, env={"TARNKIT_SESSION_DIR": str(folder), "TARNKIT_SESSION_ID": ""})


def together(n, fn):
    """Runs fn(i) for i < n on threads started at once; their answers by i."""
    out = [None] * n
    gate = threading.Barrier(n)

    def one(i):
        gate.wait()
        out[i] = fn(i)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def first_call(standin, fake_dir, folder, sid, cid):
    """One answered-to call, so the caller has a roster row; its caller id."""
    call = result(chans(standin, "ask", channel=cid, key=TOK, payload="hello"))["callId"]
    assert wait_for(lambda: [f for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"])
    return next(r["callerId"] for r in rows(folder, cid, "window") if r.get("callId") == call)


def test_a_block_and_disable_made_during_a_slow_compile_stay(tarn, standin, daemons, tmp_path,  # noqa: F811
                                                            guardian):  # noqa: F811
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    caller = first_call(standin, fake_dir, folder, sid, cid)

    def arm(rec):
        rec["guardian"] = dict(armed(guardian.url), contract_hash="h2")  # the stored policy is for h1: recompile
    edit(folder, cid, arm)
    guardian.switch(guardian_delay_ms=6000)
    asked = {}
    asker = threading.Thread(target=lambda: asked.update(
        answer=chans(standin, "ask", channel=cid, key=TOK, payload="ALLOWME 2+2", timeout=90)))
    asker.start()
    assert wait_for(lambda: any(e.get("path") == "/v1/compile" for e in guardian.journal()))
    for verb in (("block", cid, caller), ("disable", cid)):
        r = channel_cmd(tarn, folder, *verb)
        assert r.returncode == 0, (verb, r.stderr)
    guardian.switch(guardian_delay_ms=0)
    asker.join()
    assert "answer" in asked

    rec = record(folder, cid)
    assert rec["enabled"] is False, rec
    assert [c["blocked"] for c in rec["callers"] if c["caller_id"] == caller] == [True], rec["callers"]
    assert rec["guardian"]["policy_for"] == "h2", rec["guardian"]  # the compile's own members did land

    r = channel_cmd(tarn, folder, "enable", cid)
    assert r.returncode == 0, r.stderr
    refused = result(chans(standin, "ask", channel=cid, key=TOK, payload="ALLOWME again"))
    assert refused["error"]["code"] == "DENIED", refused
    assert not [t for t in letters(tarn, sid).values() if "ALLOWME again" in t]


def test_the_hourly_budget_holds_against_calls_sent_together(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path, calls_per_hour=3)

    def ask(i):
        answer = result(chans(standin, "ask", channel=cid, key=TOK, payload=f"question {i}", timeout=60))
        return "accepted" if "callId" in answer else answer["error"]["code"]

    got = together(12, ask)
    assert sorted(got) == ["RATE"] * 9 + ["accepted"] * 3, got

    # An hour on: every row of the window is moved back past it, and three more fit.
    path = os.path.join(store(folder), f"{cid}.window.jsonl")
    aged = [dict(r, at=r["at"] - 3_700_000) for r in rows(folder, cid, "window")]
    with open(path + ".tmp", "w") as f:
        f.write("".join(json.dumps(r) + "\n" for r in aged))
    os.replace(path + ".tmp", path)
    got = together(6, ask)
    assert sorted(got) == ["RATE"] * 3 + ["accepted"] * 3, got


def outbox_of(folder, call):
    path = os.path.join(store(folder), "_outbox.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [r for r in (json.loads(line) for line in f if line.strip()) if r["correlationId"] == call]


def held_reply(folder, cid, call):
    """A reply to `call` held for review, as the release leaves it; its review id."""
    os.makedirs(reviews_dir(folder), exist_ok=True)
    rid = f"{call}.post.abcdef012345"
    hold = {"reviewId": rid, "channelId": cid, "callId": call, "proposer": "S1", "phase": "post",
            "subject": "four", "context": "what is 2+2", "verdict": {"band": "escalate", "reason": "r"},
            "action": {"kind": "release", "channelId": cid, "callId": call, "to": "cal_a", "released": "four",
                       "attachments": []},
            "heldMs": int(time.time() * 1000)}
    with open(os.path.join(reviews_dir(folder), f"{cid}.{rid}.json"), "w") as f:
        json.dump(hold, f)
    return rid, hold


def test_a_hold_approved_by_several_at_once_is_carried_out_once(tarn, standin, daemons, tmp_path,  # noqa: F811
                                                                guardian):  # noqa: F811
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)

    # A held reply: four approvals together release it once and one of them says so.
    rid, _ = held_reply(folder, cid, "k1")
    got = together(4, lambda i: review(tarn, folder, "approve", rid, sid=f"S{i + 2}"))
    assert [r.stdout for r in got if r.returncode == 0] == [f"approved {rid} (delivered)\n"], got
    assert all(f"no review is pending with id {rid}" in r.stderr for r in got if r.returncode != 0), got
    assert [r["body"] for r in outbox_of(folder, "k1")] == ["four"]
    assert os.listdir(reviews_dir(folder)) == []

    # A held call: three approvals together deliver it once.
    caller = first_call(standin, fake_dir, folder, sid, cid)

    guard(folder, cid, guardian.url, {caller: sid})
    held = result(chans(standin, "ask", channel=cid, key=TOK, payload="HOLDME once"))
    assert held["error"]["code"] == "HELD", held
    [name] = os.listdir(reviews_dir(folder))
    rid = name[len(cid) + 1:-len(".json")]
    got = together(3, lambda i: review(tarn, folder, "approve", rid, "--as", f"owner{i}"))
    assert [r.returncode for r in got].count(0) == 1, got
    assert wait_for(lambda: [t for t in letters(tarn, sid).values() if "HOLDME once" in t])
    time.sleep(1)
    assert len([t for t in letters(tarn, sid).values() if "HOLDME once" in t]) == 1
    assert [r["outcome"] for r in rows(folder, cid, "window") if r.get("after_review")] == ["delivered"]


def test_a_claim_left_by_a_stopped_daemon_is_finished_once(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    gone = subprocess.Popen(["true"])
    gone.wait()
    # k1 was claimed and never carried out; k2 was released before its daemon stopped.
    for call in ("k1", "k2"):
        rid, hold = held_reply(folder, cid, call)
        claim = dict(hold, claim={"decision": "approve", "approver": "S2", "claimedMs": 1, "pid": gone.pid})
        with open(os.path.join(reviews_dir(folder), f"{cid}.{rid}.json.claimed"), "w") as f:
            json.dump(claim, f)
    with open(os.path.join(store(folder), "_outbox.jsonl"), "a") as f:
        f.write(json.dumps({"seq": 1, "ts": int(time.time() * 1000), "to": "cal_a", "body": "four",
                            "correlationId": "k2", "channelId": cid}) + "\n")

    # Any decision first finishes what the stopped daemon claimed; the claimed reviews are no
    # longer anyone's to approve.
    r = review(tarn, folder, "approve", "k1.post.abcdef012345", sid="S3")
    assert r.returncode != 0 and "no review is pending with id k1.post.abcdef012345" in r.stderr, r.stderr
    assert [r["body"] for r in outbox_of(folder, "k1")] == ["four"]
    assert len(outbox_of(folder, "k2")) == 1
    assert os.listdir(reviews_dir(folder)) == []
    approved = [w for w in rows(folder, cid, "window") if w.get("outcomeKind") == "review"]
    assert sorted((w["callId"], w["outcome"], w["approver"]) for w in approved) == [
        ("k1", "approved", "S2"), ("k2", "approved", "S2")], approved


def stopped(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].decode().split()[0] == "T"
    except OSError:
        return False


def test_a_reply_killed_between_its_outbox_row_and_its_audit_row_is_still_the_answer(  # noqa: F811
        tarn, standin, daemons, tmp_path):
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    write_channel(project, replies_record(session=sid), calls=("k1", "k2"))
    env = dict(tarn.env, TARNKIT_SESSION_DIR=str(project), TARNKIT_SESSION_ID=sid, TARN_TEST_STOP_AFTER_OUTBOX="1")
    p = subprocess.Popen([TARN, "channel", "reply", CH, "--call", "k1", "four"], env=env, cwd=str(project),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: stopped(p.pid), 120)
    finally:
        p.kill()
        p.wait()
    assert [r["body"] for r in replies_outbox(project) if r["correlationId"] == "k1"] == ["four"]
    assert not [w for w in replies_window(project) if w.get("outcome") == "replied"]

    # The turn's end fails what is still owed (k2) and leaves k1 with its one answer.
    assert rpc(standin, sid, "sendMessage", {"content": "hello", "localId": "L1"}).get("ok") is True
    assert wait_for(lambda: [r for r in replies_outbox(project) if r["correlationId"] == "k2"]), d.lines()
    assert [r["body"] for r in replies_outbox(project) if r["correlationId"] == "k1"] == ["four"]


CH2 = "c_0a1b2c3d4f"


def test_a_turn_end_fails_only_the_calls_delivered_into_that_session(tarn, standin, daemons,  # noqa: F811
                                                                     tmp_path):
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    # CH pins this session; CH2 beside it answers each caller from a contained session of its own.
    write_channel(project, replies_record(session=sid), calls=())
    write_channel(project, replies_record(session="", sandbox={"sessions": {"cal_a": sid, "cal_b": "S-other"}}),
                  calls=(), cid=CH2)
    now = int(time.time() * 1000)
    calls = [  # (channel, call, caller, the session its delivered row names)
        (CH, "k1", "cal_a", None),        # a row naming no session: the pinned one
        (CH, "k2", "cal_a", "S-other"),   # delivered before the channel was pinned here
        (CH, "k3", "cal_b", sid),
        (CH2, "m1", "cal_a", None),       # no session named: where the sandbox maps its caller
        (CH2, "m2", "cal_b", None),       # another caller's contained session
    ]
    for cid, call, caller, session in calls:
        with open(os.path.join(store(project), cid + ".window.jsonl"), "a") as f:
            row = {"callId": call, "from": caller, "outcome": "delivered", "message": "hi", "at": now}
            if session:
                row["session"] = session
            f.write(json.dumps(row) + "\n")

    assert rpc(standin, sid, "sendMessage", {"content": "hello", "localId": "L1"}).get("ok") is True
    assert wait_for(lambda: len(replies_outbox(project)) >= 3), d.lines()
    time.sleep(1)
    assert sorted(r["correlationId"] for r in replies_outbox(project)) == ["k1", "k3", "m1"], replies_outbox(project)
