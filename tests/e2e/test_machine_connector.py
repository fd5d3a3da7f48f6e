"""The machine methods about the machine itself, through the mesh stand-in: the build status
against the release manifest, the refused self-upgrade, and the metadata replacement with its
version check and its files, which a kill at any moment leaves whole."""

import json
import os
import signal
import threading

from test_machine import connected, daemons, login, wait_for  # noqa: F401
from test_machine_methods import call, daemon, error_of, ok  # noqa: F401

MEMBER = {"user": "m@x", "ws": "ws-1", "roles": ["ws-role:member"]}
VIEWER = {"user": "v@x", "ws": "ws-1", "roles": ["ws-role:viewer"]}


def test_connector_status_against_the_manifest_and_the_refused_upgrade(standin, daemon):
    daemon()
    status = ok(call(standin, "connectorStatus", **VIEWER))
    current = status["current"]
    assert list(status) == ["current", "latest", "upgradeAvailable", "target", "manifestUnavailable"]
    assert status["latest"] is None and status["upgradeAvailable"] is False and status["manifestUnavailable"] is True
    assert status["target"] == "x86_64-unknown-linux-gnu"
    assert len(current["connectorTree"]) == 40 and len(current["commit"]) == 40

    standin.switch(release_manifest={"version": current["version"], "commit": "f" * 40, "connector_tree": "e" * 40,
                                     "targets": {"x86_64-unknown-linux-gnu": {"archive": "t.tgz",
                                                                                 "sha256": "a" * 64}}})
    status = ok(call(standin, "connectorStatus", **VIEWER))
    assert status["latest"] == {"version": current["version"], "commit": "f" * 40, "connectorTree": "e" * 40}
    assert status["upgradeAvailable"] is True and status["sameConnectorDifferentBuild"] is False
    assert status["targetPublished"] is True and "manifestUnavailable" not in status

    standin.switch(release_manifest={"version": "99.0.0", "commit": "f" * 40,
                                     "connector_tree": current["connectorTree"], "targets": {}})
    status = ok(call(standin, "connectorStatus", **VIEWER))
    assert status["upgradeAvailable"] is False and status["sameConnectorDifferentBuild"] is True
    assert status["targetPublished"] is False
    standin.switch(release_manifest="not a manifest")
    assert ok(call(standin, "connectorStatus", **VIEWER))["manifestUnavailable"] is True
    # Every reader of the manifest uses one record: without `targets` it is no manifest at all.
    standin.switch(release_manifest={"version": "99.0.0", "commit": "f" * 40})
    status = ok(call(standin, "connectorStatus", **VIEWER))
    assert status["latest"] is None and status["manifestUnavailable"] is True

    # Forced, the upgrade starts detached and the reply names the build it starts from.
    assert ok(call(standin, "upgradeConnector", [{"force": True}])) == {"from": current["version"]}
    assert error_of(call(standin, "upgradeConnector", [], **MEMBER)).startswith(
        "Access denied: your workspace role grants 'interact' on this machine, which requires 'admin'")


def test_metadata_replacement_version_check_and_files(tarn, standin, daemon):
    daemon()
    meta_path = os.path.join(tarn.home, "machine-metadata.json")
    name_path = os.path.join(tarn.home, "display-name")
    new = {"displayName": "  box ", "sharing": {"enabled": True, "owner": "u9"}, "other": 1}
    got = ok(call(standin, "updateMachineMetadata", [new, 1]))
    assert got == {"result": "success", "version": 2, "metadata": new}
    assert open(name_path).read() == "box\n"
    assert json.load(open(meta_path)) == {"sharing": {"enabled": True, "owner": "u9"}}
    assert oct(os.stat(meta_path).st_mode & 0o777) == "0o600"
    assert ok(call(standin, "updateMachineMetadata", [{"x": 1}, 1])) == {
        "result": "version-mismatch", "version": 2, "metadata": new}
    # No expected version: accepted; a blank name leaves the name file alone; no sharing persists {}.
    assert ok(call(standin, "updateMachineMetadata", [{"displayName": "   "}, "2"]))["version"] == 3
    assert open(name_path).read() == "box\n"
    assert json.load(open(meta_path)) == {"sharing": {}}
    assert error_of(call(standin, "updateMachineMetadata", [{}], **MEMBER)).startswith("Access denied: ")
    assert ok(call(standin, "getMachineInfo"))["metadataVersion"] == 3


