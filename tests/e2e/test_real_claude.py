"""A Claude session with the real `claude`, installed by scripts/setup, on a logged-in daemon, its model
calls answered by the model-API stand-in on loopback: a reply and a second turn in the same process, a
tool that writes a file, a model-API failure on every attempt as one error notice, an interrupted slow
turn, a hibernated session resumed into the same conversation (`--resume`), and AskUserQuestion
answered and declined, a daemon killed mid-turn and the session resumed by the next one, an archive
that stops the agent, every permission mode a user can choose, and each message fed once, a retry
after a restart included; `tarn session info` shows the session idle between turns. Claude refuses
that mode as root, so the daemon runs as an ordinary account: one made for each test when the tests run
as root (CI), else whoever runs them; nothing tells Claude the machine is a sandbox."""

import json
import os

import pytest

from real_agents import (account_daemons, agent_account, agent_pid, alive, each_message_fed_once,  # noqa: F401
                         answered_by, info_says_idle, lone_surrogates_read, model_calls, modelapi, pairs_fed_in_order,
                         real_agent, send, sent, texts)
from test_ask_user import agent_states, notices, open_question
from test_machine import wait_for
from test_pi import agent_rows, error_notices, idles, patches, settle
from test_send import chat_rows, rpc, send_started
from test_spawn import spawn
from test_sweeps import client  # noqa: F401 (a fixture)


@pytest.fixture
def tmp_path(agent_account):
    """Every folder of these tests is in the account's: its daemon and its claude use them."""
    return agent_account.folder


def session(standin, agent_account, name, **options):
    """A new session in a project of the account's own, which the daemon takes and its claude writes in."""
    project = agent_account.folder / name
    project.mkdir()
    agent_account.give(project)
    reply = spawn(standin, dict({"directory": str(project)}, **options), user="user-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    return reply["result"]["sessionId"], project


def last_reply(standin, sid):
    got = [t for t in texts(standin, sid) if t.startswith("reply to ")]
    return int(got[-1].split()[2]) if got else None


def claude_daemon(tarn, standin, account_daemons, agent_account, modelapi, extra=None, store=None):  # noqa: F811
    """A logged-in daemon of `account_daemons` whose sessions run the real claude: the model endpoint and
    key in its environment store (with `store`), Claude's own settings and `extra` in its environment."""
    home, tmp_path = tarn.home, agent_account.folder
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "env.json"), "w") as f:
        json.dump({"version": 1, "machine": {"vars": dict({"ANTHROPIC_BASE_URL": modelapi.url,
                                                           "ANTHROPIC_API_KEY": "sk-test-key"}, **(store or {}))}}, f)
    os.chmod(os.path.join(home, "env.json"), 0o600)
    # Claude's own settings: no update checks or traffic beyond the model calls, and its retries cut.
    env = {"DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1", "DISABLE_ERROR_REPORTING": "1",
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "CLAUDE_CODE_MAX_RETRIES": "0",
           # Each test daemon has a home of its own; Claude's conversations stay in one place across
           # them, as they do for a user whose daemon restarts.
           "CLAUDE_CONFIG_DIR": str(tmp_path / "claude-config")}
    os.makedirs(env["CLAUDE_CONFIG_DIR"], exist_ok=True)
    agent_account.give(env["CLAUDE_CONFIG_DIR"])
    env.update(extra or {})
    d, _ = send_started(tarn, standin, account_daemons, tmp_path, agent=real_agent("TARNKIT_AGENT_COMMAND", "claude"),
                        env=env)
    return d


