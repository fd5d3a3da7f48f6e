"""The daemon's cron task and the idle trigger on a real daemon logged in to the server stand-in: the list
pushed to the workspace's scheduler, a due run executed once across a restart, a workflow leaving the
schedule, a failing sync retried, runs a restart interrupted, a daemon killed mid-run and a trigger that
finds its workflow running, a daemon outside any project, a root that `tarn workflow` registered while
the daemon ran, and `on: idle` workflows after a turn."""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

from conftest import SLOW_START, own_sleep, running
from test_daemon import Daemon, jwt, write_credentials
from test_idle_edge import one_turn
from test_machine import connected, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import FAKE, new_session

NIGHTLY = {"name": "nightly", "crons": ["0 2 * * *"], "session": None, "enabled": True}

# The daemon talks to the scheduler every 20 s: what waits for its next tick allows that, then a loaded
# machine's delay. The ticks' spacing is checked on its own, at the real interval; the other daemons
# tick every SHORT_TICK_MS (the test build's setting), so the waits for a tick are short.
TICK = 20
SHORT_TICK_MS = "2000"


def project(tmp_path, name):
    p = tmp_path / name
    p.mkdir()
    subprocess.run(["git", "init", "-q", str(p)], check=True)
    return p


def wf(tarn, p, *args, env=None):
    r = tarn.run("workflow", *args, cwd=str(p), env=dict({"TARNKIT_WORKFLOW_ESCALATE": None}, **(env or {})))
    assert r.returncode == 0, r
    return r


def start(tarn, standin, tmp_path, cwd, name, real_tick=False, **env):
    """A daemon whose working directory is `cwd`, connected to the stand-in."""
    if not real_tick:
        env.setdefault("TARN_TEST_CRON_TICK_MS", SHORT_TICK_MS)
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "user-1", "workspace": "ws-1"}))
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir(exist_ok=True)
    e = {"TARNKIT_MACHINE_ID": "m-1", "TARNKIT_AGENT_COMMAND": FAKE,
         "FAKE_CLAUDE_DIR": str(fake_dir), **env}
    d = Daemon(tarn, tmp_path, env=e, name=name, preexec_fn=lambda: os.chdir(cwd))
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    return d


def scheduler(standin, op):
    """(time, body) of every request of `op` the daemon sent to the scheduler, oldest first."""
    out = []
    for e in standin.journal():
        if e.get("path") == "/ws-1/workflows" and e.get("method") == "POST" and "text" in e:
            body = json.loads(e["text"])
            if body.get("op") == op:
                out.append((e["t"], body))
    return out


def cron_lines(d, prefix):
    return [line for line in d.lines() if line.startswith(prefix)]


def due(standin, name):
    return standin._control("POST", "/_standin/workflows/due", {"name": name})["seq"]


def journal(p, name):
    path = p / ".tarnkit" / "workflows" / ".runs" / f"{name}.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()]


def test_schedule_due_run_restart_departure_and_failed_sync(tarn, standin, tmp_path):
    p = project(tmp_path, "p")
    wf(tarn, p, "add", "nightly", "--on", "schedule", "--cron", "0 2 * * *", "--run", "date >> ran.txt")
    d = start(tarn, standin, tmp_path, p, "d0", real_tick=True)
    try:
        summary = "[tarnkit:cron] scheduling 1 cron workflow(s) across 1 of 1 scanned project root"
        assert wait_for(lambda: summary in d.lines()), d.lines()
        # One push, and a runs request every interval after it.
        assert wait_for(lambda: len(scheduler(standin, "runs")) >= 3, limit=2 * TICK + SLOW_START), \
            scheduler(standin, "runs")
        assert [b for _, b in scheduler(standin, "sync")] == [{"op": "sync", "workflows": [NIGHTLY]}]
        times = [t for t, _ in scheduler(standin, "runs")]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # Every 20 s; a loaded machine may run a missed tick late and the next one at once after it.
        assert all(g <= 45 for g in gaps) and sum(gaps) >= 15 * len(gaps), gaps

        due(standin, "nightly")
        ran = "[tarnkit:cron] ran scheduled workflow 'nightly' (ok=true)"
        assert wait_for(lambda: ran in d.lines(), limit=TICK + SLOW_START), d.lines()
        assert len((p / "ran.txt").read_text().splitlines()) == 1
        record = journal(p, "nightly")[-1]
        assert (record["trigger"], record["actor"], record["status"]) == ("schedule", "cron", "success"), record
        cursor = Path(tarn.home) / ".tarnkit" / ".workflow-runs-cursor"
        assert wait_for(lambda: cursor.exists() and cursor.read_text() == "1")
        d.stop()

        # A restart takes up from the cursor: the run is not repeated.
        before = len(scheduler(standin, "runs"))
        d = start(tarn, standin, tmp_path, p, "d1")
        assert wait_for(lambda: len(scheduler(standin, "runs")) > before)
        assert scheduler(standin, "runs")[before][1] == {"op": "runs", "since": 1}
        time.sleep(1)
        assert ran not in d.lines() and len((p / "ran.txt").read_text().splitlines()) == 1

        # The workflow goes: the next push is empty and says it left.
        syncs = len(scheduler(standin, "sync"))
        wf(tarn, p, "remove", "nightly")
        left = ("[tarnkit:cron] WARNING: scheduled workflow 'nightly' left the cron schedule and will NOT fire "
                "again — ")
        assert wait_for(lambda: cron_lines(d, left), limit=TICK + SLOW_START), d.lines()
        assert scheduler(standin, "sync")[syncs:][0][1] == {"op": "sync", "workflows": []}

        # A refused push is printed and tried again on the next tick.
        standin.switch(workflows_fail="sync")
        wf(tarn, p, "add", "weekly", "--on", "schedule", "--cron", "0 3 * * 1", "--run", "true")
        failed = "[tarnkit:cron] schedule sync failed: HTTP 500: boom"
        assert wait_for(lambda: failed in d.lines(), limit=TICK + SLOW_START), d.lines()
        standin.switch(workflows_fail=None)
        entered = "[tarnkit:cron] scheduled workflow 'weekly' entered the cron schedule"
        assert wait_for(lambda: entered in d.lines(), limit=TICK + SLOW_START), d.lines()
        assert d.lines().count(failed) == 1
    finally:
        d.kill()


