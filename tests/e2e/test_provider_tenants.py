"""`tarn provider tenants` and `tarn provider tenant show` on a throwaway host (tests/standins/hostroot):
tenant accounts made by the installed helper, each tenant daemon a stand-in (fake_daemon.py) answering
the status request on `<tenant state>/daemon.sock` as its own account, its `daemon.pid` naming it."""

import contextlib
import json
import os

import pytest

from conftest import TARN
from test_host_helper import PY, STANDINS, host  # noqa: F401 (`host` is the module's throwaway host)
from tokens import unsigned_jwt

TARN = os.path.abspath(TARN)
STATE = "/root/tenants-view"
LONG_ID = "m-0123456789abcdef0123456789ab"  # 30 characters
A, B, C, D = "tarnkit-ta", "tarnkit-tb", "tarnkit-tc", "tarnkit-td"
TOO_OLD = ("its daemon answered but reports no mesh_links — too old a build to report reachability; restart it onto "
           "this one (`tarn provider tenant restart <sel>`)")
NOT_ANSWERED = "NOT MEASURED — its daemon did not answer"


def tenant_row(workspace, account, machine_id, state="active", label=None):
    row = {"workspace": workspace, "osUser": account, "machineId": machine_id, "state": state,
           "createdAt": 1700000000000, "createdBy": "u1", "accountCreatedByHost": True}
    if label:
        row["label"] = label
    return row


def put(host, path, text):
    host.ask({"op": "run", "argv": ["sh", "-c", f'mkdir -p "$(dirname "{path}")" && cat > "{path}"'], "user": None,
              "input": text, "env": {}})


def plant_state(host, state, rows):
    put(host, state + "/credentials.json",
        json.dumps({"server": "https://vexil.test", "token": unsigned_jwt(workspace="ws1")}))
    put(host, state + "/host/config.json", json.dumps({"enabled": True, "provider": "os-user", "mappings": {},
                                                       "idleTimeoutSec": 0, "egress": "open", "containers": False}))
    put(host, state + "/host/tenants.json", json.dumps({"version": 1, "tenants": rows}))


@pytest.fixture(scope="module")
def box(host):
    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    for account in (A, B, C, D):
        assert host.helper("ensure-user", account)[0] == 0
    assert host.helper("destroy-user", D)[0] == 0  # D's account is deleted; its row stays
    plant_state(host, STATE, [
        tenant_row("wsA", A, LONG_ID, label="alpha"), tenant_row("wsB", B, "m-b"),
        tenant_row("wsC", C, "m-c", "removed"), tenant_row("wsD", D, "m-d")])
    yield host
    for account in (A, B, C):
        host.helper("destroy-user", account)
    host.run("rm", "-rf", STATE)


@contextlib.contextmanager
def daemon(host, account, **status):
    """A stand-in daemon of `account` answering every status request with `status`; gives its pid."""
    state = f"/home/{account}/.tarn"
    reply = json.dumps({"ok": True, **status}) + "\n"
    host.ok("mkdir", "-p", "-m", "700", state, user=account)
    started = host.ask({"op": "spawn", "id": account, "user": account, "argv": [
        PY, os.path.join(STANDINS, "fake_daemon.py"), "--socket", state + "/daemon.sock", "--journal",
        state + "/journal", "--mode", "reply", "--reply", reply]})
    assert "socket" in started["line"], started
    try:
        pid = host.ok("pgrep", "-u", account, "-f", "fake_daemon.py").split()[0]
        assert host.helper("write-file", account, state + "/daemon.pid", "600", input=pid + "\n")[0] == 0
        yield int(pid)
    finally:
        host.ask({"op": "close", "id": account})
        host.run("rm", "-f", state + "/daemon.sock", state + "/daemon.pid")


def links(workspace, state, detail=None):
    return [{"workspace": workspace, "state": state, "detail": detail}]


def provider(host, *words, state=STATE):
    r = host.ask({"op": "run", "argv": [TARN, "provider", *words], "user": None, "input": None,
                  "env": {"HOME": "/root", "TARN_HOME": state}})
    return r["rc"], r["out"], r["err"]


