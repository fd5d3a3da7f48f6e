"""The workspace inventory as the built tarn gathers it (read through `tarn brief --json`), from a
client state directory logged in to the stand-in with fake machines beside it: a node that answers
only after its limit is named as timed out while the others' sessions stay, and a refused roster
asks no node and names both kinds it could not tell."""

import json

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1", "email": "op@example.com", "permission": "admin"})


def rows(name):
    return [{"sessionId": f"{name}-1", "active": True, "directory": f"/nonexistent/{name}"}]


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


@pytest.fixture
def fakes(standin):
    yield from fake_machines(standin, TOKEN, mounts=[])


def node_calls(standin):
    return [e["path"] for e in standin.journal()
            if e.get("kind") == "http" and e.get("method") == "POST" and "/services/" in e.get("path", "")]


def test_a_node_past_its_limit_is_named_and_the_others_stay(client, standin, fakes):
    fakes("quick", rows=rows("quick"))
    fakes("slow", rows=rows("slow"), script={"listSessions": [{"delay_ms": 41000, "result": {"sessions": rows("slow")}}]})
    r = client.run("brief", "--json", timeout=120)
    assert r.returncode == 0, r.stderr
    b = json.loads(r.stdout)
    # The warning comes only from the deadline: an awaited late answer would have listed slow-1.
    assert b["warnings"] == ["slow: listSessions timed out after 40s"]
    assert b["couldNotRead"] == ["session"]
    assert b["running"] == [{"ref": "@session/quick-1", "node": "quick", "topic": "/nonexistent/quick"}]
    assert [m["ref"] for m in b["machines"]] == ["@node/quick", "@node/slow"]


def test_a_refused_roster_asks_no_node(client, standin, fakes):
    fakes("a", rows=rows("a"))
    standin.switch(services_status=[401, "invalid_grant"])
    r = client.run("brief", "--json")
    assert r.returncode == 0, r.stderr
    b = json.loads(r.stdout)
    assert b["warnings"] == ["service roster unavailable: HTTP 401: invalid_grant"]
    assert b["couldNotRead"] == ["node", "service"]
    assert (b["machines"], b["running"]) == ([], [])
    assert node_calls(standin) == []


def test_the_roster_makes_the_nodes_and_only_present_ones_are_asked(client, standin, fakes):
    fakes("studio", config={"machineId": "m1", "name": "Studio"}, rows=rows("studio"))
    fakes("t1", "t2", config={"name": "twin"})
    standin.switch(services_extra=[
        {"id": "tarnkit-machine-studio-k", "presence": "PRESENT",
         "config": {"type": "tarnkit-machine", "impl": "keplard", "machineId": "m1"}},
        {"id": "tarnkit-machine-lone", "presence": "PRESENT", "config": {"type": "tarnkit-machine", "impl": "keplard"}},
        {"id": "tarnkit-browser-chrome", "presence": "PRESENT", "config": {"type": "tarnkit-browser", "name": "chrome"}},
        {"id": "db", "presence": "PRESENT", "config": {"type": "postgres"}, "schema": {"methods": ["query"]}}])
    standin.reset()
    r = client.run("brief", "--json")
    assert r.returncode == 0, r.stderr
    b = json.loads(r.stdout)
    # One node for the connector and rescue entries of m1; the twins stay two; the service is no node.
    assert [m["ref"] for m in b["machines"]] == ["@node/Studio", "@node/chrome", "@node/lone", "@node/twin",
                                                 "@node/twin"]
    assert b["running"] == [{"ref": "@session/studio-1", "node": "Studio", "topic": "/nonexistent/studio"}]
    assert (b["couldNotRead"], b["warnings"]) == ([], [])
    asked = sorted(p.rsplit("/", 2)[1] for p in node_calls(standin) if p.endswith("/listSessions"))
    assert asked == ["tarnkit-machine-studio", "tarnkit-machine-t1", "tarnkit-machine-t2"]
