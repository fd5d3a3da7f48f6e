"""The crew commit guard with real git commits in stand-in crew repositories: `tarn feature guard`
printing and installing the two hooks (and refusing a foreign one), the pre-commit hook's fences
(a sibling's area, a claim, check 1 outside the worktree, root scratch files, the drift script,
a tree behind its upstream), the commit-msg hook's issue ids, the report's JSON and its verdict on
an unknown child, and hostile inputs: planted temporary-file links and paths that a shell would
misread."""

import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

from conftest import TARN, Tarn

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "..", "src", "crew", "guard")
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
from crewrepo import IDENTITY, CrewRepo, git, write  # noqa: E402


@pytest.fixture
def fx(tmp_path):
    repo = CrewRepo(tmp_path / "fx")
    repo.init()
    repo.wA = repo.child("wA", 0)
    repo.wB = repo.child("wB", 0)
    repo.marker("A", repo.wA, ["src/a/*"])
    repo.marker("B", repo.wB, ["src/b/*"])
    repo.tmp = os.path.join(repo.fx, "tmp")
    os.makedirs(repo.tmp)
    return repo


@pytest.fixture
def tarn(fx):
    t = Tarn(os.path.join(fx.fx, "tarn-home"))
    t.env.update({"HOME": fx.fx, "TMPDIR": fx.tmp})
    return t


@pytest.fixture
def guarded(fx, tarn):
    r = tarn.run("feature", "guard", "--install", cwd=fx.lead)
    assert r.returncode == 0, r.stdout + r.stderr
    return fx


def commit(cwd, *args, sid=None, env=None):
    """`git commit` as a crew child `sid` (or a human without one), the hooks enabled."""
    e = {k: v for k, v in os.environ.items() if not k.startswith(("TARNKIT_", "GIT_"))}
    e.update(IDENTITY)
    if sid:
        e["TARNKIT_SESSION_ID"] = sid
    e.update(env or {})
    return subprocess.run(["git", "commit", "-q", *args], cwd=cwd, env=e, capture_output=True, text=True)


def stage(cwd, rel, text="x\n"):
    write(os.path.join(cwd, rel), text)
    git(cwd, "add", "--", rel)


def hooks_dir(fx):
    return os.path.join(fx.common(), "hooks")


def test_print_install_and_a_foreign_hook(fx, tarn):
    hooks = hooks_dir(fx)
    r = tarn.run("feature", "guard", "--print", cwd=fx.lead)
    assert r.returncode == 0, r.stderr
    bodies = {}
    for name in ("pre-commit", "commit-msg"):
        head = f"# ==== {name} ====   (install as {hooks}/{name}, chmod +x)\n"
        assert head in r.stdout
        # Each body is followed by an empty line; the next header, if any, after it.
        rest = r.stdout.split(head, 1)[1]
        bodies[name] = rest.split("\n# ==== ", 1)[0] if name == "pre-commit" else rest[:-1]
        with open(os.path.join(SRC, name + ".sh")) as f:
            assert bodies[name] == f.read(), name
        for shell in ("sh", "dash", "bash"):
            p = subprocess.run([shell, "-n"], input=bodies[name], capture_output=True, text=True)
            assert p.returncode == 0, (shell, name, p.stderr)

    r = tarn.run("feature", "guard", "--install", cwd=fx.lead)
    assert r.returncode == 0, r.stderr
    for name in ("pre-commit", "commit-msg"):
        path = os.path.join(hooks, name)
        assert f"✅ Installed: {name} — {path}\n" in r.stdout
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o755
    assert "Commit guard: ACTIVE" in r.stdout
    # The fixture is not a checkout of this program's tree, so which rules are in force is unknown.
    assert "PROVENANCE UNKNOWN" in r.stdout

    # Run from a child's worktree: the same hooks, already current; with the tree's copies present,
    # nothing is said about provenance.
    for name in ("pre-commit", "commit-msg"):
        dst = os.path.join(fx.lead, "src", "crew", "guard", name + ".sh")
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(os.path.join(SRC, name + ".sh"), dst)
    r = tarn.run("feature", "guard", "--install", cwd=fx.wA)
    assert r.returncode == 0, r.stderr
    assert f"Already current: pre-commit — {hooks}/pre-commit\n" in r.stdout
    assert "PROVENANCE" not in r.stdout and "ENFORCING" not in r.stdout, r.stdout

    foreign = "#!/bin/sh\n# the team's own hook\nexit 0\n"
    with open(os.path.join(hooks, "pre-commit"), "w") as f:
        f.write(foreign)
    r = tarn.run("feature", "guard", "--install", cwd=fx.lead)
    assert r.returncode != 0
    assert (f"⚠ crew commit guard NOT installed — {hooks}/pre-commit already exists and is not ours."
            in r.stderr), r.stderr
    with open(os.path.join(hooks, "pre-commit")) as f:
        assert f.read() == foreign
    r = tarn.run("feature", "guard", cwd=fx.lead)
    assert "Commit guard: ⚠ NOT FULLY ACTIVE" in r.stdout
    assert f"  pre-commit   ⚠ {hooks}/pre-commit exists and is not ours" in r.stdout
    assert "  commit-msg   ok\n" in r.stdout


