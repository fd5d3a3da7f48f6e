"""`tarn daemon install|uninstall` as a systemd user service, against the fake `systemctl`, and the
boot resolver script it writes."""

import fcntl
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

TARN = os.path.realpath(os.environ.get("TARN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                                                      "test", "tarn"))
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "fake_systemctl.py")


class Installer:
    def __init__(self, tmp_path, home):
        self.tmp = tmp_path
        self.home = str(home)
        os.makedirs(self.home, exist_ok=True)
        self.bin = tmp_path / "fakebin"
        self.bin.mkdir()
        shutil.copy(FAKE, self.bin / "systemctl")
        self.journal = tmp_path / "systemctl.journal"
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("VEXIL_", "TARN", "TARNKIT_", "XDG_"))}
        self.env.update(TARN_HOME=self.home, HOME=str(tmp_path / "user"), FAKE_SYSTEMCTL_JOURNAL=str(self.journal),
                        PATH=f"{self.bin}:/usr/bin:/bin")

    def run(self, *args, **env):
        e = dict(self.env)
        for k, v in env.items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return subprocess.run([TARN, *args], env=e, capture_output=True, text=True, timeout=60)

    def calls(self):
        return self.journal.read_text().splitlines() if self.journal.exists() else []


def unit_files(directory):
    return sorted(p for p in directory.glob("tarn-daemon-*.service")) if directory.exists() else []


@pytest.mark.parametrize("home_name", ["state", "it's state"])
def test_install_writes_the_unit_and_the_resolver(tmp_path, home_name):
    inst = Installer(tmp_path, tmp_path / home_name)
    xdg = tmp_path / "xdg"
    r = inst.run("daemon", "install", XDG_CONFIG_HOME=str(xdg))
    assert r.returncode == 0, r.stderr
    units = unit_files(xdg / "systemd" / "user")
    assert len(units) == 1
    name = units[0].name
    text = units[0].read_text()
    resolver = os.path.join(inst.home, "tarn-boot.sh")
    bindir = os.path.dirname(TARN)
    for line in [
        f'Environment="TARN_HOME={inst.home}"',
        f'Environment="PATH={bindir}:{inst.bin}:/usr/bin:/bin"',
        f'ExecStart="{resolver}"',
        f'ExecStop="{TARN}" daemon stop',
        "KillMode=mixed",
        "TimeoutStopSec=90",
        f"StandardOutput=append:{inst.home}/logs/daemon-supervised.log",
        f"StandardError=append:{inst.home}/logs/daemon-supervised.log",
        "Restart=on-failure",
        "WantedBy=default.target",
    ]:
        assert line in text.splitlines(), (line, text)
    assert inst.calls() == ["--user daemon-reload", f"--user enable {name}"]
    user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    assert f"loginctl enable-linger {user}" in r.stdout
    assert os.path.isdir(os.path.join(inst.home, "logs"))
    assert subprocess.run(["/bin/sh", "-n", resolver]).returncode == 0
    with open(resolver) as f:
        script = f.read()
    assert "TARN_BOOT_HOME='" + inst.home.replace("'", "'\\''") + "'" in script

    r = inst.run("daemon", "uninstall", XDG_CONFIG_HOME=str(xdg))
    assert r.returncode == 0, r.stderr
    assert unit_files(xdg / "systemd" / "user") == []
    assert inst.calls()[2:] == [f"--user disable {name}", "--user daemon-reload"]


def test_install_under_home_and_systemctl_failures(tmp_path):
    inst = Installer(tmp_path, tmp_path / "state")
    r = inst.run("daemon", "install")
    assert r.returncode == 0, r.stderr
    unit_dir = tmp_path / "user" / ".config" / "systemd" / "user"
    units = unit_files(unit_dir)
    assert len(units) == 1

    r = inst.run("daemon", "install", FAKE_SYSTEMCTL_EXIT="1", FAKE_SYSTEMCTL_STDERR="Failed to connect to bus")
    assert r.returncode == 1
    assert "systemctl --user daemon-reload failed" in r.stderr and "Failed to connect to bus" in r.stderr
    assert str(units[0]) in r.stderr

    r = inst.run("daemon", "install", PATH="/nonexistent")
    assert r.returncode == 1
    assert "systemctl --user daemon-reload could not be run" in r.stderr and str(units[0]) in r.stderr


