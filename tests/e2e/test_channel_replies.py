"""Replies leave through the release: `tarn channel reply` on an unarmed channel writes the outbox,
the released stream and the window; on an armed one the guardian holds, refuses or cannot be
reached; files are declared or refused before anything is written; a broken outbox fails the reply;
concurrent replies never share a number and a killed one leaves every line whole. On a real daemon
with the fake agent: a reply drop is released at the turn's end, every call still owed gets the
failure text, the streams are mirrored to the mesh logs, `channelReply` checks its arguments, and
the reaper denies an overdue hold."""

import json
import os
import random
import signal
import subprocess
import time

import pytest

from conftest import TARN
from test_agent_processes import sanitizer_reports
from test_channels import guardian  # noqa: F401 (a fixture)
from test_inbox import mail_dir
from test_daemon import device_pubkey_hex, jwt, write_credentials
from test_machine import connected, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import FAKE, new_session, rpc, send_started
from test_spawn import sent_frames

CH = "c_0a1b2c3d4e"


def store(folder):
    return os.path.join(str(folder), ".tarnkit", "channels")


def record(session="S1", **extra):
    r = {"v": 2, "id": CH, "admission": "identified", "join_policy": "anyone", "label": "CH", "description": "",
         "session": session, "enabled": True, "discoverable": True, "created": 1700000000000,
         "guardian": {"enabled": False}, "limits": {"calls_per_hour": 60, "max_message_bytes": 32768},
         "last_calls": [], "sandbox": {"sessions": {"cal_a": session}}}
    r.update(extra)
    return r


def armed(url):
    return {"enabled": True, "contract": "only arithmetic", "contract_hash": "h1", "policy_for": "h1",
            "policy": {"scope": "arithmetic", "work": "", "unmentioned": "deny",
                       "questions": [{"key": "q1", "polarity": "block", "instructions": "i", "danger": "d"}]},
            "service": {"url": url}}


def write_channel(folder, rec, calls=("k1",), cid=CH):
    os.makedirs(store(folder), exist_ok=True)
    with open(os.path.join(store(folder), cid + ".json"), "w") as f:
        json.dump(dict(rec, id=cid), f, indent=2)
    with open(os.path.join(store(folder), cid + ".window.jsonl"), "a") as f:
        for k in calls:
            f.write(json.dumps({"callId": k, "from": "cal_a", "outcome": "delivered", "message": "what is 2+2",
                                "at": int(time.time() * 1000)}) + "\n")


def lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def outbox(folder):
    return lines(os.path.join(store(folder), "_outbox.jsonl"))


def released(folder):
    return lines(os.path.join(store(folder), "_released.jsonl"))


def window(folder):
    return lines(os.path.join(store(folder), CH + ".window.jsonl"))


def reply(tarn, folder, *args, sid="S1"):
    return tarn.run("channel", "reply", *args, cwd=str(folder),
                    env={"TARNKIT_SESSION_DIR": str(folder), "TARNKIT_SESSION_ID": sid})


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "proj"
    d.mkdir()
    return d


def decides(g):
    return [e for e in g.journal() if e.get("path") == "/v1/decide"]


def test_an_unarmed_reply_is_released_into_every_ledger(tarn, folder, guardian):
    write_channel(folder, record())
    r = reply(tarn, folder, CH, "--call", "k1", "four")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"replied on {CH} (call k1, reply #1) → cal_a\n"
    [row] = outbox(folder)
    assert list(row) == ["seq", "ts", "to", "body", "correlationId", "channelId"], row
    assert (row["seq"], row["to"], row["body"], row["correlationId"], row["channelId"]) == (1, "cal_a", "four", "k1", CH)
    [rel] = released(folder)
    assert (rel["sid"], rel["kind"], rel["origin"], rel["final"], rel["body"]) == ("S1", "message", "agent", True, "four")
    assert "guardian" not in rel
    out = window(folder)[-1]
    assert (out["outcome"], out["direction"], out["seq"], out["reply"]) == ("replied", "out", 1, "four"), out
    assert decides(guardian) == []

    # The checks before the release leave nothing behind.
    for args, text in [(["--call", "", "x"], "missing --call <call-id> — it is the `call` attribute of the "
                                             "<tarnkit-message kind=\"channel\"> you are answering."),
                       (["--call", "k1", "  "], "empty reply — pass the text as an argument, or --message-file"),
                       (["--call", "k9", "x"], f"call 'k9' is not a recorded call on channel {CH} — check")]:
        r = reply(tarn, folder, CH, *args)
        assert r.returncode != 0 and text in r.stderr, (args, r.stderr)
    assert len(outbox(folder)) == 1

    r = reply(tarn, folder, CH, "--call", "k1", "--json", "--message", "again", "ignored words")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"ok": True, "channel": CH, "callId": "k1", "seq": 2, "to": "cal_a",
                                    "truncated": False, "attachments": []}
    assert outbox(folder)[-1]["body"] == "again"