def test_areas_claims_and_siblings(guarded):
    fx = guarded
    stage(fx.wA, "src/b/x")
    r = commit(fx.wA, "-m", "m", "--", "src/b/x", sid="A")
    assert r.returncode == 1
    assert "tarnkit crew guard: REFUSING this commit (issue #0477)." in r.stderr
    assert "held by B — its declared area (src/b/*)" in r.stderr
    git(fx.wA, "reset", "-q")

    stage(fx.wA, "src/a/y")
    assert commit(fx.wA, "-m", "m", "--", "src/a/y", sid="A").returncode == 0
    # Shared registration points are every fenced child's.
    stage(fx.wA, "docs/evidence/0001.md")
    assert commit(fx.wA, "-m", "m", sid="A").returncode == 0

    stage(fx.wA, "docs/z")
    r = commit(fx.wA, "-m", "m", "--", "docs/z", sid="A")
    assert r.returncode == 0, r.stderr
    assert "CLAIMED for A —\n      docs/z\n" in r.stderr
    assert os.readlink(os.path.join(fx.common(), "tarnkit-crew-claims", "%=docs%-z")) == "A"

    stage(fx.wB, "docs/z", "b\n")
    r = commit(fx.wB, "-m", "m", sid="B")
    assert r.returncode == 1
    assert "held by A — a claim it took here first (#0568)" in r.stderr

    # Uncommitted work in a live sibling's tree holds a path nobody has claimed.
    write(os.path.join(fx.wB, "docs", "w"), "B's draft\n")
    stage(fx.wA, "docs/w")
    r = commit(fx.wA, "-m", "m", sid="A")
    assert r.returncode == 1 and "held by B — UNCOMMITTED work in its worktree" in r.stderr, r.stderr
    git(fx.wA, "reset", "-q")

    # Once A is tombstoned its claim is residue: B takes it over.
    fx.marker("A", fx.wA, ["src/a/*"], dead="2026-12-16T09:00:00.000Z")
    r = commit(fx.wB, "-m", "m", "--", "docs/z", sid="B")
    assert r.returncode == 0, r.stderr
    assert os.readlink(os.path.join(fx.common(), "tarnkit-crew-claims", "%=docs%-z")) == "B"
    # A tombstoned sibling is not counted as reaped; one whose worktree is gone is, aloud.
    assert "skipped" not in r.stderr
    fx.marker("G", os.path.join(fx.fx, "removed-tree"), ["src/g/*"])
    stage(fx.wB, "docs/g")
    r = commit(fx.wB, "-m", "m", sid="B")
    assert r.returncode == 0, r.stderr
    assert "tarnkit crew guard: 1 sibling worktree(s) skipped (reaped, or otherwise not a live tree)." in r.stderr

    # A strict fence refuses an unowned path outright.
    fx.marker("B", fx.wB, ["src/b/*"], strict=True)
    stage(fx.wB, "docs/q")
    r = commit(fx.wB, "-m", "m", sid="B")
    assert r.returncode == 1 and "committing under --strict-area" in r.stderr
    assert "  These staged file(s) are outside it:\n      docs/q\n" in r.stderr


