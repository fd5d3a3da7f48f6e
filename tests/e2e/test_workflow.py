"""`tarn workflow` on a real project, and the session method `workflow` on a real daemon: saving and
listing (with the scheduling registration), refusals that write nothing, names that try to leave the
workflows folder, a failing run's exit status, journal and single escalation issue, the step
time-out that kills the step's whole group, the output window of a chatty step, two runs of one
workflow at once, a run killed with SIGKILL mid-step and settled by the next, and what a step inherits."""

import contextlib
import json
import os
import signal
import subprocess
import threading

import pytest
import yaml

from conftest import own_sleep, running
from holding import STOP_IDS, STOPS, Held
from test_idle_edge import ok, started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import new_session, rpc

SAVED = "Saved workflow \"nightly\" (on: schedule(0 * * * *), 1 step).\n"


def project(tmp_path, name="p"):
    p = tmp_path / name
    (p / "sub").mkdir(parents=True)
    subprocess.run(["git", "init", "-q", str(p)], check=True)
    return p


def wf(tarn, p, *args, env=None, cwd=None, timeout=60):
    return tarn.run("workflow", *args, cwd=str(cwd or p), env=dict({"TARNKIT_WORKFLOW_ESCALATE": None}, **(env or {})),
                    timeout=timeout)


def journal(p, name):
    path = p / ".tarnkit" / "workflows" / ".runs" / f"{name}.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()]


def listing(p):
    d = p / ".tarnkit" / "workflows"
    return sorted(os.listdir(d)) if d.is_dir() else []


def test_add_list_registration_and_refusals(tarn, tmp_path):
    p = project(tmp_path)
    r = wf(tarn, p, "add", "nightly", "--on", "schedule", "--run", "echo hi")
    assert (r.returncode, r.stdout, r.stderr) == (0, SAVED, ""), r
    text = (p / ".tarnkit" / "workflows" / "nightly.yaml").read_text()
    doc = yaml.safe_load(text)
    assert list(doc) == ["name", "on", "jobs"], text
    assert doc["on"] == {"schedule": [{"cron": "0 * * * *"}]} and doc["jobs"] == {"run": {"steps": [{"run": "echo hi"}]}}

    # The next command, from a folder inside the project, registers the root once.
    r = wf(tarn, p, "list", cwd=p / "sub")
    assert r.returncode == 0 and r.stdout == "nightly  [schedule(0 * * * *)]  1 step\n", r
    assert r.stderr == (f"[workflow] registered {p} for scheduling (tarn cron will now see it across restarts)\n")
    with open(os.path.join(tarn.home, "cron-roots.json")) as f:
        assert json.load(f) == [str(p)]
    r = wf(tarn, p, "list", "--json")
    assert r.stderr == "" and [w["name"] for w in json.loads(r.stdout)] == ["nightly"], r

    r = wf(tarn, p, "frob")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "Unknown: tarn workflow frob. Try: tarn workflow help\n")
    r = wf(tarn, p, "list", "--help")
    assert r.returncode == 0 and r.stdout.startswith("tarn workflow — ") and len(r.stdout.encode()) == 745, r

    before = listing(p)
    refusals = [
        (["add", "x", "--on", "issue", "--run", "true"],
         "error: trigger `issue` is declared, but this daemon has no firing engine for it"),
        (["add", "x", "--run", 'echo "abc'],
         "error: step is not valid shell and could never run: sh: 1: Syntax error: Unterminated quoted string\n"),
        (["add", "../evil", "--run", "true"], "error: workflow add: invalid name '../evil'\n"),
        (["show", "../../etc/hosts"], "error: workflow show: invalid name '../../etc/hosts'\n"),
        (["remove", "../nightly"], "error: workflow remove: invalid name '../nightly'\n"),
        (["add", "--foo", "n", "--run", "x"], "usage: tarn workflow add <name>"),
        (["show", "missing"], "Workflow not found: missing\n"),
        (["run"], "Workflow not found: \n"),
    ]
    for args, message in refusals:
        r = wf(tarn, p, *args)
        assert r.returncode == 1 and r.stdout == "" and r.stderr.startswith(message), (args, r)
    assert listing(p) == before and not (tmp_path / "evil.yaml").exists()
    r = wf(tarn, p, "rm", "missing")
    assert (r.returncode, r.stdout) == (0, "Workflow not found: missing\n"), r


