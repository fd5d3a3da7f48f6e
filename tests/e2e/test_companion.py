"""The supervisor keeps the rescue companion `keplard` running beside the daemon: started from the
companion record with its arguments and the login's token, restarted with back-off when it dies,
refused when its `--version` names no build, looked for and reported when missing, standing by while
another companion holds the machine's door, and ended with the supervisor, however that ends."""

import fcntl
import json
import os
import re
import signal

import pytest

from conftest import SLOW_START
from test_daemon import jwt, write_credentials
from test_supervisor import Box, alive, file_log, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_KEPLARD = os.path.join(HERE, "..", "standins", "fake_keplard.py")
TARN = os.environ.get("TARN_BIN") or os.path.join(HERE, "..", "..", "build", "test", "tarn")
BUILT = "keplard 9.9.9-test (c0ffee)"
DOOR = "tarnkit-machine-M-rescue"


class Door:
    """The fake keplard behind a wrapper script, its knobs and the journal of its starts."""

    def __init__(self, tmp_path, version=BUILT):
        d = tmp_path / "keplard-bin"
        d.mkdir()
        self.bin = str(d / "keplard")
        self.knobs = str(d / "knobs.json")
        self.log = str(tmp_path / "keplard-starts.jsonl")
        with open(self.bin, "w") as f:
            f.write(f'#!/bin/sh\nFAKE_KEPLARD_KNOBS={self.knobs} exec /usr/bin/python3 {FAKE_KEPLARD} "$@"\n')
        os.chmod(self.bin, 0o755)
        with open(self.knobs, "w") as f:
            json.dump({"version": version}, f)

    def env(self):
        return {"TARN_KEPLARD_BIN": self.bin, "FAKE_KEPLARD_LOG": self.log}

    def starts(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def started(self, n):
        """The n-th start, once there is one."""
        return wait_until(lambda: len(self.starts()) >= n and self.starts()[n - 1], timeout=SLOW_START + 30)

    def alive(self):
        return [s["pid"] for s in self.starts() if alive(s["pid"])]

    def kill_all(self):
        for pid in self.alive():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def frames(standin, kind):
    out = []
    for e in standin.journal():
        if e.get("kind") == "ws" and e.get("dir") == "in" and "text" in e:
            try:
                f = json.loads(e["text"])
            except ValueError:
                continue
            if f.get("type") == kind:
                out.append(f)
    return out


def write_record(box, standin_url, token="tok-1"):
    box.write("companion.json", json.dumps({"server": standin_url, "workspace": "ws-1", "machineId": "M",
                                            "name": "M-rescue", "token": token, "writtenAt": 1}))


@pytest.fixture
def box(tarn, tmp_path):
    b = Box(tarn, tmp_path)
    yield b
    b.cleanup()


@pytest.fixture
def door(tmp_path):
    d = Door(tmp_path)
    yield d
    d.kill_all()


def test_the_companion_runs_restarts_and_stops_with_the_supervisor(box, door, standin):
    token = jwt({"sub": "u1", "workspace": "ws-1"})
    write_credentials(box.home, server=standin.url, token=token)
    box.env.update(door.env(), TARNKIT_MACHINE_ID="M")
    r = box.run("daemon", "start")
    assert r.returncode == 0, r.stderr

    first = door.started(1)
    assert first, box.log()
    assert first["argv"] == ["--server", standin.url, "--workspace", "ws-1", "--name", "M-rescue", "--machine-id",
                             "M", "--guard-home", box.home, "--guard-tarn", os.path.realpath(TARN)]
    assert first["token"] == token
    assert wait_until(lambda: any(f["service"]["id"] == DOOR for f in frames(standin, "register")))
    assert door.alive() == [first["pid"]]

    # Killed, it is started again after the first back-off.
    os.kill(first["pid"], signal.SIGKILL)
    second = door.started(2)
    assert second, box.log()
    assert re.search(r"^\[tarnkit-supervisor\] companion exited \(uptime \d+s\) — restarting in 4s$", box.log(), re.M)
    assert wait_until(lambda: door.alive() == [second["pid"]])

    # An orderly stop takes it down with its row.
    r = box.run("machine", "stop")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: door.alive() == []), door.starts()
    assert wait_until(lambda: any(f.get("service_id") == DOOR for f in frames(standin, "unregister")))
    assert wait_until(lambda: box.read("supervisor.pid") is None)

    # A supervisor killed outright takes its companion along; the next start runs exactly one.
    r = box.run("daemon", "start")
    assert r.returncode == 0, r.stderr
    third = door.started(3)
    assert third
    daemon, sup = box.pid_in("daemon.pid"), box.pid_in("supervisor.pid")
    os.kill(sup, signal.SIGKILL)
    assert wait_until(lambda: not alive(third["pid"])), "the companion outlived its supervisor"
    assert wait_until(lambda: not alive(daemon), timeout=5 + SLOW_START)
    r = box.run("daemon", "start")
    assert r.returncode == 0, r.stderr
    fourth = door.started(4)
    assert fourth
    assert wait_until(lambda: alive(fourth["pid"]))
    assert door.alive() == [fourth["pid"]]
    assert box.run("machine", "stop").returncode == 0


def test_a_companion_without_a_build_line_is_refused(box, tmp_path, standin):
    door = Door(tmp_path, version="keplard 9.9.9-test")
    write_record(box, standin.url)
    sup = box.supervise(extra_env=door.env())
    want = (f"[tarnkit-supervisor] refusing to start companion {door.bin}: --version printed no parseable build line "
            "(printed keplard 9.9.9-test) — retrying in 4s")
    assert wait_until(lambda: want in file_log(sup.log_path)), file_log(sup.log_path)
    assert door.starts() == []


def test_no_binary_is_reported_once(box, standin):
    write_record(box, standin.url)
    bare = os.path.join(box.home, "..", "bare-path")
    os.makedirs(bare)
    sup = box.supervise(extra_env={"TARN_KEPLARD_BIN": "/nonexistent", "PATH": bare})
    assert wait_until(box.ping)
    want = ("[tarnkit-supervisor] no keplard binary found — this machine will have NO rescue companion. Looked at: "
            f"/nonexistent, {box.home}/bin/keplard, {os.path.dirname(os.path.realpath(TARN))}/keplard, "
            f"{bare}/keplard")
    lines = file_log(sup.log_path).splitlines()
    # The look repeats every poll; the line does not.
    assert [line for line in lines if "no keplard binary found" in line] == [want]


def test_a_held_door_is_stood_by_with_one_line(box, door, standin):
    write_record(box, standin.url)
    with open(os.path.join(box.home, "keplard.pid"), "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        sup = box.supervise(extra_env=door.env())
        # Each cycle starts the companion, which finds the lock taken and exits 3.
        assert door.started(2), file_log(sup.log_path)
        log = file_log(sup.log_path)
        assert log.count("[tarnkit-supervisor] another keplard already holds this machine's door (its keplard.pid "
                         "lock) — standing by rather than registering a second one. This is the normal state on a "
                         "box with an always-on rescue door.\n") == 1, log
        assert "companion exited" not in log


def test_a_record_that_is_a_fifo_starts_nothing_and_blocks_nothing(box, door, standin):
    os.mkfifo(os.path.join(box.home, "companion.json"))
    sup = box.supervise(extra_env=door.env())
    assert wait_until(box.ping), file_log(sup.log_path)
    assert sup.poll() is None
    # The task kept looking: a record put in place is picked up.
    write_record(box, standin.url)
    assert door.started(1), file_log(sup.log_path)
    assert door.starts()[0]["token"] == "tok-1"
