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
                                     "targets": {"x86_64-unknown-linux-gnu": {}}})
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

    assert error_of(call(standin, "upgradeConnector", [{"force": True}])) == (
        "could not start the upgrade: self-upgrade is not available in this build")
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
                                                                 "pad": "x" * 4000}}], timeout=5)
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