def test_uncommitted_work_reads_the_same_through_the_program(guarded, tarn, tmp_path):
    # With `tarn` on PATH the hook asks it once for every sibling; without, it runs `git status` in
    # each. Both must refuse with the same words. B and C are aged so their indexes settle the
    # answer without git; D's untracked file is one only git can judge.
    fx = guarded
    fx.wC, fx.wD = fx.child("wC", 0), fx.child("wD", 0)
    fx.marker("C", fx.wC, ["src/c/*"])
    fx.marker("D", fx.wD, ["src/d/*"])
    for tree in (fx.wB, fx.wC):
        fx.age(tree, 3600)
        git(tree, "update-index", "-q", "--refresh")
    stage(fx.wB, "docs/staged.md", "B\n")
    os.unlink(os.path.join(fx.wC, "docs", "a.md"))
    write(os.path.join(fx.wD, "docs", "new md"), "D\n")
    for rel in ("docs/staged.md", "docs/a.md", "docs/new md", "docs/free.md"):
        stage(fx.wA, rel, "A\n")
    # A sibling whose tree is gone is told from the live ones alike by the program and the shell.
    fx.marker("G", os.path.join(fx.fx, "removed-tree"), ["src/g/*"])

    bin_dir, calls = tmp_path / "bin", tmp_path / "calls"
    bin_dir.mkdir()
    (bin_dir / "tarn").write_text(f'#!/bin/sh\nTARN_HOME="{tarn.home}" "{TARN}" "$@"\nrc=$?\n'
                                  f'echo "$*: $rc" >> "{calls}"\nexit $rc\n')
    (bin_dir / "tarn").chmod(0o755)
    alone = commit(fx.wA, "-m", "m", sid="A")
    asked = commit(fx.wA, "-m", "m", sid="A", env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    assert calls.read_text() == "feature guard --held --live: 0\n"
    assert (asked.returncode, asked.stderr) == (alone.returncode, alone.stderr)
    assert asked.returncode == 1
    assert "tarnkit crew guard: 1 sibling worktree(s) skipped" in asked.stderr
    assert ("      docs/staged.md\n          held by B — UNCOMMITTED work in its worktree\n"
            "      docs/a.md\n          held by C — UNCOMMITTED work in its worktree\n"
            "      docs/new md\n          held by D — UNCOMMITTED work in its worktree\n") in asked.stderr, asked.stderr
    assert "docs/free.md" not in asked.stderr

    # A sibling's area and a live sibling's claim, in the order of the paths, and the worktrees not
    # asked at all once either holds a path.
    git(fx.wA, "reset", "-q")
    fx.claim("docs/claimed.md", "C")
    for rel in ("docs/claimed.md", "src/b/x", "docs/staged.md"):
        stage(fx.wA, rel, "A\n")
    alone = commit(fx.wA, "-m", "m", sid="A")
    asked = commit(fx.wA, "-m", "m", sid="A", env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    assert (asked.returncode, asked.stderr) == (alone.returncode, alone.stderr)
    assert ("      docs/claimed.md\n          held by C — a claim it took here first (#0568)\n"
            "      src/b/x\n          held by B — its declared area (src/b/*)\n\n") in asked.stderr, asked.stderr

    # Nothing held: the program's answer lets the commit through and the free paths are claimed.
    git(fx.wA, "reset", "-q")
    stage(fx.wA, "docs/free.md", "A\n")
    r = commit(fx.wA, "-m", "m", sid="A", env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    assert r.returncode == 0 and "CLAIMED for A —\n      docs/free.md\n" in r.stderr, r.stderr


def test_worktree_scratch_drift_and_upstream(guarded):
    fx = guarded
    stage(fx.lead, "docs/lead.md")
    r = commit(fx.lead, "-m", "m", sid="A")
    assert r.returncode == 1 and "You are crew child A." in r.stderr
    assert "but this commit is being made in a DIFFERENT tree:" in r.stderr
    assert commit(fx.lead, "-m", "m").returncode == 0

    stage(fx.wA, "NOTES.md")
    r = commit(fx.wA, "-m", "m", sid="A")
    assert r.returncode == 1 and "(issue #0505)" in r.stderr
    git(fx.wA, "rm", "-q", "--cached", "NOTES.md")
    # Not at the root: allowed (and under the shared evidence path).
    stage(fx.wA, "docs/evidence/notes.md")
    assert commit(fx.wA, "-m", "m", sid="A").returncode == 0

    stage(fx.wA, "src/a/d")
    assert commit(fx.wA, "-m", "m", sid="A", env={"DRIFT_EXIT": "9"}).returncode == 1
    assert commit(fx.wA, "-m", "m", sid="A", env={"DRIFT_EXIT": "3"}).returncode == 0

    # B has not moved; origin changes docs/upstream.md, and B stages its own copy of it.
    fx.advance_origin(1)
    git(fx.wB, "fetch", "-q", "origin")
    stage(fx.wB, "src/b/upstream-free")
    stage(fx.wB, "docs/upstream.md", "old\n")
    r = commit(fx.wB, "-m", "m", sid="B")
    assert r.returncode == 1
    assert ("This tree is BEHIND origin/main, and you are staging file(s) that origin/main has already changed:\n"
            "      docs/upstream.md\n") in r.stderr


def test_commit_msg_issue_ids(guarded):
    fx = guarded
    fx.issues(1, 2, 3)
    cases = [
        ("fix(#0517): x", 1, "Your subject CLAIMS issue id(s) that do not exist:\n      #0517\n"),
        ("fix: x (#0517)", 0, "NOTE (#0519)"),
        ("fix(#0002): x", 0, None),
        ("fix(#12345): x", 0, None),
        ("fix(#0003, #0600): x", 1, "      #0600\n"),
    ]
    for msg, rc, text in cases:
        r = commit(fx.wA, "--allow-empty", "-m", msg, sid="A")
        assert r.returncode == rc, (msg, r.stderr)
        if text:
            assert text in r.stderr, (msg, r.stderr)
        else:
            assert "#" not in r.stderr, (msg, r.stderr)
    # Without a session id nothing is checked.
    assert commit(fx.wA, "--allow-empty", "-m", "fix(#0517): x").returncode == 0


def test_report_json_and_unknown_subject(guarded, tarn):
    fx = guarded
    fx.claim("docs/z", "A")
    r = tarn.run("feature", "guard", "--json", cwd=fx.lead)
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert list(doc) == ["hookActive", "guardProvenance", "hookPath", "hooks", "children", "claims", "hiddenGone",
                         "duplicateTenancies", "subject", "storeDisagreements"]
    assert doc["hookActive"] is True and doc["subject"] is None
    # One parseable document even with provenance lines (no tree copy of the hooks here).
    # The last line: this build is not the tree's `main`, so the check says so.
    assert len(doc["guardProvenance"]) == 3 and "PROVENANCE UNKNOWN" in doc["guardProvenance"][0]
    assert doc["guardProvenance"][2].startswith("tarn: ⚠ could not check this `tarn` ("), doc["guardProvenance"]
    assert [c["id"] for c in doc["children"]] == ["A", "B"]
    assert doc["children"][0]["area"] == ["src/a/*"] and doc["children"][0]["claimed"] == ["docs/z"]
    assert doc["claims"] == [{"path": "docs/z", "id": "A", "stale": False}]

    # Standing in A's worktree makes A the subject.
    r = tarn.run("feature", "guard", cwd=fx.wA)
    assert "FENCE OF A (the worktree you are standing in)" in r.stdout

    r = tarn.run("feature", "guard", "nosuch", cwd=fx.lead)
    assert r.returncode != 0
    assert "Fenced crew children — each may commit ONLY in the directory shown:" in r.stdout
    assert "FENCE OF nosuch — ⚠ NOT A FENCED CREW CHILD ON THIS BOX (named on the command line)" in r.stdout
    assert "no crew child named `nosuch` is fenced in this repository — " in r.stderr
    r = tarn.run("feature", "guard", cwd=fx.lead, env={"TARNKIT_SESSION_ID": "nosuch"})
    assert r.returncode == 0 and "FENCE OF nosuch — not a fenced crew child here (this session)" in r.stdout


def test_hostile_temp_links_and_paths(guarded):
    fx = guarded
    # Links planted at every name the upstream check could guess from a process id nearby.
    victim = os.path.join(fx.fx, "victim")
    write(victim, "keep\n")
    base = subprocess.run(["sh", "-c", "echo $$"], capture_output=True, text=True).stdout.strip()
    for n in range(int(base), int(base) + 3000):
        os.symlink(victim, os.path.join(fx.tmp, f"tarnkit-crew-guard.{n}"))
    fx.advance_origin(1)
    git(fx.wB, "fetch", "-q", "origin")
    stage(fx.wB, "docs/upstream.md", "old\n")
    r = commit(fx.wB, "-m", "m", sid="B", env={"TMPDIR": fx.tmp})
    assert r.returncode == 1 and "This tree is BEHIND" in r.stderr, r.stderr
    with open(victim) as f:
        assert f.read() == "keep\n"
    git(fx.wB, "reset", "-q")

    odd = "with space $(touch pwned) and\nnewline"
    stage(fx.wA, f"src/b/{odd}")
    r = commit(fx.wA, "-m", "m", sid="A")
    assert r.returncode == 1 and "held by B — its declared area (src/b/*)" in r.stderr, r.stderr
    git(fx.wA, "reset", "-q")
    stage(fx.wA, f"src/a/{odd}")
    r = commit(fx.wA, "-m", "m", sid="A")
    assert r.returncode == 0, r.stderr
    assert not any(os.path.exists(os.path.join(d, "pwned")) for d in (fx.wA, fx.wB, fx.lead))


def test_renames_legacy_claims_and_line_ends(guarded):
    fx = guarded
    # A rename is its source's deletion plus its destination's addition, whatever diff.renames says.
    stage(fx.lead, "src/b/owned.rs", "B's file\n" * 20)
    stage(fx.lead, "docs/x.md", "notes\n" * 20)
    assert commit(fx.lead, "-m", "seed").returncode == 0
    git(fx.lead, "push", "-q", "origin", "main")
    git(fx.wA, "pull", "-q", "--ff-only", "origin", "main")
    git(fx.wA, "config", "diff.renames", "true")
    os.makedirs(os.path.join(fx.wA, "src", "a"), exist_ok=True)
    git(fx.wA, "mv", "src/b/owned.rs", "src/a/owned.rs")
    r = commit(fx.wA, "-m", "m", sid="A")
    assert r.returncode == 1, r.stderr
    assert "      src/b/owned.rs\n          held by B — its declared area (src/b/*)" in r.stderr, r.stderr
    git(fx.wA, "reset", "-q", "--hard")
    git(fx.wA, "mv", "docs/x.md", "NOTES.md")
    r = commit(fx.wA, "-m", "m", sid="A")
    assert r.returncode == 1 and "(issue #0505)" in r.stderr and "      NOTES.md\n" in r.stderr, r.stderr
    git(fx.wA, "reset", "-q", "--hard")

    # Two paths the old claim names could not tell apart get a claim each; a claim an older hook
    # wrote still holds its path.
    for path in ("q/%y", "q%/y"):
        stage(fx.wA if path == "q/%y" else fx.wB, path)
    assert commit(fx.wA, "-m", "m", sid="A").returncode == 0
    r = commit(fx.wB, "-m", "m", sid="B")
    assert r.returncode == 0, r.stderr
    claims = os.path.join(fx.common(), "tarnkit-crew-claims")
    assert (os.readlink(os.path.join(claims, "%=q%-%%y")), os.readlink(os.path.join(claims, "%=q%%%-y"))) == ("A", "B")
    fx.claim("docs/old", "A")
    stage(fx.wB, "docs/old")
    r = commit(fx.wB, "-m", "m", sid="B")
    assert r.returncode == 1 and "held by A — a claim it took here first (#0568)" in r.stderr, r.stderr
    git(fx.wB, "reset", "-q")

    # A marker written with CR LF line ends reads as the same marker.
    path = fx.marker("A", fx.wA, ["src/a/*"])
    with open(path) as f:
        text = f.read()
    with open(path, "w", newline="") as f:
        f.write(text.replace("\n", "\r\n"))
    stage(fx.wA, "src/a/crlf")
    r = commit(fx.wA, "-m", "m", sid="A")
    assert r.returncode == 0, r.stderr
    stage(fx.wA, "src/b/crlf")
    r = commit(fx.wA, "-m", "m", sid="A")
    assert r.returncode == 1 and "held by B — its declared area (src/b/*)" in r.stderr, r.stderr


def test_a_relative_hooks_path_and_an_unarmed_child(fx, tarn):
    # Git resolves a relative hooks path against each worktree's own top: the lead's hooks are not
    # the ones a child's commit runs.
    git(fx.lead, "config", "core.hooksPath", ".githooks")
    r = tarn.run("feature", "guard", "--install", cwd=fx.lead)
    assert r.returncode == 0, r.stdout + r.stderr
    for tree in (fx.lead, fx.wA, fx.wB):
        with open(os.path.join(tree, ".githooks", "pre-commit")) as f:
            assert "tarnkit-crew-guard" in f.read()
    assert "Commit guard: ACTIVE" in tarn.run("feature", "guard", cwd=fx.lead).stdout
    stage(fx.wA, "src/b/x")
    r = commit(fx.wA, "-m", "m", "--", "src/b/x", sid="A")
    assert r.returncode == 1 and "held by B — its declared area (src/b/*)" in r.stderr, r.stderr
    git(fx.wA, "reset", "-q")

    # A child whose copy is missing is said, and the guard is not called active.
    os.unlink(os.path.join(fx.wB, ".githooks", "commit-msg"))
    r = tarn.run("feature", "guard", cwd=fx.lead)
    assert "Commit guard: ⚠ NOT FULLY ACTIVE" in r.stdout, r.stdout
    assert (f"  ⚠ child B: core.hooksPath `.githooks` is relative, so git runs its hooks from "
            f"{os.path.join(fx.wB, '.githooks')}, and commit-msg there is absent — its commits skip the guard\n") in r.stdout
    assert json.loads(tarn.run("feature", "guard", "--json", cwd=fx.lead).stdout)["hookActive"] is False

    # A start cut short between the spawn and the marker leaves only its pending fence: named.
    git(fx.lead, "config", "--unset", "core.hooksPath")
    assert tarn.run("feature", "guard", "--install", cwd=fx.lead).returncode == 0
    wc = fx.child("wC", 0)
    pending = os.path.join(fx.common(), "tarnkit-crew-pending", "wC")
    write(pending, f"{wc}\narea docs/*\n")
    r = tarn.run("feature", "guard", cwd=fx.lead)
    assert "Commit guard: ⚠ NOT FULLY ACTIVE" in r.stdout, r.stdout
    assert f"  ⚠ area not armed: {wc} (area docs/*) — its `feature start` was cut short" in r.stdout, r.stdout


def test_report_unfenced_and_finished_children(fx, tarn):
    fx.marker("C", fx.wB)  # no area: unfenced, holds every path
    r = tarn.run("feature", "guard", "--json", cwd=fx.lead)
    doc = json.loads(r.stdout)
    c = next(ch for ch in doc["children"] if ch["id"] == "C")
    assert c["area"] is None and c["claimed"] == [] and c["shared"] == []
    assert doc["hookActive"] is False and doc["hookPath"] == os.path.join(hooks_dir(fx), "pre-commit")
    # B and C share one worktree: a crowded tree.
    assert doc["duplicateTenancies"] == [{"worktree": fx.wB, "holders": ["B", "C"]}]

    # Only finished children: the count of the hidden ones, and no table.
    for sid, wt in (("A", fx.wA), ("B", fx.wB), ("C", fx.wB)):
        fx.marker(sid, wt, ["src/x/*"], dead="2026-12-16T09:00:00.000Z")
    r = tarn.run("feature", "guard", cwd=fx.lead)
    assert r.returncode == 0
    assert ("No LIVE fenced crew children. (3 finished or disarmed child(ren) hidden — `tarn feature guard --all` "
            "shows them.)") in r.stdout
    assert "Fenced crew children" not in r.stdout
    r = tarn.run("feature", "guard", "--all", cwd=fx.lead)
    assert "  A                        DISARMED       " in r.stdout
    assert "      ↳ no longer a crew member as of 2026-12-16T09:00:00.000Z" in r.stdout
    r = tarn.run("feature", "guard", "--path", "src/x/y", cwd=fx.lead)
    assert r.stdout.startswith("unowned — no live crew child's fence covers src/x/y\n  Checked 0 live child(ren)'s "
                               "EXPANDED globs (of 3 marker(s) on this box).")