def test_list_shows_process_and_mesh_side_by_side(box):
    host = box
    with daemon(host, A, mesh_links=links("wsA", "connected"), uptime_s=3725, version="0.3.1", commit="abc1234",
                cred_expires_in_s=300000, cred_workspace="wsA") as pid_a, \
            daemon(host, B, mesh_links=links("wsB", "REJECTED", "key revoked")) as pid_b:
        rc, out, err = provider(host, "tenants")
        assert rc == 0, err
        mid = host.ok("cat", STATE + "/machine-id").strip()
        lines = out.split("\n")
        assert lines[:3] == [f"Host {mid} — workspace ws1", "",
                             f"{'MACHINE ID':24} {'WORKSPACE':22} {'OS USER':22} {'STATE':9} {'PROCESS':20} MESH"]
        assert lines[3:7] == [
            f"{LONG_ID[:23]}… {'wsA':22} {A:22} {'active':9} {f'running (pid {pid_a})':20} online",
            f"{'m-b':24} {'wsB':22} {B:22} {'active':9} {f'running (pid {pid_b})':20} OFFLINE (REJECTED: key revoked)",
            f"{'m-c':24} {'wsC':22} {C:22} {'removed':9} {'— account retained':20} UNKNOWN",
            # The cell is cut to its column; `tenant show` gives it whole.
            f"{'m-d':24} {'wsD':22} {D:22} {'active':9} unknown (the accoun… UNKNOWN",
        ]
        assert lines[7:11] == [
            "",
            f"⚠ wsB ({B}) is RUNNING and NOT ON THE MESH — its own daemon reports REJECTED: key revoked. A pid is "
            "not reachability; this row is the one `tarn provider list` showed as healthy.",
            f"? wsC ({C}) — MESH reachability NOT MEASURED: this tenancy is over; only the OS account is retained, so "
            "there is no daemon to ask. This is not a report that it is offline, and it was not inferred from its pid.",
            f"? wsD ({D}) — MESH reachability NOT MEASURED: the account {D} is no longer on this computer, so its "
            "daemon could not be asked. This is not a report that it is offline, and it was not inferred from its pid.",
        ]
        assert "\n".join(lines[11:]) == (
            "\nPROCESS is a pid. MESH is what the tenant's own daemon says about its link. They are different facts;\n"
            "a tenant can be `running` and off the mesh, which is what this table is for.\n")
        # `tenant` alone and `tenant ls` are the same list.
        for words in (["tenant"], ["tenant", "ls"]):
            assert provider(host, *words)[1] == out

        rc, out, err = provider(host, "tenants", "--json")
        assert rc == 0, err
        assert out.startswith('{\n  "host": ') and out.endswith("\n}\n")
        doc = json.loads(out)
        assert list(doc) == ["host", "hostWorkspace", "tenants", "counts", "notes"]
        assert (doc["host"], doc["hostWorkspace"]) == (mid, "ws1")
        assert doc["counts"] == {"total": 4, "running": 2, "meshOnline": 1, "upButOffline": 1, "meshUnmeasured": 2}
        b = doc["tenants"][1]
        assert b["mesh"] == {"state": "offline", "link": "REJECTED", "linkWorkspace": "wsB", "detail": "key revoked"}
        assert b["upButOffline"] is True and b["process"] == {"state": "running", "pid": pid_b, "detail": None}
        assert doc["tenants"][3]["process"]["measured"] is False
        assert len(doc["notes"]) == 3

        # A selector keeps the rows it names exactly.
        rc, out, _ = provider(host, "tenants", "alpha", "--json")
        assert [t["workspace"] for t in json.loads(out)["tenants"]] == ["wsA"]