def test_a_reply_that_comes_before_its_call_is_recorded_waits_for_the_record(tarn, folder, guardian):
    # The daemon hands a call to its session before it records the call, so the session's answer
    # may come first: the reply looks again for the call rather than refusing it.
    write_channel(folder, record())
    p = tarn.start("channel", "reply", CH, "--call", "k7", "seven", cwd=str(folder),
                   env={"TARNKIT_SESSION_DIR": str(folder), "TARNKIT_SESSION_ID": "S1"})
    time.sleep(1)  # orders the record after the reply's first look on most runs; passes either way
    write_channel(folder, record(), calls=("k7",))
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert out == f"replied on {CH} (call k7, reply #1) → cal_a\n"
    assert outbox(folder)[-1]["correlationId"] == "k7"


def test_an_armed_channel_holds_refuses_or_cannot_reach_its_guardian(tarn, folder, guardian):
    write_channel(folder, record(guardian=armed(guardian.url)), calls=("k1", "k2", "k3", "k4"))

    r = reply(tarn, folder, CH, "--call", "k1", "HOLDME please")
    assert r.returncode != 0
    assert f"this reply was NOT released on channel {CH}: held for the channel owner to review (policy: q1)" \
        in r.stderr, r.stderr
    [review] = os.listdir(os.path.join(store(folder), "reviews"))
    with open(os.path.join(store(folder), "reviews", review)) as f:
        held = json.load(f)
    assert held["action"]["kind"] == "release" and held["phase"] == "post", held
    assert f"It is HELD as review {held['reviewId']}" in r.stderr
    rel = released(folder)[-1]
    assert (rel["kind"], rel["held"], rel["reviewId"]) == ("refused", True, held["reviewId"]) and "final" not in rel
    assert [w["outcome"] for w in window(folder) if w.get("direction") == "out"] == ["post-check", "held"]
    assert outbox(folder) == []

    r = reply(tarn, folder, CH, "--call", "k2", "DENYME")
    assert r.returncode != 0
    assert f"this reply was NOT released on channel {CH}: refused by this channel's contract (policy: q1)\n" \
           "Nothing has been written to the outbox" in r.stderr, r.stderr
    assert released(folder)[-1]["final"] is True

    guardian.switch(guardian_status=500)
    before = len(decides(guardian))
    r = reply(tarn, folder, CH, "--call", "k3", "four")
    assert r.returncode != 0
    assert "this channel is guarded and the guardian could not be reached" in r.stderr, r.stderr
    assert len(decides(guardian)) - before == 2
    assert outbox(folder) == []

    guardian.switch(guardian_status=0)
    r = reply(tarn, folder, CH, "--call", "k4", "four")
    assert r.returncode == 0, r.stderr
    body = json.loads(decides(guardian)[-1]["text"])
    assert body["phase"] == "post" and body["context"] == {"request": "what is 2+2", "released": []}, body
    assert released(folder)[-1]["guardian"]["band"] == "allow"


