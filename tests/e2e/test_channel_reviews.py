"""Guardian reviews on a real daemon: a guarded channel's guardian passes, holds or refuses each
inbound call through the mesh's tarnkit-channels service, and each message typed into a shared
session; a held call waits in the reviews folder
with the owner's session told, `tarn channel review` lists and shows it, refuses `--as` someone
else inside a session, and an approval through the daemon delivers the letter once (on a pinned
channel into the pinned session, with a turn, as an un-held call); a process inside the channel's
session decides no hold whatever name it gives, while the owner's terminal does; a held reply
is released by a second party and never by its proposer; hostile control requests change nothing;
an embed request is approved once with a minted link; a daemon killed during an approved release
releases it at most once. Through the mesh, guardian and link
stand-ins, with the fake Claude agent."""

import json
import os
import random
import signal
import threading
import time

from conftest import TARN
from test_channel_inbound import CHS, TOK, chans, http, letters, result, rows, store, with_channel
from test_channels import guardian  # noqa: F401 (a fixture)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_idle_edge import ok
from test_send import FAKE, fake_stdin, rpc
from test_spawn import spawn


def armed(url):
    return {"enabled": True, "contract": "only arithmetic", "contract_hash": "h1", "policy_for": "h1",
            "policy": {"scope": "arithmetic", "work": "", "unmentioned": "deny",
                       "questions": [{"key": "q1", "polarity": "block", "instructions": "i", "danger": "d"}]},
            "service": {"url": url}}


def edit(folder, cid, change):
    path = os.path.join(store(folder), f"{cid}.json")
    with open(path) as f:
        rec = json.load(f)
    change(rec)
    with open(path, "w") as f:
        json.dump(rec, f, indent=2)


def guard(folder, cid, url, sessions):
    """Arms the channel's guardian, with its callers' sessions as given."""
    def arm(rec):
        rec["guardian"] = armed(url)
        rec["sandbox"] = {"sessions": sessions}
    edit(folder, cid, arm)


def review(tarn, folder, *args, sid=None):
    env = {"TARNKIT_SESSION_DIR": str(folder), "TARNKIT_SESSION_ID": sid or ""}
    return tarn.run("channel", "review", *args, env=env)


def reviews_dir(folder):
    return os.path.join(store(folder), "reviews")


