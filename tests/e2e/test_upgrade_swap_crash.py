"""A swap killed just after each of its steps leaves a machine that boots a runnable tarn: the
installed binary is whole, the upgrade intent absent or whole, the daemon comes back on A or B,
and an armed intent past its deadline brings A back. Steps up to the verification run with B;
the rollback steps with a candidate whose restart fails."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import SLOW_START, START_OUTWAITED
from test_supervisor import wait_until
from test_upgrade_commit import up  # noqa: F401 (the fixture)
from test_upgrade_swap import half_b, same_bytes, script

FORWARD = ["backup", "status", "intent", "swap", "drain", "restart", "verify"]
BACKWARD = ["rollback-stop", "rollback-swap", "rollback-restart"]
# Run by the restart child, which the command waits for: the command outlives its death and reports it.
IN_CHILD = {"rollback-stop", "rollback-swap"}


def install_boot_script(up, tmp_path):
    """`machine install` under a spare user home, for the boot resolver it writes beside the state."""
    spare = tmp_path / "spare"
    fakebin = spare / "bin"
    fakebin.mkdir(parents=True)
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "standins", "fake_systemctl.py"), fakebin / "systemctl")
    env = dict(HOME=str(spare), XDG_CONFIG_HOME=str(spare / "xdg"), PATH=f"{fakebin}:/usr/bin:/bin",
               FAKE_SYSTEMCTL_JOURNAL=str(spare / "journal"))
    r = up.run("machine", "install", env=env)
    assert r.returncode == 0, r.stderr
    assert f"TARN_BOOT_EXE='{up.bin}'" in up.read("tarn-boot.sh")


def intent_whole(up):
    text = up.read("upgrade-intent")
    if text is None:
        return True
    lines = text.splitlines()
    # The seven lines, the commit swapped in, then a pair for each target the swap writes.
    pairs = lines[8:] if len(lines) > 7 and lines[7].startswith("to_commit=") else lines[7:]
    return (len(lines) >= 7 and text.endswith("\n") and lines[6].startswith("deadline=") and lines[6][9:].isdigit()
            and len(pairs) % 2 == 0 and all(l.startswith("target=") for l in pairs[0::2])
            and all(l.startswith("target_known_good=") for l in pairs[1::2]))


def expire_intent(up):
    lines = up.read("upgrade-intent").splitlines(keepends=True)
    up.write("upgrade-intent", "".join(f"deadline={int(time.time()) - 60}\n" if l.startswith("deadline=") else l
                                       for l in lines))


def answering(up, *commits):
    reply = wait_until(lambda: (lambda a: a if a and a.get("commit") in commits else None)(up.answer()),
                       timeout=60 + SLOW_START)
    assert reply, up.log()
    return reply


@pytest.mark.parametrize("step", FORWARD + BACKWARD)
def test_a_swap_killed_after_any_step_boots(up, tmp_path, step):  # noqa: F811
    install_boot_script(up, tmp_path)
    up.start()
    cand = up.cand
    if step in BACKWARD:
        cand = half_b(up, tmp_path)
    r = up.run("machine", "swap", cand, "--yes", env={"TARN_TEST_STOP_AT": step}, timeout=400)
    if step in IN_CHILD:
        assert r.returncode != 0 and "[selfupgrade] terminal: DOWN" in r.stderr, r.stderr
    else:
        assert r.returncode == -signal.SIGKILL, r.stderr
    assert os.path.exists(up.path("test-stop.fired"))
    assert same_bytes(up.bin, up.known_good) or same_bytes(up.bin, cand)
    assert intent_whole(up), up.read("upgrade-intent")

    if step in BACKWARD:
        # The failing candidate may be what is installed: the boot resolver starts the machine.
        expire_intent(up)
        boot = subprocess.Popen(["/bin/sh", up.path("tarn-boot.sh")], env=up.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        up.procs.append(boot)
        answering(up, up.commit_a)
    else:
        s = up.run("machine", "start", "--daemon")
        assert s.returncode == 0 or "already running" in s.stderr or START_OUTWAITED in s.stderr, s.stderr
        answering(up, up.commit_a, up.commit_b)
    if up.read("upgrade-intent") is not None:
        expire_intent(up)
        os.kill(up.answer()["pid"], signal.SIGKILL)
        up.serving(up.commit_a, timeout=60 + SLOW_START)
    assert same_bytes(up.bin, up.known_good) or up.read("upgrade-intent") is None


def live_pids(match):
    """Live processes for which `match(argv, environ)` holds, both as lists of bytes."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if match(argv, environ):
            found.append(int(entry))
    return found


def attempt_pids(up, word):
    """Live processes whose command line holds `word` and names this state directory."""
    return live_pids(lambda argv, _: word.encode() in argv and any(up.home.encode() in a for a in argv))


