"""Stopping a session's turn on a real daemon with the fake agent: an interrupt the agent answers, an
emergency stop that outlives a daemon killed outright and is released by unlock, an agent that ignores
the interrupt and its signals and leaves a detached child behind, and a stop with no agent at all."""

import json
import os
import signal
import time

from test_daemon import write_credentials, jwt
from test_idle_edge import mailbox, ok, started
from test_machine import connected, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import FAKE, chat_rows, fake_stdin, new_session, rpc, stored_doc


def journal(fake_dir, sid):
    path = fake_dir / f"{sid}.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()] if path.exists() else []


def events(fake_dir, sid, kind):
    return [e for e in journal(fake_dir, sid) if e.get("event") == kind]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].decode().split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return False


def has_line(d, text):
    return any(text in line for line in d.lines())


def in_turn(standin, fake_dir, sid, text):
    """Sends `text` and waits until the agent has it."""
    ok(rpc(standin, sid, "sendMessage", {"content": text}))
    assert wait_for(lambda: any(f.get("message", {}).get("content") == text for f in fake_stdin(fake_dir, sid)))
    assert wait_for(lambda: events(fake_dir, sid, "start"))


def in_transcript(standin, sid, text):
    return any(text in json.dumps(r, ensure_ascii=False) for r in chat_rows(standin, sid))