def test_a_held_call_waits_for_a_second_party_and_is_delivered_once(tarn, standin, daemons, tmp_path,  # noqa: F811
                                                                    guardian):  # noqa: F811
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    first = result(chans(standin, "ask", channel=cid, key=TOK, payload="hello"))["callId"]
    caller = next(r["callerId"] for r in rows(folder, cid, "window") if r.get("callId") == first)
    assert wait_for(lambda: [f for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"])

    guard(folder, cid, guardian.url, {caller: sid})

    held = result(chans(standin, "ask", channel=cid, key=TOK, payload="HOLDME please"))
    assert held["error"]["code"] == "HELD", held
    assert held["error"]["message"].startswith("held for the channel owner to review"), held
    [name] = os.listdir(reviews_dir(folder))
    with open(os.path.join(reviews_dir(folder), name)) as f:
        hold = json.load(f)
    rid = hold["reviewId"]
    assert name == f"{cid}.{rid}.json" and rid.endswith(".pre") and hold["proposer"] == "u-caller@ws-9", hold
    assert hold["action"]["kind"] == "deliver" and hold["action"]["caller"] == caller, hold
    notices = [t for t in letters(tarn, sid).values() if f"[channel {cid} | HELD FOR REVIEW]" in t]
    assert len(notices) == 1 and "HOLDME" not in notices[0], notices

    denied = result(chans(standin, "ask", channel=cid, key=TOK, payload="DENYME"))
    assert denied["error"]["code"] == "DENIED", denied
    assert denied["error"]["message"].startswith("refused by this channel's contract"), denied
    assert not any("HOLDME" in t or "DENYME" in t for t in letters(tarn, sid).values())
    assert not [f for f in fake_stdin(fake_dir, sid) if "HOLDME" in json.dumps(f) or "DENYME" in json.dumps(f)]
    # The first call's own rows may still be landing (its answer ends it): only the later calls'.
    outcomes = [r["outcome"] for r in rows(folder, cid, "window") if r.get("callId") != first]
    assert outcomes[-2:] == ["held", "refused"], outcomes

    # The queue, one entry read in full.
    r = review(tarn, folder)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"IN   {rid}  {cid}  from u-caller@ws-9  — stand-in judged escalate  (waiting "), r.stdout
    assert r.stdout.endswith("\n`tarn channel review show <id>` to read it, `approve <id>` / `deny <id>` to decide\n")
    r = review(tarn, folder, "show", rid)
    assert r.returncode == 0 and f"review    {rid}\n" in r.stdout and r.stdout.endswith(
        "\n--- what was sent ---\nHOLDME please\n"), r.stdout + r.stderr

    # Inside the session it may not review as someone else; nothing reaches the daemon.
    r = review(tarn, folder, "approve", rid, "--as", "other", sid=sid)
    assert r.returncode != 0
    assert f"refusing `--as other`: this command is running inside session {sid}, " in r.stderr, r.stderr
    assert os.listdir(reviews_dir(folder)) == [name]

    r = review(tarn, folder, "approve", rid, "--as", "owner")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"approved {rid} (delivered)\n"
    assert wait_for(lambda: os.listdir(reviews_dir(folder)) == [])
    delivered = [t for t in letters(tarn, sid).values() if "HOLDME please" in t]
    assert len(delivered) == 1, delivered
    window = rows(folder, cid, "window")
    assert any(w.get("after_review") is True and w["outcome"] == "delivered" for w in window), window
    assert any(w.get("outcomeKind") == "review" and w["approver"] == "owner" for w in window), window
    r = review(tarn, folder, "approve", rid, "--as", "owner")
    assert r.returncode != 0 and f"no review is pending with id {rid}" in r.stderr, r.stderr
    r = review(tarn, folder)
    assert (r.returncode, r.stdout) == (0, "nothing is waiting for you\n"), r.stdout + r.stderr

    # A guardian that cannot be reached refuses: OFFLINE through the mesh, 503 over channelHttp.
    guardian.switch(guardian_down=True)
    down = result(chans(standin, "ask", channel=cid, key=TOK, payload="ALLOWME"))
    assert down["error"]["code"] == "OFFLINE", down
    relayed = http(standin, cid, "POST", "send", body=json.dumps({"message": "ALLOWME"}))
    assert relayed["status"] == 503 and json.loads(relayed["body"]) == {
        "error": "guardian_unavailable", "message": "this channel is guarded and the guardian could not be reached"}, \
        relayed


def pinned_hold(tarn, standin, daemons, tmp_path, guardian, agent_env=None):  # noqa: F811
    """A guarded channel pinned to its session, no caller of it contained yet, with one call held."""
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path, agent_env=agent_env)
    edit(folder, cid, lambda rec: rec.update(guardian=armed(guardian.url)))
    held = result(chans(standin, "ask", channel=cid, key=TOK, payload="HOLDME pinned"))
    assert held["error"]["code"] == "HELD", held
    [name] = os.listdir(reviews_dir(folder))
    with open(os.path.join(reviews_dir(folder), name)) as f:
        return d, fake_dir, sid, folder, cid, json.load(f)["reviewId"]


