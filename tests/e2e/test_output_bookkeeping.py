"""What a real daemon keeps from the fake agent's output: the models that served the session, the folder
its tool calls touch, and the hourly token budget that stops an overspending goal loop."""

import json
import os

from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import lifecycle_states, new_session, rpc, send_started
from test_spawn import doc_patches


def ok(reply):
    assert reply.get("ok") is True, reply
    return reply["result"]


def one_turn(standin, sid, text, d):
    before = lifecycle_states(standin, sid).count("idle")
    ok(rpc(standin, sid, "sendMessage", {"content": text}))
    assert wait_for(lambda: lifecycle_states(standin, sid).count("idle") > before, limit=60), d.lines()[-40:]


def written(standin, sid, member):
    return [p[member] for p in doc_patches(standin, f"session-{sid}") if member in p]


def loop_folder(project, sid, state):
    folder = project / ".tarnkit" / sid / "loop"
    folder.mkdir(parents=True)
    # One turn at most: the loop engine parks the loop at that turn's end instead of re-kicking it.
    (folder / "loop.config.json").write_text(json.dumps({"budget": {"max_tokens_per_hour": 250000},
                                                         "max_iterations": 1}))
    (folder / "loop-state.json").write_text(json.dumps(state))
    return folder / "loop-state.json"


GOAL = {"active": True, "engine": "goal", "phase": "running"}


def test_served_models_and_the_touched_folder(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)

    one_turn(standin, sid, "MODEL m1 MODEL m1 MODEL <synthetic> MODEL m2", d)
    # Each line's writes are awaited before the next line is read, so the turn's end comes after them.
    assert written(standin, sid, "servedModels") == [["m1"], ["m2", "m1"]], doc_patches(standin, f"session-{sid}")

    one_turn(standin, sid, "USE Edit src/a/x.c USE Edit src/a/y.c USE Read lib/z.c", d)
    assert written(standin, sid, "touching") == ["src/a"], doc_patches(standin, f"session-{sid}")


def test_an_overspent_goal_loop_is_stopped(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    state_file = loop_folder(project, sid, GOAL)

    one_turn(standin, sid, "USAGE 250001", d)
    line = (f"[tarnkit:loop] budget hard-stop {sid}: token budget (250k tokens/hour) — rolling-hour usage "
            "250001 > 250000")
    assert wait_for(lambda: line in d.lines()), d.lines()[-40:]
    state = json.loads(state_file.read_text())
    assert state["active"] is False and state["phase"] == "gave_up", state
    assert state["gave_up_reason"] == "token budget (250k tokens/hour)", state
    assert isinstance(state["ended_at"], int) and state["engine"] == "goal", state

    # A fresh session's first turn exactly at the budget is not over it.
    other, other_project = new_session(standin, tmp_path, name="other")
    other_state = loop_folder(other_project, other, GOAL)
    one_turn(standin, other, "USAGE 250000", d)
    assert "token budget" not in json.loads(other_state.read_text()).get("gave_up_reason", "")
    assert not any(f"budget hard-stop {other}" in line for line in d.lines()), d.lines()[-40:]