def test_an_answered_interrupt_and_an_emergency_stop_that_outlives_the_daemon(tarn, standin, daemons,
                                                                               tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    in_turn(standin, fake_dir, sid, "HOLD")

    reply = ok(rpc(standin, sid, "abort", {"lock": True}))
    assert reply == {"stopped": True, "settled": True, "via": "control_request{interrupt}", "stoppedLoop": False,
                     "detail": "the agent ended the turn"}, reply
    assert list(reply) == ["stopped", "settled", "via", "stoppedLoop", "detail"]
    assert {"type": "control_request", "request_id": f"abort-{sid}", "request": {"subtype": "interrupt"}} \
        in fake_stdin(fake_dir, sid)
    locked = os.path.join(mailbox(tarn, sid), ".locked")
    stopped = os.path.join(mailbox(tarn, sid), ".stopped")
    assert open(locked).read() == "The user pressed Stop."
    assert open(stopped).read() == "The user pressed Stop."
    assert oct(os.stat(locked).st_mode & 0o777) == "0o600"
    assert wait_for(lambda: stored_doc(standin, f"session-{sid}").get("locked") is True)
    assert stored_doc(standin, f"session-{sid}").get("lockedReason") == "The user pressed Stop."
    assert has_line(d, f"[tarnkit:abort] {sid}: EMERGENCY STOP latched — nothing runs until "
                       f"`tarn session unlock {sid}`")
    assert not has_line(d, "escalating")
    assert wait_for(lambda: in_transcript(standin, sid, "Stopped by the user. The user pressed Stop."))

    refused = rpc(standin, sid, "sendMessage", {"content": "more"})
    assert refused.get("ok") is False and "EMERGENCY STOP" in refused["error"]["message"], refused

    assert ok(rpc(standin, sid, "unlock")) == {"ok": True, "released": True, "wasLocked": True,
                                               "reason": "The user pressed Stop."}
    assert not os.path.exists(locked) and not os.path.exists(stopped)
    assert wait_for(lambda: stored_doc(standin, f"session-{sid}").get("locked") is False)
    assert has_line(d, f"[tarnkit:abort] {sid}: emergency stop RELEASED — the session can run again")
    assert ok(rpc(standin, sid, "unlock")) == {"ok": True, "released": False, "wasLocked": False, "reason": None}
    in_turn(standin, fake_dir, sid, "runs again")

    # The latch is a file: a daemon killed outright leaves it for the next one.
    other, _ = new_session(standin, tmp_path, "other")
    ok(rpc(standin, other, "abort", {"lock": True, "reason": " halt now "}))
    other_locked = os.path.join(mailbox(tarn, other), ".locked")
    assert open(other_locked).read() == "halt now"
    os.kill(d.pid, signal.SIGKILL)
    d.proc.wait()
    d2 = daemons({"TARNKIT_AGENT_COMMAND": FAKE, "FAKE_CLAUDE_DIR": str(fake_dir)})
    assert wait_for(lambda: connected(d2, "ws-1")), d2.lines()
    assert open(other_locked).read() == "halt now"
    # The new daemon serves the session again from the registry, and unlock releases the latch.
    assert ok(rpc(standin, other, "unlock")) == {"ok": True, "released": True, "wasLocked": True,
                                                 "reason": "halt now"}
    assert not os.path.exists(other_locked)


def test_a_deaf_agent_and_its_detached_child_are_stopped_by_signal(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, TARNKIT_ABORT_GRACE_MS="500",
                          TARNKIT_ABORT_SIGNAL_GRACE_MS="300")
    sid, _ = new_session(standin, tmp_path)
    in_turn(standin, fake_dir, sid, "HOLD DEAF CHILD")
    assert wait_for(lambda: events(fake_dir, sid, "child"))
    agent = events(fake_dir, sid, "start")[0]["pid"]
    child = events(fake_dir, sid, "child")[0]["pid"]
    assert os.getpgid(child) != os.getpgid(agent)

    reply = ok(rpc(standin, sid, "abort", {"reason": "  ", "lock": "yes"}))
    assert reply["via"] == "signal" and reply["stopped"] is True and reply["settled"] is True, reply
    assert reply["stoppedLoop"] is False
    assert reply["detail"] == "control_request{interrupt} did not end the turn within 500ms", reply
    assert events(fake_dir, sid, "ignored-interrupt")
    assert has_line(d, f"[tarnkit:abort] {sid}: control_request{{interrupt}} did not end the turn within 500ms — "
                       "escalating to the process")
    assert has_line(d, f"[tarnkit:abort] {sid}: agent pid {agent} is running 1 child process(es) — stopping those "
                       f"too: {child}")
    assert wait_for(lambda: not alive(agent) and not alive(child))
    # A reason of blanks marks the stop in the default words; "yes" latches nothing.
    assert open(os.path.join(mailbox(tarn, sid), ".stopped")).read() == "stopped by the user"
    assert not os.path.exists(os.path.join(mailbox(tarn, sid), ".locked"))
    assert has_line(d, f"[tarnkit:abort] {sid}: agent pid {agent} stopped by signal")
    assert wait_for(lambda: in_transcript(standin, sid, "Stopped by the user. The agent did not answer the interrupt, "
                                                        "so its process was stopped"))

    # With no agent left, the turn state is settled instead.
    reply = ok(rpc(standin, sid, "abort"))
    assert reply == {"stopped": False, "settled": True, "via": "no-agent", "stoppedLoop": False,
                     "detail": "no agent process is running for this session; its turn state was settled to idle"}
    assert wait_for(lambda: stored_doc(standin, f"session-{sid}").get("lifecycleState") == "idle")

    # The next message starts a new agent (the held stop is released by a person's message).
    ok(rpc(standin, sid, "sendMessage", {"content": "again"}))
    assert wait_for(lambda: len(events(fake_dir, sid, "start")) == 2), d.lines()[-20:]
    assert not os.path.exists(os.path.join(mailbox(tarn, sid), ".stopped"))


def test_concurrent_aborts_of_one_turn_each_see_it_end(tarn, standin, daemons, tmp_path):  # noqa: F811
    import threading
    # The agent winds down for 2 s after the first interrupt and every abort waits up to 20 s, so the
    # three calls overlap the turn however the machine spreads them; an abort that came only after the
    # turn had ended would rightly escalate.
    d, fake_dir = started(tarn, standin, daemons, tmp_path, TARNKIT_ABORT_GRACE_MS="20000")
    sid, _ = new_session(standin, tmp_path)
    in_turn(standin, fake_dir, sid, "HOLD WINDDOWN 2000")
    replies = []
    workers = [threading.Thread(target=lambda: replies.append(rpc(standin, sid, "abort", {"reason": "both"})))
               for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert len(replies) == 3
    for r in replies:
        assert ok(r)["settled"] is True, replies
    # Every one of them is told the turn ended; none escalated to a process that answered.
    assert sum(ok(r)["via"] == "control_request{interrupt}" for r in replies) == 3, replies
    assert not has_line(d, "escalating")
    assert open(os.path.join(mailbox(tarn, sid), ".stopped")).read() == "both"