def test_an_approved_hold_on_a_pinned_channel_reaches_the_pinned_session_with_a_turn(  # noqa: F811
        tarn, standin, daemons, tmp_path, guardian):  # noqa: F811
    d, fake_dir, sid, folder, cid, rid = pinned_hold(tarn, standin, daemons, tmp_path, guardian)
    r = review(tarn, folder, "approve", rid, "--as", "owner")
    assert (r.returncode, r.stdout) == (0, f"approved {rid} (delivered)\n"), r.stdout + r.stderr
    # The pinned session's agent is given the call as a turn, as an un-held call would be.
    assert wait_for(lambda: [f for f in fake_stdin(fake_dir, sid)
                             if f.get("type") == "user" and "HOLDME pinned" in json.dumps(f)])
    assert [t for t in letters(tarn, sid).values() if "HOLDME pinned" in t]
    # No contained session was made for the caller of a channel that pins one.
    with open(os.path.join(store(folder), f"{cid}.json")) as f:
        assert not (json.load(f).get("sandbox") or {}).get("sessions")
    assert any(w.get("after_review") is True and w["outcome"] == "delivered" for w in rows(folder, cid, "window"))


def test_a_process_inside_the_channels_session_decides_nothing_whatever_name_it_gives(  # noqa: F811
        tarn, standin, daemons, tmp_path, guardian):  # noqa: F811
    d, fake_dir, sid, folder, cid, rid = pinned_hold(tarn, standin, daemons, tmp_path, guardian,
                                                     agent_env={"FAKE_CLAUDE_TARN": TARN})
    inside = f"this command is running inside session {sid}, which answers this review's channel"
    # The agent runs `tarn` with the session id it claims ("-": none); the daemon looks at who asks.
    for claim, words, refusal in (
            ("other", f"channel review approve {rid}", f"refusing `--as other`: this command is running inside "
                                                         f"session {sid}, "),
            ("-", f"channel review approve {rid} --as owner", f"refusing `--as owner`: this command is running "
                                                                f"inside session {sid}, "),
            (sid, f"channel review deny {rid}", inside),
            ("-", f"channel review deny {rid}", inside)):
        before = len(journal(fake_dir, sid, "tarnas"))
        ok(rpc(standin, sid, "sendMessage", {"content": f"TARNAS {claim} {words}"}))
        assert wait_for(lambda: len(journal(fake_dir, sid, "tarnas")) > before)
        ran = journal(fake_dir, sid, "tarnas")[-1]
        assert ran["code"] != 0 and refusal in ran["stderr"], (claim, words, ran)
        assert os.listdir(reviews_dir(folder)) == [f"{cid}.{rid}.json"], (claim, words)

    # The owner's terminal, outside every session, decides it.
    r = review(tarn, folder, "approve", rid, "--as", "owner")
    assert (r.returncode, r.stdout) == (0, f"approved {rid} (delivered)\n"), r.stdout + r.stderr
    assert not os.listdir(reviews_dir(folder))


def journal(fake_dir, sid, event):
    path = fake_dir / f"{sid}.jsonl"
    lines = path.read_text().splitlines() if path.exists() else []
    return [e for e in (json.loads(line) for line in lines if line.strip()) if e.get("event") == event]