def test_reconcile_at_start_and_a_daemon_outside_any_project(tarn, standin, tmp_path):
    r = project(tmp_path, "r")
    runs = r / ".tarnkit" / "workflows" / ".runs"
    runs.mkdir(parents=True)
    (runs / "nightly.jsonl").write_text(json.dumps(
        {"id": "abc1234", "workflow": "nightly", "trigger": "schedule", "actor": "cron",
         "startedAt": "2026-01-01T00:00:00.000Z", "status": "running", "steps": []}) + "\n")
    d = start(tarn, standin, tmp_path, r, "d0")
    try:
        line = "[tarnkit:cron] reconciled 1 workflow run(s) interrupted by a daemon restart"
        assert wait_for(lambda: line in d.lines()), d.lines()
        record = journal(r, "nightly")[0]
        assert (record["status"], record["error"]) == ("interrupted", "interrupted by daemon restart"), record
        assert not cron_lines(d, "[tarnkit:cron] daemon cwd is under no project")
    finally:
        d.kill()

    nowhere = tmp_path / "nowhere"
    nowhere.mkdir()
    d = start(tarn, standin, tmp_path, nowhere, "d1")
    try:
        assert "[tarnkit:cron] daemon cwd is under no project; cron roots come from hosted sessions and registered " \
               "roots only (run `tarn workflow list` inside a project to register it)" in d.lines()
        none = "[tarnkit:cron] NO cron workflows scheduled — scanned 0 project roots, none declares one, so NOTHING " \
               "will fire from this daemon"
        assert wait_for(lambda: none in d.lines()), d.lines()
    finally:
        d.kill()


