"""`tarn feature list` and `tarn feature check --all` from a lead with two children made by
`tarn feature start` on a daemon logged in to the stand-in, beside a fake machine M2: the table
and its footers, a gate token held on this box, the JSON array of a complete list, the partial
object and failure when M2 does not answer (and a stale fence left alone then, tombstoned once the
list is complete), activity that could not be read, the merge survey, and hostile names and paths
that must still come out as valid JSON."""

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import fake_machines
from test_crew_start import fx, lead, start  # noqa: F401 (fixtures)
from test_machine import daemons  # noqa: F401 (a fixture)
from test_session_list import TOKEN, client  # noqa: F401 (a fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
from crewrepo import git  # noqa: E402
from gatefx import GateBox  # noqa: E402

M2 = "tarnkit-machine-m2"


@pytest.fixture
def fakes(standin):
    yield from fake_machines(standin, TOKEN)


@pytest.fixture
def gates(tmp_path):
    box = GateBox(tmp_path / "gates")
    yield box
    box.close()


@pytest.fixture
def crew(client, fx, lead, fakes, gates):  # noqa: F811
    """(lead id, env, [child 1, child 2], [worktree 1, worktree 2]) with M2 beside the daemon."""
    lid, _, env = lead
    env = dict(env, **gates.env())
    kids, wts = [], []
    for area in ("docs/*", "connector/src/tarnkit/*"):
        r = start(client, fx, env, f"work on {area}", "--area", area)
        assert r.returncode == 0, r.stderr
        kids.append(re.search(r"^Feature child started: (\S+)$", r.stdout, re.M).group(1))
        wts.append(re.search(r"^Worktree: \S+ → (\S+)$", r.stdout, re.M).group(1))
    fakes("m2")
    return lid, env, kids, wts


def feature(client, fx, env, *args):  # noqa: F811
    return client.run("feature", *args, env=env, cwd=fx.lead, timeout=120)


def forget_worktree_keeping_its_folder(lead, path):
    """Git no longer knows the worktree at `path`, whose folder stays there, empty, all along: the
    daemon's loop archives a child whose worktree path is missing, so the folder must never be
    missing, not even between removing the worktree and making the folder again. An empty folder
    takes the worktree's place in one exchange; git then forgets the worktree it no longer finds."""
    empty = f"{path}.empty"
    os.makedirs(empty)
    libc = ctypes.CDLL(None, use_errno=True)
    at_cwd, exchange = -100, 2
    if libc.renameat2(at_cwd, empty.encode(), at_cwd, path.encode(), exchange) != 0:
        raise OSError(ctypes.get_errno(), "renameat2 RENAME_EXCHANGE", path)
    git(lead, "worktree", "prune")
    shutil.rmtree(empty)
    assert os.listdir(path) == [] and path not in git(lead, "worktree", "list")


def marker_text(fx, sid):
    with open(os.path.join(fx.lead, ".git", "tarnkit-crew", sid)) as f:
        return f.read()


def test_list_table_json_and_an_unanswered_machine(client, fx, crew, standin, gates):  # noqa: F811
    lid, env, kids, wts = crew
    # Removed by hand, its folder kept: the daemon's loop archives a child whose worktree path no
    # longer exists within a pass, and then the list rightly leaves it out.
    forget_worktree_keeping_its_folder(fx.lead, wts[1])
    fx.marker("stale-sid", fx.wt("stale"), ["docs/*"])
    fx.marker(kids[1], wts[1])  # its fence rewritten without area lines: unfenced
    slot_pid = gates.pid("@g1")
    gates.slot("slot-1", pid="@g1", session=kids[0], worktree=wts[0])

    # M2 fails every call: the JSON answer is a partial object and the command fails.
    standin.switch(services_call_status={M2: [502] * 20})
    r = feature(client, fx, env, "list", "--json")
    assert r.returncode != 0
    body = json.loads(r.stdout)
    assert isinstance(body, dict) and body["ok"] is False and body["reason"] == "incomplete", body
    assert body["error"].startswith(f"1 machine(s) did not answer listSessions: {M2} ("), body
    assert sorted(c["id"] for c in body["children"]) == sorted(kids)
    assert r.stderr.strip().splitlines()[-1].startswith(
        "error: feature list is INCOMPLETE — 1 machine(s) unreachable, 0 NOT MEASURED: "), r.stderr
    assert "dead " not in marker_text(fx, "stale-sid")  # nothing tombstoned on an incomplete list

    standin.switch(services_call_status={})
    r = feature(client, fx, env, "list", "--json")
    assert r.returncode == 0, r.stderr
    rows = json.loads(r.stdout)
    assert isinstance(rows, list) and [x["id"] for x in rows] == sorted(kids)
    assert list(rows[0])[-2:] == ["landed", "aheadIsBySha"] and rows[0]["aheadIsBySha"] is True
    by_id = {x["id"]: x for x in rows}
    assert by_id[kids[1]]["area"] is None and by_id[kids[1]]["shared"] == []
    assert by_id[kids[0]]["area"] == ["docs/*"] and by_id[kids[0]]["gateSlot"] == "slot-1"
    assert by_id[kids[1]]["gone"] is True
    assert "ℹ disarmed" not in r.stderr  # --json reconciles quietly…
    assert re.search(r"^dead \S+Z$", marker_text(fx, "stale-sid"), re.M)  # …but does reconcile

    fx.marker("stale2", fx.wt("stale2"), ["docs/*"])
    r = feature(client, fx, env, "list")
    assert r.returncode == 0, r.stderr
    assert "\nℹ disarmed 1 stale fence(s) — no longer crew members" in "\n" + r.stderr, r.stderr
    out = r.stdout
    assert out.startswith("  box: "), out
    assert f"\n\nFeatures under lead {lid}:\n\n" in out
    row1 = next(line for line in out.splitlines() if line.startswith(f"  {kids[0]}"))
    assert row1.endswith(f"   ⏳ GATING (slot-1, pid {slot_pid})"), row1
    row2 = next(line for line in out.splitlines() if line.startswith(f"  {kids[1]}"))
    assert " worktree-gone " in row2, row2
    assert f"      worktree GONE (was {wts[1]})  ·  area: ANY PATH — not partitioned (never recorded)" in out
    assert "\n  1 of 2 holding a gate token on THIS machine (a child on another box holds its own lease).\n" in out
    assert re.search(r"\n  \d+ gate\(s\) compiling and \d+ queued ON THIS BOX, across every lead", out), out
    sha = git(fx.lead, "rev-parse", "--short", "main")
    assert re.search(rf"\n  as of \d\d:\d\d:\d\d UTC, base main @ {sha}\n", out), out
    assert out.endswith("  Review a finished feature with: tarn feature merge <id>\n"), out


