"""`tarn device`, `tarn workspaces` and `tarn ssh --probe` from a client state directory logged in to
the stand-in: admitting a device to ws-1's key (the wrap opened with the device's own key, the
optimistic epoch check, refusals that write nothing), listing and calling devices, the workspaces
this computer serves, and the exec-path probe's verdicts and exit codes."""

import base64
import json
import os

import pytest

import e2e_box
from conftest import fake_machines, logged_in_client
from test_daemon import device_pubkey_hex, jwt
from test_session_verbs import give_device_key

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1", "email": "op@example.com"})


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, TOKEN)


def posts(standin, suffix):
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e.get("method") == "POST" and e.get("path", "").endswith(suffix)]


@pytest.fixture
def keyed(client, standin):
    """ws-1's key at epoch 6 held by the client; a roster of the client and one pending phone."""
    own = give_device_key(client.home)
    phone = e2e_box.private_from_scalar(bytes.fromhex("11" * 32))
    phone_pub = e2e_box.public_bytes(phone)
    standin.switch(wk_epoch=6, wk_devices=[own], device_roster=[
        {"device_pubkey": own, "id": "dev-me", "name": "this box", "kind": "machine"},
        {"device_pubkey": phone_pub.hex(), "id": "dev-phone", "name": "Pat's phone", "kind": "device",
         "platform": "web"},
        {"id": "no-key"}, {"device_pubkey": "abc", "id": "odd-key"}])
    return phone, e2e_box.fingerprint(phone_pub)


def test_pending_and_approve_wrap_the_key_for_the_one_device(client, standin, keyed):
    phone, fp = keyed
    r = client.run("device", "pending")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("waiting for approval in ws-1 (epoch 6):\n\n")
    assert f"  Pat's phone  ·  device  ·  owner not reported\n      {fp}\n" in r.stdout
    assert "this box" not in r.stdout

    digits = fp.replace("-", "")
    r = client.run("device", "approve", digits[:7])
    assert r.returncode == 1
    assert f"'{digits[:7]}' is too short to identify a device — " in r.stderr
    assert posts(standin, "/auth/workspace-keys/put") == []

    standin.switch(wk_put_conflict=7)
    query = f"{digits[:4].upper()}-{digits[4:8]}"
    r = client.run("device", "approve", query)
    assert r.returncode == 1
    assert "the keyring moved while this ran (epoch 6 → 7), so nothing was written. " in r.stderr
    assert len(posts(standin, "/auth/workspace-keys/put")) == 1

    standin.switch(wk_put_conflict=None)
    standin.reset()
    r = client.run("device", "approve", query)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"approved Pat's phone ({fp}) for ws-1 at epoch 6\n")
    [put] = posts(standin, "/auth/workspace-keys/put")
    assert list(put) == ["workspace_id", "expected_epoch", "wraps"]
    assert put["workspace_id"] == "ws-1" and put["expected_epoch"] == 6 and list(put["wraps"]) == [fp]
    key = e2e_box.unwrap(phone, base64.b64decode(put["wraps"][fp]), e2e_box.workspace_key_context("ws-1", 6))
    assert key == e2e_box.hashlib.sha256(b"ws-1:6").digest()

    # The stored wrap makes the phone a holder: nothing waits any more, and approving again says so.
    r = client.run("device", "pending", "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"epoch": 6, "recipients": 2, "keys": 2, "holders": 2, "pending": []}
    r = client.run("device", "approve", digits)
    assert r.returncode == 0 and r.stdout == f"already approved — {fp} holds ws-1's key at epoch 6\n"


def test_a_machine_without_the_key_names_its_own_fingerprint(client, standin, keyed):
    phone, _ = keyed
    standin.switch(wk_devices=[e2e_box.public_bytes(phone).hex()])
    r = client.run("device", "pending")
    assert r.returncode == 1
    assert "this machine does not hold ws-1's encryption key, so it cannot admit anybody" in r.stderr
    mine = e2e_box.fingerprint(bytes.fromhex(device_pubkey_hex(client.home)))
    assert r.stderr.rstrip().endswith(f"This machine's own fingerprint, if you are approving IT: {mine}")
    r = client.run("device", "pending", "abcd1234")
    assert r.returncode == 1 and "only LISTS, so it will not act on 'abcd1234'" in r.stderr


def test_device_list_show_and_call(client, standin, fake):
    fake("dev", config={"type": "tarnkit-script", "name": "dev", "planes": ["script"]},
         script={"echo": [{"result": {"heard": True}}], "slow": ["hang"]})
    standin.switch(services_extra=[
        {"id": "tarnkit-browser-a", "config": {"type": "tarnkit-browser", "name": "alpha"}, "presence": "ABSENT"},
        {"id": "tarnkit-browser-z", "config": {"type": "tarnkit-browser", "name": "Zeta", "surface": "tab 3"},
         "presence": "SLEEPING_WAKEABLE"},
        {"id": "tarnkit-script-x", "config": {"type": "tarnkit-script", "name": "planeless", "planes": []}}],
        service_descriptors={"tarnkit-browser-z": {"methods": ["navigate", {"name": "snap"}, 7]}})

    r = client.run("device", "list", "--json")
    assert r.returncode == 0, r.stderr
    listed = json.loads(r.stdout)
    assert [d["name"] for d in listed] == ["Zeta", "alpha", "dev"]
    assert listed[0] == {"name": "Zeta", "type": "browser", "serviceId": "tarnkit-browser-z",
                         "presence": "SLEEPING_WAKEABLE", "planes": ["browser"], "surface": "tab 3"}
    r = client.run("devices", "ls", "--type", "browser")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[:2] == ["  Zeta (tab 3)  ·  browser  ·  asleep — a call wakes it  [browser]",
                                         "  alpha  ·  browser  ·  offline  [browser]"]

    r = client.run("device", "show", "Zeta")
    assert r.returncode == 0, r.stderr
    assert "  presence  SLEEPING_WAKEABLE — asleep — a call wakes it\n" in r.stdout
    assert r.stdout.endswith("  methods   navigate snap\n\n  tarn device call Zeta navigate\n")

    standin.reset()
    r = client.run("device", "call", "dev", "echo", "--arg", "n=3", "--arg", "s=abc")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"heard": True}
    assert posts(standin, "/services/tarnkit-machine-dev/echo") == [[{"n": 3, "s": "abc"}]]

    r = client.run("device", "call", "dev", "echo", "--argv", '{"a":1}')
    assert r.returncode == 1 and "--argv must be a JSON ARRAY" in r.stderr
    r = client.run("device", "call", "alpha", "ping")
    assert r.returncode == 1
    assert "device 'alpha' (browser) is offline — nothing is listening. " in r.stderr
    assert posts(standin, "/services/tarnkit-browser-a/ping") == []
    # A sleeping device is called (the call is what wakes it); here nothing answers for it.
    r = client.run("device", "call", "Zeta", "navigate", "--args", '"https://example.com"')
    assert r.returncode == 1 and "Service not found" in r.stderr
    assert posts(standin, "/services/tarnkit-browser-z/navigate") == [["https://example.com"]]
    standin.switch(services_call_timeout=1)
    r = client.run("device", "call", "dev", "slow")
    assert r.returncode == 1
    assert "device 'dev' stopped responding (it was reachable a moment ago) — check `tarn device list`. [" in r.stderr

    r = client.run("device", "frob")
    assert r.returncode == 1 and "unknown device command 'frob'" in r.stderr


