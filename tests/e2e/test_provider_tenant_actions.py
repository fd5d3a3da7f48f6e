"""`tarn provider` tenant actions, sweep and orphans on a throwaway host (tests/standins/hostroot): tenant
accounts made by the installed helper, their daemons started by the helper's `start-daemon`. Each test
starts from the same rows: A (ws1, active), B (ws2, removed), C (ws3, active, its daemon stopped)."""

import json
import os
import re

import pytest

import fake_docker
from conftest import TARN
from test_daemon import jwt
from test_host_helper import PY, STANDINS, host, wait_for  # noqa: F401 (`host` is the module's throwaway host)
from tokens import unsigned_jwt

TARN = os.path.abspath(TARN)
STATE = "/root/tenant-actions"
A, B, C = "tarnkit-xa", "tarnkit-xb", "tarnkit-xc"
FAKE_GETENT = os.path.join(STANDINS, "fake_getent")


def row(workspace, account, state="active", by="u1"):
    return {"workspace": workspace, "osUser": account, "machineId": "m-" + account, "state": state,
            "createdAt": 1700000000000, "createdBy": by, "accountCreatedByHost": True}


ROWS = [row("ws1", A), row("ws2", B, "removed"), row("ws3", C)]


def put(host, path, text):
    host.ask({"op": "run", "argv": ["sh", "-c", f'mkdir -p "$(dirname "{path}")" && cat > "{path}"'], "user": None,
              "input": text, "env": {}})


def rows_are(host, rows):
    put(host, STATE + "/host/tenants.json", json.dumps({"version": 1, "tenants": rows}))


def rows_now(host):
    return json.loads(host.ok("cat", STATE + "/host/tenants.json"))["tenants"]


def provider(host, *words, env=None, input=None):
    r = host.ask({"op": "run", "argv": [TARN, "provider", *words], "user": None, "input": input,
                  "env": {"HOME": "/root", "TARN_HOME": STATE, **(env or {})}})
    return r["rc"], r["out"], r["err"]


def daemon_pid(host, account):
    rc, out, _ = host.helper("daemon-status", account, f"/home/{account}/.tarn")
    return out.get("pid") if rc == 0 and out.get("detail") == "supervised" else None


def stop_daemon(host, account):
    host.helper("stop-daemon", account, f"/home/{account}/.tarn")


@pytest.fixture(scope="module")
def box(host):
    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    for account in (A, B, C):
        assert host.helper("ensure-user", account)[0] == 0
    put(host, STATE + "/credentials.json",
        json.dumps({"server": "https://vexil.test", "token": unsigned_jwt(workspace="ws-host")}))
    put(host, STATE + "/host/config.json", json.dumps({"enabled": True, "provider": "os-user", "mappings": {},
                                                       "idleTimeoutSec": 0, "egress": "open", "containers": False}))
    yield host
    for account in (A, B, C):
        stop_daemon(host, account)
        host.helper("destroy-user", account)
    host.run("rm", "-rf", STATE)


@pytest.fixture
def hosted(box):
    rows_are(box, ROWS)
    yield box
    stop_daemon(box, A)


def test_remove_ends_a_tenancy_and_destroys_only_with_yes(hosted):
    host = hosted
    before = host.ok("cat", STATE + "/host/tenants.json")
    rc, out, err = provider(host, "tenant", "remove", "ws1", "--destroy")
    assert rc == 0, err
    assert "\nWOULD DESTROY:\n" in out
    assert out.endswith("\nthis is IRREVERSIBLE, so it is a dry run unless you add --yes: nothing below was done.\n"
                        "To really destroy it:  tarn provider tenant remove ws1 --destroy --yes\n")
    assert host.ok("cat", STATE + "/host/tenants.json") == before

    rc, out, err = provider(host, "tenant", "remove", "ws3")
    assert rc == 0, err
    assert out.endswith("\nRemoved tenant ws3 — account and home retained.\n")
    assert rows_now(host)[2]["state"] == "removed"
    assert host.run("getent", "passwd", C)[0] == 0
    rc, _, err = provider(host, "resume", "ws3")
    assert rc == 1 and err.startswith("error: the tenancy for ws3 was removed"), err

    rows_are(host, ROWS + [row("ws1", "tarnkit-xz", by="u2")])
    rc, _, err = provider(host, "remove", "ws1")
    assert (rc, err) == (1, "error: workspace ws1 has 2 machines on this computer — say whose:\n"
                            f"  --user {'u1':32} {A} (active)\n  --user {'u2':32} tarnkit-xz (active)\n")


