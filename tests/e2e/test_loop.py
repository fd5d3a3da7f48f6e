"""Goal loops on a real daemon: armed through updateConfig, checked at every turn end by the oracle
and the evaluator stand-in, re-kicked now or after a back-off, parked with a notice; a rate-limited
turn that blocks the account and waits; a daemon killed outright that loses no loop."""

import json
import os
import signal
import time

import pytest

from holding import Held
from test_idle_edge import ok, started
from test_machine import connected, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import FAKE, chat_rows, fake_stdin, new_session, rpc

HERE = os.path.dirname(os.path.abspath(__file__))
EVALUATOR = os.path.join(HERE, "..", "standins", "fake_evaluator.py")
HELD = "VERIFICATION HELD THIS LOOP — it is NOT done yet:"


def loop_env(tmp_path, **extra):
    env = {"TARNKIT_LOOP_EVALUATOR_COMMAND": f"/usr/bin/python3 {EVALUATOR}",
           "FAKE_EVALUATOR_JOURNAL": str(tmp_path / "evaluator.jsonl"),
           "TARNKIT_LOOP_REKICK_BASE_MS": "1000", "TARNKIT_LOOP_REKICK_CAP_MS": "2000"}
    env.update(extra)
    return env


def loop_dir(project, sid):
    return os.path.join(project, ".tarnkit", sid, "loop")


def state(project, sid):
    with open(os.path.join(loop_dir(project, sid), "loop-state.json")) as f:
        return json.load(f)


