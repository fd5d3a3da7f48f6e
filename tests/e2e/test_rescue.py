"""`tarn rescue` against the mesh stand-in: machine m-1 logged in to ws-1 with its own row PRESENT (a
fake machine), and a fake keplard cached at <home>/bin/keplard stamped with this build's commit."""

import json
import os
import signal
import stat
import subprocess
import time

import pytest

from conftest import HERE, fake_machines
from test_daemon import jwt, write_credentials
from test_machine import wait_for
from test_upgrade_commit import build_commit

FAKE_KEPLARD = os.path.join(HERE, "..", "standins", "fake_keplard.py")
M = "m-1"
DOOR = "m-1-rescue"


def token(exp=None):
    claims = {"sub": "u1", "workspace": "ws-1"}
    if exp is not None:
        claims["exp"] = exp
    return jwt(claims)


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, token())


def plant_keplard(home, mode="", flags=None):
    """The fake keplard at <home>/bin/keplard, stamped with this build's commit, with its knobs."""
    binary, knobs_path = os.path.join(home, "bin", "keplard"), os.path.join(home, "knobs.json")
    os.makedirs(os.path.dirname(binary), exist_ok=True)
    with open(binary, "w") as f:
        f.write(f'#!/bin/sh\nFAKE_KEPLARD_KNOBS={knobs_path} exec /usr/bin/python3 {FAKE_KEPLARD} "$@"\n')
    os.chmod(binary, 0o755)
    with open(binary + ".stamp", "w") as f:
        f.write(f"{build_commit()}\nkeplard 9.9.9-test\n")
    knobs = {"mode": mode}
    if flags is not None:
        knobs["flags"] = flags
    with open(knobs_path, "w") as f:
        json.dump(knobs, f)


class Box:
    def __init__(self, tarn, standin):
        self.tarn, self.standin, self.home = tarn, standin, tarn.home
        self.bin = os.path.join(self.home, "bin", "keplard")

    def login(self, exp=None):
        self.token = token(exp)
        write_credentials(self.home, server=self.standin.url, token=self.token)

    def keplard(self, mode="", flags=None):
        plant_keplard(self.home, mode, flags)

    def rescue(self, *words, env=None, timeout=120):
        e = {"TARNKIT_MACHINE_ID": M}
        e.update(env or {})
        return self.tarn.run("rescue", *words, env=e, timeout=timeout)

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def read(self, *parts):
        with open(self.path(*parts)) as f:
            return f.read()

    def registrations(self):
        return [f for f in self.frames() if f.get("type") == "register"
                and f.get("service", {}).get("id") == f"tarnkit-machine-{DOOR}"]

    def frames(self):
        out = []
        for e in self.standin.journal():
            if e.get("kind") == "ws" and e.get("dir") == "in" and "text" in e:
                try:
                    out.append(json.loads(e["text"]))
                except ValueError:
                    pass
        return out


@pytest.fixture
def box(tarn, standin):
    b = Box(tarn, standin)
    yield b
    # Whatever a test left running is stood down by pid, never by name.
    try:
        pid = int(b.read("rescue", "rescue.pid"))
        os.killpg(pid, signal.SIGKILL)
    except (OSError, ValueError):
        pass


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].decode().split()[0] != "Z"
    except OSError:
        return False


def test_usage_and_a_logged_out_machine(box):
    r = box.rescue()
    assert (r.returncode, r.stdout) == (0, "rescue: not needed — not logged in\n"), r.stderr
    r = box.rescue("always", "maybe")
    assert r.returncode == 1 and "usage: tarn rescue always <on|off>" in r.stderr
    r = box.rescue("frob")
    assert r.returncode == 1
    assert ("usage: tarn rescue <start|status|stop|always on|always off>   (got 'frob')\n"
            "  start   stand up a second way into this box and PROVE it registered\n"
            "  status  is one present right now?\n"
            "  stop    tear it down (always do this once a roll is verified)") in r.stderr


