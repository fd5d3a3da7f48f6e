"""A Codex session with the real `codex app-server`, installed by scripts/setup, on a logged-in daemon,
its model calls answered by the model-API stand-in (OpenAI Responses) on loopback: a reply and a second
turn in the same process, Codex's stderr in the daemon log by session without terminal escapes, and a
command Codex asks approval for: accepted in mode "default" (the file written), declined in "read-only"
(nothing written), a hibernated session resumed into its thread, a model-API failure on every attempt as
one error notice, an interrupted slow turn, a daemon killed mid-turn and the session resumed by the next
one, an archive that stops the app-server, every mode a user can choose, and each message fed once and
each reply stamped with the message it answers; between turns `tarn session info` shows the session idle."""

import json
import os

from real_agents import (agent_pid, alive, answered_once_the_agent_takes_it, each_message_fed_once,  # noqa: F401
                         info_says_idle, model_calls, modelapi, pairs_fed_in_order, queued_message_fed_after_restart, real_agent, restarter, send, texts)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_pi import error_notices, idles, patches, settle
from test_send import chat_rows, rpc, send_started
from test_spawn import spawn
from test_sweeps import client  # noqa: F401 (a fixture)


def codex_session(standin, tmp_path, name, **options):
    project = tmp_path / name
    project.mkdir()
    reply = spawn(standin, dict({"directory": str(project), "agent": "codex"}, **options), user="user-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    return reply["result"]["sessionId"], project


def replies(standin, sid):
    return [int(t.split()[2]) for t in texts(standin, sid) if t.startswith("reply to ")]


def codex_daemon(tarn, standin, daemons, tmp_path, modelapi, resident=1):  # noqa: F811
    home = tarn.home
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "env.json"), "w") as f:
        json.dump({"version": 1, "machine": {"vars": {"OPENAI_BASE_URL": modelapi.url + "/v1",
                                                      "OPENAI_API_KEY": "sk-test-key",
                                                      # A model Codex knows, so it offers its tools.
                                                      "OPENAI_MODEL": "gpt-5.1-codex"}}}, f)
    os.chmod(os.path.join(home, "env.json"), 0o600)
    env = {"TARNKIT_CODEX_COMMAND": real_agent("TARNKIT_CODEX_COMMAND", "codex"), "CODEX_DISABLE_UPDATE_CHECK": "1",
           "TARNKIT_MAX_ACTIVE_SESSIONS": str(resident),
           # Each test daemon has a home of its own; Codex's threads stay in one place across them,
           # as they do for a user whose daemon restarts.
           "CODEX_HOME": str(tmp_path / "codex-home")}
    os.makedirs(env["CODEX_HOME"], exist_ok=True)
    d, _ = send_started(tarn, standin, daemons, tmp_path, env=env)
    return d


def test_a_real_codex_session_answers_and_asks_for_approval(tarn, standin, daemons, tmp_path, modelapi,  # noqa: F811
                                                            client):
    d = codex_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid, project = codex_session(standin, tmp_path, "real", permissionMode="default")
    send(standin, sid, "hello")
    settle(standin, sid, 1)
    assert wait_for(lambda: any(t.startswith("reply to ") for t in texts(standin, sid))), \
        (texts(standin, sid), chat_rows(standin, sid), d.lines()[-30:])
    info_says_idle(client, sid)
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


def test_a_real_codex_session_fails_stops_outlives_its_daemon_and_is_archived(tarn, standin, daemons,  # noqa: F811
                                                                              tmp_path, modelapi):
    d = codex_daemon(tarn, standin, daemons, tmp_path, modelapi, resident=4)
    sid, _ = codex_session(standin, tmp_path, "faults")
    send(standin, sid, "hello")
    settle(standin, sid, 1)
    assert wait_for(lambda: replies(standin, sid)), (texts(standin, sid), chat_rows(standin, sid))

    # The model API fails on every attempt (Codex's own retries too): one error notice, the session
    # idle once, and the next message answered.
    before, answered = idles(standin, sid), len(replies(standin, sid))
    send(standin, sid, "E529")
    settle(standin, sid, 2)
    assert wait_for(lambda: error_notices(standin, sid)), (chat_rows(standin, sid), d.lines()[-20:])
    assert len(error_notices(standin, sid)) == 1, error_notices(standin, sid)
    assert idles(standin, sid) == before + 1, patches(standin, sid, "lifecycleState")
    send(standin, sid, "after the failure")
    settle(standin, sid, 3)
    assert wait_for(lambda: len(replies(standin, sid)) > answered), texts(standin, sid)

    # A slow turn interrupted, then the next one answered, all in the same app-server.
    calls, answered = len(model_calls(modelapi, "/v1/responses")), len(replies(standin, sid))
    send(standin, sid, "SLOW")
    assert wait_for(lambda: len(model_calls(modelapi, "/v1/responses")) > calls)
    assert rpc(standin, sid, "abort", {})["result"]["stopped"] is True
    settle(standin, sid, 4)
    send(standin, sid, "after the stop")
    settle(standin, sid, 5)
    assert wait_for(lambda: len(replies(standin, sid)) > answered), texts(standin, sid)
    assert sum(f"spawning a fresh agent for {sid}" in ln for ln in d.lines()) == 1, d.lines()

    # The daemon is killed while Codex streams a reply: the app-server goes with its input, and the
    # next daemon resumes the same thread (its history is in the reply).
    history = replies(standin, sid)[-1]
    calls = len(model_calls(modelapi, "/v1/responses"))
    send(standin, sid, "SLOW")
    assert wait_for(lambda: len(model_calls(modelapi, "/v1/responses")) > calls)
    first = agent_pid(tarn, sid)
    assert first and alive(first)
    d.proc.kill()
    d.proc.wait()
    assert wait_for(lambda: not alive(first)), first
    d2 = codex_daemon(tarn, standin, daemons, tmp_path, modelapi, resident=4)
    send(standin, sid, "after the restart")
    assert wait_for(lambda: replies(standin, sid)[-1] > history), texts(standin, sid)
    assert wait_for(lambda: patches(standin, sid, "lifecycleState")[-1:] == ["idle"])
    second = agent_pid(tarn, sid)
    assert second and second != first and alive(second)

    # Archived, the session's app-server is stopped.
    assert rpc(standin, sid, "archiveSession")["result"] == {"archived": True}
    assert wait_for(lambda: not alive(second)), second
    # Its closed input ends it; on a machine loaded past its cores it may take longer than the
    # archive waits, and the archive then stops it itself, which must work.
    assert not any("could NOT be stopped" in ln for ln in d2.lines()), d2.lines()


