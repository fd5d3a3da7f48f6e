"""A caller's message to a channel through the machine's tarnkit-channels mesh service: the service
registers with its seven methods, lists and finds the channels this machine hosts, and `ask` or a
relayed `send` becomes a letter in the answering session's inbox with one turn driven, recorded in
the call window and the thread; replies are read only by the caller the call came from. Refusals
(size, rate, declared files, hostile names, callers without an account, guarded channels) leave
nothing delivered, and a daemon killed between the letter and the answer never records a delivery
whose letter is missing. On a real daemon through the mesh stand-in, with the fake Claude agent."""

import json
import os
import random
import signal
import threading
import time

from test_channel_admission import call as http_call, sha
from test_idle_edge import ok
from test_inbox import mail_dir
from test_local_api import listening_port
from test_machine import daemons, inject, mesh_state, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import FAKE, fake_stdin, new_session, rpc, send_started

CHS = "tarnkit-channels-m-1"
TOK = "eyJh.caller-one.sig"      # confined to the channel, user u-caller of ws-9
OTHER = "eyJh.caller-two.sig"    # confined to the channel, another account


def store(folder):
    return os.path.join(str(folder), ".tarnkit", "channels")


def rows(folder, cid, kind):
    path = os.path.join(store(folder), f"{cid}.{kind}.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def chans(standin, name, /, timeout=60, **kwargs):
    status, reply = inject(standin, service=CHS, method=name, args=[], kwargs=kwargs, user="user-9", ws="ws-9",
                           timeout=timeout)
    assert status == 200, reply
    return reply


def result(reply):
    return ok(reply)


def http(standin, cid, method, path, key=TOK, **extra):
    args = dict({"channel": cid, "method": method, "path": path, "key": key}, **extra)
    return result(chans(standin, "channelHttp", **args))


def with_channel(tarn, standin, daemons, tmp_path, agent_env=None, **limits):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path, env=agent_env)
    sid, folder = new_session(standin, tmp_path)
    cid = ok(rpc(standin, sid, "chanCreate", {"label": "helpdesk"}))["channel"]["id"]
    if limits:
        ok(rpc(standin, sid, "chanUpdate", dict({"channel": cid}, **limits)))
    service = f"tarnkit-channel-{cid}"
    standin.switch(scope_tokens={
        TOK: {"user_id": "u-caller", "workspace": "ws-9", "service": service},
        OTHER: {"user_id": "u-other", "workspace": "ws-9", "service": service},
    })
    return d, fake_dir, sid, folder, cid


def hosted(standin, cid):
    status, reply = inject(standin, service=CHS, method="channelHosted", args=[], kwargs={"channel": cid}, timeout=5)
    return status == 200 and reply.get("ok") is True and reply["result"]["hosted"]


def letters(tarn, sid):
    """The text of every letter file in the session's mailbox, by file name."""
    out = {}
    root = os.path.join(tarn.home, "sessions", sid, "mail")
    for dirpath, _, files in os.walk(root):
        for name in files:
            # The daemon writes its files through temporaries it renames: one listed may be gone.
            try:
                with open(os.path.join(dirpath, name), errors="replace") as f:
                    out[os.path.join(dirpath, name)] = f.read()
            except FileNotFoundError:
                continue
    return out