def test_start_proves_the_door_and_stop_removes_it(box, fake):
    box.login()
    fake(M)
    box.keplard()
    sleeper = subprocess.Popen(["/bin/sleep", "600"])
    try:
        os.makedirs(box.path("rescue"))
        # A recorded pid that now belongs to an unrelated program is never signalled.
        with open(box.path("rescue", "rescue.pid"), "w") as f:
            f.write(str(sleeper.pid))
        r = box.rescue("start")
        assert r.returncode == 0, r.stderr
        present = f"rescue: {DOOR} is PRESENT in the mesh — `tarn ssh {DOOR} \"<cmd>\"` reaches this box\n"
        assert r.stdout == present
        pid = int(box.read("rescue", "rescue.pid"))
        assert f"[rescue] started {DOOR} (pid {pid}) from {box.bin}" in r.stderr
        assert alive(sleeper.pid)
        assert abs(int(box.read("rescue", "rescue.expires")) - (time.time() + 7200)) < 60
        assert box.read("rescue", "spawned.pids") == f"{pid}\n"
        launch = json.load(open(box.path("rescue", "state", "launch.json")))
        assert launch["argv"][:10] == ["-server", box.standin.url, "-workspace", "ws-1", "-name", DOOR,
                                       "-state-dir", box.path("rescue", "state"),
                                       "-token-file", box.path("keplard.token")]
        assert launch["argv"][10:16] == ["-machine-id", M, "-guard-home", box.home, "-guard-restart=false",
                                         "-guard-tarn"]
        assert launch["token"] == box.token
        assert box.read("keplard.token") == box.token + "\n"
        assert stat.S_IMODE(os.stat(box.path("keplard.token")).st_mode) == 0o600

        # A door that is there and answers is kept.
        r = box.rescue("start")
        assert (r.returncode, r.stdout) == (0, present), r.stderr
        assert "[rescue] started" not in r.stderr
        assert len(box.registrations()) == 1
        assert box.rescue("status").stdout == present

        r = box.rescue("stop")
        assert r.returncode == 0, r.stderr
        assert f"[rescue] stood down (pid {pid})\n" in r.stderr
        assert f"[rescue] {DOOR} removed from ws-1" in r.stderr
        assert r.stdout == "rescue: stopped (if one was running); the cached keplard binary is kept\n"
        assert {"type": "unregister", "rid": "r1", "service_id": f"tarnkit-machine-{DOOR}"} in [
            {**f, "rid": "r1"} for f in box.frames() if f.get("type") == "unregister"]
        assert not os.path.exists(box.path("rescue")) and os.path.exists(box.bin)
        assert wait_for(lambda: not alive(pid))
        assert alive(sleeper.pid)
        assert box.rescue("status").stdout == f"rescue: NO second connection — {DOOR} is not in the roster\n"
    finally:
        sleeper.kill()


def test_stubborn_door_and_always_on(box, fake):
    box.login()
    fake(M)
    box.keplard(mode="stubborn")
    r = box.rescue("always", "on")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"rescue: always-on ENABLED — rescue: {DOOR} is PRESENT in the mesh")
    assert box.read("rescue", "persistent") == "always-on"
    pid = int(box.read("rescue", "rescue.pid"))
    launch = json.load(open(box.path("rescue", "state", "launch.json")))
    assert "-guard-restart=true" in launch["argv"]
    r = box.rescue("stop")
    assert r.stdout.splitlines()[0] == "rescue: always-on disabled (an explicit stop outranks the setting)"
    assert f"[rescue] stood down (pid {pid}) — terminated outright; it ran no cleanup" in r.stderr
    assert wait_for(lambda: not alive(pid))


@pytest.mark.parametrize("mode,text", [
    ("never-register", f"{DOOR} did not appear in the roster within 60s; log: keplard 9.9.9-test"),
    ("no-nonce", f"{DOOR} did not appear in the roster within 60s; log: "),
])
def test_a_door_that_does_not_prove_itself_is_stood_down(box, fake, mode, text):
    box.login()
    fake(M)
    box.keplard(mode=mode)
    r = box.rescue("start", timeout=180)
    assert r.returncode == 1
    assert f"rescue: NO second connection — {text}" in r.stdout, r.stdout
    assert f"error: no rescue node: {text}" in r.stderr
    if mode == "no-nonce":
        assert f"[rescue] {DOOR} registered but did not answer yet (the echo came back without its nonce: hello)" \
            in r.stderr
    assert "[rescue] stood down (pid " in r.stderr
    assert not os.path.exists(box.path("rescue"))


def test_nothing_to_preserve_and_a_short_token(box, fake):
    box.login()
    box.keplard()
    r = box.rescue("start")
    assert (r.returncode, r.stdout) == (
        0, f"rescue: not needed — {M} is not PRESENT in the roster — nothing to preserve\n"), r.stderr
    fake(M)
    box.login(exp=int(time.time()) + 1000)
    r = box.rescue("start")
    assert r.returncode == 1
    assert "s left — too short to cover an upgrade window, so a rescue node started on it could vanish" in r.stdout
    assert not os.path.exists(box.path("rescue", "rescue.pid"))


def test_a_start_killed_after_the_ledger_is_taken_over(box, fake):
    box.login()
    fake(M)
    box.keplard(mode="never-register")
    r = box.rescue("start", env={"TARN_TEST_STOP_AT": "door-ledgered"})
    assert r.returncode == -signal.SIGKILL
    assert not os.path.exists(box.path("rescue", "rescue.pid"))
    [orphan] = [int(l) for l in box.read("rescue", "spawned.pids").split()]
    assert alive(orphan)
    box.keplard()
    r = box.rescue("start", env={"TARN_TEST_STOP_AT": "door-ledgered"})
    assert r.returncode == 0, r.stderr
    assert (f"[rescue] {DOOR}: pid {orphan} is a door THIS daemon started and is not the one we recorded — "
            "evicting it too (#0495).") in r.stderr
    assert wait_for(lambda: not alive(orphan))
    assert len(box.registrations()) == 1
    box.rescue("stop")
