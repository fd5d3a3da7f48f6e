"""A Pi session with the real `pi`, installed by scripts/setup, on a logged-in daemon, its model calls
answered by the model-API stand-in on loopback: a reply and a second turn in the same process, a tool
that writes a file, pi's own retries of a failed call as one turn, a failure on every attempt as one
error notice, an interrupted slow turn, a hibernated session resumed into the same conversation, and
each message fed once and each reply stamped with the message it answers; between turns `tarn session
info` shows the session idle."""

import json
import os

from real_agents import (agent_pid, alive, answered_once_the_agent_takes_it, each_message_fed_once,  # noqa: F401
                         info_says_idle, lone_surrogates_read, model_calls, modelapi, pairs_fed_in_order,
                         queued_message_fed_after_restart, real_agent, restarter, texts)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_pi import agent_rows, error_notices, idles, patches, pi_daemon, pi_session, send, settle
from test_send import chat_rows, rpc
from test_sweeps import client  # noqa: F401 (a fixture)


def answered(standin, sid, reply):
    assert wait_for(lambda: reply in texts(standin, sid)), (reply, texts(standin, sid), chat_rows(standin, sid))


def real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi, extra=None):  # noqa: F811
    home = tarn.home
    os.makedirs(os.path.join(home, "pi-agent"), exist_ok=True)
    # The model endpoint and key as a user sets them in the environment store; pi's own settings
    # make its retries quick (and leave the retrying to pi, not to its HTTP client).
    with open(os.path.join(home, "env.json"), "w") as f:
        json.dump({"version": 1, "machine": {"vars": {"ANTHROPIC_BASE_URL": modelapi.url,
                                                      "ANTHROPIC_API_KEY": "sk-test-key"}}}, f)
    os.chmod(os.path.join(home, "env.json"), 0o600)
    with open(os.path.join(home, "pi-agent", "settings.json"), "w") as f:
        json.dump({"retry": {"enabled": True, "maxRetries": 2, "baseDelayMs": 20, "provider": {"maxRetries": 0}}}, f)
    env = {"TARNKIT_PI_COMMAND": real_agent("TARNKIT_PI_COMMAND", "pi"), "PI_OFFLINE": "1", "PI_SKIP_VERSION_CHECK": "1", "PI_TELEMETRY": "0"}
    env.update(extra or {})
    d, _ = pi_daemon(tarn, standin, daemons, tmp_path, env)
    return d


def test_a_real_pi_session_answers_retries_stops_and_resumes(tarn, standin, daemons, tmp_path,  # noqa: F811
                                                              modelapi, client):
    d = real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi, {"TARNKIT_MAX_ACTIVE_SESSIONS": "1"})
    sid = pi_session(standin, tmp_path, "real")
    project = tmp_path / "real"

    send(standin, sid, "hello")
    settle(standin, sid, 1)
    answered(standin, sid, "reply to 1 messages")
    info_says_idle(client, sid)
    assert all(dict((k.lower(), v) for k, v in e["headers"]).get("x-api-key") == "sk-test-key"
               for e in model_calls(modelapi)), model_calls(modelapi)

    # The second turn goes to the same process, with the conversation so far.
    send(standin, sid, "and again")
    settle(standin, sid, 2)
    answered(standin, sid, "reply to 3 messages")

    # A tool pi runs: the file is written in the project, and the call and its result are rows.
    send(standin, sid, "SHELL made.txt")
    settle(standin, sid, 3)
    answered(standin, sid, "wrote made.txt")
    assert (project / "made.txt").read_text() == "made\n"
    blocks = [b for r in agent_rows(standin, sid) for b in r["message"]["content"]]
    (use,) = [b for b in blocks if b.get("type") == "tool_use"]
    (result,) = [b for b in blocks if b.get("type") == "tool_result"]
    assert use["name"] == "bash" and result["tool_use_id"] == use["id"], blocks

    # A call that fails once: pi tries again itself, and the turn is one, answered, idle once.
    before = idles(standin, sid)
    send(standin, sid, "E529x1")
    settle(standin, sid, 4)
    assert wait_for(lambda: texts(standin, sid)[-1].startswith("reply to ")), texts(standin, sid)
    assert idles(standin, sid) == before + 1, patches(standin, sid, "lifecycleState")
    assert not error_notices(standin, sid)

    # Failing on every attempt: one error notice after the last, the session idle, the next answered.
    before = idles(standin, sid)
    send(standin, sid, "E529")
    settle(standin, sid, 5)
    assert wait_for(lambda: error_notices(standin, sid)), chat_rows(standin, sid)
    (notice,) = error_notices(standin, sid)
    assert notice.startswith("pi error: 529") and "overloaded" in notice, notice
    assert idles(standin, sid) == before + 1, patches(standin, sid, "lifecycleState")
    info_says_idle(client, sid)
    send(standin, sid, "after the failure")
    settle(standin, sid, 6)
    assert wait_for(lambda: texts(standin, sid)[-1].startswith("reply to ")), texts(standin, sid)

    # A slow turn interrupted, then the next one answered.
    calls = len(model_calls(modelapi))
    send(standin, sid, "SLOW")
    assert wait_for(lambda: len(model_calls(modelapi)) > calls)
    reply = rpc(standin, sid, "abort", {})["result"]
    assert reply["stopped"] is True, reply
    settle(standin, sid, 7)
    info_says_idle(client, sid)
    send(standin, sid, "after the stop")
    settle(standin, sid, 8)
    assert wait_for(lambda: texts(standin, sid)[-1].startswith("reply to ")), texts(standin, sid)
    assert sum(f"spawning a fresh agent for {sid}" in ln for ln in d.lines()) == 1, d.lines()

    # Another session takes the only resident place: this one hibernates, and its next message
    # resumes the same conversation in a new pi (its history is in the reply).
    other = pi_session(standin, tmp_path, "other")
    send(standin, other, "hello")
    settle(standin, other, 1)
    assert wait_for(lambda: any(f"[tarnkit:hibernate] {sid}: agent evicted" in ln for ln in d.lines())), d.lines()
    history = int(texts(standin, sid)[-1].split()[2])
    send(standin, sid, "back again")
    settle(standin, sid, 9)
    answered(standin, sid, f"reply to {history + 2} messages")
    assert sum(f"spawning a fresh agent for {sid}" in ln for ln in d.lines()) == 2, d.lines()


