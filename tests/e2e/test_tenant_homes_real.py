"""Tenant homes as containers against a real runtime (a private podman service, see
tests/standins/realdocker.py), driven through tests/helpers/tenant_homes.cpp: a tenant container
started from an image made here reports its pid, stopping removes it, stopping again and destroying
still succeed, the orphan sweep removes a labelled tenant no row refers to, and two tenants cannot
reach each other although the runtime ignores the shared network's isolation option. The test makes
`tarnkit-tenants` itself, as an operator whose `docker` command refuses the option would. The built
`tarn provider orphans` names a half-made tenant and `--destroy` removes its container and
directory. Last, a tenant whose daemon answers its control socket under another id is stopped by
the next supervision pass."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import TARN
from realdocker import RealDocker
from tokens import unsigned_jwt

HELPER = str(Path(TARN).parent / "tenant-homes")
IMAGE = "localhost/tarn-tenant:1"
GET = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -w 2 {} 8080 | sed -n 1p || true"


@pytest.fixture
def real():
    with RealDocker() as rt:
        rt.service_image(IMAGE, ["sh", "sleep", "nc", "httpd", "printf", "sed"], ["sleep", "3600"])
        rt.docker("network", "create", "tarnkit-tenants")
        yield rt


def homes(real, root, verb, *args, machine="m1"):
    r = subprocess.run([HELPER, str(root), machine, IMAGE, verb, *args], capture_output=True, text=True,
                       env=dict(os.environ, **real.env), timeout=180, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout), r.stderr


def address(real, container, network):
    return real.docker("inspect", "--format", f'{{{{(index .NetworkSettings.Networks "{network}").IPAddress}}}}',
                       container).stdout.strip()


def test_a_tenant_container_starts_reports_its_pid_stops_and_an_orphan_is_swept(tmp_path, real):
    root = tmp_path / "tenants"
    said, _ = homes(real, root, "start", "alice")
    assert said == {"ok": True}, said
    pid = int(real.docker("inspect", "--format", "{{.State.Pid}}", "tarnkit-tenant-alice").stdout)
    said, _ = homes(real, root, "status", "alice")
    assert said == {"ok": True, "running": True, "pid": pid, "detail": "container tarnkit-tenant-alice (running)"}
    assert (root / "alice" / "home" / "work").is_dir()

    said, _ = homes(real, root, "stop", "alice")
    assert said == {"ok": True}, said
    assert "tarnkit-tenant-alice" not in real.names()
    said, _ = homes(real, root, "status", "alice")
    assert said == {"ok": True, "running": False, "pid": None, "detail": "no container"}
    # Gone already, in the runtime's own words: still a success, and so is removing the home.
    assert homes(real, root, "stop", "alice")[0] == {"ok": True}
    assert homes(real, root, "destroy", "alice")[0] == {"ok": True}
    assert not (root / "alice").exists()

    assert homes(real, root, "start", "bob")[0] == {"ok": True}
    real.docker("run", "-d", "--name", "tarnkit-tenant-carol", "--label", "io.vexil.tarn.sandbox=tenant", IMAGE)
    said, err = homes(real, root, "sweep", "alice")
    assert said == {"ok": True, "swept": ["tarnkit-tenant-bob"]}, said
    assert "[host] orphan sweep: removing tarnkit-tenant-bob — no tenant row refers to it" in err
    assert "1 tenant container(s) carry no machine label" in err
    assert real.names() == ["tarnkit-tenant-carol"]


def test_two_tenants_cannot_reach_each_other_and_each_keeps_its_own_network(tmp_path, real):
    root = tmp_path / "tenants"
    for name in ("alice", "bob"):
        assert homes(real, root, "start", name)[0] == {"ok": True}
    # The shared network reads back without the option, so each tenant has a bridge of its own,
    # one with a way out.
    for name in ("alice", "bob"):
        net = f"tarnkit-tenant-net-{name}"
        assert address(real, f"tarnkit-tenant-{name}", net), name
        assert real.docker("network", "inspect", "--format", "{{.Internal}}", net).stdout.strip() == "false"
        labels = json.loads(real.docker("network", "inspect", "--format", "{{json .Labels}}", net).stdout)
        assert labels == {"io.vexil.tarn.sandbox": "tenant-net", "io.vexil.tarn.machine": "m1"}

    real.docker("exec", "-d", "tarnkit-tenant-bob", "httpd", "-f", "-p", "8080", "-h", "/")
    real.docker("run", "-d", "--name", "beside-alice", "--network", "tarnkit-tenant-net-alice", IMAGE,
                "httpd", "-f", "-p", "8080", "-h", "/")
    bob = address(real, "tarnkit-tenant-bob", "tarnkit-tenant-net-bob")
    beside = address(real, "beside-alice", "tarnkit-tenant-net-alice")

    def get(frm, addr):
        return real.docker("exec", frm, "sh", "-c", GET.format(addr), check=False).stdout.strip()

    def answers(frm, addr):
        deadline = time.monotonic() + 60
        while not get(frm, addr).startswith("HTTP/1."):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)
        return True

    # bob answers on his own network once his server is up; the same request from alice gets
    # nothing, while alice still reaches what is on hers.
    assert answers("tarnkit-tenant-bob", bob), "bob's server never came up"
    assert answers("tarnkit-tenant-alice", beside)
    assert get("tarnkit-tenant-alice", bob) == ""

    for name in ("alice", "bob"):
        assert homes(real, root, "stop", name)[0] == {"ok": True}
    nets = real.docker("network", "ls", "--format", "{{.Name}}").stdout.split()
    assert "tarnkit-tenant-net-bob" not in nets


def test_a_half_made_container_tenant_is_an_orphan_that_orphans_destroy_removes(tarn, real):
    # A provisioning cut short before its row left a tenant's directory, with the enroller's token
    # in it, and its container running; a finished tenancy stands beside it.
    with open(os.path.join(tarn.home, "credentials.json"), "w") as f:
        json.dump({"server": "https://vexil.test", "token": unsigned_jwt(workspace="ws1")}, f)
    os.makedirs(os.path.join(tarn.home, "host"))
    with open(os.path.join(tarn.home, "host", "config.json"), "w") as f:
        json.dump({"enabled": True, "provider": "container"}, f)
    with open(os.path.join(tarn.home, "host", "tenants.json"), "w") as f:
        json.dump({"version": 1, "tenants": [{"workspace": "ws2", "osUser": "tn-live", "machineId": "m-ws2",
                                              "state": "active", "createdAt": 1700000000000}]}, f)
    root = Path(tarn.home) / "tenants"
    for name in ("tn-half", "tn-live"):
        assert homes(real, root, "start", name)[0] == {"ok": True}
    token = root / "tn-half" / "home" / ".tarn" / "credentials.json"
    token.parent.mkdir(parents=True, exist_ok=True)
    token.write_text(json.dumps({"server": "https://vexil.test", "token": "enroller-token"}))

    r = tarn.run("provider", "orphans", env=real.env)
    assert r.returncode == 0, r.stderr
    assert "\nOrphans — no tenancy claims these (1):\n  tn-half\n" in r.stdout, r.stdout
    assert "tn-live" not in r.stdout

    r = tarn.run("provider", "orphans", "--destroy", "tn-live", env=real.env)
    assert r.returncode == 1 and "belongs to a live tenancy, not an orphan" in r.stderr, r.stderr
    r = tarn.run("provider", "orphans", "--destroy", "tn-half", env=real.env, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ('Stopped the daemon of orphaned account "tn-half".\n'
                        'Destroyed orphaned account "tn-half" and its home directory.\n')
    assert not (root / "tn-half").exists()
    assert real.names() == ["tarnkit-tenant-tn-live"]
    assert (root / "tn-live" / "home" / "work").is_dir()


LISTENER = "localhost/tarn-tenant-listener:1"


def test_a_tenant_container_answering_under_another_id_is_stopped_at_the_next_pass(tmp_path, real):
    # A tenant image made from local files, whose daemon stands in as one answering its control
    # socket under an id that is not its tenancy's.
    real.program_image(LISTENER, HELPER, ["/program", "listen", "/home/tarn/.tarn/daemon.sock", "m-other"])
    root = tmp_path / "tenants"

    def run(verb, *args):
        r = subprocess.run([HELPER, str(root), "m1", LISTENER, verb, *args], capture_output=True, text=True,
                           env=dict(os.environ, **real.env), timeout=180, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout), r.stderr

    assert run("start", "alice")[0] == {"ok": True}
    socket_at = root / "alice" / "home" / ".tarn" / "daemon.sock"
    deadline = time.monotonic() + 60
    while not socket_at.exists():
        assert time.monotonic() < deadline, "the tenant's daemon never listened"
        time.sleep(0.2)
    first = real.docker("inspect", "--format", "{{.Id}}", "tarnkit-tenant-alice").stdout.strip()
    said, err = run("supervise", "alice", "m-host", str(tmp_path / "state"))
    assert said == {"ok": True, "supervised": 1, "restarted": 1}, (said, err)
    assert "[host] stopped the daemon of alice (ws): it answered as m-other, not as its tenancy's alice" in err, err
    assert real.docker("inspect", "--format", "{{.Id}}", "tarnkit-tenant-alice").stdout.strip() != first
    assert run("stop", "alice")[0] == {"ok": True}
