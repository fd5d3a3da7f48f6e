"""Two state directories whose daemons run one installed binary (one `~/.local/bin/tarn` serving
two `TARN_HOME`s): their swaps take one lock beside the file, so one at a time writes it and the
other is refused naming the holder; and whichever swapped it, the copy of the intent kept beside
the file arms it for both, so after a power loss each home's start finds it proven or armed."""

import copy
import os
import shutil
import subprocess
import time

import pytest

from conftest import SLOW_START, START_OUTWAITED, TARN
from test_daemon import write_credentials
from test_supervisor import Box, wait_until
from test_upgrade_commit import PROOF_WAIT, up  # noqa: F401 (the fixture)
from test_upgrade_known_good import candidate_b, kill_machine
from test_upgrade_swap import same_bytes
from tokens import unsigned_jwt

REFUSED = dict(mesh_connect="reject", mesh_reject_message="connection refused by the stand-in")
ROUNDS = 10


def second_home(up, tmp_path):
    """Another state directory of the same user, its daemon on the same installed file."""
    two = copy.copy(up)
    two.home = str(tmp_path / "home-two")
    os.makedirs(two.home)
    two.env = dict(up.env, TARN_HOME=two.home, TARNKIT_MACHINE_ID="m-2")
    two.procs = []
    write_credentials(two.home, server=up.standin.url, token=unsigned_jwt(workspace="ws-1"))
    return two


def copy_armed(path):
    """A copy of an intent beside a target arms it until a rollback marks it undone."""
    return os.path.exists(path) and "\nrestored=all\n" not in open(path).read()


def armed(box, up):
    return os.path.exists(box.path("upgrade-intent")) or copy_armed(up.bin + ".upgrade-intent")


def test_two_homes_swapping_one_target_leave_it_proven_or_armed_for_both(up, tmp_path):  # noqa: F811
    up.standin.switch(**REFUSED)
    two = second_home(up, tmp_path)
    homes = [up, two]
    swapped = 0
    try:
        for n in range(ROUNDS):
            for box in homes:
                box.start()
            swaps = [subprocess.Popen([up.bin, "machine", "swap", up.cand, "--yes"], env=box.env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, start_new_session=True) for box in homes]
            ends = [s.communicate(timeout=400) for s in swaps]
            live = [i for i, s in enumerate(swaps) if s.returncode == 0]
            assert len(live) <= 1, ends
            swapped += len(live)
            for i, s in enumerate(swaps):
                if s.returncode != 0:
                    err = ends[i][1]
                    # The lock's holder, an armed swap of the other home, or a daemon on a file replaced under it.
                    assert ("another upgrade of " + up.bin + " is running (pid " in err
                            or "from another state directory and has not proved itself yet" in err
                            or "which was replaced on disk since it started" in err), err
            assert not os.path.lexists(up.bin + ".upgrade-tmp")
            assert same_bytes(up.bin, up.cand) == bool(live)

            for box in homes:
                kill_machine(box)
            for box in homes:
                s = box.run("machine", "start", "--daemon")
                assert s.returncode == 0 or START_OUTWAITED in s.stderr, s.stderr
                reply = box.serving(up.commit_b) if live else box.serving(up.commit_a)
                assert reply["commit"] == up.commit_a or armed(box, up), (n, box.home)

            for box in homes:
                kill_machine(box)
            for name in ("upgrade-intent", "upgrade-intent.expired"):
                for box in homes:
                    if os.path.exists(box.path(name)):
                        os.remove(box.path(name))
            if os.path.exists(up.bin + ".upgrade-intent"):
                os.remove(up.bin + ".upgrade-intent")
            shutil.copy2(TARN, up.bin + ".test-tmp")
            os.replace(up.bin + ".test-tmp", up.bin)
        assert swapped, "no round swapped at all"

        # The home that swapped is gone for good; the other's start past the deadline restores A.
        up.start()
        r = up.run("machine", "swap", up.cand, "--yes", timeout=400)
        assert r.returncode == 0, r.stderr
        kill_machine(up)
        beside = up.bin + ".upgrade-intent"
        lines = open(beside).read().splitlines(keepends=True)
        with open(beside, "w") as f:
            f.write("".join(f"deadline={int(time.time()) - 60}\n" if l.startswith("deadline=") else l for l in lines))
        s = two.run("machine", "start", "--daemon")
        assert s.returncode == 0 or START_OUTWAITED in s.stderr, s.stderr
        two.serving(up.commit_a, timeout=60 + 2 * SLOW_START)
        assert same_bytes(up.bin, up.known_good) and os.path.exists(beside) and not copy_armed(beside)
        assert "was swapped to " in two.log() and "from another state directory and never proved itself" in two.log()
    finally:
        Box.cleanup(two)