def test_unread_activity_and_the_merge_survey(client, fx, crew, standin):  # noqa: F811
    lid, env, kids, wts = crew
    # Child 2 edits the line origin also moves: its merge would conflict; child 1 stays mergeable.
    with open(os.path.join(wts[1], "docs", "a.md"), "w") as f:
        f.write("# a\n\nchild line\n")
    git(wts[1], "commit", "-qam", "child edit")
    peer = os.path.join(fx.fx, "peer")
    git(fx.fx, "clone", "-q", fx.origin, peer)
    with open(os.path.join(peer, "docs", "a.md"), "w") as f:
        f.write("# a\n\norigin line\n")
    git(peer, "commit", "-qam", "origin edit")
    git(peer, "push", "-q", "origin", "main")
    git(fx.lead, "pull", "-q", "origin", "main")

    standin.switch(services_lose_reply=["sessionsActivity"])
    r = feature(client, fx, env, "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count(" cannot tell ") == 2, r.stdout
    assert ("\n  ⚠ 2 of 2 could NOT be read — `cannot tell` is neither working nor idle. The git columns above are "
            "still real.\n") in r.stdout
    standin.switch(services_lose_reply=[])

    r = feature(client, fx, env, "check", "--all")
    if "not available" in r.stderr:
        pytest.skip("the merge prediction is not in this build")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"2 child(ren) of lead {lid} — working/idle from the daemon's own activity answer"), r.stdout
    conflicted = [line for line in r.stdout.splitlines() if "would-conflict (child)" in line]
    assert len(conflicted) == 1 and conflicted[0].startswith(f"  {kids[1]}"), r.stdout
    assert r.stdout.endswith("  (nothing was merged, nothing was written, and no child was woken)\n")

    standin.switch(services_call_status={M2: [502] * 20})
    r = feature(client, fx, env, "check", "--all", "--json")
    assert r.returncode != 0
    body = json.loads(r.stdout)
    assert isinstance(body, dict) and body["reason"] == "incomplete", body
    assert r.stderr.strip().splitlines()[-1].startswith(
        f"error: feature check --all is INCOMPLETE — 1 machine(s) unreachable: {M2} ("), r.stderr
    r = feature(client, fx, env, "check", "--all")
    assert f"⚠ 1 machine(s) did not answer: {M2} (" in r.stderr, r.stderr
    assert r.stdout.startswith("2 child(ren) of lead "), r.stdout


def test_hostile_branch_and_path_still_give_valid_json(client, fx, lead, fakes, tmp_path):  # noqa: F811
    lid, _, env = lead
    # A worktree whose folder name holds a line break, on a branch whose name is not UTF-8.
    wt = str(tmp_path / "odd\nplace")
    git(fx.lead, "worktree", "add", "-q", "-b", "tmp-odd", wt, "origin/main")
    subprocess.run([b"git", b"branch", b"-m", b"tmp-odd", b"odd-\xff\xfe"], cwd=wt.encode(), check=True)
    row = {"sessionId": "hostile-1", "directory": wt,
           "metadata": {"parentSessionId": lid, "crew": {"worktreePath": wt, "feature": "odd\x01one"}}}
    fakes("m2", rows=json.dumps([row]))
    r = feature(client, fx, env, "list", "--json")
    assert r.returncode == 0, r.stderr
    tool = subprocess.run(["/usr/bin/python3", "-m", "json.tool"], input=r.stdout.encode(), capture_output=True)
    assert tool.returncode == 0, tool.stderr
    [child] = json.loads(r.stdout)
    assert child["dir"] == wt and child["branch"].startswith("odd-"), child
