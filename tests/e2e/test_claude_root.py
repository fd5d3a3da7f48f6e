"""A daemon that runs as root: Claude Code refuses the mode a session needs there unless the
environment says the machine is a sandbox, so the start is refused once, with a notice that names
both ways out, and with IS_SANDBOX=1 in the environment store the next message is answered, by the
real claude too."""

import json
import os

import pytest

from real_agents import Account, modelapi, send  # noqa: F401 (modelapi is a fixture)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_pi import error_notices, settle
from test_real_claude import claude_daemon, last_reply, session
from test_send import chat_rows, lifecycle_states, new_session, rpc, send_started

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the refusal is of a daemon that runs as root")


def test_a_root_daemon_starts_claude_only_where_the_environment_says_it_is_a_sandbox(tarn, standin, daemons,
                                                                                      tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path, env={"IS_SANDBOX": None})
    sid, _ = new_session(standin, tmp_path)
    reply = rpc(standin, sid, "sendMessage", {"content": "hello"})
    assert reply.get("ok") is True and reply["result"]["delivered"] is False, reply
    assert wait_for(lambda: error_notices(standin, sid)), chat_rows(standin, sid)
    (notice,) = error_notices(standin, sid)
    for words in ["cannot be used with root/sudo privileges", "Run the daemon as an ordinary account",
                  "set IS_SANDBOX=1 in this machine's environment store"]:
        assert words in notice, notice
    assert wait_for(lambda: lifecycle_states(standin, sid)[-1:] == ["idle"]), lifecycle_states(standin, sid)
    # Refused before any process: the agent never ran, and nothing starts it again on its own.
    assert not (fake_dir / f"{sid}.jsonl").exists()
    assert sum(f"spawning a fresh agent for {sid}" in ln for ln in d.lines()) == 1, d.lines()

    with open(os.path.join(tarn.home, "env.json"), "w") as f:
        json.dump({"version": 1, "machine": {"vars": {"IS_SANDBOX": "1"}}}, f)
    os.chmod(os.path.join(tarn.home, "env.json"), 0o600)
    reply = rpc(standin, sid, "sendMessage", {"content": "again"})
    assert reply.get("ok") is True and reply["result"]["delivered"] is True, reply
    assert wait_for(lambda: "echo: again" in json.dumps(chat_rows(standin, sid))), chat_rows(standin, sid)
    assert len(error_notices(standin, sid)) == 1


def test_the_real_claude_answers_a_root_daemon_whose_environment_store_says_it_is_a_sandbox(tarn, standin,  # noqa: F811
                                                                                           daemons, tmp_path,
                                                                                           modelapi):
    root = Account(tmp_path)
    claude_daemon(tarn, standin, daemons, root, modelapi, {"IS_SANDBOX": None}, store={"IS_SANDBOX": "1"})
    sid, _ = session(standin, root, "sandboxed")
    send(standin, sid, "hello")
    settle(standin, sid, 1)
    assert wait_for(lambda: last_reply(standin, sid)), chat_rows(standin, sid)
    assert not error_notices(standin, sid)
