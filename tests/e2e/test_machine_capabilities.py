"""`tarn machine capabilities` over the mesh stand-in, with fake machines answering `getMachineInfo`:
published flags (secrets replaced at any depth), none published, a machine that does not answer,
and the choice of a machine by name."""

import json

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1", "email": "op@example.com"})
CAPS = {"apiToken": "x", "limits": {"password": "p", "n": 3, "rows": [{"secret_key": 1}]}, "a": True}


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, TOKEN, bare_id=True)


def info(caps):
    return {"getMachineInfo": [{"result": {"machineId": "m", "metadata": caps}}]}


def test_published_capabilities(client, fake):
    fake("box", "box2", script=info({"capabilities": CAPS}))
    r = client.run("machine", "capabilities", "-m", "box", "--json")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert list(out) == ["machine", "presence", "source", "state", "capabilities", "note"]
    assert (out["machine"], out["source"], out["state"], out["note"]) == ("box", "getMachineInfo", "published", None)
    assert out["capabilities"] == {"a": True, "apiToken": "secret://apiToken",
                                   "limits": {"password": "secret://password", "n": 3,
                                              "rows": [{"secret_key": "secret://secret_key"}]}}
    assert list(out["capabilities"]) == ["a", "apiToken", "limits"]

    r = client.run("machine", "capabilities", "--machine", "box2")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Machine:   box2\nPresence:  ")
    assert ("\nPUBLISHED CAPABILITIES (3):\n"
            "  a         true\n"
            "  apiToken  secret://apiToken\n"
            '  limits    {"password":"secret://password","n":3,"rows":[{"secret_key":"secret://secret_key"}]}\n'
            "\nAny key NOT listed above is ABSENT on that machine") in r.stdout, r.stdout


def test_choice_and_the_states_that_are_not_published(client, fake):
    fake("box1", "box2", script=info({}))
    r = client.run("machine", "capabilities", "-m", "box")
    assert (r.returncode, r.stderr) == (1, "error: 'box' matches 2 machines: box1, box2 — name one exactly\n")
    r = client.run("machine", "capabilities")
    assert (r.returncode, r.stderr) == (1, "error: multiple machines — name one with -m <machine>\n")
    r = client.run("machine", "capabilities", "-m", "zzz")
    assert r.stderr == "error: no machine matching 'zzz' in this workspace\n"

    r = client.run("machine", "capabilities", "-m", "box1", "--json")
    out = json.loads(r.stdout)
    assert (out["state"], out["capabilities"]) == ("none", {})
    assert out["note"].startswith("This machine published NO capabilities at all.\n")

    fake("gone", script={"getMachineInfo": [{"error": "machine asleep"}]})
    r = client.run("machine", "capabilities", "-m", "gone", "--json")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert (out["state"], out["capabilities"]) == ("unreachable", None)
    assert "machine asleep" in out["note"].split("\n\n")[0]
    assert out["note"].endswith("so no capability may be inferred from this in either direction.")
    r = client.run("machine", "capabilities", "-m", "gone")
    assert r.returncode == 0
    assert "\nPUBLISHED CAPABILITIES: NOT KNOWN — that machine did not answer.\n\n  " in r.stdout


def test_what_a_machine_published_prints_as_text(client, fake):
    fake("box", script=info({"capabilities": {"os\x1b[2J": "linux\x1b]0;x\x07", "n": 1}}))
    r = client.run("machine", "capabilities", "-m", "box")
    assert r.returncode == 0, r.stderr
    assert ("\nPUBLISHED CAPABILITIES (2):\n"
            "  n          1\n"
            "  os\\x1b[2J  linux\\x1b]0;x\\x07\n") in r.stdout, r.stdout
    assert "\x1b" not in r.stdout
