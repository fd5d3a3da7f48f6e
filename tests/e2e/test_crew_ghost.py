"""The ghost sweep on a real daemon: a detached gate registration whose session S has no agent (and no
directory an agent could start in) gets one urgent letter and a ledger record, the next pass says it
was already woken, a fresh gate log is left alone as a detached gate, and under a ceiling of 1
only one of three ghosts is woken a pass."""

import json
import os
import shutil
import sys
import time

from test_idle_edge import started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import new_session

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
from gatefx import GateBox  # noqa: E402


def ghost_lines(d):
    return [line for line in d.lines() if "[tarnkit:ghost]" in line]


def aged_log(tmp_path, name, age):
    path = tmp_path / f"{name}.log"
    path.write_text("compiling\n")
    t = time.time() - age
    os.utime(path, (t, t))
    return str(path)


def letters(tarn, sid):
    folder = os.path.join(tarn.home, "sessions", sid, "mail", "active")
    out = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name)) as f:
            _, head, body = f.read().split("---\n", 2)
        letter = dict(line.split(": ", 1) for line in head.splitlines() if ": " in line)
        letter["body"] = body.strip()
        out.append(letter)
    return out


def sweeping(tarn, standin, daemons, tmp_path, box):  # noqa: F811
    env = dict(box.env(), TARN_TEST_GHOST_SWEEP_MS="1500")
    d, _ = started(tarn, standin, daemons, tmp_path, **env)
    return d


def test_a_ghost_is_woken_once_and_then_reported_as_already_woken(tarn, standin, daemons, tmp_path):  # noqa: F811
    box = GateBox(tmp_path / "box", detach=True)
    try:
        d = sweeping(tarn, standin, daemons, tmp_path, box)
        sid, project = new_session(standin, tmp_path)
        # Its directory is gone, so no letter can start an agent: it stays a ghost across passes.
        shutil.rmtree(project)
        box.register(pid="@gate", launcherPid="!launcher", session=sid, worktree=str(project),
                     started=int(time.time()) - 800, log=aged_log(tmp_path, "s", 700))
        pid = box.pids()["@gate"]
        assert wait_for(lambda: any(f"[tarnkit:ghost] {sid} (pid {pid}): " in l for l in ghost_lines(d)), limit=120), \
            d.lines()[-30:]
        woke = [l for l in ghost_lines(d) if f"{sid} (pid {pid}): " in l][0]
        assert "NOT WOKEN — mail stored" in woke, woke

        mail = [m for m in letters(tarn, sid) if m.get("from") == "ghost-sweep"]
        assert len(mail) == 1, letters(tarn, sid)
        assert mail[0]["urgency"] == "urgent"
        body = mail[0]["body"]
        prefix = ("Your agent process was gone while your gate is still running. Its log has not been appended "
                  "for ")
        assert body.startswith(prefix), body
        assert int(body[len(prefix):].split("s,", 1)[0]) >= 700, body
        with open(os.path.join(tarn.home, "crew", "ghostwake", f"{sid}.json")) as f:
            assert json.load(f)["fingerprint"] == "ghost:gate=true:token=false:issue=false:fence=false"

        assert wait_for(lambda: any("already woken" in l and "Suppression is not silence." in l
                                    for l in ghost_lines(d)), limit=120), ghost_lines(d)
        assert len([m for m in letters(tarn, sid) if m.get("from") == "ghost-sweep"]) == 1
    finally:
        box.close()


def test_fresh_log_is_a_detached_gate_and_the_ceiling_defers(tarn, standin, daemons, tmp_path):  # noqa: F811
    box = GateBox(tmp_path / "box", detach=True)
    try:
        box.cap("1")
        d = sweeping(tarn, standin, daemons, tmp_path, box)
        fresh, _ = new_session(standin, tmp_path, "fresh")
        ghosts = [new_session(standin, tmp_path, f"g{i}")[0] for i in range(3)]
        # All four appear between two passes.
        box.register(pid="@fresh", launcherPid="!l0", session=fresh, started=int(time.time()) - 400,
                     log=aged_log(tmp_path, "fresh", 300))
        for i, sid in enumerate(ghosts):
            box.register(pid=f"@g{i}", launcherPid=f"!l{i + 1}", session=sid, started=int(time.time()) - 800,
                         log=aged_log(tmp_path, f"g{i}", 700))
        assert wait_for(lambda: any("DEFERRING 2" in l for l in ghost_lines(d)), limit=120), ghost_lines(d)
        at = next(i for i, l in enumerate(ghost_lines(d)) if "DEFERRING 2" in l)
        assert wait_for(lambda: len(ghost_lines(d)) >= at + 5), ghost_lines(d)
        lines = ghost_lines(d)
        assert "3 ghost(s) are wakeable and this box can serve 1 per pass" in lines[at], lines[at]
        this_pass = lines[at + 1:at + 5]
        assert sum("wakeable and DEFERRED this pass" in l for l in this_pass) == 2, this_pass
        assert any(f"{fresh} (pid {box.pids()['@fresh']}): no agent process, but its gate wrote " in l and
                   "This is the detached-gate shape, not an abandoned token. Nothing was sent and nothing was "
                   "changed." in l for l in this_pass), this_pass
        assert sum(1 for sid in ghosts if letters(tarn, sid)) == 1
        assert not letters(tarn, fresh)
    finally:
        box.close()