def b_proved_past_its_deadline(up, env=None):
    """`up` as a swap of B from its home leaves it (its intent, and the same beside the file), B's
    daemon held at its commit after 90 s on the mesh, and the deadline passed just now."""
    text = (f"bin_path={up.bin}\nknown_good={up.known_good}\nfrom_version=1.0-a\nto_version=2.0-b\n"
            "deadline=@DEADLINE@\n"
            f"to_commit={up.commit_b}\ntarget={up.bin}\ntarget_known_good={up.known_good}\n")

    def arm(deadline):
        for path in (up.path("upgrade-intent"), up.bin + ".upgrade-intent"):
            with open(path + ".test-tmp", "w") as f:
                f.write(text.replace("@DEADLINE@", str(deadline)))
            os.replace(path + ".test-tmp", path)

    up.start(env=dict(env or {}, TARN_TEST_PAUSE_AT="commit"))
    arm(int(time.time()) + 600)
    up.restart_on_b()
    assert wait_until(lambda: os.path.exists(up.path("test-pause.reached")), timeout=PROOF_WAIT), up.log()
    arm(int(time.time()) - 60)


def test_a_commit_meeting_another_homes_rollback_leaves_the_proved_build(up, tmp_path):  # noqa: F811
    """The swap's daemon proves itself just as its deadline passes, while the other home's start has
    read the copy beside the shared file as expired: held right after that read, the other home lets
    the commit through, then decides again under the file's lock, where nothing is armed any more.
    The build that proved itself stays, and both homes run it."""
    two = second_home(up, tmp_path)
    try:
        b_proved_past_its_deadline(up)
        # The other home's start reads the copy (expired, nothing proved yet) and is held there.
        s = two.run("machine", "start", "--daemon", env={"TARN_TEST_PAUSE_AT": "finalize-read"})
        assert s.returncode == 0 or START_OUTWAITED in s.stderr, s.stderr
        assert wait_until(lambda: os.path.exists(two.path("test-pause.reached")), timeout=2 * SLOW_START), two.log()
        os.remove(up.path("test-pause.reached"))
        assert wait_until(lambda: "[tarnkit:upgrade] committed 1.0-a -> 2.0-b" in up.log()), up.log()
        os.remove(two.path("test-pause.reached"))
        two.serving(up.commit_b)
        assert same_bytes(up.bin, up.cand)
        assert not os.path.exists(up.bin + ".upgrade-intent") and not os.path.exists(up.path("upgrade-intent"))
        assert "ROLLED BACK" not in two.log() and "never proved itself" not in two.log(), two.log()
        assert up.serving(up.commit_b)
    finally:
        Box.cleanup(two)


def test_another_homes_rollback_cut_after_its_restore_is_never_committed(up, tmp_path):  # noqa: F811
    """The other home's start restores the shared file past the deadline and is killed before it
    marks the copy beside it, just as the swap's daemon proves itself: the rollback was decided
    before it began, so the daemon finishes it rather than calling the restored build its swap."""
    two = second_home(up, tmp_path)
    try:
        b_proved_past_its_deadline(up)
        two.run("machine", "start", "--daemon", env={"TARN_TEST_STOP_AT": "finalize-renamed"})
        assert wait_until(lambda: os.path.exists(two.path("test-stop.fired")), timeout=2 * SLOW_START), two.log()
        assert wait_until(lambda: same_bytes(up.bin, up.known_good), timeout=2 * SLOW_START)
        os.remove(up.path("test-pause.reached"))
        assert wait_until(lambda: "rolled back from another state directory" in up.log()), up.log()
        assert "[tarnkit:upgrade] committed 1.0-a -> 2.0-b" not in up.log(), up.log()
        up.serving(up.commit_a, timeout=60 + 2 * SLOW_START)
        assert same_bytes(up.bin, up.known_good)
    finally:
        Box.cleanup(two)