def test_a_held_reply_is_released_by_a_second_party_and_hostile_requests_change_nothing(  # noqa: F811
        tarn, standin, daemons, tmp_path):
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    os.makedirs(reviews_dir(folder))
    rid = "k1.post.abcdef012345"
    hold = {"reviewId": rid, "channelId": cid, "callId": "k1", "proposer": "S1", "phase": "post",
            "subject": "four", "context": "what is 2+2", "verdict": {"band": "escalate", "reason": "r"},
            "action": {"kind": "release", "channelId": cid, "callId": "k1", "to": "cal_a", "released": "four",
                       "attachments": []},
            "heldMs": int(time.time() * 1000)}
    with open(os.path.join(reviews_dir(folder), f"{cid}.{rid}.json"), "w") as f:
        json.dump(hold, f)
    broken = dict(hold, reviewId="k2.post.000000000000", callId="k2",
                  action={"kind": "release", "channelId": cid, "callId": "k2", "released": "x"})
    with open(os.path.join(reviews_dir(folder), f"{cid}.k2.post.000000000000.json"), "w") as f:
        json.dump(broken, f)

    r = review(tarn, folder, "show", rid)
    assert r.stdout.endswith("\n--- what they asked ---\nwhat is 2+2\n\n--- what your agent WANTS TO SEND (not sent) ---\n"
                             "four\n\nApproving releases exactly this text to cal_a.\n"), r.stdout

    r = review(tarn, folder, "approve", rid, sid="S1")
    assert r.returncode != 0
    assert "S1 is the party that caused this hold and may not also clear it — " in r.stderr, r.stderr
    r = review(tarn, folder, "approve", rid, sid="S2")
    assert r.returncode == 0 and r.stdout == f"approved {rid} (delivered)\n", r.stdout + r.stderr
    with open(os.path.join(store(folder), "_outbox.jsonl")) as f:
        out = [json.loads(line) for line in f if line.strip()]
    assert [(o["correlationId"], o["to"], o["body"]) for o in out] == [("k1", "cal_a", "four")], out

    answer = d.call({"cmd": "chan_review_resolve", "dir": "/tmp/x/../../etc", "review": "a",
                            "decision": "Approve"})
    assert answer == {"ok": False, "error": "unknown decision 'Approve' (approve|deny)"}, answer
    answer = d.call({"cmd": "chan_review_resolve", "dir": str(folder), "review": "k2.post.000000000000",
                            "decision": "approve", "approver": "S2"})
    assert answer["ok"] is False and answer["error"].startswith(
        "this held reply is missing channelId, callId, to or released — refusing to invent any of them"), answer
    assert os.listdir(reviews_dir(folder)) == [f"{cid}.k2.post.000000000000.json"]
    r = review(tarn, folder, "deny", "k2.post.000000000000")
    assert r.returncode == 0 and r.stdout == "denied k2.post.000000000000 (not delivered)\n", r.stdout + r.stderr


