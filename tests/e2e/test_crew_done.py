"""`tarn feature report` and `tarn feature done` from a child started by `tarn feature start`: the
one-line report with its spilled full text, the merge-request letter with its evidence and the
done record, the done gate of a child with an oracle (pass, reviewer failure, red gate, and a
declined spend on a busy box), and dirt advice that a hostile file name cannot turn into a command."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from holding import STOP_IDS, STOPS, Held
from test_crew_start import fx, lead, start  # noqa: F401 (fixtures)
from test_machine import daemons  # noqa: F401 (fixture)
from test_send import rpc
from test_session_list import client  # noqa: F401 (fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "standins")
sys.path.insert(0, STANDINS)
from crewrepo import git, write  # noqa: E402


def inbox(standin, lid):
    reply = rpc(standin, lid, "getInbox", {})
    assert reply.get("ok") is True, reply
    return reply["result"]["messages"]


def bodies(standin, lid):
    out = []
    for m in inbox(standin, lid):
        reply = rpc(standin, lid, "readInboxMessage", {"messageId": m["messageId"]})
        out.append(reply.get("result", {}).get("body", ""))
    return out


def child_of(client, fx, env, *args):  # noqa: F811
    r = start(client, fx, env, "add x", "--area", "connector/*", *args)
    assert r.returncode == 0, r.stderr
    child = re.search(r"^Feature child started: (\S+)$", r.stdout, re.M).group(1)
    branch, wt = re.search(r"^Worktree: (\S+) → (\S+)\n", r.stdout, re.M).groups()
    write(os.path.join(wt, "connector", "x.rs"), "fn x() {}\n")
    git(wt, "add", "connector/x.rs")
    git(wt, "commit", "-qm", "x")
    return child, branch, wt


def as_child(env, child, tarn_home, **extra):
    e = dict(env)
    e["TARNKIT_SESSION_ID"] = child
    e.update(extra)
    return e


def test_done_without_an_oracle_sends_a_merge_request(client, fx, lead, standin):  # noqa: F811
    lid, _, env = lead
    child, branch, wt = child_of(client, fx, env)
    r = client.run("feature", "done", "--summary", "s", env=as_child(env, child, client.home), cwd=wt, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "Gate: NOT RUN — this child was started without `--oracle`" in r.stdout
    assert "Falling back to a merge-request for the lead.\n" in r.stdout
    assert f"Sent merge-request to lead {lid} (branch {branch}, +1 commits).\n" in r.stdout
    letters = [b for b in bodies(standin, lid) if b.startswith("<merge-request")]
    assert letters, bodies(standin, lid)
    body = letters[-1]
    assert body.startswith(f'<merge-request child="{child}" branch="{branch}" base="main" commits="1">'), body
    assert "⚠ Suite: NO FULL GATE HAS RUN ON ANY TREE THIS BRANCH HAS HAD" in body
    assert f"Review & merge with: tarn feature merge {child}" in body
    done_dir = os.path.join(client.home, "crew", "done")
    assert os.path.exists(os.path.join(done_dir, re.sub(r"[^A-Za-z0-9-]", "_", child) + ".json")), os.listdir(done_dir)


def test_report_spills_a_long_text_and_refuses_a_blank_one(client, fx, lead, standin, tmp_path):  # noqa: F811
    lid, _, env = lead
    child, _, wt = child_of(client, fx, env)
    big = tmp_path / "big.txt"
    big.write_text("".join(f"line {i}\n" for i in range(40)))
    e = as_child(env, child, client.home)
    before = len(inbox(standin, lid))
    r = client.run("feature", "report", "--body-file", str(big), env=e, cwd=wt, timeout=60)
    assert r.returncode == 0, r.stderr
    spill = os.path.join(wt, ".claude", "crew", "sent-1.md")
    assert os.path.exists(spill)
    body = [b for b in bodies(standin, lid) if b.startswith(f'<feature-progress from="{child}">')][-1]
    assert f"FULL TEXT: {spill}" in body, body
    assert "line 0\n(+39 more line(s) — NOT repeated here; see above)" in body, body

    r = client.run("feature", "report", "   ", env=e, cwd=wt, timeout=60)
    assert r.returncode != 0 and "A report message is required." in r.stderr, r.stderr
    assert len(inbox(standin, lid)) == before + 1


@pytest.fixture
def gate_env(tmp_path):
    calls = tmp_path / "gate-calls"
    return {"TARN_GATE_VERDICT_DIR": str(tmp_path / "verdicts"), "FAKE_GATE_CALLS": str(calls),
            "TARNKIT_LOOP_EVALUATOR_COMMAND": f"/usr/bin/python3 {os.path.join(STANDINS, 'fake_evaluator.py')}",
            "TMPDIR": str(tmp_path)}, calls


@pytest.mark.parametrize("extra,rc,want", [
    ({"FAKE_GATE_EXIT": "0"}, 0, "Gate: ✅"),
    ({"FAKE_GATE_EXIT": "0", "FAKE_EVALUATOR_EXIT": "3", "FAKE_EVALUATOR_OUTPUT": ""}, 1,
     "the verifier itself failed ("),
    ({"FAKE_GATE_EXIT": "1"}, 1, "NOT done — the gate refused, so no merge-request was sent."),
])
def test_the_done_gate_of_an_oracle_child(client, fx, lead, standin, gate_env, extra, rc, want):  # noqa: F811
    lid, _, env = lead
    genv, calls = gate_env
    oracle = os.path.join(STANDINS, "fake_gate.sh")
    child, _, wt = child_of(client, fx, dict(env, **genv), "--oracle", oracle)
    r = client.run("feature", "done", env=as_child(dict(env, **genv), child, client.home, **extra), cwd=wt, timeout=180)
    assert (r.returncode == 0) == (rc == 0), r.stdout + r.stderr
    assert want in r.stdout + r.stderr, r.stdout + r.stderr
    if rc == 0:
        # Green, clean and level with its base: the child lands itself and tells its lead so.
        assert "✅ Merged " in r.stdout, r.stdout + r.stderr
        assert "This session is finished" in r.stdout, r.stdout
        assert any(b.startswith("<merged") and ' verified="true">' in b.split("\n")[0]
                   for b in bodies(standin, lid))
        assert not os.path.exists(wt)
    else:
        assert not any(b.startswith("<merge-request") for b in bodies(standin, lid))
        assert not os.path.exists(os.path.join(client.home, "crew", "done"))  or not os.listdir(
            os.path.join(client.home, "crew", "done"))


# The done gate's oracle and its reviewer end with `feature done`, however it is stopped, and no
# request is sent.
@pytest.mark.parametrize("stop,status", STOPS, ids=STOP_IDS)
@pytest.mark.parametrize("road", ["oracle", "evaluator"])
def test_a_stopped_done_ends_what_its_gate_runs(client, fx, lead, standin, gate_env, tmp_path, road, stop,  # noqa: F811
                                               status):
    lid, _, env = lead
    genv, _ = gate_env
    held = Held(tmp_path / "held")
    oracle = held.command if road == "oracle" else os.path.join(STANDINS, "fake_gate.sh")
    if road == "evaluator":
        genv = dict(genv, TARNKIT_LOOP_EVALUATOR_COMMAND=held.command, FAKE_GATE_EXIT="0")
    child, _, wt = child_of(client, fx, dict(env, **genv), "--oracle", oracle)
    proc = client.start("feature", "done", env=as_child(dict(env, **genv), child, client.home), cwd=wt)
    held.stop_and_wait(proc, stop, status)
    assert not any(b.startswith(("<merge-request", "<merged")) for b in bodies(standin, lid))


def test_a_busy_box_declines_the_suite(client, fx, lead, gate_env, tmp_path):  # noqa: F811
    lid, _, env = lead
    genv, calls = gate_env
    oracle = os.path.join(STANDINS, "fake_gate.sh")
    child, _, wt = child_of(client, fx, dict(env, **genv), "--oracle", oracle)
    sleepers = []
    try:
        for i in range(2):
            p = subprocess.Popen(["sleep", "120"])
            sleepers.append(p)
            t = tmp_path / "cargo-test-gate.slots" / "queue" / f"t-{i}"
            t.mkdir(parents=True)
            (t / "pid").write_text(f"{p.pid}\n")
        e = as_child(dict(env, **genv), child, client.home, TARN_PRESSURE_FREE_GIB_STOP="999999999")
        r = client.run("feature", "done", env=e, cwd=wt, timeout=120)
    finally:
        for p in sleepers:
            p.kill()
            p.wait()
    assert r.returncode != 0
    assert "NOT VERIFYING, and nothing was run: 2 gate(s) are already queued" in r.stderr, r.stdout + r.stderr
    assert not calls.exists() or calls.read_text() == ""


def test_dirt_advice_quotes_a_hostile_name(client, fx, lead, tmp_path):  # noqa: F811
    lid, _, env = lead
    child, _, wt = child_of(client, fx, env)
    hostile = "y;touch${IFS}pwn"
    write(os.path.join(wt, hostile), "x")
    r = client.run("feature", "done", env=as_child(env, child, client.home), cwd=wt, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "'/y;touch${IFS}pwn'" in r.stdout, r.stdout
    copy = tmp_path / "copy"
    shutil.copytree(wt, copy, symlinks=True)
    (copy / ".dev").mkdir(exist_ok=True)
    lines = [ln.strip() for ln in r.stdout.splitlines()
             if ln.strip().startswith(("printf ", "mv ", "rm -rf "))]
    assert len(lines) == 3, r.stdout
    for ln in lines:
        subprocess.run(["/bin/sh", "-c", ln], cwd=copy, check=False)
    assert not (copy / "pwn").exists()
    assert not os.path.exists(os.path.join(wt, "pwn"))
