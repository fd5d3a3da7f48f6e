"""`tarn feature assign` against a daemon logged in to the stand-in: a lead L, a child C started with
`tarn feature start` (area docs/*) and, where a test needs one, a live sibling S fenced to src/x.c.
The fence re-drawn (widened over held work, refused on a sibling's concrete path, warned on a glob
overlap), the rename that keeps the crew record whole, the charge file and the turn that points at
it, issues handed over only after every question, and an archived child resumed or refused."""

import json
import os
import re
import sys

from test_btw_shell import rpc
from test_crew_start import fx, lead, markers, sessions, start  # noqa: F401 (fixtures)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import fake_stdin
from test_session_list import client  # noqa: F401 (fixture)
from test_spawn import spawn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
from crewrepo import git, write  # noqa: E402


def commit_all(d, msg):
    git(d, "add", "-A")
    git(d, "-c", "core.hooksPath=/dev/null", "commit", "-qm", msg)


def crew_child(client, fx, env):  # noqa: F811
    """(child id, branch, worktree) of a child started on docs/* in a tree that also has tools/, a/
    and src/x.c."""
    for p in ("tools/t.sh", "a/a.txt", "src/x.c", "src/y.c"):
        write(os.path.join(fx.lead, p), "x\n")
    commit_all(fx.lead, "tree")
    git(fx.lead, "push", "-q", "origin", "main")
    r = start(client, fx, env, "add x", "--area", "docs/*")
    assert r.returncode == 0, r.stderr
    child = re.search(r"^Feature child started: (\S+)$", r.stdout, re.M).group(1)
    branch = re.search(r"^  branch: (\S+)", r.stdout, re.M).group(1)
    return child, branch, os.path.join(fx.lead, ".dev", "worktree", branch)


def assign(client, fx, env, *args):  # noqa: F811
    return client.run("feature", "assign", *args, env=env, cwd=fx.lead, timeout=120)


def marker_bytes(fx, sid):
    with open(os.path.join(fx.common(), "tarnkit-crew", sid), "rb") as f:
        return f.read()


def turns(fake_dir, sid):
    out = []
    for frame in fake_stdin(fake_dir, sid):
        content = frame.get("message", {}).get("content")
        text = content if isinstance(content, str) else "".join(c.get("text", "") for c in content or [])
        if text:
            out.append(text)
    return out


def test_fence_rename_and_charge(client, fx, lead, standin):  # noqa: F811
    lid, fake_dir, env = lead
    child, branch, wt = crew_child(client, fx, env)
    [before] = [s for s in sessions(client, env) if s["sessionId"] == child]
    crew_before = before.get("metadata", before)["crew"]
    wait_for(lambda: turns(fake_dir, child), limit=120)
    told = len(turns(fake_dir, child))

    r = assign(client, fx, env, child, "--name", "n", "--area", "docs/*,tools/*")
    assert r.returncode == 0, r.stderr
    assert re.search(rf"^Branch: {branch} has never carried a commit — ", r.stdout, re.M), r.stdout
    assert "Title: n\n" in r.stdout
    assert r.stdout.endswith(f"Fence:  2 path(s) stored\n✅ Assigned to child {child} on {branch}.\n"), r.stdout
    assert "  fence: 1 kept, +1 added\n      + tools/*\n" in r.stderr
    [row] = [s for s in sessions(client, env) if s["sessionId"] == child]
    meta = row.get("metadata", row)
    assert meta["crew"] == dict(crew_before, feature="n"), meta["crew"]
    assert meta.get("customTitle") == "n"
    assert {"area docs/*", "area tools/*"} <= set(marker_bytes(fx, child).decode().splitlines())
    brief = open(os.path.join(wt, ".claude", "crew", "brief.md")).read()
    assert brief.startswith(f"AREA UPDATE from your lead {lid} — "), brief[:200]
    assert "YOUR AREA — you may commit ONLY these paths:\n  - docs/*\n  - tools/*\n" in brief
    assert wait_for(lambda: len(turns(fake_dir, child)) > told, limit=120)
    assert "brief.md" in turns(fake_dir, child)[-1]

    # Refusals that write nothing.
    r = assign(client, fx, env, child, "--exact-area")
    assert r.returncode == 1 and "Nothing to assign. Give at least one of:" in r.stderr, r.stderr
    other = spawn(standin, {"directory": fx.lead, "parentSessionId": "L2", "crew": {"role": "feature"}},
                  user="user-1", ws="ws-1")["result"]["sessionId"]
    r = assign(client, fx, env, other, "--brief", "x")
    assert f"{other} is a feature child of lead L2, not of you ({lid})." in r.stderr, r.stderr

    # Work the child already holds: refused under --exact-area, widened without it.
    write(os.path.join(wt, "b", "x.txt"), "held\n")
    fenced = marker_bytes(fx, child)
    r = assign(client, fx, env, child, "--area", "a/*", "--exact-area")
    assert r.returncode == 1
    assert r.stderr.startswith("error: REFUSING this --area under --exact-area: it would reject 1 file(s) the child is "
                               f"ALREADY holding on `{branch}`."), r.stderr
    assert "      b/x.txt\n" in r.stderr and f'tarn feature assign {child} --area "a/*"' in r.stderr
    assert marker_bytes(fx, child) == fenced
    r = assign(client, fx, env, child, "--area", "a/*")
    assert r.returncode == 0, r.stderr
    assert ("Area: + 1 path(s) the child is already holding, added to your 1 glob(s) so the fence cannot reject "
            "work already done (#0592):\n    b/x.txt\n") in r.stderr
    assert [ln for ln in marker_bytes(fx, child).decode().splitlines() if ln.startswith("area ")] == [
        "area a/*", "area b/x.txt"]

    # A live sibling holding src/x.c: its concrete path refuses, a glob over it only warns.
    os.remove(os.path.join(wt, "b", "x.txt"))
    swt = fx.child("s", commits=0)
    sib = spawn(standin, {"directory": swt, "parentSessionId": lid}, user="user-1", ws="ws-1")["result"]["sessionId"]
    fx.marker(sib, swt, areas=["src/x.c"])
    fenced = marker_bytes(fx, child)
    r = assign(client, fx, env, child, "--area", "src/x.c,docs/*")
    assert r.returncode == 1
    assert r.stderr.startswith("error: ❌ REFUSING to assign this area — NOTHING was assigned: not the fence, not the "
                               "issues.\n\n  1 of the 2 path(s) you named fall inside a LIVE sibling's fence:\n"
                               f"      src/x.c\n        held by {sib} — "), r.stderr
    assert '      --area "docs/*"\n' in r.stderr
    assert f"      tarn feature assign {sib} --area …   — your own child; narrow it off src/x.c" in r.stderr
    assert marker_bytes(fx, child) == fenced
    r = assign(client, fx, env, child, "--area", "src/*")
    assert r.returncode == 0, r.stderr
    assert ("⚠ AREA OVERLAP — this fence is not disjoint from 1 sibling(s) still holding one:\n"
            f"    {sib} claims `src/x.c` vs your `src/*`\n") in r.stderr