def boot_beside_a_supervisor(inst, env=None):
    """Runs the boot resolver while a live supervisor already holds the state directory, so the
    program the script hands over to exits at once instead of starting a daemon; the script's run
    and the holder's pid."""
    # In a group of its own: the shell's sleep is a child of its own, and is ended with it.
    holder = subprocess.Popen(["/bin/sh", "-c", "sleep 60", "__tarnkit_supervise"], env=inst.env,
                              start_new_session=True)
    try:
        with open(os.path.join(inst.home, "supervisor.pid"), "w") as f:
            f.write(str(holder.pid))
        return subprocess.run(["/bin/sh", os.path.join(inst.home, "tarn-boot.sh")], env=env or inst.env,
                              capture_output=True, text=True, timeout=60), holder.pid
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()


def armed_install(tmp_path, inst, deadline_line, listed=False):
    """An installed file swapped to a candidate, its known-good copy and the home's intent naming
    them (listing the file as its one target when `listed`)."""
    target = tmp_path / "installed"
    target.write_text("candidate")
    good = tmp_path / "good"
    good.write_text("known good")
    good.chmod(0o755)
    intent = os.path.join(inst.home, "upgrade-intent")
    with open(intent, "w") as f:
        f.write(f"# tarn upgrade intent\nbin_path={target}\nknown_good={good}\nfrom_version=1\nto_version=2\n"
                + deadline_line + (f"target={target}\ntarget_known_good={good}\n" if listed else ""))
    return target, good, intent


def test_boot_resolver_restores_an_expired_upgrade(tmp_path):
    inst = Installer(tmp_path, tmp_path / "state")
    assert inst.run("daemon", "install", XDG_CONFIG_HOME=str(tmp_path / "xdg")).returncode == 0
    target, good, intent = armed_install(tmp_path, inst, "deadline=1\n")
    r, holder = boot_beside_a_supervisor(inst)
    assert r.returncode == 0, r.stderr
    assert re.search(r"^\[tarn:boot\] upgrade intent EXPIRED \(deadline=1 now=\d+\)", r.stdout, re.M)
    assert f"[tarn:boot] restored the known-good binary: {good} -> {target}" in r.stdout
    assert target.read_text() == "known good"
    assert not os.path.exists(intent) and os.path.exists(intent + ".expired")
    assert f"another supervisor already running (pid {holder})" in r.stderr


def test_boot_resolver_retires_a_listed_intent_only_once_every_target_is_back(tmp_path):
    """An intent that lists the swap's targets: each is restored, whichever one the script boots;
    while one cannot be (its folder is gone), the intent stays armed for the next start."""
    inst = Installer(tmp_path, tmp_path / "state")
    assert inst.run("daemon", "install", XDG_CONFIG_HOME=str(tmp_path / "xdg")).returncode == 0
    targets = [tmp_path / "prefix" / "tarn", tmp_path / "boot" / "tarn"]
    for t in targets:
        t.parent.mkdir()
        t.write_text("candidate")
        good = t.parent / "tarn.bak-abc"
        good.write_text("known good")
        good.chmod(0o755)
    # A leftover of an earlier restore that was cut, as a link pointing elsewhere: replaced, not followed.
    outside = tmp_path / "outside"
    outside.write_text("not ours")
    os.symlink(outside, str(targets[0]) + ".boot-restore")
    gone = tmp_path / "gone" / "tarn"
    intent = os.path.join(inst.home, "upgrade-intent")

    def resolve(listed):
        with open(intent, "w") as f:
            f.write(f"bin_path={targets[1]}\nknown_good={targets[1]}.bak-abc\nfrom_version=1\nto_version=2\n"
                    "deadline=1\n" + "".join(f"target={t}\ntarget_known_good={t.parent}/tarn.bak-abc\n"
                                            for t in listed))
        return boot_beside_a_supervisor(inst)[0]

    r = resolve([targets[0], gone])
    assert f"[tarn:boot] restored the known-good binary: {targets[0].parent}/tarn.bak-abc -> {targets[0]}" in r.stdout
    assert f"[tarn:boot] ERROR: could not restore {gone.parent}/tarn.bak-abc -> {gone}\n" in r.stdout, r.stdout
    assert "the intent left armed for the next start" in r.stdout
    assert os.path.exists(intent) and not os.path.exists(intent + ".expired")
    assert targets[0].read_text() == "known good" and outside.read_text() == "not ours"

    r = resolve(targets)
    assert all(t.read_text() == "known good" for t in targets), r.stdout
    assert not os.path.exists(intent)
    with open(intent + ".expired") as f:
        assert f.read().endswith(f"target_known_good={targets[1].parent}/tarn.bak-abc\nrestored=all\n")
    assert not [p for p in os.listdir(targets[0].parent) if p.endswith(".boot-restore")]


