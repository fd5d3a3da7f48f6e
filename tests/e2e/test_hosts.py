"""`tarn hosts` from a client state directory of the same account as a daemon logged in as machine
`box` of ws-1, beside a fake machine `gpu` in ws-2 (shared with the account) and `old` in ws-1 with
no presence: the rows of both workspaces, a failing shared listing, the word refusal, and the probe
of every host at once."""

import json
import os

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt
from test_lend import registered
from test_machine import connected, daemons, login, wait_for  # noqa: F401  (fixtures)

TOKEN = jwt({"sub": "u1", "workspace": "ws-1"})
WS2_TOKEN = jwt({"sub": "u1", "workspace": "ws-2", "via": "attachment"})
SHARED = {"invitations": [], "workspaces": [],
          "hosts": [{"workspace": "ws-2", "capabilities": {"canCreateMachine": True}},
                    {"workspace": "ws-3", "capabilities": {"canCreateMachine": False}}]}


@pytest.fixture
def world(tarn, tmp_path, standin, daemons):
    """The client, with box, gpu and old listed; gpu's script and exec ledger as the test asks."""
    login(tarn, standin)
    d = daemons({"TARNKIT_MACHINE_ID": "box"})
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    # The machine service registers after the link is up; a listing asked before then has no box.
    assert wait_for(lambda: registered(standin, "tarnkit-machine-box")), d.lines()
    client = logged_in_client(tmp_path, standin, TOKEN)
    # ws-2 is also served on the client, with a credential of its own: its hosts are dialled with it.
    os.makedirs(os.path.join(client.home, "workspaces"))
    with open(os.path.join(client.home, "workspaces", "ws-2.json"), "w") as f:
        json.dump({"server": standin.url, "token": WS2_TOKEN}, f)
    standin.switch(shared=SHARED, services_extra=[
        {"id": "tarnkit-machine-old", "config": {"type": "tarnkit-machine"}, "presence": ""}])
    machines = fake_machines(standin, TOKEN)
    start = next(machines)

    def gpu(**flags):
        start("gpu", ws="ws-2", **flags)
    gpu.box = d  # the host daemon itself, for a test that kills it
    yield client, gpu
    next(machines, None)


ROWS = ['  box  ·  machine  ·  PRESENT    →  tarn ssh box "<cmd>"',
        '  gpu  ·  machine  ·  PRESENT  ·  in ws-2    →  tarn ssh gpu "<cmd>"',
        '  old  ·  machine  ·  unreachable    →  tarn ssh old "<cmd>"']


def test_hosts_lists_own_and_shared_workspaces(world, standin):
    client, gpu = world
    gpu(exec_ledger=True)
    r = client.run("hosts")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ROWS

    r = client.run("hosts", "--json", "--session", "s-1")
    assert r.returncode == 0, r.stderr
    rows = json.loads(r.stdout)
    assert [(h["name"], h["workspace"], h["presence"]) for h in rows] == [
        ("box", "ws-1", "PRESENT"), ("gpu", "ws-2", "PRESENT"), ("old", "ws-1", "")]
    assert list(rows[0]) == ["name", "kind", "presence", "serviceId", "workspace"]
    assert rows[1]["serviceId"] == "tarnkit-machine-gpu"
    assert "(--session is no longer used: machines and browsers belong to the workspace" in r.stderr
    # ws-2 is listed with its own credential.
    listings = [e for e in standin.journal() if e.get("path") == "/ws-2/services" and e.get("method") == "GET"]
    assert listings and ["authorization", f"Bearer {WS2_TOKEN}"] in listings[-1]["headers"]

    standin.switch(shared={"status": 500, "json": {"error": "down"}})
    r = client.run("hosts")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [ROWS[0], ROWS[2]]

    r = client.run("hosts", "frob")
    assert r.returncode == 1
    assert ("tarn hosts takes no subcommand (got 'frob') — did you mean `tarn provider frob`, which manages sharing "
            "THIS computer?") in r.stderr
    r = client.run("hosts", "-w")
    assert r.returncode == 1 and "(got '-w')" in r.stderr


def test_hosts_probe_reports_every_host_and_still_succeeds(world):
    client, gpu = world
    gpu(script={"execPing": ["hang"]})
    r = client.run("hosts", "--probe")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("  box  ·  machine  ·  PRESENT  ·  ✓ ok (") and lines[0].endswith(
        'ms)    →  tarn ssh box "<cmd>"')
    assert lines[1].startswith("  gpu  ·  machine  ·  PRESENT  ·  in ws-2  ·  ✗ dispatch-stalled (")
    assert lines[2] == "      ↳ execPing: no reply within 10s (client deadline)"
    assert lines[3].startswith("  old  ·  machine  ·  unreachable  ·  ✗ ")
    assert lines[4].startswith("      ↳ ") and len(lines) == 5

    r = client.run("hosts", "--probe", "--json")
    assert r.returncode == 0, r.stderr
    probes = {h["name"]: h["probe"] for h in json.loads(r.stdout)}
    assert probes["box"]["ok"] is True and probes["gpu"]["verdict"] == "dispatch-stalled"
    assert list(probes["box"]) == ["host", "ok", "verdict", "detail", "presence", "ms", "info"]