def test_workspaces_lists_served_with_provenance(client, tarn, standin):
    os.makedirs(os.path.join(client.home, "workspaces"))
    with open(os.path.join(client.home, "workspaces", "ws-2.json"), "w") as f:
        json.dump({"server": standin.url, "token": jwt({"sub": "user-1", "workspace": "ws-2"}),
                   "attached": {"at": "2026-01-02T03:04:05Z", "via": "tarn machine attach ws-2",
                                "os_user": "pat"}}, f)
    r = client.run("workspaces")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "  ws-1 (default)  ·  agent sessions + commands\n"
        "      attached by `tarn login` — this is the machine's own workspace\n"
        "  ws-2  ·  agent sessions + commands\n"
        "      attached 2026-01-02T03:04:05Z by `tarn machine attach ws-2` · os user pat\n"
        "      undo:  tarn machine detach ws-2\n")
    r = client.run("workspaces", "--json")
    second = json.loads(r.stdout)[1]
    assert second["provenance"] == {"at": "2026-01-02T03:04:05Z", "via": "tarn machine attach ws-2",
                                    "osUser": "pat", "session": None, "fromDevice": None}
    assert second["detachCommand"] == "tarn machine detach ws-2"

    r = tarn.run("workspaces", "--json")
    assert r.returncode == 0 and r.stdout == "[]\n"


def test_ssh_probe_verdicts(client, standin, fake):
    fake("box", script={"execPing": [{"result": {"liveExecs": 2, "lastAppendMs": 1200}}]})
    fake("old", script={"execPing": [{"error": "unknown machine method execPing"}],
                        "run": [{"result": {"execId": "o1"}}],
                        "execTail": [{"result": {"entries": [{"exit": True, "code": 0}]}}]})
    fake("stuck", script={"execPing": ["hang"]})
    fake("locked", script={"execPing": [{"error": "access denied"}]})
    fake("sick", script={"execPing": [{"error": "unknown method execPing"}], "run": [{"result": {"execId": "s1"}}],
                         "execTail": [{"result": {"entries": [{"body": {"exit": True, "code": 1}}]}}]})

    r = client.run("ssh", "--probe", "user@box")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("✓ box  ·  ok  ·  exec path serving (2 live, last log write 1200ms) (")
    assert "(ignoring user 'user' — a tarn provider runs as the account that attached it)" in r.stderr

    r = client.run("ssh", "--probe", "old")
    assert r.returncode == 0, r.stderr
    assert "exec path serving (verified by running a command; no execPing)" in r.stdout
    [run] = posts(standin, "/services/tarnkit-machine-old/run")
    assert run[0]["command"] == "exit 0" and run[0]["maxSecs"] == 5

    for host, verdict, detail in [
            ("locked", "refused", "tarnkit-machine-locked: execPing refused — access denied"),
            ("sick", "degraded", "a trivial command returned exit 1 instead of 0")]:
        r = client.run("ssh", "--probe", "--json", host)
        assert r.returncode == 1, r.stderr
        out = json.loads(r.stdout)
        assert (out["verdict"], out["detail"], out["presence"]) == (verdict, detail, "PRESENT")

    r = client.run("ssh", "--probe", "--json", "stuck")
    assert r.returncode == 1
    out = json.loads(r.stdout)
    assert list(out) == ["host", "ok", "verdict", "detail", "presence", "ms", "info"]
    assert out["verdict"] == "dispatch-stalled" and out["ok"] is False and out["info"] is None
    assert out["detail"] == "execPing: no reply within 10s (client deadline)" and out["ms"] >= 10000

    r = client.run("ssh", "--probe", "box", "uname")
    assert r.returncode == 1 and "tarn ssh --probe runs nothing" in r.stderr