def test_install_through_the_session_path_copy_uses_its_recorded_source(tmp_path):
    inst = Installer(tmp_path, tmp_path / "state")
    copy = os.path.join(inst.home, "bin", "tarn")
    os.makedirs(os.path.dirname(copy))
    shutil.copy2(TARN, copy)
    source = str(tmp_path / "real" / "tarn")
    os.makedirs(os.path.dirname(source))
    shutil.copy2(TARN, source)
    record = os.path.join(inst.home, "bin", "tarn.installed-from")
    refusal = (f"refusing to record {copy} as this machine's binary — that is the daemon-managed copy on every "
               "session's PATH, not an installed binary, and nothing records where its bytes came from. Re-run "
               "through the real binary (e.g. ~/.local/bin/tarn or /usr/local/bin/tarn). Nothing was written. (#0119)")

    def install():
        return subprocess.run([copy, "daemon", "install"], env=inst.env, capture_output=True, text=True, timeout=60)

    # No record, then a record that lacks a value: refused, nothing written.
    for text in (None, f"# header\nsource\t{source}\nlen\t1\nbuild\ttarn 1.2.3 (abc)\n"):
        if text is not None:
            with open(record, "w") as f:
                f.write(text)
        r = install()
        assert r.returncode == 1 and refusal in r.stderr, r.stderr
        assert not os.path.exists(os.path.join(inst.home, "logs"))

    with open(record, "w") as f:
        f.write(f"# written by tarn bininstall (#0119) — do not edit\nsource\t{source}\nlen\t1\nmtime\t2\n"
                "build\ttarn 1.2.3 (abc)\n")
    r = install()
    assert r.returncode == 0, r.stderr
    text = unit_files(tmp_path / "user" / ".config" / "systemd" / "user")[0].read_text()
    assert f'ExecStop="{source}" daemon stop' in text.splitlines(), text

    # The recorded source gone: refused again.
    os.remove(source)
    r = install()
    assert r.returncode == 1 and refusal in r.stderr, r.stderr


def test_boot_resolver_restores_a_file_another_home_swapped_once_its_deadline_passed(tmp_path):
    """No intent in this home, but the copy another home's swap left beside the file it boots: within
    its deadline the file stays armed as it is; past it, every file that swap lists gets its known-good
    binary back and the copies beside them go."""
    inst = Installer(tmp_path, tmp_path / "state")
    assert inst.run("daemon", "install", XDG_CONFIG_HOME=str(tmp_path / "xdg")).returncode == 0
    script = os.path.join(inst.home, "tarn-boot.sh")
    targets = [tmp_path / "prefix" / "tarn", tmp_path / "boot" / "tarn"]
    with open(script) as f:
        text = "".join(f"TARN_BOOT_EXE='{targets[0]}'\n" if l.startswith("TARN_BOOT_EXE=") else l for l in f)
    with open(script, "w") as f:
        f.write(text)

    def arm(deadline, decided=False):
        intent = (f"bin_path={targets[1]}\nknown_good={targets[1]}.bak-abc\nfrom_version=1\nto_version=2\n"
                  f"deadline={deadline}\nto_commit=b\n" + "".join(f"target={t}\ntarget_known_good={t}.bak-abc\n"
                                                                for t in targets))
        intent += "restoring=all\n" if decided else ""
        for t in targets:
            t.parent.mkdir(exist_ok=True)
            t.write_text("#!/bin/sh\nexit 0\n# candidate\n")
            t.chmod(0o755)
            good = pathlib.Path(f"{t}.bak-abc")
            good.write_text("#!/bin/sh\nexit 0\n# known good\n")
            good.chmod(0o755)
            pathlib.Path(f"{t}.upgrade-intent").write_text(intent)
        return subprocess.run(["/bin/sh", script], env=inst.env, capture_output=True, text=True, timeout=60)

    r = arm(int(time.time()) + 600)
    assert all(t.read_text().endswith("# candidate\n") for t in targets), r.stdout
    assert all(os.path.exists(f"{t}.upgrade-intent") for t in targets)
    # A rollback another start decided and was cut in (`restoring=all`) is finished, deadline or not.
    r = arm(int(time.time()) + 600, decided=True)
    assert all(t.read_text().endswith("# known good\n") for t in targets), r.stdout
    assert all(pathlib.Path(f"{t}.upgrade-intent").read_text().endswith("\nrestored=all\n") for t in targets)
    r = arm(1)
    assert (f"[tarn:boot] {targets[0]} was swapped from another state directory and nothing proved it before its "
            "deadline (deadline=1 now=") in r.stdout, r.stdout
    assert all(t.read_text().endswith("# known good\n") for t in targets), r.stdout
    # The copies stay, marked undone: they arm nothing, and tell the home that swapped.
    assert all(pathlib.Path(f"{t}.upgrade-intent").read_text().endswith("\nrestored=all\n") for t in targets)
    r = subprocess.run(["/bin/sh", script], env=inst.env, capture_output=True, text=True, timeout=60)
    assert "was swapped from another state directory" not in r.stdout, r.stdout