def test_a_kill_during_updates_leaves_both_files_whole(tarn, standin, daemon):
    d = daemon()
    done = []

    def updates():
        for i in range(200):
            try:
                r = call(standin, "updateMachineMetadata",
                         [{"displayName": f"box-{i}", "sharing": {"enabled": True, "owner": f"u{i}",
                                                                 "pad": "x" * 4000}}])
            except OSError:
                break
            if not r.get("ok"):
                break
            done.append(i)

    t = threading.Thread(target=updates)
    t.start()
    assert wait_for(lambda: len(done) >= 40, 60)
    os.kill(d.pid, signal.SIGKILL)
    t.join(60)
    meta = json.load(open(os.path.join(tarn.home, "machine-metadata.json")))
    assert list(meta) == ["sharing"] and meta["sharing"]["pad"] == "x" * 4000
    name = open(os.path.join(tarn.home, "display-name")).read()
    assert name.startswith("box-") and name.endswith("\n") and name[4:-1].isdigit()


def attach(tarn, standin, ws, attached=None):
    from test_daemon import jwt
    os.makedirs(os.path.join(tarn.home, "workspaces"), exist_ok=True)
    record = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": ws})}
    if attached:
        record["attached"] = attached
    with open(os.path.join(tarn.home, "workspaces", f"{ws}.json"), "w") as f:
        json.dump(record, f)


def test_attachments_listed_by_caller_and_detached_with_the_connection(tarn, standin, daemons):  # noqa: F811
    from test_machine_methods import call as call_ws1
    login(tarn, standin)
    attach(tarn, standin, "w2", {"at": "2026-01-02T03:04:05Z", "via": "tarn machine attach w2", "session": "s-9",
                                 "os_user": "ana"})
    attach(tarn, standin, "w3", {"at": "2026-01-02T03:04:05Z", "via": "tarn machine attach w3"})
    d = daemons()
    for ws in ("ws-1", "w2", "w3"):
        assert wait_for(lambda: connected(d, ws)), d.lines()

    listed = ok(call_ws1(standin, "listAttachments"))
    assert [r["workspace"] for r in listed["attachments"]] == ["ws-1", "w2", "w3"]
    own, w2, w3 = listed["attachments"]
    assert own["default"] is True and own["detachable"] is False and own["detachCommand"] is None
    assert own["provenance"] is None and own["provenanceLine"] == (
        "attached by `tarn login` — this is the machine's own workspace")
    assert w2["provenanceLine"] == "attached 2026-01-02T03:04:05Z by `tarn machine attach w2` · agent session s-9 · os user ana"
    assert w2["provenance"] == {"at": "2026-01-02T03:04:05Z", "via": "tarn machine attach w2", "osUser": "ana",
                                "session": "s-9", "fromDevice": None}
    assert w3["provenanceLine"].endswith(" · actor not recorded")
    assert w2["grant"] == "agent sessions + commands" and w2["detachCommand"] == "tarn machine detach w2"
    assert (listed["hiddenCount"], listed["viewerIsOwner"], listed["thisWorkspace"]) == (0, True, "ws-1")

    # Another workspace's admin, not the owner, sees its own row only and may detach only that.
    from test_machine import client_of, inject

    def via_w2(method, args, user="a@x"):
        status, reply = inject(standin, service="tarnkit-machine-m-1", method=method, args=args,
                               client=client_of(standin, "w2"), user=user, ws="w2", roles=["ws-role:admin"])
        assert status == 200, reply
        return reply
    seen = ok(via_w2("listAttachments", []))
    assert [r["workspace"] for r in seen["attachments"]] == ["w2"] and seen["hiddenCount"] == 2
    assert seen["viewerIsOwner"] is False
    assert error_of(via_w2("detachWorkspace", ["w3"])) == (
        "Access denied: only this computer's owner can detach a workspace it is not being asked from")

    for args, message in [
        (["ws-1"], "ws-1 is this computer's own workspace, not an attachment — it cannot be detached. Signing the "
                   "computer out of it is `tarn logout`."),
        ([{"workspace": "../x"}], "detachWorkspace: '../x' is not a usable workspace id (letters, digits, '.', '_' "
                                  "and '-' only)"),
        (["w9"], "this computer does not serve w9"),
    ]:
        assert error_of(call_ws1(standin, "detachWorkspace", args)) == message, args

    gone = ok(call_ws1(standin, "detachWorkspace", [{"workspace": "w2"}]))
    assert gone == {"workspace": "w2", "detached": True, "connectionClosed": True,
                    "note": "Detached. This computer has left that workspace and no longer appears in it."}
    assert not os.path.exists(os.path.join(tarn.home, "workspaces", "w2.json"))
    assert wait_for(lambda: "[tarnkit:machine] detached w2 (requested by u1) — connection closed" in d.lines())
    assert [r["workspace"] for r in ok(call_ws1(standin, "listAttachments"))["attachments"]] == ["ws-1", "w3"]

    assert error_of(call_ws1(standin, "feedPublish", [{"target": ""}])) == "feedPublish: 'target' is required"
    assert error_of(call_ws1(standin, "feedPublish", [{"url": "https://x.invalid/a"}])) == (
        "--title is required — it is the one line a reader scans")


FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "legacy")


def test_legacy_scan_counts_the_fixture_and_caches_the_default_root(standin, daemon):
    import shutil
    d = daemon()
    shutil.copytree(FIXTURE, d.user_home, dirs_exist_ok=True)
    first = ok(call(standin, "legacyScan", [{}]))
    store = os.path.join(os.path.realpath(d.user_home), "proj", ".quarn")
    assert {k: first[k] for k in ("installed", "stores", "sessions", "bytes", "migratedStores", "migratedSessions",
                                  "storePaths", "cached", "roots")} == {
        "installed": True, "stores": 1, "sessions": 1, "bytes": 64, "migratedStores": 0, "migratedSessions": 0,
        "storePaths": [store], "cached": False, "roots": [d.user_home]}
    again = ok(call(standin, "legacyScan"))
    assert again["cached"] is True and again["scannedAt"] == first["scannedAt"] and again["scanMs"] == first["scanMs"]

    with open(os.path.join(store, "MIGRATED-TO-TARNKIT.json"), "w") as f:
        json.dump({"workspace": "ws-1", "sessions": [{"sid": "s-1"}, {"sid": "s-0"}]}, f)
    explicit = ok(call(standin, "legacyScan", [{"roots": [store, 5]}]))
    assert (explicit["cached"], explicit["migratedStores"], explicit["migratedSessions"]) == (False, 1, 2)
    assert explicit["roots"] == [store]
    assert ok(call(standin, "legacyScan", [{"roots": []}]))["migratedStores"] == 0  # still the cached reply
    fresh = ok(call(standin, "legacyScan", [{"refresh": True}]))
    assert fresh["cached"] is False and fresh["migratedStores"] == 1
    assert ok(call(standin, "legacyScan"))["scannedAt"] == fresh["scannedAt"]

    nowhere = [os.path.join(d.user_home, "none")]
    assert ok(call(standin, "legacyPurgePlan", [{"roots": nowhere}])) == {
        "apply": False, "unmigratedStores": 0, "deletable": [], "kept": [], "reclaimableBytes": 0, "sessions": []}
    assert ok(call(standin, "legacyMigrateCancel", [{"runId": "mig-1"}])) == {"cancelled": False}
    assert error_of(call(standin, "legacyScan", [{}], user="m@x", ws="ws-1", roles=["ws-role:member"])).startswith(
        "Access denied: your workspace role grants 'interact'")
