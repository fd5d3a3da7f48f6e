"""Rollback at the deadline with the real supervised daemon: a swapped binary that never held the
mesh connection is rolled back by the daemon itself, which then exits so the supervisor starts the
restored build; when that rollback is killed just after staging or after the rename, the supervisor
finishes it before the next start."""

import os

import pytest

from conftest import SLOW_START
from test_supervisor import alive, wait_until
from test_upgrade_commit import up, version_line  # noqa: F401 (up is the fixture)

REFUSED = dict(mesh_connect="reject", mesh_reject_message="connection refused by the stand-in")


def test_no_proof_by_the_deadline_rolls_back(up):  # noqa: F811
    up.standin.switch(**REFUSED)
    up.start()
    up.write_intent(30)
    b_pid = up.restart_on_b()["pid"]
    rolled = "[tarnkit:upgrade] ROLLED BACK: 2.0-b never proved itself before its deadline; 1.0-a is back at " + up.bin
    assert wait_until(lambda: rolled in up.log(), timeout=60 + SLOW_START), up.log()
    log = up.log()
    assert "[tarnkit:upgrade] 2.0-b never held a mesh connection before its deadline — rolling back" in log
    assert f"[tarnkit:upgrade] exiting so the supervisor starts 1.0-a from {up.bin}" in log
    assert wait_until(lambda: not alive(b_pid))
    up.serving(up.commit_a)
    assert version_line(up.bin) == up.version_a
    assert os.path.exists(up.path("upgrade-intent.expired")) and not os.path.exists(up.path("upgrade-intent"))
    assert not os.path.exists(up.bin + ".restore")


@pytest.mark.parametrize("step", ["finalize-staged", "finalize-renamed"])
def test_a_rollback_cut_short_is_finished_by_the_supervisor(up, step):  # noqa: F811
    up.standin.switch(**REFUSED)
    up.start(env={"TARN_TEST_STOP_AT": step})
    up.write_intent(30)
    b_pid = up.restart_on_b()["pid"]
    # The daemon kills itself just after the step; the supervisor's rule completes the restore.
    assert wait_until(lambda: os.path.exists(up.path("test-stop.fired")), timeout=60 + SLOW_START), up.log()
    assert wait_until(lambda: not alive(b_pid))
    assert version_line(up.bin) in (up.version_a, up.version_b)
    up.serving(up.commit_a)
    log = up.log()
    assert "[tarnkit-supervisor] an upgrade passed its deadline without proving itself" in log, log
    assert version_line(up.bin) == up.version_a
    assert not os.path.exists(up.bin + ".restore")
    assert os.path.exists(up.path("upgrade-intent.expired")) and not os.path.exists(up.path("upgrade-intent"))