def test_issues_are_handed_over_after_every_question(client, fx, lead):  # noqa: F811
    lid, fake_dir, env = lead
    child, branch, wt = crew_child(client, fx, env)
    store = fx.issues(1, 2)
    write(os.path.join(store, "archive", "0003.md"), '---\nid: "0003"\ntitle: "issue 3"\nstatus: archived\n---\n')
    git(fx.lead, "checkout", "-q", "-b", "fixb")
    write(os.path.join(fx.lead, "docs", "fix.md"), "fixed\n")
    commit_all(fx.lead, "fix(#0001): x")
    git(fx.lead, "checkout", "-q", "main")
    sha8 = git(fx.lead, "rev-parse", "fixb")[:8]

    def issue(n):
        return open(os.path.join(store, f"{n:04d}.md")).read()

    one = issue(1)
    r = assign(client, fx, env, child, "--issue", "1")
    assert r.returncode == 1
    assert r.stderr.startswith("error: #0001 is ALREADY FIXED ON A BRANCH — refusing to hand it out again.\n  branch:  fixb\n"
                               f"  commit:  {sha8}  fix(#0001): x\n"), r.stderr
    assert issue(1) == one
    r = assign(client, fx, env, child, "--issue", "1", "--retake")
    assert r.returncode == 0, r.stderr
    assert f"⚠ #0001 is already fixed on fixb ({sha8}) — handing it over anyway, as --retake asks.\n" in r.stdout
    assert "   --retake recorded on #0001.\n" in r.stderr
    assert re.search(rf"^owner: \"?{child}\"?$", issue(1), re.M) and "--retake` by lead" in issue(1)

    r = assign(client, fx, env, child, "--issue", "2")
    assert r.returncode == 0, r.stderr
    text = issue(2)
    assert re.search(rf"^owner: \"?{child}\"?$", text, re.M), text
    assert re.search(r"^disposition: \"?crew\"?$", text, re.M), text
    assert r.stdout.endswith(f"✅ Assigned to child {child} — issue #0002 on {branch}.\n"), r.stdout
    brief = open(os.path.join(wt, ".claude", "crew", "brief.md")).read()
    assert brief.startswith(f"NEXT ASSIGNMENT from your lead {lid}.\n") and "#0002" in brief

    files = sorted(os.listdir(store))
    r = assign(client, fx, env, child, "--issue", "2", "--issue", "3")
    assert r.returncode == 1
    assert "Issue #0003 is already closed — nothing to delegate (issue 3)." in r.stderr, r.stderr
    assert sorted(os.listdir(store)) == files and issue(2) == text


def test_an_archived_child_is_resumed_while_its_worktree_stands(client, fx, lead, standin):  # noqa: F811
    lid, fake_dir, env = lead
    child, branch, wt = crew_child(client, fx, env)
    rpc(standin, child, "archiveSession", {})
    r = assign(client, fx, env, child, "--brief", "next thing")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"Resume: child {child} — it is archived, but its worktree {wt} is still there. It owns "
                               "an area (docs/*), so it was meant to be RECYCLED, not archived (#0508).\n"
                               "Resume: resumed — it is assignable again.\n"), r.stdout
    [row] = [s for s in sessions(client, env) if s["sessionId"] == child]
    assert not row.get("metadata", row).get("archived"), row

    rpc(standin, child, "archiveSession", {})
    git(fx.lead, "worktree", "remove", "--force", wt)
    r = assign(client, fx, env, child, "--brief", "next thing")
    assert r.returncode == 1
    assert (f"child {child} cannot take this: it is archived and its worktree {wt} no longer exists — `tarn feature "
            "merge` removed it, so this child is finished. Start a new one with `tarn feature start`.") in r.stderr
