"""What the tests with the real agents share: finding an agent as a user's setting or PATH would (else
where scripts/setup installs it, and a clear failure when it is not there), the model-API stand-in on
an address of its own, and reading a session's replies."""

import json
import os
import shutil

import pytest

from harness import StandinProcess
from test_pi import agent_rows
from test_send import rpc

AGENTS = os.environ.get("TARN_AGENTS_DIR", "/opt/tarn-agents")


def real_agent(setting, program):
    """The agent a user would run: the setting's value, else `program` on PATH, else scripts/setup's."""
    for candidate in (os.environ.get(setting), shutil.which(program),
                      os.path.join(AGENTS, "node_modules", ".bin", program)):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    pytest.fail(f"the real {program} is not installed: run scripts/setup, which installs the agents the tests drive")


@pytest.fixture
def modelapi():
    s = StandinProcess(args=("--routes", "modelapi"))
    yield s
    s.stop()


def model_calls(modelapi, path="/v1/messages"):
    return [e for e in modelapi.journal() if e.get("path") == path]


def texts(standin, sid):
    return [b["text"] for r in agent_rows(standin, sid) for b in r["message"]["content"] if b.get("type") == "text"]


def send(standin, sid, content):
    reply = rpc(standin, sid, "sendMessage", {"content": content})
    assert reply.get("ok") is True and reply["result"]["delivered"] is True, reply


def agent_pid(tarn, sid):
    """The pid of the session's agent, from the daemon's record of the agents it spawned."""
    try:
        with open(os.path.join(tarn.home, "agent-claims", f"{sid}.json")) as f:
            return json.load(f)["pid"]
    except (OSError, ValueError, KeyError):
        return None


def alive(pid):
    """True while the process runs: one that has exited but is not yet reaped (its parent gone, a slow
    init) is a zombie, and no longer counts."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False
