"""Tenant homes as accounts through the installed root helper, and the host's account inventory,
on a throwaway host (tests/standins/hostroot): tests/helpers/helper_homes.cpp runs each operation
as the host does, as root (the helper run directly) or as an account (through `sudo -n`)."""

import json
import os
from pathlib import Path

import pytest

from conftest import TARN
from test_host_helper import STANDINS, host, wait_for  # noqa: F401 (`host` is the module's throwaway host)

TARN = os.path.abspath(TARN)
DRIVER = str(Path(TARN).parent / "helper-homes")
FAKE_GETENT = os.path.join(STANDINS, "fake_getent")
TENANT = "tarnkit-ws1-0a1b2c3d"
STATE = f"/home/{TENANT}/.tarn"


@pytest.fixture(scope="module")
def installed(host):
    """The throwaway host with the helper installed for `owner`, and alice listed for adoption."""
    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    host.ok("mkdir", "-p", "/etc/tarn")
    host.ok("sh", "-c", "echo alice > /etc/tarn/hostd-accounts")
    return host


def homes(host, *args, user=None, env=None):
    """One driver run: (its JSON line, everything it printed before that line)."""
    r = host.ask({"op": "run", "argv": [DRIVER, *args], "user": user, "input": None,
                  "env": dict(host.env, **(env or {}))})
    assert r["rc"] == 0, r
    *before, last = r["out"].splitlines()
    return json.loads(last), "".join(line + "\n" for line in before)


def running(host, account):
    def up():
        got, _ = homes(host, "status", account)
        return got["status"] if got["ok"] and got["status"].get("detail") == "supervised" else None
    return wait_for(up, f"the daemon of {account} never came up")


def idle(host, account):
    # The starter waits a while for a mesh link; the account is busy until it is gone too.
    wait_for(lambda: host.run("pgrep", "-u", account)[0] == 1, f"{account} still runs processes")


def test_a_created_home_gets_its_credential_and_runs_its_daemon(installed):
    host = installed
    got, _ = homes(host, "ensure", "ws1", TENANT, "m1")
    assert got == {"ok": True, "home": {"account": TENANT, "home": f"/home/{TENANT}", "state_dir": STATE,
                                        "uid": got["home"]["uid"], "created": True}}
    assert got["home"]["uid"] >= 1000

    assert homes(host, "place", TENANT, "https://vexil.test", " tok ", " m1 ")[0] == {"ok": True}
    files = {"credentials.json": ("600", '{"server":"https://vexil.test","token":" tok "}'),
             "machine-id": ("644", "m1"),
             ".env": ("600", "VEXIL_SERVER_URL=https://vexil.test\nVEXIL_TOKEN= tok \n")}
    for name, (mode, content) in files.items():
        assert host.ok("stat", "-c", "%U %a", f"{STATE}/{name}") == f"{TENANT} {mode}\n", name
        assert host.ok("cat", f"{STATE}/{name}") == content, name
    assert host.run("test", "-e", f"{STATE}/display-name")[0] == 1

    got, _ = homes(host, "place", "tarnkit-ws1-0a1b2c3d", "https://other.test", "   ", "m9", "Box")
    assert got == {"ok": False, "error": "refusing to place an empty credential"}
    assert host.ok("cat", f"{STATE}/credentials.json") == files["credentials.json"][1]
    assert host.run("test", "-e", f"{STATE}/display-name")[0] == 1

    # Starting gives the tenant this computer's sandbox image first.
    assert homes(host, "start", TENANT, "600", env={"TARN_SANDBOX_IMAGE": "img:1"})[0] == {"ok": True}
    assert json.loads(host.ok("cat", f"{STATE}/sandbox.json")) == {"image": "img:1"}
    status = running(host, TENANT)
    assert status["running"] is True and list(status) == ["running", "pid", "detail"]
    assert host.ok("ps", "-o", "user=", "-p", str(status["pid"])).strip() == TENANT

    assert homes(host, "stop", TENANT)[0] == {"ok": True}
    assert homes(host, "status", TENANT)[0] == {"ok": True, "status": {"running": False}}
    idle(host, TENANT)


def test_the_mesh_probe_reports_what_it_could_not_measure(installed):
    host = installed
    homes(host, "ensure", "ws4", "tarnkit-probe", "m4")
    state = "/home/tarnkit-probe/.tarn"
    host.ok("mkdir", "-m", "700", state, user="tarnkit-probe")
    got, _ = homes(host, "probe", "tarnkit-probe")
    assert got["ok"] is False
    assert got["error"].startswith(
        f"privileged helper `mesh-probe` failed: error: its control socket {state}/daemon.sock did not answer: "), got

    started = host.ask({"op": "spawn", "id": "probe", "user": "tarnkit-probe", "argv": [
        "/usr/bin/python3", os.path.join(STANDINS, "fake_daemon.py"), "--socket", state + "/daemon.sock",
        "--journal", state + "/journal", "--mode", "reply", "--reply", '{"ok":true,"mesh_links":[],"x":1}\n']})
    assert "socket" in started["line"]
    try:
        got, _ = homes(host, "probe", "tarnkit-probe")
    finally:
        host.ask({"op": "close", "id": "probe"})
    assert got == {"ok": True, "reply": {"mesh_links": []}}


