"""`tarn machine swap` with the real daemon: the staged build first serves on a copy of the home,
the swap is armed for rollback, and one terminal line says which build answers. `B` is a copy of
this build whose commit bytes were rewritten (see test_upgrade_commit.py)."""

import fcntl
import json
import os
import re
import signal
import subprocess
import urllib.request

import pytest

from conftest import SLOW_START, fake_machines
from control_line import send_line
from test_daemon import jwt, write_credentials
from test_rescue import plant_keplard
from test_supervisor import wait_until
from test_upgrade_commit import up, version_line  # noqa: F401 (up is the fixture)


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, jwt({"workspace": "ws-1"}))


def terminal_lines(stderr):
    return [l for l in stderr.splitlines() if l.startswith("[selfupgrade] terminal: ")]


def in_order(text, *parts):
    at = 0
    for p in parts:
        i = text.find(p, at)
        assert i >= 0, (p, text)
        at = i + len(p)


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def script(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return str(path)


def half_b(up, tmp_path):
    """B as far as every check before the swap can see (its version, its anchors, its preflight);
    anything else, the restart included, fails."""
    return script(tmp_path, "half-b", f"""case "$1" in
--version|self) exec {up.cand} "$@" ;;
esac
[ -n "$TARN_IN_PREFLIGHT" ] && exec {up.cand} "$@"
exit 1
""")


def swap(up, cand, *flags, env=None):
    return up.run("machine", "swap", cand, "--yes", *flags, env=env, timeout=400)


def test_swap_goes_live_on_the_staged_build(up):  # noqa: F811
    up.start()
    r = swap(up, up.cand)
    assert r.returncode == 0, r.stderr
    b12 = up.commit_b[:12]
    in_order(r.stderr,
             "[selfupgrade] cgroup: not inside a service cgroup (",
             f"[selfupgrade] preflight: the staged build served, reporting {up.commit_b}",
             "[selfupgrade] rescue: NO second connection — ",
             "the keplard manifest could not be verified: this build pins NO release keys",
             "[rescue] proceeding WITHOUT a second connection: ",
             f"[selfupgrade] post-swap health: a daemon is serving {b12}",
             f"[selfupgrade] terminal: LIVE — {b12} is serving")
    assert len(terminal_lines(r.stderr)) == 1
    assert f"swapped — {b12} is serving" in r.stdout
    up.serving(up.commit_b)
    assert same_bytes(up.bin, up.cand)
    assert same_bytes(up.bin + f".bak-{up.commit_a[:12]}", up.known_good)
    intent = dict(l.split("=", 1) for l in up.read("upgrade-intent").splitlines() if "=" in l)
    assert intent["bin_path"] == up.bin and intent["known_good"] == up.known_good
    assert abs(int(intent["deadline"]) - (int(os.stat(up.path("upgrade-intent")).st_mtime) + 900)) <= 1
    status = json.loads(up.read("upgrade-status.json"))
    # The new daemon may already have recorded its own phase over ours, naming its build shortly.
    assert status["fromCommit"] == up.commit_a and up.commit_b.startswith(status["toCommit"]), status
    assert not os.path.exists(up.path("daemon.stop"))
    assert "not logged in" not in r.stderr


def test_a_swap_on_a_machine_not_logged_in_says_nothing_can_prove_it(up):  # noqa: F811
    up.start()
    os.remove(up.path("credentials.json"))
    r = swap(up, up.cand)
    assert r.returncode == 0, r.stderr
    in_order(r.stderr, f"[selfupgrade] terminal: LIVE — {up.commit_b[:12]} is serving\n",
             "[swap] this machine is not logged in, so nothing can prove the new build — the next daemon start after "
             "the deadline restores the old one\n")


def test_a_swap_with_a_rescue_door_leaves_it_up(up):  # noqa: F811
    up.start()
    plant_keplard(up.home)
    # The door must outlive an upgrade window, which the fixture's one-hour token would not.
    write_credentials(up.home, server=up.standin.url, token=jwt({"sub": "u1", "workspace": "ws-1"}))
    try:
        r = swap(up, up.cand)
        assert r.returncode == 0, r.stderr
        in_order(r.stderr,
                 "[rescue] started ",
                 "[selfupgrade] rescue: ", "-rescue is PRESENT in the mesh — `tarn ssh ",
                 "[selfupgrade] upgrade OK and the rescue keplard is LEFT UP for up to 2h",
                 "[selfupgrade] terminal: LIVE — ")
        assert "proceeding WITHOUT a second connection" not in r.stderr
        assert os.path.exists(up.path("rescue/rescue.pid"))
    finally:
        try:
            os.killpg(int(up.read("rescue/rescue.pid")), signal.SIGKILL)
        except (OSError, ValueError, TypeError):
            pass


def test_a_candidate_that_cannot_restart_is_rolled_back(up, tmp_path):  # noqa: F811
    up.start()
    cand = half_b(up, tmp_path)
    r = swap(up, cand)
    assert r.returncode == 1, r.stderr
    a12, b12 = up.commit_a[:12], up.commit_b[:12]
    in_order(r.stderr,
             "[selfupgrade] post-swap health: the restart itself failed: `",
             f"[selfupgrade] post-rollback health: a daemon is serving {a12}",
             f"[selfupgrade] terminal: ROLLED BACK — target {b12} did not come up (the restart itself failed: ")
    assert f"); restored {a12}" in r.stderr
    assert len(terminal_lines(r.stderr)) == 1
    assert "swap ROLLED BACK: " in r.stderr
    assert version_line(up.bin) == up.version_a
    assert not os.path.exists(up.path("upgrade-intent"))
    up.serving(up.commit_a)


def refused(up, r, *texts):
    """A refusal: non-zero, exactly one terminal line, ABORTED with the texts, `bin` still A."""
    assert r.returncode != 0, r.stderr
    [line] = terminal_lines(r.stderr)
    assert line.startswith("[selfupgrade] terminal: ABORTED — "), r.stderr
    for t in texts:
        assert t in line, (t, r.stderr)
    assert version_line(up.bin) == up.version_a
    assert not os.path.exists(up.path("upgrade-intent"))


def test_refusals_leave_the_binary_untouched(up, tmp_path):  # noqa: F811
    up.start()
    dies = script(tmp_path, "dies", f"""case "$1" in
--version|self) exec {up.cand} "$@" ;;
esac
exit 3
""")
    r = swap(up, dies)
    refused(up, r, "ABORTED — preflight: REFUSED — the staged binary exited (exit status 3) without serving ")
    assert "post-swap health" not in r.stderr

    # Another upgrade of this home holds the lock for its whole run.
    with open(up.path("upgrade.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        lock.write("4242")
        lock.flush()
        r = swap(up, up.cand)
    refused(up, r, "another upgrade of this home is running (pid 4242)")
    assert "[selfupgrade] preflight" not in r.stderr
    up.serving(up.commit_a)


def test_a_preflight_home_someone_else_made_is_not_used(up):  # noqa: F811
    up.start()
    # The swap execs in place of this shell, so the home it will ask for carries the shell's pid.
    wrapper = ("d=/tmp/tarn-preflight-$$-0; mkdir $d && chown 65534 $d && chmod 0777 $d && "
               f"exec {up.bin} machine swap {up.cand} --yes")
    r = subprocess.run(["/bin/sh", "-c", wrapper], env=up.env, capture_output=True, text=True, timeout=400)
    planted = re.search(r"could not be run \(cannot create (/tmp/tarn-preflight-\d+-0):", r.stderr)
    try:
        assert planted, r.stderr
        assert os.listdir(planted.group(1)) == [] and os.stat(planted.group(1)).st_uid == 65534
        refused(up, r, "refusing to stop the daemon: no second connection to this machine (",
                "a rescue door runs with this machine's token) AND the preflight could not prove the staged "
                "build serves")
    finally:
        if planted:
            os.rmdir(planted.group(1))


def test_a_home_of_identity_files_alone_proves_nothing(up, tmp_path, fake):  # noqa: F811
    # No daemon here: the swap aims at this binary and the copy would hold nothing. The machine's
    # row is on the mesh, and no rescue companion can be stood up for it.
    home = tmp_path / "bare"
    home.mkdir()
    for name in ("machine-id", "daemon.log"):
        (home / name).write_text("x")
    (home / "credentials.json").write_text(json.dumps({"server": up.standin.url, "token": jwt({"workspace": "ws-1"})}))
    fake("m-1")
    r = swap(up, up.cand, env={"TARN_HOME": str(home), "TARNKIT_MACHINE_ID": "m-1"})
    refused(up, r, "refusing to stop the daemon: no second connection to this machine")
    assert f"could not be run (only 0 entries copied from {home} — an empty home makes this check vacuous)" in r.stderr


def daemon_pid(up):
    return up.serving(up.commit_a)["pid"]


def write_claim(up, sid, pid, daemon):
    os.makedirs(up.path("agent-claims"), exist_ok=True)
    with open(up.path(f"agent-claims/{sid}.json"), "w") as f:
        json.dump({"sid": sid, "pid": pid, "started_at": "x", "argv0": "sleep", "daemon_pid": daemon,
                   "directory": "/", "at_ms": 1}, f)


def children_job(up, tmp_path):
    """A managed process of the daemon that leaves two `setsid sleep` behind it, each writing to a
    file of its own; their pids, once both have started."""
    job = {"id": "jobs", "command": "/bin/sh", "args": ["-c", (
        f"setsid sleep 600 >{tmp_path}/out1 2>&1 & echo $! >{tmp_path}/p1.tmp; mv {tmp_path}/p1.tmp {tmp_path}/p1; "
        f"setsid sleep 600 >{tmp_path}/out2 2>&1 & echo $! >{tmp_path}/p2.tmp; mv {tmp_path}/p2.tmp {tmp_path}/p2; "
        "exec sleep 600")],
        "expose": {"service": {"port": 9, "server": f"ws://127.0.0.1:{up.standin.port}", "workspace": "ws-1",
                               "methods": ["echo"]}}}
    (tmp_path / "jobs.yaml").write_text(json.dumps(job))
    r = up.run("process", "apply", str(tmp_path / "jobs.yaml"))
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: (tmp_path / "p1").exists() and (tmp_path / "p2").exists())
    return int((tmp_path / "p1").read_text()), int((tmp_path / "p2").read_text())


def kill_quietly(*pids):
    for p in pids:
        try:
            os.kill(p, 9)
        except OSError:
            pass


def test_a_command_inside_a_stopped_session_is_refused(up, tmp_path):  # noqa: F811
    up.start()
    one, two = children_job(up, tmp_path)
    try:
        write_claim(up, "s9", one, daemon_pid(up))
        r = swap(up, up.cand, "--accept-session-restart", env={"TARNKIT_SESSION_ID": "s9"})
        refused(up, r, "ABORTED — stage not reached: post-swap verification. leaving a drained session requires a "
                       "unix platform. This process runs inside agent session s9")
        assert "[selfupgrade] preflight" not in r.stderr
    finally:
        up.run("process", "rm", "jobs")
        kill_quietly(one, two)


def test_the_restart_casualties_are_named_and_stopped(up, tmp_path):  # noqa: F811
    up.start()
    one, two = children_job(up, tmp_path)
    later = ()
    try:
        write_claim(up, "s1", one, daemon_pid(up))
        r = swap(up, up.cand, "--accept-session-restart")
        assert r.returncode == 0, r.stderr
        assert f"[selfupgrade] this upgrade will stop 1 process belonging to session s1: {one}\n" in r.stderr
        assert "[selfupgrade] and 2 processes under the outgoing daemon that no agent claim accounts for" in r.stderr
        in_order(r.stderr, f"[selfupgrade] terminal: LIVE — {up.commit_b[:12]} is serving")
        in_order(r.stderr, "[selfupgrade] the outgoing daemon left 2 processes running — stopping ",
                 "[selfupgrade] stop notice written into 2 output files for 2 of 2 stopped processes (0 had no regular "
                 "file on stdout or stderr)",
                 "[selfupgrade] stopped 2 orphaned agent processes the outgoing daemon had left running")
        notice = (tmp_path / "out1").read_text()
        assert "[tarn] stopped by a tarn daemon upgrade to " in notice and up.commit_b[:12] in notice, notice
        assert wait_until(lambda: not os.path.exists(f"/proc/{one}") and not os.path.exists(f"/proc/{two}"))
    finally:
        up.run("process", "rm", "jobs")
        # B brings the managed process back, with two new children.
        later = [int((tmp_path / p).read_text()) for p in ("p1", "p2") if (tmp_path / p).exists()]
        kill_quietly(one, two, *later)


def test_a_preflight_daemon_answers_pings_and_joins_nothing(up, tmp_path):  # noqa: F811
    """Credentials in its home and the stand-in reachable: a preflight daemon still registers nothing."""
    home = tmp_path / "pre"
    home.mkdir()
    os.link(up.path("credentials.json"), home / "credentials.json")
    env = dict(up.env, TARN_HOME=str(home), TARN_IN_PREFLIGHT="1", TARN_NO_AGENTS="1")
    d = subprocess.Popen([up.bin, "__daemon_serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sock = str(home / "daemon.sock")

        def ask(cmd):
            try:
                return json.loads(send_line(sock, json.dumps({"cmd": cmd}) + "\n"))
            except Exception:
                return None

        reply = wait_until(lambda: ask("ping"), timeout=SLOW_START)
        assert reply and reply["commit"] == up.commit_a, reply
        assert ask("status")["ok"] is False
        with urllib.request.urlopen(up.standin.url + "/_standin/mesh/state", timeout=10) as s:
            assert json.loads(s.read())["clients"] == []
    finally:
        d.kill()
        d.wait()
