"""A Codex session with the real `codex app-server`, installed by scripts/setup, on a logged-in daemon,
its model calls answered by the model-API stand-in (OpenAI Responses) on loopback: a reply and a second
turn in the same process, and Codex's stderr in the daemon log, by session, without terminal escapes."""

import json
import os
import shutil

import pytest

from harness import StandinProcess
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_pi import agent_rows, error_notices, settle
from test_send import chat_rows, rpc, send_started
from test_spawn import spawn

AGENTS = os.environ.get("TARN_AGENTS_DIR", "/opt/tarn-agents")


def real_codex():
    """The codex a user would run: TARNKIT_CODEX_COMMAND, else `codex` on PATH, else scripts/setup's."""
    for candidate in (os.environ.get("TARNKIT_CODEX_COMMAND"), shutil.which("codex"),
                      os.path.join(AGENTS, "node_modules", ".bin", "codex")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    pytest.fail("the real codex is not installed: run scripts/setup, which installs the agents the tests drive")


@pytest.fixture
def modelapi():
    s = StandinProcess(args=("--routes", "modelapi"))
    yield s
    s.stop()


def texts(standin, sid):
    return [b["text"] for r in agent_rows(standin, sid) for b in r["message"]["content"] if b.get("type") == "text"]


def send(standin, sid, content):
    reply = rpc(standin, sid, "sendMessage", {"content": content})
    assert reply.get("ok") is True and reply["result"]["delivered"] is True, reply


def codex_session(standin, tmp_path, name, **options):
    project = tmp_path / name
    project.mkdir()
    reply = spawn(standin, dict({"directory": str(project), "agent": "codex"}, **options), user="user-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    return reply["result"]["sessionId"], project


def codex_daemon(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    home = tarn.home
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "env.json"), "w") as f:
        json.dump({"version": 1, "machine": {"vars": {"OPENAI_BASE_URL": modelapi.url + "/v1",
                                                      "OPENAI_API_KEY": "sk-test-key"}}}, f)
    os.chmod(os.path.join(home, "env.json"), 0o600)
    env = {"TARNKIT_CODEX_COMMAND": real_codex(), "CODEX_DISABLE_UPDATE_CHECK": "1"}
    d, _ = send_started(tarn, standin, daemons, tmp_path, env=env)
    return d


def test_a_real_codex_session_answers_twice(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    d = codex_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid, _ = codex_session(standin, tmp_path, "real", permissionMode="default")
    send(standin, sid, "hello")
    settle(standin, sid, 1)
    assert wait_for(lambda: any(t.startswith("reply to ") for t in texts(standin, sid))), \
        (texts(standin, sid), chat_rows(standin, sid), d.lines()[-30:])
    send(standin, sid, "and again")
    settle(standin, sid, 2)
    assert wait_for(lambda: len([t for t in texts(standin, sid) if t.startswith("reply to ")]) == 2), texts(standin, sid)
    assert sum(f"spawning a fresh agent for {sid}" in ln for ln in d.lines()) == 1, d.lines()
    stderr = [ln for ln in d.lines() if ln.startswith("[tarnkit:codex:stderr] ")]
    assert all(ln.startswith(f"[tarnkit:codex:stderr] {sid}: ") and "\x1b" not in ln for ln in stderr), stderr

