"""Calls a workspace makes to a logged-in daemon's machine service: the access checks by caller,
the connection gates on attached workspaces, the machine record and the session listing."""

import json
import os

from test_machine import client_of, connected, daemons, inject, login, wait_for  # noqa: F401

MACHINE = "tarnkit-machine-m-1"


def call(standin, served, method, args=None, **caller):
    client = wait_for(lambda: client_of(standin, served))
    status, reply = inject(standin, service=MACHINE, method=method, args=args if args is not None else [],
                           client=client, **caller)
    assert status == 200, reply
    return reply


def error_of(reply):
    assert reply["ok"] is False, reply
    return reply["error"]["message"]


def attach(tarn, standin, ws, agents):
    from test_daemon import jwt
    os.makedirs(os.path.join(tarn.home, "workspaces"), exist_ok=True)
    record = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": ws})}
    if not agents:
        record["agents"] = False
    with open(os.path.join(tarn.home, "workspaces", f"{ws}.json"), "w") as f:
        json.dump(record, f)


def test_callers_gates_and_the_machine_record(tarn, standin, daemons):  # noqa: F811
    login(tarn, standin)
    attach(tarn, standin, "ws-2", agents=False)
    attach(tarn, standin, "ws-3", agents=True)
    with open(os.path.join(tarn.home, "display-name"), "w") as f:
        f.write("   \n")
    with open(os.path.join(tarn.home, "machine-metadata.json"), "w") as f:
        f.write("{")
    d = daemons({"HOSTNAME": "box-e2e", "TARN_SUBSTRATE": "container"})
    for ws in ("ws-1", "ws-2", "ws-3"):
        assert wait_for(lambda: connected(d, ws)), d.lines()
    assert any(line.startswith("share: ignoring corrupt machine-metadata.json: ") for line in d.lines()), d.lines()

    viewer = {"user": "v@x", "ws": "ws-1", "roles": ["ws-role:viewer"]}
    info = call(standin, "ws-1", "getMachineInfo", **viewer)
    assert info["ok"] is True, info
    result = info["result"]
    assert list(result) == ["machineId", "metadata", "metadataVersion", "daemonState", "daemonStateVersion"]
    meta = result["metadata"]
    assert result["machineId"] == "m-1"
    assert meta["os"] == "linux" and meta["daemonVersion"] == "0.0.1"
    assert meta["displayName"] == meta["host"] == "box-e2e"
    # `sandbox` joins them once the daemon's runtime probe has answered (tests/e2e/test_sandbox_doctor.py).
    assert {k: v for k, v in meta["capabilities"].items() if k != "sandbox"} == {"scopedShareLinks": True,
                                                                                 "channelSend": True}
    assert meta["sessionLimits"] == {"maxResidentAgents": 12, "idleHibernateSec": 900}
    assert meta["hostedBy"] == {"provider": "container"}
    assert meta["hosting"]["workspace"] == "ws-1" and meta["hosting"]["enabled"] is False
    assert meta["inventory"]["os"] == "linux" and "connector" not in meta["inventory"]
    assert "sharing" not in meta
    assert result["daemonState"]["status"] == "running" and result["daemonState"]["pid"] == d.pid
    assert "credential" not in result["daemonState"]

    assert error_of(call(standin, "ws-1", "bash", **viewer)) == (
        "Access denied: your workspace role grants 'view' on this machine, which requires 'interact' — 'bash' "
        "requires 'interact' machine access")
    assert error_of(call(standin, "ws-1", "listsessions", **viewer)) == (
        "Access denied: 'listsessions' is not an authorized machine method")
    assert error_of(call(standin, "ws-1", "getMachineInfo", user="o@y", ws="ws-9", roles=["ws-role:owner"])) == (
        "Access denied: this machine has not been shared — 'getMachineInfo' requires 'view' machine access")
    empty = call(standin, "ws-1", "listSessions", [{"limit_bytes": 10}], **viewer)
    assert empty == {"type": "reply", "cid": empty["cid"], "ok": True,
                     "result": {"sessions": [], "nextCursor": None, "total": 0, "cursorFound": None}}, empty

    # The attached workspaces: one served without agents, one with.
    owner2 = {"user": "o@x", "ws": "ws-2", "roles": ["ws-role:owner"]}
    assert error_of(call(standin, "ws-2", "listBackendAccounts", **owner2)).startswith(
        "this machine serves this workspace with --no-agents: it accepts remote commands but hosts no agent sessions "
        "here, so 'listBackendAccounts' configures nothing reachable")
    owner3 = {"user": "o@x", "ws": "ws-3", "roles": ["ws-role:owner"]}
    assert error_of(call(standin, "ws-3", "putSecret", [{"name": "X"}], **owner3)).startswith(
        "'putSecret' configures the COMPUTER, not this workspace. ")
    # The same method on the machine's own workspace passes the gates.
    owner1 = {"user": "o@x", "ws": "ws-1", "roles": ["ws-role:owner"]}
    assert error_of(call(standin, "ws-1", "putSecret", [{"name": "X"}], **owner1)) == (
        "secret '' was given no value")
    assert d.stop() == 0


def test_legacy_sharing_is_named_and_the_owner_admitted(tarn, standin, daemons):  # noqa: F811
    login(tarn, standin)
    with open(os.path.join(tarn.home, "machine-metadata.json"), "w") as f:
        json.dump({"sharing": {"enabled": True, "owner": "Ann@X.io",
                               "allowedUsers": [{"email": "b@x"}, {"email": "c@x", "canCreateMachine": True}]}}, f)
    d = daemons()
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    lines = d.lines()
    header = ("[tarnkit:machine] machine-metadata.json carries settings from before user-to-user machine sharing was "
              "removed (#0216). They are IGNORED — not deleted — and grant nothing:")
    users = ("[tarnkit:machine]   b@x no longer has any access to this machine. Clear with `tarn machine share "
             "--remove <email>`; to give access again, invite them to the workspace or share one session.")
    assert header in lines and users in lines, lines
    assert lines.index(users) == lines.index(header) + 1

    info = call(standin, "ws-1", "getMachineInfo", user=" ann@x.io ", ws="ws-5", roles=[])
    assert info["ok"] is True and info["result"]["metadata"]["sharing"]["owner"] == "Ann@X.io", info
    refused = call(standin, "ws-1", "getMachineInfo", user="b@x", ws="ws-5", roles=[])
    assert error_of(refused).startswith("Access denied: b@x has no access to this machine"), refused
    assert d.stop() == 0
