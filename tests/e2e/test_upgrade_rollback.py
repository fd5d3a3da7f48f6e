"""Rollback at the deadline with the real supervised daemon: a swapped binary that never held the
mesh connection is rolled back by the daemon itself, which then exits so the supervisor starts the
restored build; when that rollback is killed just after staging or after the rename, the supervisor
finishes it before the next start."""

import os
import shutil
import signal

import pytest

from conftest import SLOW_START, START_OUTWAITED
from test_supervisor import alive, wait_until
from test_upgrade_commit import up, version_line  # noqa: F401 (up is the fixture)
from test_upgrade_swap import same_bytes

REFUSED = dict(mesh_connect="reject", mesh_reject_message="connection refused by the stand-in")


def test_no_proof_by_the_deadline_rolls_back(up):  # noqa: F811
    up.standin.switch(**REFUSED)
    up.start()
    up.write_intent(30)
    b_pid = up.restart_on_b()["pid"]
    rolled = "[tarnkit:upgrade] ROLLED BACK: 2.0-b never proved itself before its deadline; 1.0-a is back at " + up.bin
    exiting = f"[tarnkit:upgrade] exiting so the supervisor starts 1.0-a from {up.bin}"
    # The last line the daemon writes, after the rollback's own.
    assert wait_until(lambda: exiting in up.log(), timeout=60 + SLOW_START), up.log()
    log = up.log()
    assert "[tarnkit:upgrade] 2.0-b never held a mesh connection before its deadline — rolling back" in log
    assert rolled in log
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


def test_a_two_target_rollback_killed_between_its_targets_is_finished_by_the_supervisor(up, tmp_path):  # noqa: F811
    """The boot resolver names another copy than the daemon's binary, both swapped: the daemon's
    rollback at the deadline is killed once the file it runs is restored and before the boot copy
    is; the supervisor's next pass puts back the boot copy too, and the known-good build answers."""
    up.standin.switch(**REFUSED)
    boot = tmp_path / "boot" / "tarn"
    boot.parent.mkdir()
    shutil.copy2(up.cand, boot)
    boot_good = f"{boot}.bak-{up.commit_a[:12]}"
    shutil.copy2(up.bin, boot_good)
    up.write("tarn-boot.sh", f"#!/bin/sh\nTARN_BOOT_EXE='{boot}'\nexec \"$TARN_BOOT_EXE\" daemon start\n")
    up.start(env={"TARN_TEST_STOP_AT": "finalize-first"})
    up.write_intent(30)
    intent = up.read("upgrade-intent").replace(f"bin_path={up.bin}\n", f"bin_path={boot}\n")
    up.write("upgrade-intent", intent.replace(f"known_good={up.known_good}\n", f"known_good={boot_good}\n"))
    b_pid = up.restart_on_b()["pid"]
    assert wait_until(lambda: os.path.exists(up.path("test-stop.fired")), timeout=60 + SLOW_START), up.log()
    assert wait_until(lambda: not alive(b_pid))
    up.serving(up.commit_a, timeout=60 + SLOW_START)
    assert same_bytes(up.bin, up.known_good) and same_bytes(boot, boot_good)
    log = up.log()
    assert "[tarnkit-supervisor] an upgrade passed its deadline without proving itself" in log, log
    assert f"1.0-a is back at {up.bin} and {boot}\n" in log, log
    assert os.path.exists(up.path("upgrade-intent.expired")) and not os.path.exists(up.path("upgrade-intent"))


def test_a_rollback_killed_at_finalize_staged_leaves_no_staging_copy_after_a_start_or_a_cold_boot(up, tmp_path):  # noqa: F811
    """Two targets, the real boot script: the supervisor's rollback at the deadline is killed once it
    has staged the last target's copy, and the machine loses power. Its next start and then a cold boot
    through the boot script each end on A, with no `.restore` or `.boot-restore` beside either target,
    whichever road finished the rollback."""
    from test_upgrade_known_good import boot, install_from, kill_machine
    from test_upgrade_swap_crash import expire_intent
    up.standin.switch(**REFUSED)
    boot_bin = tmp_path / "boot" / "tarn"
    boot_bin.parent.mkdir()
    shutil.copy2(up.bin, boot_bin)
    install_from(up, str(boot_bin), tmp_path)
    up.start()
    r = up.run("machine", "swap", up.cand, "--yes", env={"TARN_TEST_STOP_AT": "finalize-staged"}, timeout=400)
    assert r.returncode == 0, r.stderr
    expire_intent(up)
    os.kill(up.serving(up.commit_b)["pid"], signal.SIGKILL)
    assert wait_until(lambda: os.path.exists(up.path("test-stop.fired")), timeout=60 + SLOW_START), up.log()
    assert os.path.exists(str(boot_bin) + ".restore")
    kill_machine(up)
    targets = [up.bin, str(boot_bin)]

    def clean():
        left = [p for t in targets for p in (t + ".restore", t + ".boot-restore") if os.path.lexists(p)]
        return not left and all(same_bytes(t, up.known_good) for t in targets)

    s = up.run("machine", "start", "--daemon")
    assert s.returncode == 0 or START_OUTWAITED in s.stderr, s.stderr
    up.serving(up.commit_a, timeout=60 + 2 * SLOW_START)
    assert wait_until(clean, timeout=60), os.listdir(boot_bin.parent)
    kill_machine(up)
    # What either road leaves when it is cut there once the intent is retired: the resolver removes both.
    for t in targets:
        for staging in (t + ".restore", t + ".boot-restore"):
            with open(staging, "w") as f:
                f.write("half a binary")
    boot(up, "boot", tmp_path)
    up.serving(up.commit_a, timeout=60 + 2 * SLOW_START)
    assert wait_until(clean, timeout=60), os.listdir(boot_bin.parent)
    assert up.read("upgrade-intent") is None
