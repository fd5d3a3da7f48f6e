"""Parking, reviving and forgetting sessions on a real daemon with the fake agent: an archive whose agent
outlives its closed input, a resume (and one whose directory is gone), a restart that leaves the next
message to a fresh agent, a delete that discards letters and tombstones the registry row (and after which
nothing writes the session again, however its agent ends), the drain of resident agents at a stop, and the
activity probe."""

import base64
import json
import os
import shutil
import threading

import pytest

from test_abort import alive, events, has_line, in_turn
from test_idle_edge import mailbox, ok, one_turn, put_letter, started
from test_resume import PASSES, wait_passes
from wire_common import unframe
from test_machine import client_of, inject, wait_for  # noqa: F401
from test_machine import daemons  # noqa: F401 (a fixture)
from test_send import SERVICE, chat_rows, new_session, rpc, stored_doc
from test_spawn import doc_patches


def http_paths(standin, path):
    return [e for e in standin.journal() if e.get("kind") == "http" and e.get("path") == path]


def machine_call(standin, method, *args):
    client = wait_for(lambda: client_of(standin, "ws-1"))
    status, reply = inject(standin, service=SERVICE, method=method, args=list(args), timeout=60, client=client,
                           user="user-1", ws="ws-1")
    assert status == 200, reply
    return reply


def test_archive_resume_and_restart(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, TARNKIT_ABORT_SIGNAL_GRACE_MS="300")
    sid, project = new_session(standin, tmp_path)
    in_turn(standin, fake_dir, sid, "LINGER")
    agent = events(fake_dir, sid, "start")[0]["pid"]

    assert ok(rpc(standin, sid, "archiveSession")) == {"archived": True}
    assert has_line(d, f"[tarnkit:archive] {sid}: agent pid {agent} is STILL ALIVE after its stdin closed — "
                       "stopping the process rather than reporting an archive that left it running")
    assert events(fake_dir, sid, "linger")
    assert wait_for(lambda: not alive(agent))
    doc = stored_doc(standin, f"session-{sid}")
    assert (doc.get("archived"), doc.get("stopped"), doc.get("lifecycleState")) == (True, True, "idle"), doc
    assert open(os.path.join(mailbox(tarn, sid), ".stopped")).read() == "this session was archived"
    assert wait_for(lambda: http_paths(standin, "/auth/archived/put"))

    reply = ok(rpc(standin, sid, "resumeSession"))
    assert reply == {"success": True, "sessionId": sid,
                     "restored": {"policy": "resume", "terminals": [], "processes": [], "mounts": [],
                                  "failures": []}}, reply
    assert not os.path.exists(os.path.join(mailbox(tarn, sid), ".stopped"))
    doc = stored_doc(standin, f"session-{sid}")
    assert doc.get("archived") is None and doc.get("stopped") is False, doc

    # A restart drops the agent; the next message starts a new one.
    in_turn(standin, fake_dir, sid, "first")
    before = [e["pid"] for e in events(fake_dir, sid, "start")]
    assert ok(rpc(standin, sid, "restart-claude")) == {"success": True}
    in_turn(standin, fake_dir, sid, "second")
    assert wait_for(lambda: len(events(fake_dir, sid, "start")) == len(before) + 1)
    assert events(fake_dir, sid, "start")[-1]["pid"] not in before
    assert ok(rpc(standin, sid, "hibernate")) in ({"hibernated": True}, {"hibernated": False})

    shutil.rmtree(project)
    reply = ok(rpc(standin, sid, "resumeSession"))
    assert reply["warning"].startswith(f"This session cannot run: its working directory `{project}` no longer "
                                       "exists on machine 'm-1'."), reply