def attempt_pids_in(home):
    """Live processes started with TARN_HOME set to `home`."""
    return live_pids(lambda _, environ: f"TARN_HOME={home}".encode() in environ)


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGINT, signal.SIGHUP], ids=["kill9", "int", "hup"])
@pytest.mark.parametrize("seam", ["restart-stopped", "rollback-stopped"])
def test_a_swap_cut_while_no_daemon_runs_leaves_one(up, tmp_path, seam, sig):  # noqa: F811
    """The command dies (or its terminal does) while the old daemon is stopped: between the stop and
    the start of the restart, the start goes on without it; once the rollback of a candidate that
    never starts has stopped the daemon, the known-good build is put back and started without it."""
    up.start()
    rolling_back = seam == "rollback-stopped"
    cand = up.cand
    if rolling_back:
        # B until its daemon is to start: it stops the old one as B would, then fails to start.
        cand = script(tmp_path, "never-starts", f"""[ "$1 $2" = "daemon start" ] && [ -z "$TARN_IN_PREFLIGHT" ] && exit 1
exec {up.cand} "$@"
""")
    with open(tmp_path / "swap.err", "w") as err:
        # A group of its own, as a terminal's foreground job is: the signal reaches all of it.
        cmd = subprocess.Popen([up.bin, "machine", "swap", cand, "--yes"],
                               env=dict(up.env, TARN_TEST_PAUSE_AT=seam), stdin=subprocess.DEVNULL,
                               stdout=err, stderr=err, start_new_session=True)
    up.procs.append(cmd)
    assert wait_until(lambda: os.path.exists(up.path("test-pause.reached")) or cmd.poll() is not None,
                      timeout=300), (tmp_path / "swap.err").read_text()
    assert up.answer() is None and same_bytes(up.bin, cand)
    os.killpg(cmd.pid, sig)
    if sig == signal.SIGKILL:
        cmd.wait(timeout=60)
    os.remove(up.path("test-pause.reached"))
    answering(up, up.commit_a if rolling_back else up.commit_b)
    cmd.wait(timeout=120)
    assert same_bytes(up.bin, up.known_good if rolling_back else cand)
    assert wait_until(lambda: not attempt_pids(up, "__restart_daemon")), attempt_pids(up, "__restart_daemon")


def preflight_leftovers(pid):
    return [d for d in os.listdir("/tmp") if d.startswith(f"tarn-preflight-{pid}-")]


def test_a_swap_killed_in_its_preflight_leaves_nothing_running(up, tmp_path):  # noqa: F811
    """The staged build dies with the command that started it, and the next preflight sweeps the
    home the dead command left in /tmp."""
    up.start()
    cmd = subprocess.Popen([up.bin, "machine", "swap", up.cand, "--yes"],
                           env=dict(up.env, TARN_TEST_PAUSE_AT="preflight-started"), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    up.procs.append(cmd)
    assert wait_until(lambda: os.path.exists(up.path("test-pause.reached")) or cmd.poll() is not None, timeout=300)
    [home] = preflight_leftovers(cmd.pid)
    staged = wait_until(lambda: attempt_pids_in(f"/tmp/{home}"))
    assert staged
    os.kill(cmd.pid, signal.SIGKILL)
    cmd.wait(timeout=60)
    os.remove(up.path("test-pause.reached"))
    try:
        assert wait_until(lambda: not attempt_pids_in(f"/tmp/{home}")), attempt_pids_in(f"/tmp/{home}")
        assert up.answer()["commit"] == up.commit_a
        r = up.run("machine", "swap", up.cand, "--yes", timeout=400)
        assert r.returncode == 0, r.stderr
        assert preflight_leftovers(cmd.pid) == []
    finally:
        for pid in attempt_pids_in(f"/tmp/{home}"):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(f"/tmp/{home}", ignore_errors=True)


@pytest.mark.parametrize("stop", [None, "swap-first"])
def test_two_install_targets_are_both_rolled_back(up, tmp_path, stop):  # noqa: F811
    """The boot resolver names another copy than the daemon's binary and no unit holds the home: the
    swap writes both, and a candidate that never proves itself is taken out of both. A swap killed
    between the two leaves the old daemon serving, and the same rollback at its next start."""
    up.start()
    boot = tmp_path / "boot" / "tarn"
    boot.parent.mkdir()
    shutil.copy2(up.bin, boot)
    up.write("tarn-boot.sh", f"#!/bin/sh\nTARN_BOOT_EXE='{boot}'\nexec \"$TARN_BOOT_EXE\" daemon start\n")
    r = up.run("machine", "swap", up.cand, "--yes", env={"TARN_TEST_STOP_AT": stop} if stop else {}, timeout=400)
    assert f"[selfupgrade] the boot resolver execs {boot} but the install target is {up.bin} — writing the " \
           "candidate to BOTH" in r.stderr
    assert up.read("upgrade-intent").splitlines()[2] == f"bin_path={boot}"
    if stop:
        assert r.returncode == -signal.SIGKILL, r.stderr
        assert same_bytes(up.bin, up.cand) and same_bytes(boot, up.known_good)
        running = up.serving(up.commit_a)
    else:
        assert r.returncode == 0, r.stderr
        assert same_bytes(up.bin, up.cand) and same_bytes(boot, up.cand)
        running = up.serving(up.commit_b)

    expire_intent(up)
    os.kill(running["pid"], signal.SIGKILL)
    up.serving(up.commit_a, timeout=60 + SLOW_START)
    assert same_bytes(up.bin, up.known_good) and same_bytes(boot, up.known_good)
    assert f"is back at {up.bin} and {boot}\n" in up.log(), up.log()
    shutil.rmtree(boot.parent)
