"""The agent's questions to the user, through a daemon logged in to the stand-in with the fake
`claude`: a question published in the session's state document and answered or skipped through
sessionRPC "permission"; a new message, a time-out, the turn's end and the agent's death closing
it; other tools allowed at once; a goal loop skipping questions; the last twenty kept."""

import json
import os
import signal
import time

import pytest

from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import chat_rows, fake_stdin, lifecycle_states, new_session, rpc, send_started
from test_spawn import doc_patches

ASKING = ("the agent is asking the user a question ({}) — the turn is blocked until it is answered, skipped, or a "
          "new message arrives")
QUESTION = {"questions": [{"question": "Pick one", "options": ["a", "b"]}]}
ABANDONED_NOTICE = ("The agent's turn ended while it was waiting for your answer, so its question can no longer be "
                    "answered. Send a message to carry on.")
BY_MESSAGE = "skipped — you sent a new message instead of answering, so the agent moved on"
BY_TIMER = "skipped — nobody answered in time, so the agent was told to proceed without an answer"


def agent_states(standin, sid):
    return [p["agentState"] for p in doc_patches(standin, f"session-{sid}") if "agentState" in p]


def open_question(standin, sid, since=0):
    """The id of the first question published as open from the `since`th publish on."""
    for state in agent_states(standin, sid)[since:]:
        for qid, entry in state["requests"].items():
            if entry is not None:
                return qid
    return None


def control_responses(fake_dir, sid):
    return [f for f in fake_stdin(fake_dir, sid) if f.get("type") == "control_response"]