def test_a_resume_during_an_archive_is_the_last_word(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, TARNKIT_ABORT_SIGNAL_GRACE_MS="300")
    sid, _ = new_session(standin, tmp_path)
    in_turn(standin, fake_dir, sid, "LINGER")
    archived = []
    archiving = threading.Thread(target=lambda: archived.append(ok(rpc(standin, sid, "archiveSession"))))
    archiving.start()
    # The archive has closed the agent's input and waits for it to go: the owner resumes now.
    assert wait_for(lambda: os.path.exists(os.path.join(mailbox(tarn, sid), ".stopped")))
    assert ok(rpc(standin, sid, "resumeSession"))["success"] is True
    archiving.join(60)
    assert archived == [{"archived": True}]
    doc = stored_doc(standin, f"session-{sid}")
    assert doc.get("archived") is None and doc.get("stopped") is False, doc
    assert not os.path.exists(os.path.join(mailbox(tarn, sid), ".stopped"))


def test_delete_discards_letters_and_stops_a_lingering_agent(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, TARNKIT_ABORT_SIGNAL_GRACE_MS="300")
    sid, _ = new_session(standin, tmp_path)
    in_turn(standin, fake_dir, sid, "LINGER")
    agent = events(fake_dir, sid, "start")[0]["pid"]
    put_letter(tarn, sid, "L1")
    put_letter(tarn, sid, "L2")

    assert ok(rpc(standin, sid, "deleteSession")) == {"deleted": True}
    assert not os.path.exists(os.path.join(tarn.home, "sessions", sid))
    assert has_line(d, f"[tarnkit:mail] deleted session {sid}: DISCARDED 2 undelivered and 0 unsent message(s)")
    assert wait_for(lambda: not alive(agent))
    assert any(sid in p and p[sid] is None for p in doc_patches(standin, "tarnkit-sessions"))
    assert wait_for(lambda: http_paths(standin, "/auth/archived/remove"))
    # The session is gone for this machine: a second delete no longer reaches it.
    again = rpc(standin, sid, "deleteSession")
    assert again.get("ok") is False and again["error"]["message"] == f"no such session '{sid}'", again