def test_destroy_removes_only_an_account_the_host_created(installed):
    host = installed
    got, _ = homes(host, "ensure", "ws2", "alice", "m2")
    assert got["ok"] and got["home"]["created"] is False and got["home"]["state_dir"] == "/home/alice/.tarn"
    assert homes(host, "start", "alice", "0")[0] == {"ok": True}
    running(host, "alice")

    # Told it was adopted, the host stops it and refuses to remove it.
    assert homes(host, "destroy", "alice", "0", "1")[0] == {
        "ok": False,
        "error": 'refusing to destroy account "alice": it pre-existed this host and was adopted, not created'}
    assert homes(host, "status", "alice")[0]["status"] == {"running": False}
    assert host.run("getent", "passwd", "alice")[0] == 0
    idle(host, "alice")

    homes(host, "ensure", "ws1", TENANT, "m1")
    assert homes(host, "destroy", TENANT, "1", "1")[0] == {"ok": True}
    assert host.run("getent", "passwd", TENANT)[0] == 2
    assert host.run("test", "-e", f"/home/{TENANT}")[0] == 1
    assert homes(host, "find", TENANT)[0] == {"ok": True, "home": None}

    host.ok("useradd", "-u", "500", "svc-low")
    assert homes(host, "find", "svc-low")[0] == {
        "ok": False, "error": 'refusing to provision into privileged account "svc-low" (uid 500)'}


def test_only_the_helpers_admin_reaches_it_through_sudo(installed):
    host = installed
    got, _ = homes(host, "ensure", "ws3", "tarnkit-ws3-00000000", "m3", user="owner")
    assert got["ok"] and got["home"]["created"] is True, got
    assert host.run("getent", "passwd", "tarnkit-ws3-00000000")[0] == 0

    got, _ = homes(host, "ensure", "ws3", "tarnkit-ws3-11111111", "m3", user="bob")
    assert got == {"ok": False, "error": "privileged helper `ensure-user` failed: sudo: a password is required"}
    assert host.run("getent", "passwd", "tarnkit-ws3-11111111")[0] == 2


def test_inventory_classes_accounts_and_reclaims_only_an_idle_orphan(installed):
    host = installed
    for name in ("tarnkit-b", "tarnkit-a", "ci-runner", "tarnkit-c"):
        host.ok("useradd", "--create-home", name)
    inv = "/root/inv"
    host.ok("mkdir", "-p", f"{inv}/host")
    tenants = {"version": 1, "tenants": [{"workspace": "ws-b", "osUser": "tarnkit-b", "machineId": "m-b",
                                          "state": "removed", "createdAt": 1}]}
    config = {"enabled": True, "provider": "os-user", "mappings": {"u-c": "tarnkit-c"}, "idleTimeoutSec": 0,
              "egress": "open", "containers": False}
    for name, doc in (("tenants.json", tenants), ("config.json", config)):
        rc, _, err = host.run("tee", f"{inv}/host/{name}", input=json.dumps(doc))
        assert rc == 0, err

    got, _ = homes(host, "inventory", inv)
    assert got["ok"] and got["readable"] is True
    mine = [r for r in got["rows"] if r["account"] in ("tarnkit-a", "tarnkit-b", "tarnkit-c", "ci-runner")]
    assert mine == [{"kind": "orphan", "detail": None, "account": "tarnkit-a"},
                    {"kind": "tombstone", "detail": "ws-b", "account": "tarnkit-b"},
                    {"kind": "mapped", "detail": "u-c", "account": "tarnkit-c"}]
    assert [r["account"] for r in got["rows"]] == sorted(r["account"] for r in got["rows"])

    host.ok("mkdir", "-p", "/tmp/fakegetent")
    host.ok("ln", "-sf", FAKE_GETENT, "/tmp/fakegetent/getent")
    got, _ = homes(host, "inventory", inv, env={
        "PATH": "/tmp/fakegetent:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "FAKE_GETENT": "noenum"})
    assert got == {"ok": True, "readable": False, "rows": []}

    assert homes(host, "reclaim", inv, "tarnkit-b")[0]["error"].startswith(
        '"tarnkit-b" is a retained tombstone for workspace "ws-b", not an orphan.')
    assert homes(host, "reclaim", inv, "tarnkit-c")[0]["error"].startswith(
        '"tarnkit-c" is bound to "u-c" by an administrator\'s mapping, not an orphan')

    # What listens on the account's control socket, as the account, is a running daemon: stopped
    # through the helper, then the account goes with every process it still has.
    rc, _, err = host.run(TARN, "__host_helper", "write-file", "tarnkit-a", "/home/tarnkit-a/.tarn/notes", "600",
                          input="x")
    assert rc == 0, err
    listen = ("import os, socket, time; s = socket.socket(socket.AF_UNIX); s.bind('/home/tarnkit-a/.tarn/daemon.sock'); "
              "s.listen(8); print(os.getpid(), flush=True); time.sleep(1000)")
    host.ask({"op": "spawn", "id": "own", "user": "tarnkit-a", "argv": ["/usr/bin/python3", "-c", listen]})
    got, printed = homes(host, "reclaim", inv, "tarnkit-a")
    host.ask({"op": "close", "id": "own"})
    assert got == {"ok": True}
    assert printed == ('Stopped the daemon of orphaned account "tarnkit-a".\n'
                       'Destroyed orphaned account "tarnkit-a" and its home directory.\n')
    assert host.run("getent", "passwd", "tarnkit-a")[0] == 2
    assert host.run("getent", "passwd", "ci-runner")[0] == 0