def test_a_commit_cut_between_its_records_stays_committed(up, tmp_path):  # noqa: F811
    """B proves itself just after its deadline and is killed between ending the record beside the
    shared file and removing its home's intent: the supervisor, finding that intent past its
    deadline, finishes the commit rather than restoring the old build over the one that proved
    itself (which another home may already have upgraded from)."""
    b_proved_past_its_deadline(up, env={"TARN_TEST_STOP_AT": "clear-copies"})
    os.remove(up.path("test-pause.reached"))
    assert wait_until(lambda: os.path.exists(up.path("test-stop.fired")), timeout=2 * SLOW_START), up.log()
    assert wait_until(lambda: not os.path.exists(up.path("upgrade-intent")), timeout=2 * SLOW_START), up.log()
    up.serving(up.commit_b, timeout=60 + 2 * SLOW_START)
    assert same_bytes(up.bin, up.cand)
    assert "ROLLED BACK" not in up.log() and not copy_armed(up.bin + ".upgrade-intent"), up.log()


# Seams of a swap from the first home, each followed by a power loss: inside the intent's write,
# once the intents are in place, inside the swap's rename, after the restart and after the proof.
SEAMS = ["intent-write", "intent", "swap-renamed", "restart", "verify"]


@pytest.mark.parametrize("seam", SEAMS)
def test_a_swap_cut_at_any_seam_leaves_the_shared_target_proven_or_armed_for_both(up, tmp_path, seam):  # noqa: F811
    up.standin.switch(**REFUSED)
    two = second_home(up, tmp_path)
    homes = [up, two]
    try:
        for box in homes:
            box.start()
        r = up.run("machine", "swap", up.cand, "--yes", env={"TARN_TEST_STOP_AT": seam}, timeout=400)
        assert r.returncode == -9, r.stderr
        for box in homes:
            kill_machine(box)
        for box in homes:
            s = box.run("machine", "start", "--daemon")
            assert s.returncode == 0 or START_OUTWAITED in s.stderr, s.stderr
            reply = box.serving(up.commit_b) if same_bytes(up.bin, up.cand) else box.serving(up.commit_a)
            assert reply["commit"] == up.commit_a or armed(box, up), (seam, box.home)
    finally:
        Box.cleanup(two)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"), reason="mounts a folder read-only: needs root")
def test_a_read_only_install_folder_is_refused_with_nothing_made(tarn, tmp_path):
    """The swap cannot make the target's lock there, so it stops before it makes or stops anything."""
    _, cand = candidate_b(tmp_path)
    folder = tmp_path / "ro"
    folder.mkdir()
    shutil.copy2(TARN, folder / "tarn")
    script = f"""set -u
mount --bind "{folder}" "{folder}" && mount -o remount,bind,ro "{folder}" || exit 97
"{folder}/tarn" machine swap "{cand}" --yes 2>"{tmp_path}/swap.err" >/dev/null
echo "rc=$?"
"""
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script], env=tarn.env,
                       capture_output=True, text=True, timeout=600)
    if r.returncode == 97:
        pytest.skip(f"cannot mount a folder read-only here: {r.stderr}")
    assert r.stdout == "rc=1\n", (r.stdout, r.stderr)
    err = (tmp_path / "swap.err").read_text()
    assert (f"[selfupgrade] terminal: ABORTED — cannot lock {folder}/tarn for the upgrade: {folder}/tarn.upgrade-lock: "
            "Read-only file system\n") in err, err
    assert "[selfupgrade] preflight" not in err
    assert sorted(os.listdir(folder)) == ["tarn"]
    assert not os.path.exists(os.path.join(tarn.home, "upgrade-status.json"))
    assert not os.path.exists(os.path.join(tarn.home, "upgrade-intent"))