def test_suspend_and_restart_act_on_the_real_daemon(hosted):
    host = hosted
    assert host.helper("start-daemon", A, f"/home/{A}/.tarn", "0")[0] == 0
    first = wait_for(lambda: daemon_pid(host, A), "A's daemon never came up")

    rc, out, err = provider(host, "tenant", "restart", "ws1")
    assert rc == 0, err
    lines = out.split("\n")
    assert lines[0] == f"restart ws1 ({A}): stop, then start into its own per-tenant unit"
    assert re.fullmatch(r"  ws1 is serving [0-9a-f]{12} — MESH .+", lines[1]), out
    assert out.endswith("\nrestart: 1 done, 0 skipped, 0 failed\n")
    second = wait_for(lambda: daemon_pid(host, A), "A's daemon did not come back")
    assert second != first

    # A now serves the helper's own build; B is over and C's daemon does not answer.
    rc, out, err = provider(host, "tenant", "upgrade", "--all")
    assert rc == 0, err
    assert re.fullmatch(r"ws1: already serving [0-9a-f]{12} — nothing to upgrade\.", out.split("\n")[0]), out
    assert "ws2: tenancy is over (account retained) — nothing to upgrade.\n" in out
    assert "ws3: NOT UPGRADED — its daemon did not answer" in out
    assert out.endswith("\nupgrade: 0 done, 3 skipped, 0 failed\n")

    rc, out, err = provider(host, "suspend", "ws1", "--dry-run")
    assert rc == 0, err
    assert out.startswith(f"would suspend ws1 ({A})\n  its daemon would be stopped — this is reversible either way")
    assert daemon_pid(host, A) == second
    rc, out, err = provider(host, "suspend", "ws1")
    assert (rc, out) == (0, f"Suspended ws1 ({A}) — account and home kept; `tarn provider resume ws1` starts it "
                            "again.\n"), err
    wait_for(lambda: daemon_pid(host, A) is None, "A's daemon outlived the suspend")
    assert rows_now(host)[0]["state"] == "suspended"


def test_upgrade_needs_the_installed_helper(hosted):
    host = hosted
    helper = "/usr/local/lib/tarn/tarn-hostd"
    host.ok("mv", helper, helper + ".away")
    try:
        rc, _, err = provider(host, "tenant", "upgrade", "--all")
    finally:
        host.ok("mv", helper + ".away", helper)
    assert rc == 1 and err.startswith(f"error: cannot read the installed root helper's build ({helper}), so there "
                                      "is nothing to upgrade a tenant ONTO"), err


def test_relogin_refuses_a_token_of_another_workspace(hosted):
    host = hosted
    cred = f"/home/{A}/.tarn/credentials.json"
    host.helper("write-file", A, cred, "600", input='{"server":"https://vexil.test","token":"old"}')
    put(host, "/root/k", unsigned_jwt(workspace="ws2"))
    rc, _, err = provider(host, "tenant", "relogin", "ws1", "--token-file", "/root/k")
    assert rc == 1 and err.startswith('error: REFUSING to place this credential: it is scoped to "ws2", and the '
                                      'tenancy here is "ws1" — '), err
    rc, _, err = provider(host, "tenant", "relogin", "ws1", "--token-file", "-", input="")
    assert (rc, err) == (1, 'error: "-" is empty — refusing to place an empty credential\n')
    rc, _, err = provider(host, "tenant", "relogin", "ws1")
    assert rc == 1 and err.startswith("error: no token given, and this computer CANNOT MINT one for ws1 — "), err
    assert host.ok("cat", cred) == '{"server":"https://vexil.test","token":"old"}'


def test_sweep_decides_only_from_a_readable_store(hosted):
    host = hosted
    rc, out, err = provider(host, "sweep", "--dry-run")
    assert (rc, out) == (0, "tenants this host claims: 3\n--dry-run: nothing was removed. Re-run without it to "
                            "reclaim.\n"), err
    rc, out, err = provider(host, "sweep")
    assert (rc, out) == (0, "tenants this host claims: 3\nnothing to reclaim — every object this host owns is "
                            "claimed by a tenant.\n"), err
    put(host, STATE + "/host/tenants.json", "not json")
    rc, _, err = provider(host, "sweep")
    assert rc == 1 and err.startswith(f"error: refusing to sweep: {STATE}/host/tenants.json exists but no tenant "
                                      "could be read from it."), err