def test_a_real_claude_session_answers_fails_stops_and_resumes(tarn, standin, account_daemons,  # noqa: F811
                                                               agent_account, modelapi, client):
    d = claude_daemon(tarn, standin, account_daemons, agent_account, modelapi, {"TARNKIT_MAX_ACTIVE_SESSIONS": "1"})
    sid, project = session(standin, agent_account, "real")

    send(standin, sid, "hello")
    settle(standin, sid, 1)
    assert wait_for(lambda: last_reply(standin, sid)), (texts(standin, sid), chat_rows(standin, sid))
    first = last_reply(standin, sid)
    info_says_idle(client, sid)
    if agent_account.uid is not None:
        assert os.stat(f"/proc/{agent_pid(tarn, sid)}").st_uid == agent_account.uid

    send(standin, sid, "and again")
    settle(standin, sid, 2)
    assert wait_for(lambda: (last_reply(standin, sid) or 0) > first), texts(standin, sid)

    # A tool Claude runs: the file is written in the project, and the call and its result are rows.
    send(standin, sid, "SHELL made.txt")
    settle(standin, sid, 3)
    assert wait_for(lambda: "wrote made.txt" in texts(standin, sid)), texts(standin, sid)
    assert (project / "made.txt").read_text() == "made\n"
    blocks = [b for r in agent_rows(standin, sid) for b in r["message"]["content"]]
    uses = [b for b in blocks if b.get("type") == "tool_use" and b.get("name") == "Bash"]
    results = [b for b in blocks if b.get("type") == "tool_result"]
    assert uses and any(r["tool_use_id"] == uses[0]["id"] for r in results), blocks

    # The model API fails on every attempt: one error notice, the session idle, the next answered.
    before = idles(standin, sid)
    send(standin, sid, "E529")
    settle(standin, sid, 4)
    assert wait_for(lambda: error_notices(standin, sid)), chat_rows(standin, sid)
    assert len(error_notices(standin, sid)) == 1, error_notices(standin, sid)
    assert idles(standin, sid) == before + 1, patches(standin, sid, "lifecycleState")
    answered_before = len(texts(standin, sid))
    send(standin, sid, "after the failure")
    settle(standin, sid, 5)
    assert wait_for(lambda: len(texts(standin, sid)) > answered_before and last_reply(standin, sid)), \
        texts(standin, sid)

    # A slow turn interrupted, then the next one answered.
    calls = len(model_calls(modelapi))
    send(standin, sid, "SLOW")
    assert wait_for(lambda: len(model_calls(modelapi)) > calls)
    assert rpc(standin, sid, "abort", {})["result"]["stopped"] is True
    settle(standin, sid, 6)
    answered_before = len(texts(standin, sid))
    send(standin, sid, "after the stop")
    settle(standin, sid, 7)
    assert wait_for(lambda: len(texts(standin, sid)) > answered_before), texts(standin, sid)

    # Another session takes the only resident place: this one hibernates, and its next message
    # resumes the same conversation in a new claude (--resume; its history is in the reply).
    history = last_reply(standin, sid)
    other, _ = session(standin, agent_account, "other")
    send(standin, other, "hello")
    settle(standin, other, 1)
    assert wait_for(lambda: any(f"[tarnkit:hibernate] {sid}: agent evicted" in ln for ln in d.lines())), d.lines()
    send(standin, sid, "back again")
    settle(standin, sid, 8)
    assert wait_for(lambda: (last_reply(standin, sid) or 0) > history), (history, texts(standin, sid)[-4:])


def test_the_real_claudes_question_is_answered_and_declined(tarn, standin, account_daemons, agent_account,  # noqa: F811
                                                            modelapi):
    claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)
    sid, _ = session(standin, agent_account, "ask")

    # Answered: Claude's tool gets the choice, and the model's next call reads it.
    send(standin, sid, "ASKUSER")
    assert wait_for(lambda: open_question(standin, sid)), chat_rows(standin, sid)
    qid = open_question(standin, sid)
    reply = rpc(standin, sid, "permission", {"id": qid, "approved": True, "answers": {"Which colour?": "Blue"}})
    assert reply["result"]["answered"] is True, reply
    settle(standin, sid, 1)
    assert wait_for(lambda: any(t.startswith("answered: ") and "Blue" in t for t in texts(standin, sid))), \
        texts(standin, sid)

    # Declined: the tool is refused, and the turn still ends.
    seen, published = len(texts(standin, sid)), len(agent_states(standin, sid))
    send(standin, sid, "ASKUSER again")
    assert wait_for(lambda: open_question(standin, sid, published)), chat_rows(standin, sid)
    second = open_question(standin, sid, published)
    assert rpc(standin, sid, "permission", {"id": second, "approved": False})["result"]["answered"] is True
    settle(standin, sid, 2)
    assert wait_for(lambda: len(texts(standin, sid)) > seen), texts(standin, sid)
    assert not any("Blue" in t for t in texts(standin, sid)[seen:]), texts(standin, sid)


