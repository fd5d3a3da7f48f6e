"""The gate-slot folder sits under TMPDIR, where every user can write. What is planted there — a FIFO
as a slot's `pid`, a 1 GB sparse `pid`, a slot of another user — never holds up `tarn machine
pressure`, `tarn gate list`/`queue` or the daemon's health report, is never read whole, and never
counts as a lease. A hang shows as the command not answering within the wait."""

import json
import os
import subprocess

import pytest

from conftest import SLOW_START, TARN
from test_machine import daemons, login, of_type, wait_for, ws_frames  # noqa: F401 (a fixture)

GIB = 1 << 30


@pytest.fixture
def planted(tmp_path):
    """A TMPDIR whose slot folder holds one real lease (a live sleeper) and the planted entries."""
    tmp = tmp_path / "tmp"
    slots = tmp / "cargo-test-gate.slots"
    sleeper = subprocess.Popen(["sleep", "300"])
    (slots / "slot-real").mkdir(parents=True)
    (slots / "slot-real" / "pid").write_text(f"{sleeper.pid}\n")
    (slots / "slot-x").mkdir()
    os.mkfifo(slots / "slot-x" / "pid")
    (slots / "slot-huge").mkdir()
    with open(slots / "slot-huge" / "pid", "wb") as f:
        f.write(f"{sleeper.pid}\n".encode())
        f.truncate(GIB)
    # A ticket in the waiting line with the same FIFO trap.
    (slots / "queue" / "t-1").mkdir(parents=True)
    os.mkfifo(slots / "queue" / "t-1" / "pid")
    if os.geteuid() == 0:
        (slots / "slot-theirs").mkdir()
        (slots / "slot-theirs" / "pid").write_text(f"{sleeper.pid}\n")
        for p in (slots / "slot-theirs", slots / "slot-theirs" / "pid"):
            os.chown(p, 4242, 4242)
    yield {"TMPDIR": str(tmp), "HOME": str(tmp_path / "user")}, sleeper.pid
    sleeper.kill()
    sleeper.wait()
    # A reader stuck on a FIFO (the fault this guards against) is let go with an end of file.
    for fifo in (slots / "slot-x" / "pid", slots / "queue" / "t-1" / "pid"):
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # no reader waiting


def run_measured(tarn, *args, env):
    """Runs tarn; returns its result and the peak resident size of its process in KiB."""
    e = dict(tarn.env)
    e.update(env)
    r = subprocess.run(["/usr/bin/time", "-f", "maxrss=%M", TARN, *args], env=e, capture_output=True, text=True,
                       timeout=SLOW_START)
    head, _, rss = r.stderr.rpartition("maxrss=")
    return r, head, int(rss.strip())


def test_pressure_and_gate_commands_skip_what_was_planted(tarn, planted):
    env, pid = planted
    os.makedirs(env["HOME"])
    r, err, rss = run_measured(tarn, "machine", "pressure", "--json", env=env)
    assert r.returncode == 0, err
    out = json.loads(r.stdout)
    assert out["gates"] == [{"slot": "slot-real", "pid": pid, "session": "", "worktree": ""}], out["gates"]
    # The 1 GB file is refused by its size, not read into memory.
    assert rss < 512 * 1024, rss

    r, err, rss = run_measured(tarn, "gate", "list", "--json", env=env)
    assert r.returncode == 0, err
    rows = json.loads(r.stdout)["gates"]
    assert [(g["pid"], g["slot"]) for g in rows] == [(pid, "slot-real")], rows
    assert rss < 512 * 1024, rss

    r = tarn.run("gate", "queue", "--json", env=env, timeout=SLOW_START)
    assert r.returncode == 0, r.stderr
    holders = json.loads(r.stdout)["slots"]["holders"]
    names = sorted(h["slot"] for h in holders)
    assert "slot-theirs" not in names and "slot-real" in names, holders
    assert [h["pid"] for h in holders if h["slot"] in ("slot-x", "slot-huge")] == [None, None], holders
    assert [t["pid"] for t in json.loads(r.stdout)["queue"]["tickets"]] == [None]


def test_the_daemon_reports_health_past_a_planted_fifo(tarn, daemons, standin, planted):
    env, _ = planted
    login(tarn, standin)
    daemons({"TMPDIR": env["TMPDIR"]})
    frames = wait_for(lambda: [f for _, f in of_type(ws_frames(standin, "/ws-1/ws"), "health")])
    assert frames, "no health report: the probe is stuck on the planted slot"
    h = frames[0]["health"]
    assert h["pressureWhy"].startswith(h["pressure"] + " — "), h