def test_ask_reaches_the_pinned_session_and_only_its_caller_reads_the_call(tarn, standin, daemons,  # noqa: F811
                                                                           tmp_path):
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)

    svc = wait_for(lambda: mesh_state(standin)["services"].get(CHS))
    assert svc and svc["schema"] == ["list", "channelHosted", "channelHttp", "rows", "subscribe", "ask", "now"], svc
    before = int(time.time() * 1000)
    assert before <= result(chans(standin, "now"))["now"] <= int(time.time() * 1000)
    listed = result(chans(standin, "list"))
    assert [(c["id"], c["session"]) for c in listed] == [(cid, sid)], listed
    assert result(chans(standin, "channelHosted", channel=cid)) == {"hosted": True}
    assert result(chans(standin, "channelHosted", channel="c_elsewhere")) == {"hosted": False}

    asked = result(chans(standin, "ask", channel=cid, key=TOK, payload="what is 2+2"))
    call_id = asked["callId"]
    assert call_id.startswith("call_") and len(call_id) == 15 and int(call_id[5:], 16) >= 0, asked
    turns = wait_for(lambda: [f for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"])
    text = turns[0]["message"]["content"]
    text = text if isinstance(text, str) else json.dumps(text)
    assert text.startswith('<tarnkit-message kind="channel"') and f'call="{call_id}"' in text, text
    assert "what is 2+2" in text and 'from="u-caller@ws-9"' in text
    assert any(call_id in t and "<tarnkit-message" in t for t in letters(tarn, sid).values())

    window = [r for r in rows(folder, cid, "window") if r.get("callId") == call_id]
    assert [r["outcome"] for r in window] == ["delivered"], window
    assert window[0]["from"] == "u-caller@ws-9" and isinstance(window[0]["callerId"], str), window
    thread = [r for r in rows(folder, cid, "thread") if r.get("callId") == call_id]
    assert [(r["kind"], r["origin"], r["outcome"], r["body"]) for r in thread] == [
        ("inbound", "counterparty", "delivered", "what is 2+2")], thread

    # The caller reads where the call stands; another account reads what an unknown id gives.
    mine = http(standin, cid, "GET", "replies", query={"call": call_id})
    assert mine["status"] == 200, mine
    body = json.loads(mine["body"])
    assert body["delivery"] == "delivered" and [h["outcome"] for h in body["history"]] == ["delivered"], body
    theirs = json.loads(http(standin, cid, "GET", "replies", key=OTHER, query={"call": call_id})["body"])
    never = json.loads(http(standin, cid, "GET", "replies", key=OTHER, query={"call": "call_0000000000"})["body"])
    for b in (theirs, never):
        assert (b["delivery"], b["replies"], b["history"], b["attachments"], b["downloads"]) == (
            "unknown", [], [], [], []), b
    assert http(standin, cid, "GET", "stream")["status"] == 200
    assert http(standin, cid, "GET", "nowhere")["status"] == 404

    # The session answers through the release; its caller reads the answer, nobody else does.
    out = tarn.run("channel", "reply", cid, "--call", call_id, "four", cwd=str(folder),
                   env={"TARNKIT_SESSION_DIR": str(folder), "TARNKIT_SESSION_ID": sid})
    assert out.returncode == 0 and f"replied on {cid} (call {call_id}, reply #1)" in out.stdout, out
    body = json.loads(http(standin, cid, "GET", "replies", query={"call": call_id})["body"])
    assert body["delivery"] == "answered" and [r["body"] for r in body["replies"]] == ["four"], body
    theirs = json.loads(http(standin, cid, "GET", "replies", key=OTHER, query={"call": call_id})["body"])
    assert (theirs["delivery"], theirs["replies"]) == ("unknown", []), theirs

    # Rate, size, files over the mesh and payload shapes.
    ok(rpc(standin, sid, "chanUpdate", {"channel": cid, "calls_per_hour": 1}))
    rate = result(chans(standin, "ask", channel=cid, key=TOK, payload={"message": "again"}))
    assert rate["error"]["code"] == "RATE", rate
    released = [json.loads(line) for line in open(os.path.join(store(folder), "_released.jsonl")).read().splitlines()]
    assert [(r["kind"], r.get("phase"), r.get("callsPerHour")) for r in released if r["sid"] == sid][-1] == (
        "refused", "budget", 1), released
    big = http(standin, cid, "POST", "send", body=json.dumps({"message": "x" * 40000}))
    assert big["status"] == 413 and json.loads(big["body"])["error"] == "message_too_large", big
    cases = [
        ({"message": "see file", "attachments": [{"name": "a.txt"}]}, "DENIED",
         "attachment bytes cannot cross the mesh, "),
        (5, "DENIED", "`payload` must be an object or a string, not a number"),
        ([1], "DENIED", "`payload` must be an object or a string, not an array"),
        (None, "DENIED", "`ask` needs a payload"),
    ]
    for payload, code, text in cases:
        got = result(chans(standin, "ask", channel=cid, key=TOK, payload=payload))
        assert got["error"]["code"] == code and got["error"]["message"].startswith(text), (payload, got)
    assert [r["outcome"] for r in rows(folder, cid, "window")] == ["delivered", "replied"]


def test_hostile_and_refused_calls_deliver_nothing(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    cases = [
        ({"channel": "../../x", "key": TOK, "payload": "hi"}, "OFFLINE", "this machine is not serving that channel — "),
        ({"channel": "", "key": TOK, "payload": "hi"}, "DENIED", 'missing "channel"'),
        ({"channel": cid, "payload": "hi"}, "DENIED",
         "this channel admits only callers bound to a Tarnkit account. "),
        ({"channel": cid, "key": "not-a-token", "payload": "hi"}, "DENIED",
         "this channel admits only callers bound to a Tarnkit account. "),
    ]
    for kwargs, code, text in cases:
        got = result(chans(standin, "ask", **kwargs))
        assert got["error"]["code"] == code and got["error"]["message"].startswith(text), (kwargs, got)
    for method in ("send", "describe"):
        failed = chans(standin, method, channel=cid)
        assert failed.get("ok") is False and f"channels '{method}' is retired (#0400)." in json.dumps(failed), failed
    unknown = chans(standin, "Ask", channel=cid)
    assert unknown.get("ok") is False and "unknown channels method 'Ask'" in json.dumps(unknown), unknown
    assert http(standin, "", "GET", "replies")["status"] == 400

    # A guarded channel whose guardian cannot be had refuses before anything reaches a session.
    path = os.path.join(store(folder), f"{cid}.json")
    with open(path) as f:
        rec = json.load(f)
    rec["guardian"] = dict(rec.get("guardian") or {}, enabled=True, contract="only arithmetic")
    with open(path, "w") as f:
        json.dump(rec, f)
    relayed = http(standin, cid, "POST", "send", body=json.dumps({"message": "hi"}))
    refusal = json.loads(relayed["body"])
    assert relayed["status"] == 503 and refusal["error"] == "guardian_unavailable", relayed
    assert refusal["message"].startswith("this channel is guarded and "), refusal
    asked = result(chans(standin, "ask", channel=cid, key=TOK, payload="hi"))
    assert asked["error"]["code"] == "OFFLINE", asked
    assert not [t for t in letters(tarn, sid).values() if "<tarnkit-message" in t]
    assert not [f for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"]
    assert {r["outcome"] for r in rows(folder, cid, "window")} == {"refused"}


def test_an_unpinned_channel_answers_from_a_contained_session_that_cannot_start_here(tarn, standin,  # noqa: F811
                                                                                  daemons, tmp_path):
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    path = os.path.join(store(folder), f"{cid}.json")
    with open(path) as f:
        rec = json.load(f)
    rec["session"] = ""
    with open(path, "w") as f:
        json.dump(rec, f)
    relayed = http(standin, cid, "POST", "send", body=json.dumps({"message": "hi"}))
    assert relayed["status"] == 503, relayed
    refusal = json.loads(relayed["body"])
    # Neither the channel nor this machine names an image: the contained session is refused, never
    # started without its container.
    assert refusal["error"] == "sandbox_unavailable" and "no `image`: a sandboxed session needs an image" in \
        refusal["message"], refusal
    asked = result(chans(standin, "ask", channel=cid, key=TOK, payload="hi"))
    assert asked["error"]["code"] == "OFFLINE", asked
    failed = [r for r in rows(folder, cid, "window") if r.get("outcome") == "failed"]
    assert len(failed) == 2 and all("sandbox" in r["reason"] for r in failed), failed
    with open(path) as f:
        spawned = json.load(f)["sandbox"]["sessions"]
    assert list(spawned) == [failed[0]["callerId"]], spawned   # one contained session per caller, reused
    assert os.path.isdir(os.path.join(str(folder), ".tarnkit", "sandboxes", f"channel-{cid}"))
    assert not [f for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"]


def test_a_declared_file_gets_an_upload_grant_that_completes_the_call(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path,
                                                 attachments={"enabled": True})
    data = b"col\n1\n"
    body = {"message": "see attached", "attachments": [
        {"name": "data.csv", "bytes": len(data), "media_type": "TEXT/CSV", "sha256": sha(data).upper(),
         "purpose": "numbers"}]}
    base = "https://tl-abcd.example/c/" + cid
    sent = http(standin, cid, "POST", "/send/", body=json.dumps(body), base_url=base + "/")
    assert sent["status"] == 202, sent
    accepted = json.loads(sent["body"])
    att = accepted["attachments"][0]
    assert att["upload_url"] == f"{base}/upload?grant={att['id']}" and att["id"].startswith("att_"), accepted
    assert att["method"] == "PUT" and accepted["replies_url"] == f"{base}/replies?call={accepted['call_id']}"

    port = listening_port(d)
    status, _, raw = http_call(port, "PUT", f"/c/{cid}/upload?grant={att['id']}",
                               {"authorization": f"Bearer {TOK}", "x-upload-token": att["upload_token"]}, data)
    assert status == 201, raw
    assert wait_for(lambda: any("file(s) arrived" in t for t in letters(tarn, sid).values()))
    files = json.loads(http(standin, cid, "GET", "replies", query={"call": accepted["call_id"]})["body"])
    assert [(f["name"], f["state"]) for f in files["attachments"]] == [("data.csv", "received")], files

    # The view routes answer on the channel's own address as well.
    status, _, raw = http_call(port, "GET", f"/c/{cid}/replies?call={accepted['call_id']}",
                               {"authorization": f"Bearer {TOK}"})
    assert status == 200 and json.loads(raw)["delivery"] == "delivered", raw


def test_a_daemon_killed_between_letter_and_answer_never_records_a_missing_letter(tarn, standin, daemons,  # noqa: F811
                                                                               tmp_path):
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    active = mail_dir(tarn, sid, "active")
    rng = random.Random(85)
    for round_no in range(5):
        assert wait_for(lambda: hosted(standin, cid), 120), d.lines()
        seen = set(os.listdir(active)) if os.path.isdir(active) else set()
        answers = []
        asker = threading.Thread(target=lambda: answers.append(
            inject(standin, service=CHS, method="ask", args=[], timeout=5,
                   kwargs={"channel": cid, "key": TOK, "payload": f"SLOW 1500 round {round_no}"})))
        asker.start()
        recorded = len(rows(folder, cid, "window"))
        # The kill follows whichever lands first, the letter or a call row, so an order that recorded
        # the call before storing its letter would be caught with the letter missing.
        wait_for(lambda: (os.path.isdir(active) and set(os.listdir(active)) - seen)
                 or len(rows(folder, cid, "window")) > recorded, 120)
        time.sleep(rng.uniform(0, 0.02))
        os.kill(d.pid, signal.SIGKILL)
        d.proc.wait()
        asker.join()

        texts = letters(tarn, sid)
        for path, text in texts.items():
            if "<tarnkit-message" in text:
                assert "</tarnkit-message>" in text and "each reply is delivered to the caller in order" in text, path
        for row in rows(folder, cid, "window"):
            if row.get("outcome") == "delivered":
                assert any(row["callId"] in t and "</tarnkit-message>" in t for t in texts.values()), row
        d = daemons({"TARNKIT_AGENT_COMMAND": FAKE, "FAKE_CLAUDE_DIR": str(fake_dir)})