def test_a_real_pi_session_outlives_its_daemon_killed_mid_turn_and_is_archived(tarn, standin, daemons,  # noqa: F811
                                                                                 tmp_path, modelapi):
    d = real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid = pi_session(standin, tmp_path, "killed")
    send(standin, sid, "hello")
    settle(standin, sid, 1)
    answered(standin, sid, "reply to 1 messages")

    # The daemon is killed while pi streams a reply: pi's input ends with it, and pi goes.
    calls = len(model_calls(modelapi))
    send(standin, sid, "SLOW")
    assert wait_for(lambda: len(model_calls(modelapi)) > calls)
    first = agent_pid(tarn, sid)
    assert first and alive(first)
    d.proc.kill()
    d.proc.wait()
    assert wait_for(lambda: not alive(first)), first

    # A new daemon: the next message is answered by a new pi in the same conversation.
    d2 = real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi)
    send(standin, sid, "after the restart")
    assert wait_for(lambda: texts(standin, sid)[-1].startswith("reply to ")
                    and int(texts(standin, sid)[-1].split()[2]) >= 3), texts(standin, sid)
    assert wait_for(lambda: patches(standin, sid, "lifecycleState")[-1:] == ["idle"])
    second = agent_pid(tarn, sid)
    assert second and second != first and alive(second)

    # Archived, the session's pi is stopped.
    assert rpc(standin, sid, "archiveSession")["result"] == {"archived": True}
    assert wait_for(lambda: not alive(second)), second
    assert not any("STILL ALIVE" in ln for ln in d2.lines()), d2.lines()


def test_each_message_reaches_the_real_pi_once(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    restart = restarter(lambda: real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi))
    sid = pi_session(standin, tmp_path, "once")
    each_message_fed_once(standin, modelapi, "/v1/messages", sid, restart, queues=True)


def test_the_real_pis_lines_with_a_lone_surrogate_are_read(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid = pi_session(standin, tmp_path, "lone")
    lone_surrogates_read(standin, sid)


def test_a_message_the_real_pi_never_took_is_fed_when_retried_after_a_restart(tarn, standin, daemons,  # noqa: F811
                                                                              tmp_path, modelapi):
    restart = restarter(lambda: real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi))
    sid = pi_session(standin, tmp_path, "queued")
    queued_message_fed_after_restart(standin, modelapi, "/v1/messages", sid, restart)


def test_pairs_of_messages_reach_the_real_pi_once_each_and_are_stamped_in_order(tarn, standin, daemons,  # noqa: F811
                                                                                 tmp_path, modelapi):
    real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid = pi_session(standin, tmp_path, "pairs")
    pairs_fed_in_order(standin, modelapi, "/v1/messages", sid, queues=True)


def test_a_message_is_delivered_once_the_real_pi_takes_it(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid = pi_session(standin, tmp_path, "held")
    answered_once_the_agent_takes_it(tarn, standin, modelapi, "/v1/messages", sid)
