"""The container runtime calls against a real runtime (a private podman service, see
tests/standins/realdocker.py): an orphaned sandbox container started before the daemon is gone
once its session is reconciled, an image made here is found present without a ledger row, an
image nobody serves fails at once, and a socket nothing serves reads as a runtime not answering.
Outcomes are asserted, never the runtime's own wording."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import TARN
from realdocker import RealDocker
from test_hibernate import has_line
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_reconcile import RECONCILED, env_of, start_daemon
from test_sandbox_runtime import seed_sandboxed

CHECK = str(Path(TARN).parent / "sandbox-image-check")


@pytest.fixture
def real():
    with RealDocker() as rt:
        yield rt


def check(env, image, *flags):
    r = subprocess.run([CHECK, image, *flags], capture_output=True, text=True, env=env, timeout=120,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_an_orphaned_container_is_removed_once_its_session_is_reconciled(tarn, standin, daemons, tmp_path,  # noqa: F811
                                                                         real):
    image = real.image()
    real.docker("run", "-d", *real.run_args(), "--name", "tarnkit-sbx-s-arch", image, "/bin/sleep", "1000")
    real.docker("run", "-d", *real.run_args(), "--name", "unrelated", image, "/bin/sleep", "1000")
    # The session network a previous daemon left beside its container goes with it.
    real.docker("network", "create", "--internal", "tarnkit-sandbox-s-arch")
    seed_sandboxed(standin, tmp_path, ["s-arch"])
    d = start_daemon(tarn, standin, daemons, tmp_path, env_of(tmp_path, tmp_path / "fake", **real.env))
    assert wait_for(lambda: has_line(d, RECONCILED), limit=120), d.lines()
    assert wait_for(lambda: has_line(d, "[tarnkit:machine] removed 1 orphaned sandbox container(s) left by a previous "
                                        "daemon: tarnkit-sbx-s-arch"), limit=60), d.lines()
    assert real.names() == ["unrelated"]

    def session_networks():
        return [n for n in real.docker("network", "ls", "--format", "{{.Name}}").stdout.split()
                if n.startswith("tarnkit-sandbox")]
    assert wait_for(lambda: not session_networks(), limit=60), session_networks()


def test_image_presence_pull_and_a_silent_runtime(tarn, tmp_path, real):
    env = dict(os.environ, TARN_HOME=tarn.home, **real.env)
    ledger = Path(tarn.home) / "sandboxes" / "images.json"
    image = real.image()
    assert check(env, image) == "ok"
    assert not ledger.exists()

    # Refused by the runtime, not waited out: check()'s own limit is far below a pull's 600 s.
    said = check(env, "localhost/tarn-absent:1", "--pull")
    assert said.startswith("ImageMissing: ") and said != "ImageMissing: not present locally", said
    assert not ledger.exists() or json.loads(ledger.read_text())["images"] == []

    nothing = f"unix://{real.dir}/nothing.sock"
    silent = dict(env, DOCKER_HOST=nothing, CONTAINER_HOST=nothing)
    assert check(silent, image).startswith("RuntimeNotResponding: ")
