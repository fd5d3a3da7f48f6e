"""A Claude session's past turns rewritten, its last reply redone and either undone, with the agent's
memory (its conversation file) following; and the conversation read back from that file. On a real
daemon whose HOME the fake agent shares, through the mesh stand-in."""

import json
import os

from test_abort import events
from test_idle_edge import ok, started
from test_lifecycle import machine_call
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import fake_stdin, new_session, rpc


def turn(standin, fake_dir, sid, text):
    """Sends `text` and waits until the agent has answered it."""
    ok(rpc(standin, sid, "sendMessage", {"content": text}))
    assert wait_for(lambda: any(f.get("message", {}).get("content") == text for f in fake_stdin(fake_dir, sid)))
    assert wait_for(lambda: any(t["text"] == "echo: " + text for t in history(standin, sid).get("turns", [])))


def history(standin, sid):
    return ok(machine_call(standin, "sessionRecoveredHistory", sid))


def projects(d):
    return os.path.join(d.user_home, ".claude", "projects")


def transcripts(d):
    """Every conversation file under the projects folder, by name."""
    out = {}
    for root, _, files in os.walk(projects(d)):
        for f in files:
            out[f] = os.path.join(root, f)
    return out


def test_history_reads_the_agents_conversation_file(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path, "my.app")
    turn(standin, fake_dir, sid, "first")
    turn(standin, fake_dir, sid, "second")
    got = history(standin, sid)
    assert got["ok"] is True, got
    assert [(t["role"], t["text"]) for t in got["turns"]] == [
        ("user", "first"), ("agent", "echo: first"), ("user", "second"), ("agent", "echo: second")]
    assert got["summary"] == {"turns": 4, "userTurns": 2, "agentTurns": 2, "startsWithUser": True}
    # The dotted folder is found under its slug.
    assert any("-my-app" in p for p in transcripts(d).values())

    missing = machine_call(standin, "sessionRecoveredHistory", "zz")
    assert missing.get("ok") is False and missing["error"]["code"] == "not_found", missing
    blank = machine_call(standin, "sessionRecoveredHistory", "  ")
    assert blank.get("ok") is False and blank["error"]["code"] == "invalid_args", blank
    assert blank["error"]["message"] == "sessionRecoveredHistory requires [sessionId]"

    # A conversation id that would climb out of the projects folder reads nothing.
    turn(standin, fake_dir, sid, "SID ../../../x")
    assert wait_for(lambda: history(standin, sid)["ok"] is False)
    got = history(standin, sid)
    assert got == {"ok": False, "error": f"no transcript file for ../../../x under {projects(d)}"}, got
