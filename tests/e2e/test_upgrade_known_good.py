"""The known-good copy of the build an upgrade replaces, on the roads that used to lose it: an
upgrade whose download overlaps a swap that goes live, a rollback after a restart of a machine
whose boot resolver execs another copy than the daemon's, and a disk that fills during the copies.
A is this build, B the same program with its commit bytes rewritten (see test_upgrade_commit.py)."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import SLOW_START, START_OUTWAITED, TARN
from test_release_trust import TESTKEYS
from test_supervisor import alive, wait_until
from test_update_download import TRIPLE, rel  # noqa: F401 (rel is the fixture)
from test_upgrade_commit import build_commit, up, version_line  # noqa: F401 (up is the fixture)
from test_upgrade_swap import same_bytes, terminal_lines
from test_upgrade_swap_crash import expire_intent


def release_pause(box):
    os.remove(box.path("test-pause.reached"))


def wait_paused(box, cmd):
    assert wait_until(lambda: os.path.exists(box.path("test-pause.reached")) or cmd.poll() is not None,
                      timeout=300)
    assert cmd.poll() is None


def kill_machine(box):
    """A power loss: the supervisor and its daemon end at once, with nothing written after."""
    pids = [p for p in (box.pid_in("supervisor.pid"), (box.answer() or {}).get("pid")) if p]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert wait_until(lambda: box.answer() is None and not any(alive(p) for p in pids), timeout=60)


@pytest.mark.parametrize("entry", ["update", "__self_upgrade"])
def test_an_upgrade_that_overlapped_a_swap_keeps_the_known_good_copy(rel, tmp_path, entry):  # noqa: F811
    """The upgrade read A as the running build and downloads B; meanwhile `machine swap B` goes live.
    Under the lock the upgrade finds B waiting for its proof and stops, so `tarn.bak-<A>` still
    holds A, and the rollback at the deadline restores A and says so."""
    rel.start()
    rel.publish()
    if entry == "update":
        argv, env = [rel.bin, "update", "--yes"], dict(rel.env)
    else:
        argv = [rel.bin, "__self_upgrade"]
        env = dict(rel.env, TARN_UPGRADE_SERVER=rel.standin.url, TARN_UPGRADE_TARGET=TRIPLE, TARN_UPGRADE_BIN=rel.bin,
                   TARN_UPGRADE_SOCK=rel.path("daemon.sock"), TARN_UPGRADE_HOME=rel.home,
                   TARN_UPGRADE_FROM_COMMIT=rel.commit_a, TARN_UPGRADE_FROM_VERSION=rel.version)
    env["TARN_TEST_PAUSE_AT"] = "download-unpacked"
    with open(tmp_path / "upgrade.err", "w") as err:
        cmd = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                               start_new_session=True)
    rel.procs.append(cmd)
    wait_paused(rel, cmd)

    s = rel.run("machine", "swap", rel.cand, "--yes", timeout=400)
    assert s.returncode == 0, s.stderr
    rel.serving(rel.commit_b)
    release_pause(rel)
    cmd.wait(timeout=400)
    out = (tmp_path / "upgrade.err").read_text()
    [line] = terminal_lines(out)
    # B proved itself already only on a machine slow enough to give it its 90 s meanwhile.
    assert (line.startswith(f"[selfupgrade] terminal: ABORTED — the upgrade to {rel.version} has not proved itself "
                            f"yet, so its known-good {rel.bin}.bak-{rel.commit_a[:12]} stays the build a rollback "
                            "restores") or
            line.startswith(f"[selfupgrade] terminal: ABORTED — {rel.bin} now reports '{rel.version_b.strip()}', "
                            f"not {rel.commit_a[:12]} — the build this upgrade started from.")), out
    assert "[selfupgrade] preflight" not in out
    backup = rel.bin + f".bak-{rel.commit_a[:12]}"
    assert same_bytes(backup, TESTKEYS)
    assert same_bytes(rel.bin, rel.cand)

    if rel.read("upgrade-intent") is None:
        # B held the mesh long enough to prove itself: it is the build the machine keeps.
        assert "[tarnkit:upgrade] committed " in rel.log(), rel.log()
        rel.serving(rel.commit_b)
        return
    expire_intent(rel)
    os.kill(rel.answer()["pid"], signal.SIGKILL)
    rel.serving(rel.commit_a, timeout=60 + SLOW_START)
    assert same_bytes(rel.bin, TESTKEYS) and same_bytes(backup, TESTKEYS)
    from_version = rel.version_a.split()[2]
    assert (f"never proved itself before its deadline; {from_version} is back at {rel.bin}\n") in rel.log(), rel.log()


# What an earlier build's `machine install` wrote: it puts back only the file it boots and retires the
# intent. A supervisor behind it finishes the rest.
EARLIER_RESOLVER = """#!/bin/sh
set -u
TARN_BOOT_HOME='{home}'
TARN_BOOT_EXE='{exe}'
intent="$TARN_BOOT_HOME/upgrade-intent"
if [ -e "$intent" ]; then
  known_good=''
  bin_path=''
  deadline=''
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      known_good=*) known_good=${{line#known_good=}} ;;
      bin_path=*) bin_path=${{line#bin_path=}} ;;
      deadline=*) deadline=${{line#deadline=}} ;;
    esac
  done < "$intent"
  now=$(date +%s 2>/dev/null || echo 0)
  if [ -n "$deadline" ] && [ "$now" -gt "$deadline" ]; then
    if cp "$known_good" "$bin_path.boot-restore" && chmod 755 "$bin_path.boot-restore" && mv -f "$bin_path.boot-restore" "$bin_path"; then
      echo "[tarn:boot] restored the known-good binary: $known_good -> $bin_path"
    fi
    mv -f "$intent" "$TARN_BOOT_HOME/upgrade-intent.expired" 2>/dev/null || rm -f "$intent"
  fi
fi
exec "$TARN_BOOT_EXE" __tarnkit_supervise
"""


def install_from(up, binary, tmp_path):
    """`machine install` run by `binary` under a spare user home: the boot resolver execs it."""
    spare = tmp_path / "spare"
    fakebin = spare / "bin"
    fakebin.mkdir(parents=True)
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "standins", "fake_systemctl.py"), fakebin / "systemctl")
    env = dict(up.env, HOME=str(spare), XDG_CONFIG_HOME=str(spare / "xdg"), PATH=f"{fakebin}:/usr/bin:/bin",
               FAKE_SYSTEMCTL_JOURNAL=str(spare / "journal"))
    r = subprocess.run([binary, "machine", "install"], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert f"TARN_BOOT_EXE='{binary}'" in up.read("tarn-boot.sh")


def boot(up, start, tmp_path):
    """The machine comes up again: through its boot resolver (as at start-up), or by a start from the
    daemon's own install target. The resolver's lines go to `boot.out`."""
    if start == "install":
        s = up.run("machine", "start", "--daemon")
        assert s.returncode == 0 or START_OUTWAITED in s.stderr, s.stderr
        return
    out = open(tmp_path / "boot.out", "a")
    p = subprocess.Popen(["/bin/sh", up.path("tarn-boot.sh")], env=up.env, stdin=subprocess.DEVNULL, stdout=out,
                         stderr=out, start_new_session=True)
    up.procs.append(p)


# (a) power loss with B live, the machine restarted after the deadline; (b) a swap killed between
# its two targets and (c) power loss with B live, each restarted before the deadline, which then
# passes under the daemon that came up.
ROADS = [("a", "boot"), ("a", "install"), ("b", "boot"), ("b", "install"), ("c", "boot"), ("c", "install"),
         ("a", "earlier-resolver")]


@pytest.mark.parametrize("road,start", ROADS, ids=[f"{r}-{s}" for r, s in ROADS])
def test_two_targets_end_on_the_known_good_build_on_every_road(up, tmp_path, road, start):  # noqa: F811
    a_commit = up.commit_a
    boot_bin = tmp_path / "boot" / "tarn"
    boot_bin.parent.mkdir()
    shutil.copy2(TARN, boot_bin)
    install_from(up, str(boot_bin), tmp_path)
    if start == "earlier-resolver":
        up.write("tarn-boot.sh", EARLIER_RESOLVER.format(home=up.home, exe=boot_bin))
        start = "boot"
    up.start()
    stop = {"TARN_TEST_STOP_AT": "swap-first"} if road == "b" else {}
    r = up.run("machine", "swap", up.cand, "--yes", env=stop, timeout=400)
    targets = [up.bin, str(boot_bin)]
    if road == "b":
        assert r.returncode == -signal.SIGKILL, r.stderr
        assert same_bytes(up.bin, up.cand) and same_bytes(boot_bin, TARN)
    else:
        assert r.returncode == 0, r.stderr
        assert all(same_bytes(t, up.cand) for t in targets)
    intent = up.read("upgrade-intent")
    assert f"to_commit={up.commit_b[:12]}\n" in intent, intent
    assert f"target={up.bin}\ntarget_known_good={up.bin}.bak-{a_commit[:12]}\n" in intent, intent
    assert f"target={boot_bin}\ntarget_known_good={boot_bin}.bak-{a_commit[:12]}\n" in intent, intent

    kill_machine(up)
    if road == "a":
        expire_intent(up)
        boot(up, start, tmp_path)
    else:
        boot(up, start, tmp_path)
        old_build = road == "b" and start == "boot"
        running = up.serving(up.commit_a if old_build else up.commit_b)
        if old_build:
            # A booted from the target the swap had not reached: its uptime must not commit B.
            assert wait_until(lambda: f"provisional: this daemon is {a_commit[:12]}, not {up.commit_b[:12]}, the "
                              "build the intent arms" in up.log()), up.log()
        # The deadline passes under the supervisor that came up: it restores before its next start.
        expire_intent(up)
        os.kill(running["pid"], signal.SIGKILL)
    up.serving(up.commit_a, timeout=60 + 2 * SLOW_START)
    assert wait_until(lambda: up.read("upgrade-intent") is None, timeout=60)
    assert all(same_bytes(t, TARN) for t in targets), [version_line(t) for t in targets]
    assert "restored=all\n" in up.read("upgrade-intent.expired")
    said = up.log() + ((tmp_path / "boot.out").read_text() if (tmp_path / "boot.out").exists() else "")
    assert (f"is back at {up.bin} and {boot_bin}\n" in said or
            f"restored the known-good binary: {boot_bin}.bak-{a_commit[:12]} -> {boot_bin}\n" in said), said

    r = up.run("daemon", "restart", timeout=240)
    assert r.returncode == 0 or START_OUTWAITED in r.stderr, r.stderr
    up.serving(up.commit_a)
    assert all(same_bytes(t, TARN) for t in targets)
    shutil.rmtree(boot_bin.parent)


def candidate_b(tmp_path, tail=b""):
    """A's commit and `cand`, this build with its commit rewritten (and `tail` after it), for a swap
    with no daemon running."""
    a_commit = build_commit()
    if not a_commit:
        pytest.skip("this build carries no commit to tell two builds apart")
    b_commit = "".join("0123456789abcdef"[(int(c, 16) + 1) % 16] for c in a_commit)
    cand = tmp_path / "cand"
    with open(TARN, "rb") as f, open(cand, "wb") as out:
        out.write(f.read().replace(a_commit.encode(), b_commit.encode()))
        out.write(tail)
    cand.chmod(0o755)
    return a_commit, cand


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"), reason="mounts a small tmpfs: needs root")
@pytest.mark.parametrize("full_at", ["backup", "swap"])
def test_a_full_disk_leaves_no_temporary_after_four_attempts(tarn, tmp_path, full_at):
    """The installed binary sits on a tmpfs (in a mount namespace of the test's own) with room for
    it and no second copy (the backup fails), or for it and its backup but not the candidate (the
    swap fails). Every attempt fails, says why, and leaves only what was there."""
    size = os.path.getsize(TARN)
    # Larger than A at the swap: its copy does not fit where the backup did.
    a_commit, cand = candidate_b(tmp_path, b"\0" * (8 << 20) if full_at == "swap" else b"")
    room = size + (1 << 20) if full_at == "backup" else 2 * size + (2 << 20)
    disk = tmp_path / "disk"
    disk.mkdir()
    script = f"""set -u
mount -t tmpfs -o size={room},mode=0755 tarn-full "{disk}" || exit 97
cp "{TARN}" "{disk}/tarn"
for n in 1 2 3 4; do
  "{disk}/tarn" machine swap "{cand}" --yes 2>"{tmp_path}/attempt-$n.err" >/dev/null
  echo "rc=$?"
done
ls -A "{disk}"
"{disk}/tarn" --version
"""
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script], env=tarn.env,
                       capture_output=True, text=True, timeout=1200)
    if r.returncode == 97:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr}")
    lines = r.stdout.splitlines()
    assert lines[:4] == ["rc=1"] * 4, (r.stdout, r.stderr)
    left = set(lines[4:-1])
    a12 = a_commit[:12]
    # The target's lock stays, as the home's upgrade.lock does.
    assert left == ({"tarn", "tarn.upgrade-lock"} | (set() if full_at == "backup" else {f"tarn.bak-{a12}"})), r.stdout
    assert lines[-1] + "\n" == version_line(TARN)
    first = (tmp_path / "attempt-1.err").read_text()
    [line] = terminal_lines(first)
    temporary = "tarn.bak.upgrade-tmp" if full_at == "backup" else "tarn.upgrade-tmp"
    assert line.startswith("[selfupgrade] terminal: FAILED — ") and f"{disk}/{temporary}" in line, first
    assert "No space left on device" in line, first
    for n in range(2, 5):
        [line] = terminal_lines((tmp_path / f"attempt-{n}.err").read_text())
        assert "No space left on device" in line, line


def test_an_upgrade_over_an_unproven_one_waits_and_the_machine_ends_on_the_proven_build(rel, tmp_path):  # noqa: F811
    """A → B goes live and B never proves itself (the mesh refuses it). `machine swap C`, `tarn update`
    and the unattended entry each want C over B: each waits and says until when, so the intent keeps
    naming A's copy, and the deadline brings A back."""
    rel.standin.switch(mesh_connect="reject", mesh_reject_message="connection refused by the stand-in")
    rel.start()
    r = rel.run("machine", "swap", rel.cand, "--yes", timeout=400)
    assert r.returncode == 0, r.stderr
    rel.serving(rel.commit_b)
    a_copy = f"known_good={rel.bin}.bak-{rel.commit_a[:12]}\n"
    assert a_copy in rel.read("upgrade-intent")

    cand_b = rel.cand
    commit_c = "".join("0123456789abcdef"[(int(c, 16) + 2) % 16] for c in rel.commit_a)
    cand_c = tmp_path / "cand-c"
    with open(TESTKEYS, "rb") as f, open(cand_c, "wb") as out:
        out.write(f.read().replace(rel.commit_a.encode(), commit_c.encode()))
    cand_c.chmod(0o755)
    rel.cand = str(cand_c)
    rel.publish(commit=commit_c)
    wait = (f"the upgrade to {rel.version} has not proved itself yet, so its known-good {rel.bin}.bak-"
            f"{rel.commit_a[:12]} stays the build a rollback restores — a new upgrade waits until {rel.version} "
            "commits (after 90 s on the mesh) or is rolled back at its deadline ")
    unattended = dict(rel.env, TARN_UPGRADE_SERVER=rel.standin.url, TARN_UPGRADE_TARGET=TRIPLE,
                      TARN_UPGRADE_BIN=rel.bin, TARN_UPGRADE_SOCK=rel.path("daemon.sock"),
                      TARN_UPGRADE_HOME=rel.home, TARN_UPGRADE_FROM_COMMIT=rel.commit_b,
                      TARN_UPGRADE_FROM_VERSION=rel.version)
    for argv, env in [(["machine", "swap", str(cand_c), "--yes"], None), (["update", "--yes"], None),
                      (["__self_upgrade"], unattended)]:
        r = subprocess.run([rel.bin, *argv], env=env or rel.env, capture_output=True, text=True, timeout=400)
        assert wait in r.stderr, r.stderr
        assert "[selfupgrade] preflight" not in r.stderr
        assert a_copy in rel.read("upgrade-intent")
        assert same_bytes(rel.bin, cand_b)
    assert not rel.archive_fetched()
    assert wait in rel.read("upgrade-status.json")

    expire_intent(rel)
    os.kill(rel.answer()["pid"], signal.SIGKILL)
    rel.serving(rel.commit_a, timeout=60 + SLOW_START)
    assert same_bytes(rel.bin, TESTKEYS)


@pytest.mark.parametrize("entry", ["update", "__self_upgrade"])
def test_an_upgrade_waits_before_its_download_for_another_homes_swap_of_the_boot_copy(rel, tmp_path,  # noqa: F811
                                                                                      entry):
    """The boot resolver of this home execs another copy than the daemon's binary, and another home's
    swap of that copy is armed (its intent beside it): the swap would write that copy too, so the
    upgrade waits and says so before it fetches anything, and neither file changes."""
    boot = tmp_path / "boot" / "tarn"
    boot.parent.mkdir()
    shutil.copy2(rel.bin, boot)
    rel.write("tarn-boot.sh", f"#!/bin/sh\nTARN_BOOT_EXE='{boot}'\nexec \"$TARN_BOOT_EXE\" daemon start\n")
    (tmp_path / "boot" / "tarn.upgrade-intent").write_text(
        f"bin_path={boot}\nknown_good={boot}.bak-x\nfrom_version=1\nto_version=9.9\n"
        f"deadline={int(time.time()) + 600}\nto_commit={rel.commit_b}\ntarget={boot}\ntarget_known_good={boot}.bak-x\n")
    rel.start()
    rel.publish()
    env = dict(rel.env)
    if entry == "__self_upgrade":
        env.update(TARN_UPGRADE_SERVER=rel.standin.url, TARN_UPGRADE_TARGET=TRIPLE, TARN_UPGRADE_BIN=rel.bin,
                   TARN_UPGRADE_SOCK=rel.path("daemon.sock"), TARN_UPGRADE_HOME=rel.home,
                   TARN_UPGRADE_FROM_COMMIT=rel.commit_a, TARN_UPGRADE_FROM_VERSION=rel.version)
    argv = [rel.bin, "update", "--yes"] if entry == "update" else [rel.bin, "__self_upgrade"]
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=400)
    assert (f"{boot} was swapped to 9.9 from another state directory and has not proved itself yet "
            f"({boot}.upgrade-intent records it)") in r.stderr, r.stderr
    assert not rel.archive_fetched()
    assert same_bytes(boot, TESTKEYS) and same_bytes(rel.bin, TESTKEYS)