# Each mode a user can choose, with what Codex does when the model asks to leave the sandbox: it asks,
# and the request is accepted (the file written) or declined (nothing written). "yolo" has no sandbox
# and never asks: its command runs as it is (a request to leave a sandbox it does not have is
# refused by Codex itself).
MODES = [("default", "ESCALATE", True), ("acceptEdits", "ESCALATE", True), ("safe-yolo", "ESCALATE", True),
         ("yolo", "SHELL", True), ("read-only", "ESCALATE", False), ("plan", "ESCALATE", False)]


def test_every_mode_a_user_can_choose_answers_and_runs_its_tool_call_as_the_mode_says(  # noqa: F811
        tarn, standin, daemons, tmp_path, modelapi):
    d = codex_daemon(tarn, standin, daemons, tmp_path, modelapi, resident=len(MODES))
    sessions = [(mode, call, writes, *codex_session(standin, tmp_path, mode, permissionMode=mode))
                for mode, call, writes in MODES]
    for mode, _, _, sid, _ in sessions:
        send(standin, sid, "hello")
    for mode, _, _, sid, _ in sessions:
        settle(standin, sid, 1)
        assert wait_for(lambda: replies(standin, sid)), (mode, texts(standin, sid), chat_rows(standin, sid),
                                                         d.lines()[-20:])
    for mode, call, _, sid, _ in sessions:
        send(standin, sid, f"{call} {mode}.txt")
    for mode, _, writes, sid, project in sessions:
        settle(standin, sid, 2)
        assert wait_for(lambda: f"wrote {mode}.txt" in texts(standin, sid)), (mode, texts(standin, sid))
        assert (project / f"{mode}.txt").exists() == writes, mode
    assert not [(sid, n) for *_, sid, _ in sessions for n in error_notices(standin, sid)], d.lines()[-30:]
    assert sum("spawning a fresh agent for" in ln for ln in d.lines()) == len(MODES), d.lines()


def test_each_message_reaches_the_real_codex_once(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    restart = restarter(lambda: codex_daemon(tarn, standin, daemons, tmp_path, modelapi))
    sid, _ = codex_session(standin, tmp_path, "once", permissionMode="default")
    each_message_fed_once(standin, modelapi, "/v1/responses", sid, restart, queues=True)


def test_a_message_the_real_codex_never_took_is_fed_when_retried_after_a_restart(tarn, standin, daemons,  # noqa: F811
                                                                                 tmp_path, modelapi):
    restart = restarter(lambda: codex_daemon(tarn, standin, daemons, tmp_path, modelapi))
    sid, _ = codex_session(standin, tmp_path, "queued", permissionMode="default")
    queued_message_fed_after_restart(standin, modelapi, "/v1/responses", sid, restart)


def test_pairs_of_messages_reach_the_real_codex_once_each_and_are_stamped_in_order(tarn, standin, daemons,  # noqa: F811
                                                                                    tmp_path, modelapi):
    codex_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid, _ = codex_session(standin, tmp_path, "pairs", permissionMode="default")
    pairs_fed_in_order(standin, modelapi, "/v1/responses", sid, queues=True)


def test_a_message_is_delivered_once_the_real_codex_takes_it(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    codex_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid, _ = codex_session(standin, tmp_path, "held", permissionMode="default")
    answered_once_the_agent_takes_it(tarn, standin, modelapi, "/v1/responses", sid)