def test_an_embed_request_is_approved_once(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)

    def ask(rec):
        rec["embed_requests"] = [{"request_id": "emb_1", "state": "pending", "subject": "u@x", "workspace": "w2",
                                  "asked_by": "u@x"}]
    edit(folder, cid, ask)
    if not os.path.exists(os.path.join(tarn.home, "machine-id")):
        with open(os.path.join(tarn.home, "machine-id"), "w") as f:
            f.write("m-1\n")
    r = review(tarn, folder)
    assert r.stdout == ("\nASKING TO BE LET IN — somebody wants this channel in THEIR workspace:\n"
                        f"ADD  emb_1  {cid}  from u@x\n"), r.stdout
    r = review(tarn, folder, "show", "emb_1")
    assert r.stdout == (f"1 embed request(s) on {cid}:\n  emb_1  u@x  w2  -> pending\n\n"
                        "  approve:  tarn channel review approve emb_1\n  deny:     tarn channel review deny emb_1\n")

    r = review(tarn, folder, "approve", "emb_1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"APPROVED emb_1 — u@x may add {cid} to w2.\n\n  {standin.url}/j/tk-"), r.stdout
    r = review(tarn, folder, "approve", "emb_1")
    assert r.returncode != 0 and "emb_1 is already approved. " in r.stderr, r.stderr
    assert len([e for e in standin.journal() if e.get("path") == "/auth/links"]) == 1
    with open(os.path.join(store(folder), f"{cid}.json")) as f:
        row = json.load(f)["embed_requests"][0]
    assert (row["state"], row["decided_by"], row["decided_via"]) == ("approved", "human", "cli"), row
    assert row["join_code"].startswith("tk-") and row["link_id"].startswith("k"), row


def test_a_message_into_a_shared_session_is_judged_and_held_with_the_owner_told(  # noqa: F811
        tarn, standin, daemons, tmp_path, guardian):  # noqa: F811
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    edit(folder, cid, lambda rec: rec.update(guardian=armed(guardian.url)))
    other = ok(spawn(standin, {"directory": str(folder)}, user="user-1", ws="ws-1"))["sessionId"]
    shared = ok(spawn(standin, {"directory": str(folder), "sharedOrigin": {"embedId": "e1", "channelId": cid}},
                      user="user-1", ws="ws-1"))["sessionId"]

    answer = ok(rpc(standin, shared, "sendMessage", {"content": "HOLDME now", "localId": "L1"}))
    assert (answer["delivered"], answer["final"], answer["stored"]) == (False, True, False), answer
    assert answer["reason"].startswith("this message was NOT delivered to the agent — `helpdesk` is a guarded share "
                                       "and this message did not clear its guardian: held for the channel owner to "
                                       "review"), answer
    assert answer["reason"].endswith(" Nothing times this out: it is waiting on a second party, and re-sending will "
                                     "not move it."), answer
    assert answer["guardian"]["band"] == "escalate", answer
    for owner in (sid, other):
        assert wait_for(lambda: [t for t in letters(tarn, owner).values()
                                 if f"[channel {cid} | HELD FOR REVIEW] A message typed by embed:e1" in t]), owner
    assert not [t for t in letters(tarn, shared).values() if "HELD FOR REVIEW" in t]

    decided = len([e for e in guardian.journal() if e.get("path") == "/v1/decide"])
    image = {"role": "user", "content": [{"type": "image", "source": {"type": "base64", "data": "AA=="}}]}
    answer = ok(rpc(standin, shared, "sendMessage", {"content": image}))
    assert answer["reason"] == ("`helpdesk` screens what is sent to it and this message carries no text its guardian "
                                "could read, so it was NOT delivered. Send what you are asking for as text."), answer
    assert len([e for e in guardian.journal() if e.get("path") == "/v1/decide"]) == decided


def test_a_daemon_killed_during_an_approved_release_releases_it_at_most_once(  # noqa: F811
        tarn, standin, daemons, tmp_path):
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    os.makedirs(reviews_dir(folder))
    rng = random.Random(88)

    def sent(call):
        path = os.path.join(store(folder), "_outbox.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [r for r in (json.loads(line) for line in f if line.strip()) if r["correlationId"] == call]

    for n in range(5):
        call, rid = f"k{n}", f"k{n}.post.abcdef01234{n}"
        hold = {"reviewId": rid, "channelId": cid, "callId": call, "proposer": "S1", "phase": "post",
                "subject": "four", "context": "", "verdict": {"band": "escalate"},
                "action": {"kind": "release", "channelId": cid, "callId": call, "to": "cal_a", "released": "four",
                           "attachments": []},
                "heldMs": int(time.time() * 1000)}
        with open(os.path.join(reviews_dir(folder), f"{cid}.{rid}.json"), "w") as f:
            json.dump(hold, f)
        request = {"cmd": "chan_review_resolve", "dir": str(folder), "review": rid, "decision": "approve",
                   "approver": "S2"}
        asker = threading.Thread(target=lambda: _quietly(d.call, request))
        asker.start()
        time.sleep(rng.uniform(0, 0.03))
        os.kill(d.pid, signal.SIGKILL)
        d.proc.wait()
        asker.join()
        pending = os.path.exists(os.path.join(reviews_dir(folder), f"{cid}.{rid}.json"))
        assert len(sent(call)) <= 1 and (pending or len(sent(call)) == 1), (n, pending, sent(call))

        d = daemons({"TARNKIT_AGENT_COMMAND": FAKE, "FAKE_CLAUDE_DIR": str(fake_dir)})
        if pending:
            assert wait_for(lambda: _quietly(d.call, request)), d.lines()
        assert len(sent(call)) == 1 and not os.path.exists(os.path.join(reviews_dir(folder), f"{cid}.{rid}.json"))


def _quietly(fn, *args):
    try:
        return fn(*args)
    except Exception:  # noqa: BLE001 (a daemon killed mid-answer)
        return None
