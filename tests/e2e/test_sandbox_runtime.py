"""The daemon and the container runtime, against the fake `docker` first on PATH: a hung runtime
ends the orphan sweep at its deadline and leaves no `docker` behind, a rootless runtime's socket is
handed to every call, and archiving or deleting a sandboxed session removes its container."""

import json
import os
import socket
import tempfile

import pytest

import fake_docker
from test_hibernate import has_line
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_reconcile import RECONCILED, env_of, put_doc, start_daemon
from test_send import rpc

NOT_SWEPT = ("[tarnkit:sandbox] could not list containers, so ORPHANS WERE NOT SWEPT and any container left by a "
             "previous daemon is still running: ")


def seed_sandboxed(standin, tmp_path, ids):
    """Sessions of this machine whose `sandbox` names an image, in the workspace registry."""
    project = tmp_path / "boxed-project"
    project.mkdir()
    put_doc(standin, "tarnkit-sessions", {sid: {"id": sid} for sid in ids})
    for sid in ids:
        put_doc(standin, f"session-{sid}", {"machineId": "m-1", "lifecycleState": "idle", "path": str(project),
                                            "flavor": "claude", "sandbox": {"image": "i"}})


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def sweep_listed(docker):
    """Whether the sweep's listing call has run and ended."""
    listings = [c for c in fake_docker.journal(docker) if c["argv"][:1] == ["ps"]]
    return bool(listings) and not alive(listings[-1]["pid"])


def test_a_hung_runtime_ends_the_sweep_at_its_deadline(tarn, standin, daemons, tmp_path):  # noqa: F811
    seed_sandboxed(standin, tmp_path, ["s-box"])
    docker = fake_docker.setup(tmp_path, containers=["tarnkit-sbx-s-box"], config={"hang": True})
    d = start_daemon(tarn, standin, daemons, tmp_path, env_of(tmp_path, tmp_path / "fake", **docker))
    line = wait_for(lambda: next((x for x in d.lines() if x.startswith(NOT_SWEPT)), None), limit=60)
    assert line and line.endswith("`docker ps -a --format {{.Names}}` did not answer within 10s (daemon wedged?)"), \
        d.lines()
    assert wait_for(lambda: not any(alive(c["pid"]) for c in fake_docker.journal(docker)))
    assert not has_line(d, "orphaned sandbox container(s)")


def test_a_rootless_socket_is_handed_to_every_call(tarn, standin, daemons, tmp_path):  # noqa: F811
    if os.path.exists("/var/run/docker.sock"):
        pytest.skip("a system Docker socket exists here, and it wins over a rootless one")
    seed_sandboxed(standin, tmp_path, ["s-box"])
    docker = fake_docker.setup(tmp_path, containers=["tarnkit-sbx-s-box"])
    with tempfile.TemporaryDirectory(prefix="xdg-") as xdg:
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(os.path.join(xdg, "docker.sock"))
        try:
            env = env_of(tmp_path, tmp_path / "fake", DOCKER_HOST=" ", XDG_RUNTIME_DIR=xdg, **docker)
            d = start_daemon(tarn, standin, daemons, tmp_path, env)
            assert wait_for(lambda: has_line(d, "[tarnkit:machine] removed 1 orphaned sandbox container(s) left by a "
                                                "previous daemon: tarnkit-sbx-s-box"), limit=60), d.lines()
            calls = fake_docker.journal(docker)
            # The listing, the removal, then the looks for the session's relay and an older build's
            # network, which go with it.
            assert [c["argv"][0] for c in calls] == ["ps", "rm", "inspect", "network"], calls
            assert all(c["DOCKER_HOST"] == f"unix://{xdg}/docker.sock" for c in calls), calls
        finally:
            sock.close()


def test_archiving_a_sandboxed_session_removes_its_container(tarn, standin, daemons, tmp_path):  # noqa: F811
    seed_sandboxed(standin, tmp_path, ["s-box", "s-gone"])
    docker = fake_docker.setup(tmp_path)
    d = start_daemon(tarn, standin, daemons, tmp_path, env_of(tmp_path, tmp_path / "fake", **docker))
    assert wait_for(lambda: has_line(d, RECONCILED), limit=120), d.lines()
    # The start's sweep found nothing; the container appears afterwards, as a running sandbox's would.
    assert wait_for(lambda: sweep_listed(docker))
    fake_docker.add_container(docker, "tarnkit-sbx-s-box")

    assert rpc(standin, "s-box", "archiveSession").get("ok") is True
    assert wait_for(lambda: has_line(d, "[tarnkit:archive] s-box: removed its sandbox container"))
    assert ["rm", "-f", "tarnkit-sbx-s-box"] in [c["argv"] for c in fake_docker.journal(docker)]

    assert rpc(standin, "s-gone", "archiveSession").get("ok") is True
    assert ["rm", "-f", "tarnkit-sbx-s-gone"] in [c["argv"] for c in fake_docker.journal(docker)]
    assert not has_line(d, "[tarnkit:archive] s-gone: removed its sandbox container")

    # Deleting a session that has a sandbox scratch folder removes its container before the folder.
    scratch = os.path.join(tarn.home, "sandboxes", "s-box")
    os.makedirs(scratch)
    fake_docker.add_container(docker, "tarnkit-sbx-s-box")
    assert rpc(standin, "s-box", "deleteSession").get("ok") is True
    assert wait_for(lambda: not os.path.exists(scratch))
    assert [c["argv"] for c in fake_docker.journal(docker)].count(["rm", "-f", "tarnkit-sbx-s-box"]) == 2
    with open(docker["FAKE_DOCKER_STATE"]) as f:
        assert [c["name"] for c in json.load(f)["containers"]] == []