def test_a_real_claude_session_outlives_its_daemon_killed_mid_turn_and_is_archived(tarn, standin,  # noqa: F811
                                                                                     account_daemons, agent_account,
                                                                                     modelapi):
    d = claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)
    sid, _ = session(standin, agent_account, "killed")
    send(standin, sid, "hello")
    settle(standin, sid, 1)
    assert wait_for(lambda: last_reply(standin, sid)), (texts(standin, sid), chat_rows(standin, sid))
    history = last_reply(standin, sid)

    # The daemon is killed while Claude streams a reply. Claude reads its input's end only after the
    # turn, so it outlives the daemon for a while; the next daemon sees to it that one claude remains.
    calls = len(model_calls(modelapi))
    send(standin, sid, "SLOW")
    assert wait_for(lambda: len(model_calls(modelapi)) > calls)
    first = agent_pid(tarn, sid)
    assert first and alive(first)
    d.proc.kill()
    d.proc.wait()

    # A new daemon: the next message is answered by a new claude in the same conversation (--resume),
    # and the old one is gone.
    d2 = claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)
    send(standin, sid, "after the restart")
    assert wait_for(lambda: (last_reply(standin, sid) or 0) > history), (history, texts(standin, sid)[-4:])
    assert wait_for(lambda: patches(standin, sid, "lifecycleState")[-1:] == ["idle"])
    assert wait_for(lambda: not alive(first)), first
    second = agent_pid(tarn, sid)
    assert second and second != first and alive(second)

    # Archived, the session's claude is stopped.
    assert rpc(standin, sid, "archiveSession")["result"] == {"archived": True}
    assert wait_for(lambda: not alive(second)), second
    assert not any("STILL ALIVE" in ln for ln in d2.lines()), d2.lines()


def test_what_the_real_claude_was_given_when_its_daemon_was_killed_is_answered_or_told(  # noqa: F811
        tarn, standin, account_daemons, agent_account, modelapi):
    d = claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)
    sid, _ = session(standin, agent_account, "killed-mid-turn")
    first = sent(standin, sid, "DELAY 4000 alpha", "K-alpha")
    assert wait_for(lambda: model_calls(modelapi))
    pid = agent_pid(tarn, sid)
    # Claude reads B at once, mid-turn; then the daemon is killed, and Claude finishes both in its own
    # conversation before the next daemon starts.
    second = sent(standin, sid, "bravo", "K-bravo")
    assert second["midTurn"] is True, second
    d.proc.kill()
    d.proc.wait()
    assert wait_for(lambda: not alive(pid), 120), pid
    claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)

    def answered_or_told(seq):
        answered = any(at is not None and at >= seq for _, at in answered_by(standin, sid))
        told = any("no reply here" in (message or "") for message, _ in notices(standin, sid))
        return answered or told
    assert wait_for(lambda: answered_or_told(first["seq"]) and answered_or_told(second["seq"]), 120), \
        (answered_by(standin, sid), notices(standin, sid))