def user_frames(fake_dir, sid):
    return [f["message"]["content"] for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"]


def notices(standin, sid):
    return [(r["content"]["content"].get("message"), r["content"]["content"].get("level"))
            for r in chat_rows(standin, sid) if (r.get("content") or {}).get("role") == "event"]


def completed(standin, sid, qid):
    """The last finished record published for the question."""
    for state in reversed(agent_states(standin, sid)):
        record = state["completedRequests"].get(qid)
        if record is not None:
            return record
    return None


def asked(standin, d, sid, content="ASK"):
    since = len(agent_states(standin, sid))
    reply = rpc(standin, sid, "sendMessage", {"content": content})
    assert reply.get("ok") is True and reply["result"]["delivered"] is True, reply
    qid = wait_for(lambda: open_question(standin, sid, since))
    assert qid, (agent_states(standin, sid), d.lines())
    return qid


def journal_events(fake_dir, sid, kind):
    path = fake_dir / f"{sid}.jsonl"
    entries = [json.loads(line) for line in path.read_text().splitlines() if line.strip()] if path.exists() else []
    return [e for e in entries if e.get("event") == kind]


def test_a_question_is_published_open_and_the_turn_waits(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    qid = asked(standin, d, sid)
    first = next(s for s in agent_states(standin, sid) if s["requests"].get(qid))
    assert list(first) == ["requests", "completedRequests"] and first["completedRequests"] == {}, first
    entry = first["requests"][qid]
    assert list(entry) == ["tool", "arguments", "createdAt"], entry
    assert (entry["tool"], entry["arguments"]) == ("AskUserQuestion", QUESTION)
    assert abs(entry["createdAt"] - time.time() * 1000) < 60000, entry
    assert wait_for(lambda: f"[tarnkit:ask] {sid}: {ASKING.format(qid)}" in d.lines()), d.lines()
    time.sleep(0.5)
    assert control_responses(fake_dir, sid) == []
    assert lifecycle_states(standin, sid)[-1] == "running"


def test_a_new_message_skips_the_open_question_before_it_is_fed(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    qid = asked(standin, d, sid)
    reply = rpc(standin, sid, "sendMessage", {"content": "never mind"})
    assert reply["result"]["delivered"] is True, reply
    assert wait_for(lambda: "never mind" in user_frames(fake_dir, sid))
    frames = fake_stdin(fake_dir, sid)
    kinds = [f.get("type") for f in frames]
    assert kinds == ["user", "control_response", "user"], frames
    allow = frames[1]["response"]
    assert allow["subtype"] == "success" and allow["request_id"] == qid.removeprefix("toolu_"), allow
    assert allow["response"] == {"behavior": "allow", "updatedInput": QUESTION}, allow
    record = wait_for(lambda: completed(standin, sid, qid))
    assert (record["status"], record["reason"]) == ("canceled", BY_MESSAGE), record
    assert f"[tarnkit:ask] {sid}: {qid} {BY_MESSAGE}" in d.lines()
    assert agent_states(standin, sid)[-1]["requests"][qid] is None


def test_an_unanswered_question_times_out(tarn, standin, daemons, tmp_path):  # noqa: F811
    timed = {"TARNKIT_PI_PERMISSION_TIMEOUT_MS": "2000"}
    d, fake_dir = send_started(tarn, standin, lambda env: daemons(dict(env, **timed)), tmp_path)
    sid, _ = new_session(standin, tmp_path)
    qid = asked(standin, d, sid)
    record = wait_for(lambda: completed(standin, sid, qid), limit=120)
    assert (record["status"], record["reason"]) == ("canceled", BY_TIMER), record
    assert record["completedAt"] - record["createdAt"] >= 2000, record
    assert wait_for(lambda: len(control_responses(fake_dir, sid)) == 1)
    assert control_responses(fake_dir, sid)[0]["response"]["response"]["updatedInput"] == QUESTION
    # The agent goes on without an answer and the turn ends as usual.
    assert wait_for(lambda: lifecycle_states(standin, sid)[-1:] == ["idle"]), lifecycle_states(standin, sid)
    assert f"[tarnkit:ask] {sid}: {qid} {BY_TIMER}" in d.lines()


def test_the_turns_end_and_the_agents_death_close_the_question(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    rpc(standin, sid, "sendMessage", {"content": "ASKEND"})
    line = f"[tarnkit:ask] {sid}: 1 unanswered question(s) abandoned — the turn ended before the question was answered"
    assert wait_for(lambda: line in d.lines()), d.lines()
    assert wait_for(lambda: (ABANDONED_NOTICE, "warning") in notices(standin, sid))
    time.sleep(0.5)
    assert notices(standin, sid).count((ABANDONED_NOTICE, "warning")) == 1, notices(standin, sid)
    assert control_responses(fake_dir, sid) == []
    last = agent_states(standin, sid)[-1]
    (qid,) = last["completedRequests"]
    assert last["requests"] == {qid: None} and last["completedRequests"][qid]["status"] == "canceled", last

    # A question open when the agent is killed.
    qid = asked(standin, d, sid, "ASK again")
    pid = journal_events(fake_dir, sid, "start")[-1]["pid"]
    os.kill(pid, signal.SIGKILL)
    line = (f"[tarnkit:ask] {sid}: 1 unanswered question(s) abandoned — the agent process exited while the question "
            "was open")
    assert wait_for(lambda: line in d.lines()), d.lines()
    record = wait_for(lambda: completed(standin, sid, qid))
    assert record["reason"] == "the agent process exited while the question was open", record
    assert all(v is None for v in agent_states(standin, sid)[-1]["requests"].values())
    assert wait_for(lambda: notices(standin, sid).count((ABANDONED_NOTICE, "warning")) == 2), notices(standin, sid)

    reply = rpc(standin, sid, "sendMessage", {"content": "hello again"})
    assert reply["result"]["delivered"] is True, reply
    assert wait_for(lambda: "hello again" in user_frames(fake_dir, sid))
    assert len(journal_events(fake_dir, sid, "start")) == 2

    # A question open when the session is archived: nobody can answer it any more, and the archived
    # session's document shows none pending.
    qid = asked(standin, d, sid, "ASK once more")
    assert rpc(standin, sid, "archiveSession")["result"] == {"archived": True}
    record = wait_for(lambda: completed(standin, sid, qid))
    archived = "the session was archived while the question was open"
    assert (record["status"], record["reason"]) == ("canceled", archived), record
    assert all(v is None for v in agent_states(standin, sid)[-1]["requests"].values()), agent_states(standin, sid)[-1]


def test_other_tools_run_at_once_and_a_goal_loop_skips_questions(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    rpc(standin, sid, "sendMessage", {"content": "TOOL Bash"})
    assert wait_for(lambda: lifecycle_states(standin, sid)[-1:] == ["idle"])
    (allow,) = control_responses(fake_dir, sid)
    assert allow["response"]["response"] == {"behavior": "allow", "updatedInput": {"command": "ls"}}, allow
    assert agent_states(standin, sid) == []

    # The loop is armed in a session of its own before its first turn: the turn-end handoff of an
    # earlier turn runs after the idle state is published and would race a loop armed after it.
    sid, project = new_session(standin, tmp_path, "looped")
    loop = project / ".tarnkit" / sid / "loop"
    loop.mkdir(parents=True)
    (loop / "loop-state.json").write_text(json.dumps({"active": True, "engine": "goal", "phase": "running"}))
    # One turn at most: the loop engine parks the loop at that turn's end instead of re-kicking it.
    (loop / "loop.config.json").write_text(json.dumps({"max_iterations": 1}))
    rpc(standin, sid, "sendMessage", {"content": "ASK"})
    assert wait_for(lambda: len(control_responses(fake_dir, sid)) == 1)
    assert control_responses(fake_dir, sid)[0]["response"]["response"]["updatedInput"] == QUESTION
    skipped = ("Question auto-skipped — a loop is running, so there is no human to ask. The agent was told to proceed "
               "as if the questions were skipped.")
    assert wait_for(lambda: (skipped, "warning") in notices(standin, sid)), notices(standin, sid)
    assert agent_states(standin, sid) == []

    assert wait_for(lambda: lifecycle_states(standin, sid)[-1:] == ["idle"])
    # The loop's one turn is over: wait for its end to be told before arming another engine.
    assert wait_for(lambda: any(m and m.startswith(("⚠ Loop stopped", "✓ Loop completed"))
                                for m, _ in notices(standin, sid))), notices(standin, sid)
    (loop / "loop-state.json").write_text(json.dumps({"active": True, "engine": "other"}))
    qid = asked(standin, d, sid)
    assert qid and len(control_responses(fake_dir, sid)) == 1


def test_permission_answers_or_skips_the_open_question(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    qid = asked(standin, d, sid)
    reply = rpc(standin, sid, "permission", {"id": qid, "approved": True, "answers": {"Pick one": "a"}})
    assert reply.get("ok") is True and reply["result"] == {"answered": True, "carriedAnswer": True}, reply
    assert wait_for(lambda: len(control_responses(fake_dir, sid)) == 1)
    (allow,) = control_responses(fake_dir, sid)
    assert allow == {"type": "control_response", "response": {
        "subtype": "success", "request_id": qid.removeprefix("toolu_"),
        "response": {"behavior": "allow", "updatedInput": dict(QUESTION, answers={"Pick one": "a"})}}}, allow
    record = wait_for(lambda: completed(standin, sid, qid))
    assert record["status"] == "approved" and agent_states(standin, sid)[-1]["requests"][qid] is None
    assert f"[tarnkit:ask] {sid}: {qid} answered — the agent's turn continues" in d.lines()
    # Answered once: the same id again finds nothing and the agent gets no second line.
    again = rpc(standin, sid, "permission", {"id": qid, "approved": True, "answers": {"Pick one": "b"}})
    assert again["result"] == {"answered": False}, again
    assert wait_for(lambda: lifecycle_states(standin, sid)[-1:] == ["idle"])

    for kwargs in ({"approved": False, "answers": {"Pick one": "a"}}, {"approved": "true", "answers": {"x": "y"}},
                   {"approved": True, "answers": {}, "response": "   "}):
        qid = asked(standin, d, sid)
        n = len(control_responses(fake_dir, sid))
        reply = rpc(standin, sid, "permission", dict(kwargs, id=qid))
        assert reply["result"] == {"answered": True, "carriedAnswer": False}, (kwargs, reply)
        assert wait_for(lambda: len(control_responses(fake_dir, sid)) == n + 1)
        assert control_responses(fake_dir, sid)[-1]["response"]["response"]["updatedInput"] == QUESTION
        assert wait_for(lambda: completed(standin, sid, qid))["status"] == "canceled"
        assert f"[tarnkit:ask] {sid}: {qid} skipped by the user — the agent's turn continues" in d.lines()
        assert wait_for(lambda: lifecycle_states(standin, sid)[-1:] == ["idle"])


def test_permission_refuses_bad_input_and_finds_nothing_after_the_agent_died(tarn, standin, daemons,
                                                                            tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    for kwargs in ({}, {"id": 7}):
        reply = rpc(standin, sid, "permission", kwargs)
        assert reply.get("ok") is False and reply["error"]["message"] == "permission requires {id}", reply
    before = len(doc_patches(standin, f"session-{sid}"))
    assert rpc(standin, sid, "permission", {"id": "nobody"})["result"] == {"answered": False}
    time.sleep(0.5)
    assert len(doc_patches(standin, f"session-{sid}")) == before

    qid = asked(standin, d, sid)
    os.kill(journal_events(fake_dir, sid, "start")[-1]["pid"], signal.SIGKILL)
    assert wait_for(lambda: completed(standin, sid, qid))
    assert rpc(standin, sid, "permission", {"id": qid, "approved": True})["result"] == {"answered": False}


def test_the_twenty_first_answer_forgets_the_first_question_once(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    ids = []
    for _ in range(21):
        qid = asked(standin, d, sid)
        ids.append(qid)
        assert rpc(standin, sid, "permission", {"id": qid})["result"]["answered"] is True
        assert wait_for(lambda: lifecycle_states(standin, sid)[-1:] == ["idle"])
    states = agent_states(standin, sid)
    first = ids[0]
    forgetting = [i for i, s in enumerate(states) if s["requests"].get(first, 0) is None
                  and first in s["completedRequests"] and s["completedRequests"][first] is None]
    assert len(forgetting) == 1, states
    assert all(first not in s["requests"] and first not in s["completedRequests"]
               for s in states[forgetting[0] + 1:])
    assert ids[20] in states[forgetting[0]]["completedRequests"]
