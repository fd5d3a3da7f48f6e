"""Agents that exit without being asked to, on a real daemon with the fake agent: one that dies before
it answers, one killed while its turn waits on a question, one killed after its turn with letters
waiting (and a crew lead told), and one that dies in every turn until the resume gives up."""

import glob
import os
import signal

from test_ask_user import notices
from test_hibernate import has_line, starts
from test_idle_edge import one_turn, put_letter, started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_resume import ledger, ledger_path, texts_given
from test_send import new_session, rpc
from test_spawn import doc_patches, spawn

GONE = "The agent process stopped unexpectedly while it was working — resuming it now."


def send(standin, sid, text):
    reply = rpc(standin, sid, "sendMessage", {"content": text})
    assert reply.get("ok") is True, reply


def ledger_or_empty(tarn):
    return ledger(tarn) if os.path.exists(ledger_path(tarn)) else {}


def test_an_agent_that_dies_before_answering_is_reported_and_owes_nothing(tarn, standin, daemons,
                                                                          tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    send(standin, sid, "CRASH 3")
    text = ("This message was recorded, but the agent process exited with status 3. Send again, or restart the "
            "session if it keeps happening.\n\nIt wrote nothing to stderr on the way out.")
    assert wait_for(lambda: (text, "error") in notices(standin, sid)), (notices(standin, sid), d.lines()[-30:])
    assert has_line(d, f"[tarnkit:agent:{sid}] never produced output: This message was recorded, but the agent "
                       "process exited with status 3.")
    assert sid not in ledger_or_empty(tarn)
    assert not has_line(d, f"[tarnkit:resume] {sid}:")


def test_an_agent_killed_while_its_turn_waits_is_continued(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    send(standin, sid, "STDERR 2 ASK")
    assert wait_for(lambda: has_line(d, f"[tarnkit:ask] {sid}: the agent is asking the user a question"))
    assert wait_for(lambda: has_line(d, "stderr: fake stderr line 2"))
    os.kill(starts(fake_dir, sid)[0]["pid"], signal.SIGKILL)

    def owed_notice():
        return next((m for m, level in notices(standin, sid)
                     if level == "error" and m.startswith("This message was recorded, but the agent process was "
                                                          "ended by signal 9.")), None)
    assert wait_for(owed_notice), (notices(standin, sid), d.lines()[-30:])
    assert "Its last 2 lines of stderr:\n\n```\nfake stderr line 1\nfake stderr line 2\n```" in owed_notice()
    assert has_line(d, f"[tarnkit:agent:{sid}] exited owing an answer: This message was recorded")
    marks = [p["interruptedTurn"] for p in doc_patches(standin, f"session-{sid}") if "interruptedTurn" in p]
    assert {"cause": "process-gone", "message": GONE} in marks, marks
    assert wait_for(lambda: len(starts(fake_dir, sid)) == 2), "\n".join(d.lines()[-40:])
    assert wait_for(lambda: sum(GONE in (t or "") for t in texts_given(fake_dir, sid)) == 1), texts_given(fake_dir, sid)
    assert wait_for(lambda: has_line(d, f"[tarnkit:resume] {sid}: continued"))


def test_a_resident_agent_that_dies_on_its_next_frame_owes_that_turn(tarn, standin, daemons,
                                                                     tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    one_turn(standin, sid, "hello", d=d)
    # Its last line is the first turn's result; it reads the next frame and dies before a line.
    send(standin, sid, "CRASH 4")
    text = "This message was recorded, but the agent process exited with status 4."
    assert wait_for(lambda: any(level == "error" and m.startswith(text) for m, level in notices(standin, sid))), \
        (notices(standin, sid), d.lines()[-30:])
    assert has_line(d, f"[tarnkit:agent:{sid}] exited owing an answer: {text}")
    assert wait_for(lambda: sum(GONE in (t or "") for t in texts_given(fake_dir, sid)) == 1), texts_given(fake_dir, sid)
    assert len(starts(fake_dir, sid)) == 2
    assert wait_for(lambda: has_line(d, f"[tarnkit:resume] {sid}: continued"))


def test_an_agent_gone_after_its_turn_tells_of_waiting_mail_and_its_lead(tarn, standin, daemons,
                                                                        tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    lead, _ = new_session(standin, tmp_path, "lead")
    project = tmp_path / "child"
    (project / ".claude" / "crew").mkdir(parents=True)
    (project / ".claude" / "crew" / "stop-hook.sh").write_text("#!/bin/sh\n")
    reply = spawn(standin, {"directory": str(project), "parentSessionId": lead}, user="user-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    sid = reply["result"]["sessionId"]
    loner, _ = new_session(standin, tmp_path, "loner")
    for s in (sid, loner):
        one_turn(standin, s, "hello", d=d)
    put_letter(tarn, sid, "L1")
    put_letter(tarn, sid, "L2")
    for s in (sid, loner):
        os.kill(starts(fake_dir, s)[0]["pid"], signal.SIGKILL)

    tail = "\n\n2 messages are already waiting in this session's inbox with nothing running to read them."
    assert wait_for(lambda: any(level == "info" and m.endswith(tail) for m, level in notices(standin, sid))), \
        (notices(standin, sid), d.lines()[-30:])
    assert wait_for(lambda: any("agentExitedAt" in p for p in doc_patches(standin, f"session-{loner}")))
    assert any("agentExitedAt" in p for p in doc_patches(standin, f"session-{sid}"))
    assert not any(level == "info" for _, level in notices(standin, loner))

    lead_mail = os.path.join(tarn.home, "sessions", lead, "mail", "active", "*.md")
    assert wait_for(lambda: len(glob.glob(lead_mail)) == 1), glob.glob(lead_mail)
    letter = open(glob.glob(lead_mail)[0]).read()
    assert f"subject: {sid} exited without being asked to" in letter and f"from: agent:{sid}" in letter, letter
    assert f"Its worktree is {project} and is untouched." in letter
    assert glob.glob(os.path.join(tarn.home, "sessions", loner, "mail", "active", "*.md")) == []


def test_an_agent_that_dies_in_every_turn_is_continued_twice_then_left(tarn, standin, daemons,
                                                                       tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, FAKE_CLAUDE_DIE_MIDTURN="1")
    sid, _ = new_session(standin, tmp_path)
    send(standin, sid, "work")
    refusal = (f"[tarnkit:resume] {sid}: NOT resuming — already attempted 2 times — leaving it for a human rather "
               "than looping")
    assert wait_for(lambda: has_line(d, refusal), limit=60), "\n".join(d.lines()[-60:])
    assert len(starts(fake_dir, sid)) == 3
    assert sum(GONE in (t or "") for t in texts_given(fake_dir, sid)) == 2
    assert wait_for(lambda: any("will not be continued automatically: already attempted 2 times" in m
                                for m, _ in notices(standin, sid)))
    assert wait_for(lambda: sid not in ledger_or_empty(tarn))