def test_show_one_tenant_in_full(box):
    host = box
    near = dict(mesh_links=links("wsA", "connected"), uptime_s=3725, version="0.3.1", commit="abc1234",
                cred_expires_in_s=100000, cred_workspace="wsA", refresh={"consecutiveFailures": 0, "lastSuccessAt": 5})
    with daemon(host, A, **near) as pid:
        rc, out, err = provider(host, "tenant", "show", "alpha")
        assert rc == 0, err
        assert out == (
            "Tenant wsA\n  enrolled as   alpha\n"
            f"  os user       {A}\n  machine id    {LONG_ID}\n  tenancy       active (enrolled by u1)\n"
            f"  PROCESS       running (pid {pid})\n  MESH          online\n  build         0.3.1 (abc1234)\n"
            "  uptime        1h2m\n  credential    no fault reported by its own daemon\n  mesh links    wsA\n"
            "  expiry        expires in 1d\n  presenting    a credential scoped to wsA — correct for this tenancy\n"
            "  refresh       no consecutive failures\n"
            f"\n⚠ wsA ({A}) — CREDENTIAL expires in 1d. It is knowable before it breaks, which is why it is here: "
            "re-enrol it in wsA's OWN workspace (`tarn provider tenant relogin wsA` prints who can and what they type)."
            "\n\nActs on this tenant (every destructive one has a dry run):\n"
            "  tarn provider tenant restart alpha\n  tarn provider tenant upgrade alpha\n"
            "  tarn provider tenant remove  alpha [--destroy]\n")
        # A bare word is the selector of show; --json is the row's record.
        assert provider(host, "tenant", "alpha")[1] == out
        view = json.loads(provider(host, "tenant", "show", A, "--json")[1])
        assert (view["uptimeSec"], view["credExpiry"], view["label"]) == (3725, "expires in 1d", "alpha")

    with daemon(host, A, **{**near, "cred_expires_in_s": 300000}):
        out = provider(host, "tenant", "show", "wsA")[1]
        assert "  expiry        expires in 3d\n" in out and "CREDENTIAL expires" not in out

    with daemon(host, A, version="0.1.0", commit="old"):
        out = provider(host, "tenant", "show", "wsA")[1]
        assert "  MESH          UNKNOWN\n" in out
        assert f"\n? wsA ({A}) — MESH reachability NOT MEASURED: {TOO_OLD}. " in out
        # It answered, so what it leaves out was not reported rather than not measured.
        assert "  presenting    NOT REPORTED by this tenant's build\n" in out

    # A refused credential scoped to another workspace, and a link into that workspace.
    with daemon(host, A, mesh_links=links("wsA", "connected") + links("wsZ", "connected"), cred_workspace="wsZ",
                credential={"detail": "token revoked", "failures": 4, "remedy": "Re-enrol it."}):
        out = provider(host, "tenant", "show", "wsA")[1]
        for text in (
                "  credential    REFUSED by the server — token revoked (4 failure(s)); Re-enrol it.\n",
                "  mesh links    wsA, wsZ\n",
                "  presenting    a credential scoped to wsZ — NOT its own workspace (wsA). Something enrolled this "
                "account elsewhere.\n",
                f"\n⚠ wsA ({A}) — its CREDENTIAL is being refused: token revoked (4 failure(s)). Re-enrol it. Run it "
                "in wsA's OWN workspace, never this computer's.\n",
                f"\n⚠ wsA ({A}) is linked to wsZ — NOT its own workspace. Something enrolled this account into "
                "another workspace"):
            assert text in out, text

    out = provider(host, "tenant", "wsD")[1]
    assert f"  PROCESS       unknown (the account {D} is no longer on this computer)\n" in out

    # B's daemon stopped: nothing it would have said reads as measured.
    out = provider(host, "tenant", "show", "wsB")[1]
    assert "  PROCESS       stopped\n  MESH          UNKNOWN\n" in out
    for line in ("  build         NOT MEASURED — its daemon did not answer, so which build is serving is unknown",
                 "  uptime        NOT MEASURED", f"  credential    {NOT_ANSWERED}", f"  presenting    {NOT_ANSWERED}",
                 f"  refresh       {NOT_ANSWERED}", "  expiry        NOT REPORTED — its daemon did not answer"):
        assert line + "\n" in out, line


def test_refusals_name_what_was_asked(box):
    host = box
    cases = [
        (["tenant", "nosuch"], "no tenant on this computer matches nosuch — 4 tenant(s) are here. A selector is a "
                               "workspace, an OS account, a machine id or a label, matched EXACTLY; `tarn provider "
                               "tenants` lists them."),
        (["tenants", "--state", "suspended"], "no tenant on this computer matches state suspended — 4 tenant(s)"),
        (["tenant", "show"], "usage: tarn provider tenant show <workspace|os-user|machine-id>"),
        (["tenant", "restart"], "usage: tarn provider tenant restart <workspace|os-user|machine-id> | --all [--dry-run]"),
    ]
    for words, error in cases:
        rc, out, err = provider(host, *words)
        assert (rc, out) == (1, ""), words
        assert err.startswith("error: " + error), err

    empty = "/root/tenants-none"
    plant_state(host, empty, [])
    try:
        rc, _, err = provider(host, "tenant", "show", "acme", state=empty)
        assert (rc, err) == (1, "error: this computer has NO tenants at all, so nothing can match acme. Share an "
                                "enrollment link to get one: `tarn provider invite`.\n")
        rc, out, _ = provider(host, "tenants", state=empty)
        assert rc == 0 and out.endswith(
            "\n\nNo tenants on this computer. Share an enrollment link: `tarn provider invite`\n")
    finally:
        host.run("rm", "-rf", empty)
