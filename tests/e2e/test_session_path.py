"""The session PATH `tarn`: the daemon copies its own binary to <home>/bin/tarn once it proved a real
build, records where it came from, and every process it starts (agents, `run`) finds it first; a
candidate the OS may clear is refused with the installed copy's state said out loud; a hostile
<home>/bin is cleaned without following its links; a killed install leaves the old copy whole and
its temporary is removed by the next start; and calls racing a replaced binary never see a mix."""

import filecmp
import hashlib
import os
import re
import shutil
import signal
import subprocess
import threading
import uuid

import pytest

from conftest import SLOW_START
from test_agent_processes import agents_answered, supervised
from test_daemon import jwt, write_credentials
from test_machine import client_of, connected, inject, wait_for

TARN = os.environ.get("TARN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "test", "tarn")
# The folders the daemon rightly refuses to install from, as it finds them.
TEMP_ROOTS = [os.environ.get("TMPDIR") or "/tmp", "/tmp", "/var/tmp", "/dev/shm", "/run"]


def under_temp(path):
    real = os.path.realpath(path)
    return any(real == os.path.realpath(r) or real.startswith(os.path.realpath(r).rstrip("/") + "/")
               for r in TEMP_ROOTS)


@pytest.fixture(scope="module", autouse=True)
def real_build():
    """These tests run the build itself as the daemon, which installs it for sessions only from a
    folder the OS does not clear: a checkout under /tmp gets one copy of the build kept under the
    user's home for this file's tests, removed after them."""
    global TARN
    if not under_temp(TARN):
        yield
        return
    import conftest
    import test_supervisor
    d = os.path.join(os.path.expanduser("~"), ".cache", f"tarn-e2e-session-path-{uuid.uuid4().hex[:8]}")
    os.makedirs(d)
    copy = os.path.join(d, "tarn")
    shutil.copy2(TARN, copy)
    saved = (TARN, conftest.TARN, test_supervisor.TARN)
    TARN = conftest.TARN = test_supervisor.TARN = copy
    try:
        yield
    finally:
        TARN, conftest.TARN, test_supervisor.TARN = saved
        shutil.rmtree(d, ignore_errors=True)
OWNER = {"user": "o@x", "ws": "ws-1", "roles": ["ws-role:owner"]}
BUILD = re.compile(r"^tarn \d+\.\d+\S* \([A-Za-z0-9]+\)$")


def version_of(path):
    return subprocess.run([path, "--version"], capture_output=True, text=True, timeout=60).stdout.strip()


def build_of(path):
    """The build `path` names in its `--version` line, as the install writes it: "tarn <version> (<commit>)"."""
    words = version_of(path).split()
    version = next(w for w in words[1:] if re.match(r"^\d+\.\d+", w))
    commit = next(w for w in words[1:] if re.fullmatch(r"\([A-Za-z0-9]+\)", w))
    return f"tarn {version} {commit}"


def record_of(home):
    with open(os.path.join(home, "bin", "tarn.installed-from")) as f:
        return f.read()


def expected_record(source):
    st = os.stat(source)
    return ("# written by tarn bininstall (#0119) — do not edit\n"
            f"source\t{source}\nlen\t{st.st_size}\nmtime\t{st.st_mtime_ns}\nbuild\t{build_of(source)}\n")


def run_on_machine(standin, command, service="tarnkit-machine-m-1"):
    """`run` of `command` on the machine through the mesh, as its owner: its standard output."""
    client = wait_for(lambda: client_of(standin, "ws-1"))

    def call(method, args):
        status, reply = inject(standin, service=service, method=method, args=[args], client=client, timeout=60,
                               **OWNER)
        assert status == 200 and reply.get("ok") is True, reply
        return reply["result"]
    exec_id = call("run", {"command": command})["execId"]
    assert wait_for(lambda: (lambda s: s["done"] and not s["running"])(call("execStatus", {"exec": exec_id})),
                    SLOW_START)
    entries = call("execTail", {"exec": exec_id, "since": 0})["entries"]
    return "".join(e["body"]["data"] for e in entries if e["body"].get("stream") == "stdout")


def bin_lines(lines):
    return [line for line in lines if line.startswith("[tarnkit:bin]")]


def serve(tarn, tmp_path, exe, env=None, name="d"):
    """`<exe> __daemon_serve` (not logged in) until it listens, and its lines so far; stopped after."""
    log_path = tmp_path / f"{name}.log"
    e = dict(tarn.env, HOME=str(tmp_path), **(env or {}))
    with open(log_path, "w") as log:
        p = subprocess.Popen([exe, "__daemon_serve"], env=e, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=log)
    try:
        assert wait_for(lambda: "[daemon] listening on" in log_path.read_text() or p.poll() is not None)
        return p, log_path.read_text().splitlines()
    finally:
        p.kill()
        p.wait()


def test_a_supervised_daemon_puts_its_binary_first_on_every_path(tarn, standin, tmp_path):
    box, log, fake_dir = supervised(tarn, standin, tmp_path)
    try:
        dest = os.path.join(tarn.home, "bin", "tarn")
        exe = os.path.realpath(TARN)
        build = build_of(TARN)
        assert BUILD.match(build), build
        assert f"[tarnkit:bin] running {exe} ({build})" in log.lines()
        assert f"[tarnkit:bin] session PATH binary ready: {dest}" in log.lines()
        assert filecmp.cmp(TARN, dest, shallow=False)
        assert record_of(tarn.home) == expected_record(exe)

        agent = agents_answered(standin, tmp_path, fake_dir, 1, log)[0]
        assert agent["env"]["PATH"].split(":")[0] == os.path.join(tarn.home, "bin")
        assert run_on_machine(standin, "command -v tarn").strip() == dest
    finally:
        box.cleanup()


@pytest.fixture
def outside_temp():
    """A folder under no directory the OS clears (beside the build), removed after the test."""
    d = os.path.join(os.path.dirname(os.path.realpath(TARN)), f"e2e-session-path-{uuid.uuid4().hex[:8]}")
    os.makedirs(d)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_a_binary_under_tmpdir_is_refused_and_the_installed_copy_judged(tarn, tmp_path):
    tmpdir = tmp_path / "scratch"
    (tmpdir / "x").mkdir(parents=True)
    copy = str(tmpdir / "x" / "tarn")
    shutil.copy2(TARN, copy)
    dest = os.path.join(tarn.home, "bin", "tarn")
    build = build_of(TARN)
    refused = (f"[tarnkit:bin] REFUSED to install {copy} as {dest}: {copy} is under {tmpdir}, which the OS clears — "
               "a machine installed from there goes offline at the next reboot or runtime restart and never comes "
               "back (#0119)")

    # Nothing installed yet: no working command, said loudly.
    _, lines = serve(tarn, tmp_path, copy, env={"TMPDIR": str(tmpdir)}, name="none")
    lines = bin_lines(lines)
    assert lines[0] == refused, lines
    assert lines[1].startswith(f"[tarnkit:bin] *** {dest} IS NOT USABLE EITHER: {dest} could not be run: ")
    assert lines[1].endswith("*** sessions on this machine will not have a working `tarn` until a real binary is "
                             "installed there")
    assert lines[2] == f"[tarnkit:bin] running {copy} ({build})"
    assert lines[3] == (f"[tarnkit:bin] *** {dest} IS NOT A USABLE `tarn` *** sessions, `exec` and managed processes "
                        "on this machine will not find a working CLI; recover with `tarn machine install` from a real "
                        "release binary (#0119)")
    assert not os.path.exists(dest)

    # With a copy from a real binary in place, the refusal keeps it and says so.
    serve(tarn, tmp_path, TARN, name="real")
    _, lines = serve(tarn, tmp_path, copy, env={"TMPDIR": str(tmpdir)}, name="again")
    lines = bin_lines(lines)
    assert lines[:2] == [refused, f"[tarnkit:bin] {dest} is unchanged and still usable ({build}) — the CANDIDATE "
                                  "was rejected, not this machine"], lines
    assert lines[3] == f"[tarnkit:bin] session PATH binary ready: {dest}"
    assert filecmp.cmp(TARN, dest, shallow=False)


def test_a_hostile_bin_folder_is_cleaned_without_following_links(tarn, tmp_path):
    bin_dir = os.path.join(tarn.home, "bin")
    os.makedirs(bin_dir)
    # Files outside the folder that only the links name (the suite's other tests may change the
    # machine's own, /etc/passwd among them, while this one runs).
    outside = tmp_path / "outside"
    outside.mkdir()
    secret = outside / "passwd"
    secret.write_text("root:x:0:0::/root:/bin/sh\n")
    program = outside / "true"
    shutil.copy2("/bin/true", program)
    os.symlink(secret, os.path.join(bin_dir, "evil"))
    os.symlink(program, os.path.join(bin_dir, "tarn"))
    with open(os.path.join(bin_dir, "keep"), "w") as f:
        f.write("mine")
    before = {p: (os.stat(p).st_size, os.stat(p).st_mtime_ns) for p in (secret, program)}

    _, lines = serve(tarn, tmp_path, TARN)
    assert f"[tarnkit:bin] session PATH binary ready: {bin_dir}/tarn" in lines
    assert sorted(os.listdir(bin_dir)) == ["keep", "tarn", "tarn.installed-from"]
    assert not os.path.islink(os.path.join(bin_dir, "tarn"))
    assert filecmp.cmp(TARN, os.path.join(bin_dir, "tarn"), shallow=False)
    with open(os.path.join(bin_dir, "keep")) as f:
        assert f.read() == "mine"
    assert {p: (os.stat(p).st_size, os.stat(p).st_mtime_ns) for p in before} == before


def test_a_killed_install_leaves_the_old_copy_and_the_next_start_sweeps(tarn, tmp_path):
    bin_dir = os.path.join(tarn.home, "bin")
    dest = os.path.join(bin_dir, "tarn")
    os.makedirs(bin_dir)
    old = "#!/bin/sh\necho 'tarn 0.0.1 (0ld)'\n"
    with open(dest, "w") as f:
        f.write(old)
    os.chmod(dest, 0o755)

    e = dict(tarn.env, HOME=str(tmp_path), TARN_TEST_STOP_AT="bin-copied")
    p = subprocess.run([TARN, "__daemon_serve"], env=e, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    assert p.returncode == -signal.SIGKILL, p.stderr
    assert os.path.exists(os.path.join(tarn.home, "test-stop.fired"))
    with open(dest) as f:
        assert f.read() == old
    assert version_of(dest) == "tarn 0.0.1 (0ld)"
    temps = [n for n in os.listdir(bin_dir) if re.fullmatch(r"tarn\.install-\d+\.tmp", n)]
    assert len(temps) == 1, os.listdir(bin_dir)

    # The marker keeps the crash point from firing again: this start runs through.
    _, lines = serve(tarn, tmp_path, TARN, env={"TARN_TEST_STOP_AT": "bin-copied"})
    assert f"[tarnkit:bin] session PATH binary ready: {dest}" in lines, lines
    assert sorted(os.listdir(bin_dir)) == ["tarn", "tarn.installed-from"]
    assert filecmp.cmp(TARN, dest, shallow=False)


class LogFile:
    def __init__(self, path):
        self.path = path

    def lines(self):
        return self.path.read_text().splitlines()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def test_calls_racing_a_replaced_binary_see_one_build(tarn, standin, tmp_path, outside_temp):
    # Two builds of the same program: the second has bytes appended, which the loader ignores.
    exe = os.path.join(outside_temp, "tarn")
    shutil.copy2(TARN, exe)
    staged = os.path.join(outside_temp, "tarn.next")
    shutil.copy2(TARN, staged)
    with open(staged, "ab") as f:
        f.write(b"\0" * 4096 + b"second build")
    builds = {digest(exe), digest(staged)}

    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "u1", "workspace": "ws-1"}))
    log_path = tmp_path / "race.log"
    e = dict(tarn.env, HOME=str(tmp_path), TARNKIT_MACHINE_ID="m-1")
    with open(log_path, "w") as log:
        daemon = subprocess.Popen([exe, "__daemon_serve"], env=e, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log)
    dest = os.path.join(tarn.home, "bin", "tarn")
    try:
        assert wait_for(lambda: connected(LogFile(log_path), "ws-1")), log_path.read_text()
        seen, failures = [], []

        def caller():
            try:
                for _ in range(4):
                    seen.append(run_on_machine(standin, "command -v tarn").strip())
            except AssertionError as err:  # reported below, with the daemon's log
                failures.append(str(err))
        threads = [threading.Thread(target=caller) for _ in range(4)]
        for t in threads:
            t.start()
        os.replace(staged, exe)
        checks = []
        while any(t.is_alive() for t in threads):
            checks.append(digest(dest))
        for t in threads:
            t.join()
        assert not failures, failures
        assert seen and set(seen) == {dest}
        checks.append(digest(dest))
        assert set(checks) <= builds, "a call saw a copy that is neither build"
        # Once the calls are through, the copy is the replacement.
        run_on_machine(standin, "true")
        assert digest(dest) == digest(exe)
        assert f"source\t{exe}\n" in record_of(tarn.home)
    finally:
        daemon.kill()
        daemon.wait()