def test_orphans_lists_and_reclaims_an_account_no_row_claims(hosted):
    host = hosted
    for destroy in (["--destroy", "tarnkit-old"], ["--destroy=tarnkit-old"]):
        host.ok("useradd", "-m", "tarnkit-old")
        rc, out, err = provider(host, "orphans")
        assert rc == 0, err
        assert "\nOrphans — no tenancy claims these (1):\n  tarnkit-old\n" in out
        assert f"\nRetained — tombstones holding an account on purpose (1):\n  {B}  (workspace ws2)\n" in out
        rc, out, err = provider(host, "orphans", *destroy)
        assert (rc, out) == (0, 'Destroyed orphaned account "tarnkit-old" and its home directory.\n'), err
        assert host.run("getent", "passwd", "tarnkit-old")[0] == 2

    host.ok("mkdir", "-p", "/tmp/fakegetent")
    host.ok("ln", "-sf", FAKE_GETENT, "/tmp/fakegetent/getent")
    rc, out, err = provider(host, "orphans", env={
        "PATH": "/tmp/fakegetent:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "FAKE_GETENT": "noenum"})
    assert rc == 0, err
    assert "  (getent did not enumerate the passwd database on this host — on macOS it never\n" in out
    assert "\nOrphans: cannot say — the account list above is empty because this host did not\n" in out
    assert "Orphans: none" not in out


def test_relogin_places_a_credential_and_proves_the_tenant_is_on_the_mesh(hosted):
    host = hosted
    ready = host.ask({"op": "spawn", "id": "standin", "argv": [PY, os.path.join(STANDINS, "server.py")], "user": None})
    url = f"http://127.0.0.1:{json.loads(ready['line'])['port']}"
    try:
        put(host, STATE + "/credentials.json",
            json.dumps({"server": url, "token": jwt({"sub": "owner", "workspace": "ws-host"})}))
        token = jwt({"sub": "u1", "workspace": "ws1"})
        rc, out, err = provider(host, "tenant", "relogin", "ws1", "--token-file", "-", input=token + "\n")
        assert rc == 0, (out, err)
        cred = f"/home/{A}/.tarn/credentials.json"
        assert out == (f"Re-enrol ws1 ({A})\n  token scope   ws1 — matches this tenancy\n"
                       f"  would write   /home/{A}/.tarn/credentials.json (owned by {A}, 0600)\n"
                       "  then          restart it, and ask the tenant whether it is on the mesh\n"
                       "  placed.\n  restarted.\n  MESH online\n")
        assert host.ok("stat", "-c", "%a %U", cred).split() == ["600", A]
        assert json.loads(host.ok("cat", cred))["token"] == token
    finally:
        # The daemon first: its open link would hold the stand-in's shutdown.
        stop_daemon(host, A)
        put(host, STATE + "/credentials.json",
            json.dumps({"server": "https://vexil.test", "token": unsigned_jwt(workspace="ws-host")}))
        host.ask({"op": "close", "id": "standin"})


def test_sweep_removes_only_unclaimed_containers_of_this_host(tarn, tmp_path):
    def tenant(name, machine="m-1"):
        return {"name": "tarnkit-tenant-" + name, "image": "i",
                "labels": {"io.vexil.tarn.sandbox": "tenant", "io.vexil.tarn.machine": machine}}

    env = fake_docker.setup(tmp_path, containers=[tenant("ws1-kept"), tenant("gone"), tenant("other", "m-2")])
    env["TARNKIT_MACHINE_ID"] = "m-1"
    os.makedirs(os.path.join(tarn.home, "host"))
    with open(os.path.join(tarn.home, "host", "config.json"), "w") as f:
        json.dump({"enabled": True, "provider": "container", "mappings": {}}, f)
    with open(os.path.join(tarn.home, "host", "tenants.json"), "w") as f:
        json.dump({"version": 1, "tenants": [row("ws1", "ws1-kept")]}, f)

    log = env["FAKE_DOCKER_LOG"]
    r = tarn.run("provider", "sweep", "--dry-run", env=env)
    assert (r.returncode, r.stdout) == (0, "tenants this host claims: 1\n--dry-run: nothing was removed. Re-run "
                                           "without it to reclaim.\n"), r.stderr
    assert not os.path.exists(log)

    r = tarn.run("provider", "sweep", env=env)
    assert (r.returncode, r.stdout) == (0, "tenants this host claims: 1\nreclaimed 1 object(s):\n"
                                           "  tarnkit-tenant-gone\n"), r.stderr
    with open(env["FAKE_DOCKER_STATE"]) as f:
        left = sorted(c["name"] for c in json.load(f)["containers"])
    assert left == ["tarnkit-tenant-other", "tarnkit-tenant-ws1-kept"]
