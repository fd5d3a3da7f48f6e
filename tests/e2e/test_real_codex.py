"""A Codex session with the real `codex app-server`, installed by scripts/setup, on a logged-in daemon,
its model calls answered by the model-API stand-in (OpenAI Responses) on loopback: a reply and a second
turn in the same process, Codex's stderr in the daemon log by session without terminal escapes, and a
command Codex asks approval for: accepted in mode "default" (the file written), declined in "read-only"
(nothing written), and a hibernated session resumed into its thread."""

import json
import os

from real_agents import modelapi, real_agent, send, texts  # noqa: F401 (modelapi is a fixture)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_pi import settle
from test_send import chat_rows, send_started
from test_spawn import spawn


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
                                                      "OPENAI_API_KEY": "sk-test-key",
                                                      # A model Codex knows, so it offers its tools.
                                                      "OPENAI_MODEL": "gpt-5.1-codex"}}}, f)
    os.chmod(os.path.join(home, "env.json"), 0o600)
    env = {"TARNKIT_CODEX_COMMAND": real_agent("TARNKIT_CODEX_COMMAND", "codex"), "CODEX_DISABLE_UPDATE_CHECK": "1",
           "TARNKIT_MAX_ACTIVE_SESSIONS": "1"}
    d, _ = send_started(tarn, standin, daemons, tmp_path, env=env)
    return d


def test_a_real_codex_session_answers_and_asks_for_approval(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    d = codex_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid, project = codex_session(standin, tmp_path, "real", permissionMode="default")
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

    # A command outside the sandbox: Codex asks, the daemon accepts in mode "default", the file is written.
    send(standin, sid, "ESCALATE made.txt")
    settle(standin, sid, 3)
    assert wait_for(lambda: (project / "made.txt").exists()), (texts(standin, sid), d.lines()[-20:])
    assert (project / "made.txt").read_text() == "made\n"

    # In "read-only" the same request is declined and nothing is written.
    ro, ro_project = codex_session(standin, tmp_path, "ro", permissionMode="read-only")
    send(standin, ro, "ESCALATE blocked.txt")
    settle(standin, ro, 1)
    assert wait_for(lambda: "wrote blocked.txt" in texts(standin, ro)), (texts(standin, ro), chat_rows(standin, ro))
    assert not (ro_project / "blocked.txt").exists()

    # The second session took the only resident place: the first hibernated, and its next message
    # resumes its thread in a new app-server (its history is in the reply).
    assert wait_for(lambda: any(f"[tarnkit:hibernate] {sid}: agent evicted" in ln for ln in d.lines())), d.lines()
    before = [int(t.split()[2]) for t in texts(standin, sid) if t.startswith("reply to ")][-1]
    send(standin, sid, "back again")
    settle(standin, sid, 4)
    assert wait_for(lambda: [int(t.split()[2]) for t in texts(standin, sid) if t.startswith("reply to ")][-1] > before), \
        texts(standin, sid)
    assert sum(f"spawning a fresh agent for {sid}" in ln for ln in d.lines()) == 2, d.lines()