def test_failing_run_sets_the_status_journals_and_escalates_once(tarn, tmp_path):
    p = project(tmp_path)
    assert wf(tarn, p, "add", "w", "--run", "echo one", "--run", "exit 3", "--run", "echo never").returncode == 0
    r = wf(tarn, p, "run", "w")
    assert r.returncode == 3, r
    assert r.stdout == ('▶ running workflow "w" (3 steps)\n[1/2] $ echo one\none\n[2/2] $ exit 3\n'
                        "✗ step 2 failed (exit 3). Stopping.\n→ filed issue #0001 so the workflow can be corrected.\n")
    assert r.stderr == '✗ workflow "w" failed.\n'
    [run] = journal(p, "w")
    assert run["status"] == "failed" and len(run["steps"]) == 2 and run["escalatedIssue"] == "0001", run
    issue = (p / ".tarnkit" / "issues" / "0001.md").read_text()
    assert 'labels: ["workflow","automation","auto-escalated","wf-fail:w"]\n' in issue, issue

    r = wf(tarn, p, "run", "w")
    assert r.returncode == 3 and "filed issue" not in r.stdout, r
    assert sorted(os.listdir(p / ".tarnkit" / "issues")) == ["0001.md"]
    assert [x["escalatedIssue"] for x in journal(p, "w")] == ["0001", None]

    assert wf(tarn, p, "add", "one", "--run", "exit 1").returncode == 0
    assert wf(tarn, p, "run", "one").returncode == 1
    # A step ended by a signal has no exit code: status 1.
    assert wf(tarn, p, "add", "sig", "--run", "kill -9 $$").returncode == 0
    r = wf(tarn, p, "run", "sig", env={"TARNKIT_WORKFLOW_ESCALATE": "0"})
    assert r.returncode == 1 and "✗ step 1 failed (exit signal). Stopping.\n" in r.stdout, r
    assert journal(p, "sig")[0]["steps"][0]["exitCode"] is None
    assert wf(tarn, p, "add", "fine", "--run", "true").returncode == 0
    r = wf(tarn, p, "run", "fine")
    assert (r.returncode, r.stdout.splitlines()[-1]) == (0, '✓ workflow "fine" completed.'), r


def test_time_out_kills_the_group_and_big_output_is_windowed(tarn, tmp_path):
    p = project(tmp_path)
    marker = " ".join(own_sleep(100))
    assert wf(tarn, p, "add", "slow", "--run", f"{marker} & sleep 5").returncode == 0
    r = wf(tarn, p, "run", "slow", env={"TARNKIT_WORKFLOW_STEP_TIMEOUT_MS": "1000", "TARNKIT_WORKFLOW_ESCALATE": "0"})
    assert r.returncode == 1 and "✗ step 1 timed out. Stopping.\n" in r.stdout, r
    assert subprocess.run(["pgrep", "-f", marker], capture_output=True).returncode == 1
    [run] = journal(p, "slow")
    assert run["steps"][0]["timedOut"] is True and run["steps"][0]["exitCode"] is None, run

    assert wf(tarn, p, "add", "big", "--run", "yes x | head -c 5000000").returncode == 0
    r = wf(tarn, p, "run", "big")
    assert r.returncode == 0, r.stderr
    out = journal(p, "big")[0]["steps"][0]["stdout"]
    assert out == "x\n" * 2400 + "\n… [4992000 chars omitted] …\n" + "x\n" * 1600


def test_a_second_run_is_skipped_and_a_killed_run_is_settled_by_the_next(tarn, tmp_path):
    p = project(tmp_path)
    step = " ".join(own_sleep(300))
    assert wf(tarn, p, "add", "slow3", "--run", "echo started", "--run", f"[ -f go ] || {step}").returncode == 0
    first = tarn.start("workflow", "run", "slow3", cwd=str(p))
    try:
        assert wait_for(lambda: running(step))
        r = wf(tarn, p, "run", "slow3")
        assert r.returncode == 0, r
        assert r.stdout == ('▶ running workflow "slow3" (2 steps)\n↻ workflow "slow3" is already running — this '
                            'trigger was skipped rather than racing it.\n✓ workflow "slow3" completed.\n'), r
        first.send_signal(signal.SIGKILL)
        first.wait()
    finally:
        first.kill()
    runs = journal(p, "slow3")  # every line is whole JSON
    assert [x["status"] for x in runs] == ["running"], runs
    assert wait_for(lambda: running(step) == [])
    # The step ended with the process that ran it; the next run finds the marker's process gone: the
    # record is interrupted and this run goes ahead.
    (p / "go").touch()
    r = wf(tarn, p, "run", "slow3")
    assert r.returncode == 0 and "already running" not in r.stdout, r
    assert running(step) == []
    killed, ran = journal(p, "slow3")
    assert (killed["status"], ran["status"]) == ("interrupted", "success"), (killed, ran)
    assert killed["error"] == f"interrupted: the process running it (pid {first.pid}) ended mid-run", killed