def test_sigterm_drains_resident_agents_and_activity_answers(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    idle, _ = new_session(standin, tmp_path, "idle")
    busy, _ = new_session(standin, tmp_path, "busy")
    in_turn(standin, fake_dir, idle, "hello")
    assert wait_for(lambda: stored_doc(standin, f"session-{idle}").get("lifecycleState") == "idle")

    activity = ok(machine_call(standin, "sessionsActivity", [idle, "zz", 7, "  "]))
    assert set(activity) == {idle, "zz"}, activity
    assert activity["zz"] == {"found": False}
    assert activity[idle]["found"] is True and activity[idle]["activity"] == "idle", activity
    assert activity[idle]["midTurn"] is False and activity[idle]["idleMs"] >= 0, activity
    refused = machine_call(standin, "sessionsActivity", [f"s{i}" for i in range(129)])
    assert refused.get("ok") is False and "(129 were asked for)" in refused["error"]["message"], refused

    in_turn(standin, fake_dir, busy, "HOLD")
    agents = [events(fake_dir, s, "start")[0]["pid"] for s in (idle, busy)]
    # The stop the supervisor hands on when it is sent SIGTERM.
    assert d.stop(timeout=60) == 0
    assert has_line(d, "[tarnkit:shutdown] releasing 2 resident agent(s) before exit (1 mid-turn)"), d.lines()[-20:]
    assert has_line(d, "[tarnkit:shutdown] released 2/2 agent(s)"), d.lines()[-20:]
    assert wait_for(lambda: not any(alive(p) for p in agents))


def preset_banner(standin, sid, text):
    doc = stored_doc(standin, f"session-{sid}") or {}
    doc["encryptionError"] = text
    standin._control("PUT", f"/_standin/docs/ws-1/session-{sid}", doc)


def reconnected(standin, d, times):
    """Drops the daemon's mesh link and waits for its `times`-th connection line."""
    standin._control("POST", "/_standin/mesh/send", {"drop": True})
    assert wait_for(lambda: sum(" connected (ws-1)" in line for line in d.lines()) >= times, 120), d.lines()[-10:]


WITHDREW = "[tarnkit:e2ee] withdrew a stale undeliverable-replies banner from 1 session(s) — this machine can read " \
           "the workspace keys again"


def test_a_stale_banner_is_withdrawn_once_the_keys_can_be_read(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    clean, _ = new_session(standin, tmp_path, "clean")
    preset_banner(standin, sid, "x")
    preset_banner(standin, clean, "")
    reconnected(standin, d, 2)
    assert wait_for(lambda: stored_doc(standin, f"session-{sid}").get("encryptionError") == ""), d.lines()[-10:]
    assert wait_for(lambda: has_line(d, WITHDREW))
    # Checked once: a banner put back is not looked at again by this daemon's later sweeps.
    preset_banner(standin, sid, "y")
    reconnected(standin, d, 3)
    assert wait_for(lambda: sum(" connected (ws-1)" in line for line in d.lines()) >= 3)
    assert sum(WITHDREW in line for line in d.lines()) == 1
    assert stored_doc(standin, f"session-{sid}").get("encryptionError") == "y"


def test_a_banner_stays_while_the_keys_cannot_be_read(tarn, standin, daemons, tmp_path):  # noqa: F811
    standin.switch(wk_status=500)
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    preset_banner(standin, sid, "x")
    reconnected(standin, d, 2)
    assert wait_for(lambda: any("wk" in e.get("path", "") or "workspace-keys" in e.get("path", "")
                                for e in standin.journal() if e.get("kind") == "http"))
    time_limit = 2.0
    assert not wait_for(lambda: has_line(d, "withdrew a stale"), time_limit)
    assert stored_doc(standin, f"session-{sid}").get("encryptionError") == "x"


# How many sessions each case deletes: the faults it catches are races between the delete and the
# agent's end, which one round seldom shows.
DELETE_ROUNDS = int(os.environ.get("TARN_TEST_DELETE_ROUNDS", "20"))


def after_the_tombstone(standin, sid):
    """What the daemon did for a deleted session after it tombstoned the registry row: the frames it
    sent on the session's document or chat log, the registry patches that name the session again,
    and how many of those sockets are still open."""
    own = (f"/ws-1/docs/session-{sid}/ws", f"/ws-1/logs/chat-{sid}")
    journal = [e for e in standin.journal() if e.get("kind") == "ws"]
    patches = [(i, json.loads(body)) for i, e in enumerate(journal)
               if e["path"] == "/ws-1/docs/tarnkit-sessions/ws" and e["dir"] == "in" and "b64" in e
               for header, body in [unframe(base64.b64decode(e["b64"]))] if header.get("op") == "patch"]
    tomb = next(i for i, p in patches if sid in p and p[sid] is None)
    frames = [e for e in journal[tomb + 1:] if e["path"] in own and e["dir"] == "in" and e["type"] != "close"]
    readded = [p for i, p in patches if i > tomb and p.get(sid) is not None]
    connects = sum(e["path"] in own and e["dir"] == "in" and '"connect"' in e.get("text", "") for e in journal)
    closes = sum(e["path"] in own and e["dir"] == "in" and e["type"] == "close" for e in journal)
    return frames, readded, connects - closes


@pytest.mark.parametrize("text", ["hello", "MIDWAY 60000"], ids=["idle", "mid-turn"])
def test_a_deleted_session_stays_deleted(tarn, standin, daemons, tmp_path, text):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, TARNKIT_ABORT_SIGNAL_GRACE_MS="300", **PASSES)
    for n in range(DELETE_ROUNDS):
        sid, _ = new_session(standin, tmp_path, f"p{n}")
        if text == "hello":
            one_turn(standin, sid, text, d=d)
        else:
            # Mid-turn: the agent has said something and sleeps on; it does not end when its input does.
            in_turn(standin, fake_dir, sid, text)
            assert wait_for(lambda: any(r.get("content", {}).get("role") == "agent" for r in chat_rows(standin, sid)))
        agent = events(fake_dir, sid, "start")[0]["pid"]
        assert ok(rpc(standin, sid, "deleteSession")) == {"deleted": True}
        assert wait_for(lambda: not alive(agent)), f"round {n}"
        # Two passes of the reconciler after the agent's end: its exit has been settled by then.
        assert wait_passes(d, 2), "\n".join(d.lines()[-40:])
        frames, readded, still_open = after_the_tombstone(standin, sid)
        assert (frames, readded, still_open) == ([], [], 0), f"round {n}: {frames} {readded} {still_open}"