def test_a_daemon_killed_mid_run_and_a_trigger_that_finds_its_workflow_running(tarn, standin, tmp_path):
    p = project(tmp_path, "p")
    step = " ".join(own_sleep(555))
    wf(tarn, p, "add", "nightly", "--on", "schedule", "--cron", "0 2 * * *", "--run",
       f"echo x >> runs.txt; [ -f go ] || {step}")
    cursor = Path(tarn.home) / ".tarnkit" / ".workflow-runs-cursor"
    d = start(tarn, standin, tmp_path, p, "d0")
    try:
        assert wait_for(lambda: scheduler(standin, "runs"), limit=TICK + SLOW_START)
        due(standin, "nightly")
        assert wait_for(lambda: running(step), limit=TICK + SLOW_START), d.lines()
        # The cursor is written with the run's start record, before its first step.
        assert cursor.read_text() == "1"
        [record] = journal(p, "nightly")
        assert (record["status"], record["triggerContext"]) == ("running", "due run 1"), record
        # Killed once the run's marker names the step's group (written just after the step starts).
        owner = p / ".tarnkit" / "workflows" / ".runs" / ".nightly.inflight" / "owner"
        assert wait_for(lambda: owner.is_file() and "\nstep " in "\n" + owner.read_text()), d.lines()
        d.proc.send_signal(signal.SIGKILL)
        d.proc.wait()
    finally:
        d.kill()
    # The step ended with the daemon that ran it.
    assert wait_for(lambda: not running(step))

    # The next daemon closes the record as interrupted; the run is not repeated.
    before = len(scheduler(standin, "runs"))
    d = start(tarn, standin, tmp_path, p, "d1")
    try:
        assert wait_for(lambda: journal(p, "nightly")[0]["status"] == "interrupted"), d.lines()
        # The line follows the record's close; a loaded machine may show the record first.
        said = (f"[tarnkit:cron] workflow 'nightly' run {record['id']} was interrupted: the process running it "
                "ended mid-run")
        assert wait_for(lambda: said in d.lines()), d.lines()
        assert wait_for(lambda: len(scheduler(standin, "runs")) > before)
        assert scheduler(standin, "runs")[before][1] == {"op": "runs", "since": 1}

        # A trigger that finds the workflow running (here a run of the command line) ran nothing: never ok.
        cli = tarn.start("workflow", "run", "nightly", cwd=str(p))
        try:
            assert wait_for(lambda: running(step))
            due(standin, "nightly")
            skipped = (f"[tarnkit:cron] WARNING: due run 'nightly' was NOT executed by {p}: it is already running; "
                       "this trigger was skipped")
            assert wait_for(lambda: skipped in d.lines(), limit=TICK + SLOW_START), d.lines()
            cli.send_signal(signal.SIGKILL)
            cli.wait()
        finally:
            cli.kill()
        # That run's process is gone too: the next tick settles it, and the next trigger runs.
        (p / "go").touch()
        due(standin, "nightly")
        ran = "[tarnkit:cron] ran scheduled workflow 'nightly' (ok=true)"
        assert wait_for(lambda: ran in d.lines(), limit=TICK + SLOW_START), d.lines()
        assert wait_for(lambda: not running(step))
        assert [x["status"] for x in journal(p, "nightly")] == ["interrupted", "interrupted", "success"]
        assert len((p / "runs.txt").read_text().splitlines()) == 3
        assert d.lines().count(ran) == 1
    finally:
        d.kill()


def test_a_root_registered_while_the_daemon_runs_is_kept(tarn, standin, tmp_path):
    p, q = project(tmp_path, "p"), project(tmp_path, "q")
    wf(tarn, q, "add", "weekly", "--on", "schedule", "--cron", "0 3 * * 1", "--run", "true")
    d = start(tarn, standin, tmp_path, p, "d0")
    try:
        assert wait_for(lambda: cron_lines(d, "[tarnkit:cron] NO cron workflows scheduled")), d.lines()
        # The command registers q in the file the daemon read at its start ...
        wf(tarn, q, "list")
        roots = Path(tarn.home) / "cron-roots.json"
        assert json.loads(roots.read_text()) == [str(q)]
        # ... and p gaining a cron workflow makes the daemon rewrite the list: q stays, and is scheduled.
        wf(tarn, p, "add", "nightly", "--on", "schedule", "--cron", "0 2 * * *", "--run", "true")
        assert wait_for(lambda: sorted(json.loads(roots.read_text())) == sorted([str(p), str(q)]),
                        limit=TICK + SLOW_START), \
            roots.read_text()
        weekly = {"name": "weekly", "crons": ["0 3 * * 1"], "session": None, "enabled": True}
        assert wait_for(lambda: any(b["workflows"] == [NIGHTLY, weekly] for _, b in scheduler(standin, "sync")),
                        limit=TICK + SLOW_START), scheduler(standin, "sync")
        # Killed outright while it works, the daemon leaves the list whole.
        wf(tarn, q, "remove", "weekly")
        time.sleep(0.2)
        d.proc.send_signal(signal.SIGKILL)
        json.loads(roots.read_text())
    finally:
        d.kill()


def test_idle_workflows_fire_once_per_cooldown(tarn, standin, tmp_path):
    d = start(tarn, standin, tmp_path, tmp_path, "d0")
    try:
        sid, p = new_session(standin, tmp_path)
        wf(tarn, p, "add", "keep", "--on", "idle", "--run", 'echo "$TARNKIT_SESSION_ID" >> idle.log',
           env={"TARNKIT_SESSION_ID": sid})
        wf(tarn, p, "add", "off", "--on", "idle", "--run", "echo off >> off.log")
        wf(tarn, p, "disable", "off")
        one_turn(standin, sid, "hello", d=d)
        fired = f'[workflow] idle fired "keep" in {p} for session {sid}'
        assert wait_for(lambda: fired in d.lines()), d.lines()
        assert wait_for(lambda: (p / "idle.log").exists() and (p / "idle.log").read_text() == f"{sid}\n")
        # A second turn inside the cooldown fires nothing.
        one_turn(standin, sid, "again", d=d)
        time.sleep(1)
        assert d.lines().count(fired) == 1 and (p / "idle.log").read_text() == f"{sid}\n"
        assert not (p / "off.log").exists()
        assert journal(p, "keep")[0]["trigger"] == "idle" and journal(p, "keep")[0]["triggerContext"] == sid
    finally:
        d.kill()