def test_files_are_declared_before_anything_is_written(tarn, folder):
    write_channel(folder, record())
    (folder / "a.txt").write_text("alpha")
    (folder / "b.csv").write_text("")
    r = reply(tarn, folder, CH, "--call", "k1", "four", "--file", "a.txt")
    assert r.returncode != 0
    assert "nothing was sent: attachments are off for this channel. " in r.stderr, r.stderr
    assert outbox(folder) == [] and released(folder) == []

    rec = record(limits={"calls_per_hour": 60, "max_message_bytes": 32768, "attachments": {"enabled": True}})
    write_channel(folder, rec, calls=())
    r = reply(tarn, folder, CH, "--call", "k1", "four", "--file", "a.txt", "--file", "b.csv")
    assert r.returncode != 0 and "nothing was sent: b.csv: empty file" in r.stderr, r.stderr
    (folder / "b.csv").write_text("x,y\n")
    r = reply(tarn, folder, CH, "--call", "k1", "four", "--file", "a.txt", "--file", "b.csv")
    assert r.returncode == 0, r.stderr
    with open(os.path.join(store(folder), CH + ".dgrants.json")) as f:
        grants = json.load(f)["grants"]
    ts = outbox(folder)[0]["ts"]
    assert [g["name"] for g in grants] == ["a.txt", "b.csv"] and all(g["id"].startswith("dl_") for g in grants)
    assert all(g["expires"] == ts + 86_400_000 for g in grants) and grants[0]["stored"] == str(folder / "a.txt")
    assert "\n\n--- files attached to this reply ---\n1. a.txt — 5 bytes, text/plain" in outbox(folder)[0]["body"]
    assert f"  attached a.txt (5 bytes) as {grants[0]['id']}\n" in r.stdout


def test_a_broken_outbox_fails_the_reply_and_the_call_stays_owed(tarn, folder):
    write_channel(folder, record())
    os.makedirs(os.path.join(store(folder), "_outbox.jsonl"))
    r = reply(tarn, folder, CH, "--call", "k1", "four")
    assert r.returncode != 0
    assert "the reply was not sent — the outbox" in r.stderr and "Is a directory" in r.stderr, r.stderr
    assert [w for w in window(folder) if w.get("outcome") == "replied"] == []
    assert released(folder) == []