@pytest.mark.parametrize("stop,status", STOPS, ids=STOP_IDS)
def test_a_stopped_run_ends_its_step(tarn, tmp_path, stop, status):
    p = project(tmp_path)
    held = Held(tmp_path / "held")
    assert wf(tarn, p, "add", "hold", "--run", held.command, "--run", "touch after").returncode == 0
    held.stop_and_wait(tarn.start("workflow", "run", "hold", cwd=str(p)), stop, status)
    assert not (p / "after").exists()


def test_a_step_gets_no_stored_secret_and_leaves_nothing_running(tarn, tmp_path):
    p = project(tmp_path)
    run = "env > env.txt; readlink /proc/self/fd/0 > stdin.txt; sleep 777.3 &"
    assert wf(tarn, p, "add", "envy", "--run", run).returncode == 0
    r = wf(tarn, p, "run", "envy", env={"VEXIL_TOKEN": "tok-not-for-steps", "TARNKIT_CODEX_API_KEY": "key-not-either"})
    assert r.returncode == 0, r
    env = (p / "env.txt").read_text()
    assert "tok-not-for-steps" not in env and "key-not-either" not in env and f"PWD={p}" in env
    assert (p / "stdin.txt").read_text() == "/dev/null\n"
    assert running("sleep 777.3") == []


def test_the_session_method_works_in_the_sessions_project(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, p = new_session(standin, tmp_path)
    subprocess.run(["git", "init", "-q", str(p)], check=True)
    assert wf(tarn, p, "add", "nightly", "--on", "schedule", "--run", "echo hi").returncode == 0

    [listed] = ok(rpc(standin, sid, "workflow", {"op": "list", "cwd": "/etc"}))
    assert listed["name"] == "nightly" and listed["created"].endswith("Z"), listed
    assert ok(rpc(standin, sid, "workflow", {"op": "show", "name": "../../x"})) == {
        "error": "workflow show: invalid name '../../x'"}
    assert ok(rpc(standin, sid, "workflow", {"op": "frob"})) == {"error": "unknown workflow op 'frob'"}
    added = ok(rpc(standin, sid, "workflow", {"params": {"op": "add", "name": "hello", "run": "echo hello from $PWD"}}))
    assert added["name"] == "hello" and "created" in added, added
    assert ok(rpc(standin, sid, "workflow", {"op": "run", "name": "hello"})) == {
        "output": f"[1/1] $ echo hello from $PWD\nhello from {p}\n"}
    runs = ok(rpc(standin, sid, "workflow", {"op": "runs", "name": "hello"}))
    assert runs["total"] == 1 and runs["runs"][0]["status"] == "success", runs
    listed = ok(rpc(standin, sid, "workflow", {"op": "list"}))
    assert [(w["name"], w.get("lastRun", {}).get("status")) for w in listed] == [("hello", "success"),
                                                                                 ("nightly", None)], listed


# A step the daemon runs ends with the daemon, whether it is stopped or killed outright.
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGKILL], ids=["term", "kill-9"])
def test_a_stopped_daemon_ends_the_step_it_runs(tarn, standin, daemons, tmp_path, stop):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, p = new_session(standin, tmp_path)
    subprocess.run(["git", "init", "-q", str(p)], check=True)
    held = Held(tmp_path / "held")
    assert wf(tarn, p, "add", "hold", "--run", held.command).returncode == 0
    # The method answers once the run ends, if the daemon is still there to answer; it is stopped while
    # the run holds.
    def run():
        with contextlib.suppress(AssertionError, OSError):
            rpc(standin, sid, "workflow", {"op": "run", "name": "hold"})
    threading.Thread(target=run, daemon=True).start()
    held.stop_and_wait(d.proc, stop, None)