def test_boot_resolver_finishes_a_commit_cut_before_its_intent_went(tmp_path):
    """The daemon proved itself and marked the copy beside the file, then was cut before it removed
    its home's intent: past the deadline the script finishes the commit, never restores the old
    build over the one that proved itself."""
    inst = Installer(tmp_path, tmp_path / "state")
    assert inst.run("daemon", "install", XDG_CONFIG_HOME=str(tmp_path / "xdg")).returncode == 0
    target, good, intent = armed_install(tmp_path, inst, "deadline=1\n", listed=True)
    with open(intent) as f:
        text = f.read()
    beside = f"{target}.upgrade-intent"
    with open(beside, "w") as f:
        f.write(text + "proved=all\n")
    r, _ = boot_beside_a_supervisor(inst)
    assert r.returncode == 0, r.stderr
    assert "its commit was cut short — finishing the commit" in r.stdout, r.stdout
    assert target.read_text() == "candidate"
    assert not os.path.exists(intent) and not os.path.exists(intent + ".expired") and not os.path.exists(beside)


def tools_without_flock(tmp_path):
    """A PATH of the tools the boot resolver uses, flock(1) not among them."""
    tools = tmp_path / "tools"
    tools.mkdir()
    for name in ("date", "cp", "chmod", "mv", "rm", "grep"):
        os.symlink(shutil.which(name), tools / name)
    return str(tools)


# Each case: what the test does before the script runs (given the installer, the target and its
# lock path), what the script may change, and a line it says. Without flock(1), or while another
# upgrade keeps the target's lock, the script touches nothing and leaves the intent armed for the
# supervisor, which takes that lock itself; a deadline further ahead than any swap sets (the clock
# set back since) counts as passed, so the known-good binary goes back at once.
BOOT_LOCK_CASES = {
    "flock missing": dict(deadline=1, restores=False, says="flock(1) is not installed"),
    "lock held": dict(deadline=1, restores=False, says="stayed locked by another upgrade for 30 s"),
    "deadline far ahead": dict(deadline=int(time.time()) + 10 * 86400, restores=True,
                               says="upgrade intent EXPIRED"),
    # Another account's file there could become a FIFO between the look and the open, holding the
    # boot for ever; only this user's own plain file is a lock.
    "lock of another account": dict(deadline=1, restores=False, says="is not a lock file this script can take"),
}


@pytest.mark.parametrize("case", list(BOOT_LOCK_CASES))
def test_boot_resolver_acts_only_under_the_targets_lock(tmp_path, case):
    c = BOOT_LOCK_CASES[case]
    inst = Installer(tmp_path, tmp_path / "state")
    assert inst.run("daemon", "install", XDG_CONFIG_HOME=str(tmp_path / "xdg")).returncode == 0
    script = os.path.join(inst.home, "tarn-boot.sh")
    # The wait for a held lock, cut from 30 s to 1 for the test (the message keeps its text).
    with open(script) as f:
        text = f.read()
    with open(script, "w") as f:
        f.write(text.replace("flock -w 30 9", "flock -w 1 9"))
    target, good, intent = armed_install(tmp_path, inst, f"deadline={c['deadline']}\n", listed=True)
    env = dict(inst.env)
    if case == "flock missing":
        env["PATH"] = tools_without_flock(tmp_path)
    held = None
    if case == "lock of another account":
        if os.geteuid() != 0:
            pytest.skip("hands the lock file to another account: needs root")
        lock = str(target) + ".upgrade-lock"
        open(lock, "a").close()
        os.chown(lock, 65534, 65534)
    if case == "lock held":
        held = open(str(target) + ".upgrade-lock", "a")
        fcntl.flock(held, fcntl.LOCK_EX)
    try:
        r, holder = boot_beside_a_supervisor(inst, env)
    finally:
        if held:
            held.close()
    assert r.returncode == 0, r.stderr
    assert c["says"] in r.stdout, r.stdout
    # The program was started whatever the script did.
    assert f"another supervisor already running (pid {holder})" in r.stderr
    if c["restores"]:
        assert target.read_text() == "known good"
        assert not os.path.exists(intent) and os.path.exists(intent + ".expired")
    else:
        assert target.read_text() == "candidate"
        assert os.path.exists(intent) and not os.path.exists(intent + ".expired")
        assert "stays armed for the supervisor; booting what is installed" in r.stdout, r.stdout