def test_the_real_claudes_question_open_when_its_daemon_is_killed_is_closed(tarn, standin,  # noqa: F811
                                                                             account_daemons, agent_account,
                                                                             modelapi):
    d = claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)
    sid, _ = session(standin, agent_account, "ask-killed")
    send(standin, sid, "ASKUSER")
    assert wait_for(lambda: open_question(standin, sid)), chat_rows(standin, sid)
    qid = open_question(standin, sid)
    d.proc.kill()
    d.proc.wait()
    claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)

    def closed():
        states = agent_states(standin, sid)
        done = (states[-1].get("completedRequests") or {}).get(qid) or {}
        return states[-1]["requests"].get(qid, "absent") is None and done.get("status") == "canceled"
    assert wait_for(closed, 120), agent_states(standin, sid)[-2:]
    assert "restarted while the question was open" in agent_states(standin, sid)[-1]["completedRequests"][qid]["reason"]
    # Answering it now changes nothing: no question of the dead agent is pending.
    reply = rpc(standin, sid, "permission", {"id": qid, "approved": True, "answers": {"Which colour?": "Red"}})
    assert reply["result"].get("answered") is False, reply
    assert not open_question(standin, sid, len(agent_states(standin, sid)) - 1), agent_states(standin, sid)[-1]


def test_each_message_reaches_the_real_claude_once(tarn, standin, account_daemons, agent_account,  # noqa: F811
                                                   modelapi):
    running = [claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)]
    sid, _ = session(standin, agent_account, "once")

    def restart():
        running[0].proc.kill()
        running[0].proc.wait()
        running[0] = claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)
    # Claude reads a message sent mid-turn at once, and answers it as it sees fit.
    each_message_fed_once(standin, modelapi, "/v1/messages", sid, restart, queues=False)


def test_the_real_claudes_lines_with_a_lone_surrogate_are_read(tarn, standin, account_daemons,  # noqa: F811
                                                                agent_account, modelapi):
    claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)
    sid, _ = session(standin, agent_account, "lone")
    lone_surrogates_read(standin, sid)


def test_pairs_of_messages_reach_the_real_claude_once_each_and_are_answered(tarn, standin, account_daemons,  # noqa: F811
                                                                            agent_account, modelapi):
    claude_daemon(tarn, standin, account_daemons, agent_account, modelapi)
    sid, _ = session(standin, agent_account, "pairs")
    # Claude reads the second of a pair at once, mid-turn, and answers the two as it sees fit.
    pairs_fed_in_order(standin, modelapi, "/v1/messages", sid, queues=False)


def test_every_permission_mode_a_user_can_choose_answers_and_runs_its_tool(tarn, standin,  # noqa: F811
                                                                           account_daemons, agent_account, modelapi):
    # Claude runs each session's agent in its bypass mode, with this daemon answering the requests it
    # asks (AskUserQuestion above): whatever the mode chosen, a tool call runs, and Claude takes the
    # command line it is given.
    modes = ["default", "acceptEdits", "plan", "bypassPermissions", "dontAsk"]
    d = claude_daemon(tarn, standin, account_daemons, agent_account, modelapi,
                      {"TARNKIT_MAX_ACTIVE_SESSIONS": str(len(modes))})
    sessions = [(mode, *session(standin, agent_account, mode, permissionMode=mode)) for mode in modes]
    for mode, sid, _ in sessions:
        send(standin, sid, f"SHELL {mode}.txt")
    for mode, sid, project in sessions:
        settle(standin, sid, 1)
        assert wait_for(lambda: f"wrote {mode}.txt" in texts(standin, sid)), (mode, texts(standin, sid),
                                                                               d.lines()[-20:])
        assert (project / f"{mode}.txt").read_text() == "made\n", mode
    for mode, sid, _ in sessions:
        send(standin, sid, "hello")
    for mode, sid, _ in sessions:
        settle(standin, sid, 2)
        assert wait_for(lambda: last_reply(standin, sid)), (mode, texts(standin, sid))
    assert not [(sid, n) for _, sid, _ in sessions for n in error_notices(standin, sid)], d.lines()[-30:]