def test_concurrent_replies_never_share_a_number_and_a_kill_leaves_lines_whole(tarn, folder):
    calls = [f"k{i}" for i in range(1, 9)]
    write_channel(folder, record(), calls=calls)
    env = dict(tarn.env, TARNKIT_SESSION_DIR=str(folder), TARNKIT_SESSION_ID="S1")
    procs = [subprocess.Popen([TARN, "channel", "reply", CH, "--call", k, "four"], env=env, cwd=str(folder),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for k in calls]
    for p in procs:
        assert p.wait(timeout=60) == 0, p.stderr.read()
    assert sorted(r["seq"] for r in outbox(folder)) == list(range(1, 9))
    assert sorted(r["seq"] for r in released(folder)) == list(range(1, 9))

    # Replies killed at random moments: every line of every ledger still parses.
    for _ in range(6):
        procs = [subprocess.Popen([TARN, "channel", "reply", CH, "--call", "k1", "x" * 4000], env=env,
                                  cwd=str(folder), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for _ in range(4)]
        time.sleep(random.uniform(0.01, 0.3))
        for p in procs:
            p.send_signal(signal.SIGKILL)
            p.wait()
    for name in ("_outbox.jsonl", "_released.jsonl", CH + ".window.jsonl", CH + ".thread.jsonl"):
        with open(os.path.join(store(folder), name)) as f:
            for line in f:
                json.loads(line)
    seqs = [r["seq"] for r in outbox(folder)]
    assert len(seqs) == len(set(seqs))


def log_rows(standin, name):
    return [json.loads(body) for _, body in sent_frames(standin, f"/ws-1/logs/{name}", "append")]


def test_turn_end_releases_drops_answers_owed_calls_and_mirrors(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    write_channel(project, record(session=sid), calls=("k1", "k2"))
    outgoing = mail_dir(tarn, sid, "outgoing")
    os.makedirs(outgoing, exist_ok=True)
    with open(os.path.join(outgoing, "a.md"), "w") as f:
        f.write("call: k1\nfour")
    with open(os.path.join(outgoing, "c.md"), "w") as f:
        f.write("---\ncall: k1\n")

    assert rpc(standin, sid, "sendMessage", {"content": "hello", "localId": "L1"}).get("ok") is True
    drained = os.path.join(outgoing, "drained")
    assert wait_for(lambda: os.path.exists(os.path.join(drained, "c.md.outcome"))
                    and len(outbox(project)) == 2), d.lines()
    with open(os.path.join(drained, "a.md.outcome")) as f:
        assert f.read() == "released as #1\n"
    with open(os.path.join(drained, "c.md.outcome")) as f:
        assert f.read() == "unusable: the front matter opens with `---` and never closes it\n"
    ended = outbox(project)[1]
    assert (ended["correlationId"], ended["seq"]) == ("k2", 2)
    assert ended["body"].startswith("this session finished without producing an answer.")
    assert wait_for(lambda: any(f"[chanrelease] session {sid} ended its turn with nothing released on call k2 of "
                                f"channel {CH} — " in line for line in d.lines())), d.lines()

    # The next tool call runs the mirrors: the released stream and the thread reach the logs.
    assert rpc(standin, sid, "sendMessage", {"content": "USE Read /etc/hostname", "localId": "L2"}).get("ok")
    assert wait_for(lambda: len(log_rows(standin, f"released-{sid}")) >= 3), d.lines()
    kinds = [r["kind"] for r in log_rows(standin, f"released-{sid}")]
    assert kinds[:2] == ["message", "ended"] and "progress" in kinds, kinds
    assert wait_for(lambda: any(r.get("kind") == "message" for r in log_rows(standin, f"thread-{CH}")))
    with open(os.path.join(store(project), "_released.mirror.json")) as f:
        assert json.load(f)[sid] >= 3

    reply_ = rpc(standin, sid, "channelReply", {"channel": CH, "to": "cal_a", "body": "x"})
    assert reply_["result"] == {"ok": False, "error": "correlationId is required — it names the call being "
                                                      "answered, and without it a guarded channel cannot judge the "
                                                      "reply against the request"}, reply_
    reply_ = rpc(standin, sid, "channelReply", {"channel": "CH", "to": "cal_a", "body": "x", "correlationId": "k1"})
    assert reply_["result"] == {"ok": False, "error": "channel not found"}, reply_
    reply_ = rpc(standin, sid, "channelReply", {"channel": CH, "to": "cal_a", "body": "more", "correlationId": "k1"})
    assert reply_["result"] == {"ok": True, "seq": 3}, reply_

    # The release lock lives no longer than the runtime: the daemon ends without a sanitizer report.
    assert d.stop() == 0
    assert not sanitizer_reports("\n".join(d.lines())), d.lines()


def test_the_reaper_denies_an_overdue_hold(tarn, standin, daemons, tmp_path):  # noqa: F811
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "user-1", "workspace": "ws-1"}))
    d = daemons({"TARN_TEST_CHANREAP_MS": "500", "TARNKIT_AGENT_COMMAND": FAKE,
                 "FAKE_CLAUDE_DIR": str(tmp_path)})
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    assert wait_for(lambda: os.path.exists(os.path.join(tarn.home, "device-identity.key")))
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home)])
    sid, project = new_session(standin, tmp_path)
    write_channel(project, record(session=sid))
    reviews = os.path.join(store(project), "reviews")
    os.makedirs(reviews)
    hold = {"reviewId": "k1.post.abcdef012345", "channelId": CH, "callId": "k1", "proposer": sid, "phase": "post",
            "subject": "s", "context": "", "verdict": {"band": "escalate"}, "action": {"kind": "release"},
            "heldMs": int(time.time() * 1000) - 400_000}
    with open(os.path.join(reviews, f"{CH}.k1.post.abcdef012345.json"), "w") as f:
        json.dump(hold, f)
    assert wait_for(lambda: any("[tarnkit:chanreview] 1 held call(s) passed the decision bound" in line
                                for line in d.lines())), d.lines()
    rel = released(project)[-1]
    assert rel["note"].startswith("This answer was not reviewed in time, so it was not sent."), rel
    assert os.listdir(reviews) == []