def user_frames(fake_dir, sid):
    return [f["message"]["content"] for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"]


def notices(standin, sid):
    return [r["content"]["content"].get("message") for r in chat_rows(standin, sid)
            if (r.get("content") or {}).get("role") == "event"]


def deferred(s):
    """A re-kick put off to later; an immediate one is on record too (due at its settle) until sent."""
    return "pending_rekick" in s and s.get("next_rekick_at", 0) > s.get("last_settle_at", 0)


def arm(standin, sid, loop):
    reply = ok(rpc(standin, sid, "updateConfig", {"patch": {"loop": loop}}))
    assert reply["success"] is True, reply


def evaluated(tmp_path):
    return os.path.exists(tmp_path / "evaluator.jsonl")


def test_an_armed_loop_is_held_by_its_oracle_then_completes(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, **loop_env(tmp_path))
    sid, project = new_session(standin, tmp_path)
    arm(standin, sid, {"task": "make DONE", "oracle": "test -f DONE", "max_iterations": 5})
    # Hidden files are the writers' lock files.
    files = sorted(f for f in os.listdir(loop_dir(project, sid)) if not f.startswith("."))
    assert files == ["LOOP.md", "loop-state.json", "loop.config.json"], files
    assert open(os.path.join(loop_dir(project, sid), "LOOP.md")).read() == "# Loop Task\n\nmake DONE\n"
    first = state(project, sid)
    assert (first["active"], first["phase"], first["iteration"], first["engine"]) == (True, "running", 0, "goal")
    assert wait_for(lambda: "⟳ Loop started — make DONE · max 5 turns" in notices(standin, sid))
    assert wait_for(lambda: any(t.startswith("make DONE Verify by running `test -f DONE`")
                                for t in user_frames(fake_dir, sid)))

    # The oracle fails: the next turn is held, and the evaluator is never asked.
    assert wait_for(lambda: any(HELD in t for t in user_frames(fake_dir, sid))), "\n".join(l for l in d.lines() if "loop" in l or "steer" in l)
    s = state(project, sid)
    assert s["iteration"] >= 1 and s["progress"], s
    assert not evaluated(tmp_path)

    (project / "DONE").write_text("")
    assert wait_for(lambda: state(project, sid)["phase"] == "done", 120), d.lines()
    assert state(project, sid)["active"] is False
    assert evaluated(tmp_path)
    assert wait_for(lambda: "✓ Loop completed — goal met" in notices(standin, sid))
    # The evaluator is shown the round as the daemon saw it, not only the agent's account of it.
    with open(tmp_path / "evaluator.jsonl") as f:
        prompt = json.loads(f.readline())["argv"][-1]
    observed = prompt.split("treat a cut as unseen rather than as absent:\n", 1)[1].split("\n\nUse your tools", 1)[0]
    round_seen = json.loads(observed)
    assert round_seen["sessionId"] == sid and HELD in round_seen["userRequest"], round_seen
    assert round_seen["userIntent"]["state"] == "none" and round_seen["sessionSummary"] == {"state": "none"}


def test_verification_errors_park_the_loop_and_an_empty_loop_restarts_it(tarn, standin, daemons,
                                                                        tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path,
                          **loop_env(tmp_path, FAKE_EVALUATOR_EXIT="1", FAKE_EVALUATOR_OUTPUT=""))
    sid, project = new_session(standin, tmp_path)
    arm(standin, sid, {"task": "ship it", "oracle": "true", "max_iterations": 10})
    assert wait_for(lambda: state(project, sid)["phase"] == "gave_up", 60), d.lines()
    for k in (1, 2, 3):
        assert any(f"retry {k}/3 (keeping the loop running" in line for line in d.lines()), k
    reason = state(project, sid)["gave_up_reason"]
    assert 'verification retries exhausted; parking safely instead of a false "done"' in reason, reason
    assert wait_for(lambda: any((n or "").startswith("⚠ Loop stopped — ") for n in notices(standin, sid)))

    before = state(project, sid)
    fed = len(user_frames(fake_dir, sid))
    arm(standin, sid, {})
    after = state(project, sid)
    assert (after["active"], after["phase"]) == (True, "running"), after
    assert after["epoch"] > before["epoch"] and "gave_up_reason" not in after
    assert wait_for(lambda: any(t.startswith("ship it Verify by running `true`")
                                for t in user_frames(fake_dir, sid)[fed:]))


def test_a_rate_limited_turn_blocks_the_account_and_waits(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, **loop_env(tmp_path))
    sid, project = new_session(standin, tmp_path)
    armed_at = time.time() * 1000
    arm(standin, sid, {"task": "ERROR Error 429: rate limit", "oracle": "true", "max_iterations": 5})
    marker = os.path.join(tarn.home, "loop-account-block.json")
    assert wait_for(lambda: os.path.exists(marker)), d.lines()
    block = json.load(open(marker))
    assert block["by"] == sid and block["until_ms"] <= armed_at + 6 * 3600 * 1000 + 60000, block
    assert wait_for(lambda: "pending_rekick" in state(project, sid))
    s = state(project, sid)
    due = s["next_rekick_at"]
    assert s["last_settle_at"] < due
    assert wait_for(lambda: any(f"[tarnkit:loop] {sid}: the turn could not run — Error 429: rate limit" in line
                                for line in d.lines()))
    assert wait_for(lambda: any((n or "").startswith("🛩 Auto pilot · round 1 — the turn could not run: Error 429")
                                for n in notices(standin, sid)))
    assert len(user_frames(fake_dir, sid)) == 1

    # The periodic pass feeds the stored turn once it is due, not before.
    assert wait_for(lambda: len(user_frames(fake_dir, sid)) >= 2, 120), d.lines()
    assert time.time() * 1000 >= due
    assert any(f"{sid}: backed-off re-kick came due — feeding it now" in line for line in d.lines())


def test_a_killed_daemon_loses_no_loop(tarn, standin, daemons, tmp_path):  # noqa: F811
    env = loop_env(tmp_path, TARNKIT_LOOP_REKICK_BASE_MS="600000", TARNKIT_LOOP_REKICK_CAP_MS="600000")
    d, fake_dir = started(tarn, standin, daemons, tmp_path, **env)
    sid, project = new_session(standin, tmp_path)
    odd, odd_project = new_session(standin, tmp_path, "odd")
    arm(standin, sid, {"task": "make DONE", "oracle": "test -f DONE", "max_iterations": 50})
    # The second turn reads the same gate and is deferred by ten minutes: the loop rests in its files.
    assert wait_for(lambda: deferred(state(project, sid)), 120), d.lines()
    os.makedirs(loop_dir(odd_project, odd))
    odd_state = os.path.join(loop_dir(odd_project, odd), "loop-state.json")
    with open(odd_state, "w") as f:
        f.write("[]")
    os.kill(d.pid, signal.SIGKILL)
    d.proc.wait()

    before = state(project, sid)
    d2 = daemons(dict({"TARNKIT_AGENT_COMMAND": FAKE, "FAKE_CLAUDE_DIR": str(fake_dir)}, **env))
    assert wait_for(lambda: connected(d2, "ws-1")), d2.lines()
    # A user's message runs a turn, and the loop settles it where it left off.
    ok(rpc(standin, sid, "sendMessage", {"content": "carry on"}))
    assert wait_for(lambda: state(project, sid)["iteration"] > before["iteration"], 120), d2.lines()
    assert state(project, sid)["active"] is True

    # The user's stop cancels the loop before it interrupts the turn.
    stopped = ok(rpc(standin, sid, "abort", {}))
    assert stopped["stoppedLoop"] is True, stopped
    assert (state(project, sid)["phase"], state(project, sid)["active"]) == ("cancelled", False)
    assert wait_for(lambda: "⏹ Loop stopped — stopped by the user" in notices(standin, sid))

    ok(rpc(standin, odd, "sendMessage", {"content": "hello"}))
    assert wait_for(lambda: any(t == "hello" for t in user_frames(fake_dir, odd)))
    arm(standin, odd, {})
    assert open(odd_state).read() == "[]"


def test_a_null_loop_pauses_it_and_an_archived_session_loses_its_loop(tarn, standin, daemons,
                                                                      tmp_path):  # noqa: F811
    env = loop_env(tmp_path, TARNKIT_LOOP_REKICK_BASE_MS="600000", TARNKIT_LOOP_REKICK_CAP_MS="600000")
    d, fake_dir = started(tarn, standin, daemons, tmp_path, **env)
    sid, project = new_session(standin, tmp_path)
    arm(standin, sid, {"task": "make DONE", "oracle": "test -f DONE", "steer": False})
    assert wait_for(lambda: deferred(state(project, sid)), 120), d.lines()
    arm(standin, sid, None)
    s = state(project, sid)
    assert (s["phase"], s["active"]) == ("cancelled", False) and "pending_rekick" not in s, s
    assert wait_for(lambda: "⏹ Loop stopped — paused" in notices(standin, sid))

    # Flags alone only switch auto pilot; limits restart the stopped loop.
    arm(standin, sid, {"steer": True})
    config = json.load(open(os.path.join(loop_dir(project, sid), "loop.config.json")))
    assert config["steer"] is True and state(project, sid)["phase"] == "cancelled"
    arm(standin, sid, {"max_iterations": 7})
    assert (state(project, sid)["phase"], state(project, sid)["max_iterations"]) == ("running", 7)

    ok(rpc(standin, sid, "updateMetadata", {"newMetadata": {"archived": True}}))
    assert wait_for(lambda: state(project, sid)["phase"] == "cancelled"), d.lines()
    # The line is logged after the write: wait for it rather than race the daemon's output.
    assert wait_for(lambda: any(f"{sid}: this session is ARCHIVED but its loop was still armed — CANCELLING it"
                                in line for line in d.lines())), d.lines()


# What a loop runs at a turn's end, its oracle or its evaluator, ends with the daemon however the
# daemon is stopped.
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL], ids=["term", "int", "kill-9"])
@pytest.mark.parametrize("road", ["oracle", "evaluator"])
def test_a_stopped_daemon_ends_what_its_loop_runs(tarn, standin, daemons, tmp_path, road, stop):  # noqa: F811
    held = Held(tmp_path / "held")
    extra = {"TARNKIT_LOOP_EVALUATOR_COMMAND": held.command} if road == "evaluator" else {}
    d, fake_dir = started(tarn, standin, daemons, tmp_path, **loop_env(tmp_path, **extra))
    sid, project = new_session(standin, tmp_path)
    arm(standin, sid, {"task": "make DONE", "oracle": held.command if road == "oracle" else "true", "max_iterations": 5})
    held.stop_and_wait(d.proc, stop, None)
