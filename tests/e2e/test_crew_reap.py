"""`tarn feature reap` against a stand-in crew repository: a landed clean worktree L, an unpushed
worktree U, an orphaned shell O whose node_modules links into the lead, and a worktree T holding a
readable transcript store. The listing writes nothing; `--yes` removes only what is provably safe,
unlinks links without following them, carries an unreadable store out before removing its tree,
and refuses on unpushed commits, transcripts, fresh writes, a live claim or an unasked registry."""

import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import Tarn, TARN

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
from crewrepo import CrewRepo, git  # noqa: E402

HOUR = 3600


class Box:
    def __init__(self, tmp_path):
        self.repo = CrewRepo(tmp_path / "fx")
        self.repo.init()
        r = self.repo
        self.L = r.child("landed", 0)
        self.U = r.child("unpushed", 2)
        self.O = r.orphan("gone")
        self.T = r.child("talky", 0)
        self.store = r.store(self.T, "s1", importable=True)
        self.user = str(tmp_path / "user")
        os.makedirs(self.user)
        self.tarn = Tarn(tmp_path / "state")
        self.tarn.env.update({"HOME": self.user, "TMPDIR": str(tmp_path),
                              "TARN_GATE_REGISTRY_DIR": str(tmp_path / "gates")})
        self.tarn.env.pop("TARN_REAP_ACTIVE_MINUTES", None)
        for t in (self.L, self.U, self.O, self.T):
            r.age(t, 2 * HOUR)

    def reap(self, *args, env=None):
        return self.tarn.run("feature", "reap", *args, cwd=self.repo.lead, env=env)

    def claims(self):
        return os.path.join(self.tarn.home, "agent-claims")


@pytest.fixture
def box(tmp_path):
    return Box(tmp_path)


def test_listing_classifies_every_worktree_and_writes_nothing(box, tmp_path):
    stamp = tmp_path / "stamp"
    stamp.write_text("")
    time.sleep(0.05)
    r = box.reap()
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "CLASSIFICATION — every worktree git lists, not one directory (#0474):\n" in out
    assert "⛔ 1 TREE(S) HOLD COMMITS THAT EXIST NOWHERE ELSE" in out
    head = git(box.U, "rev-parse", "HEAD")
    assert f"RESCUE FIRST:  git -C {box.U} push origin {head}:refs/heads/rescue/unpushed\n" in out
    assert "⚠ node_modules -> " + os.path.join(box.repo.lead, "node_modules") + \
        "  (OUTSIDE the worktree; unlinked, never followed)" in out
    assert "  1 SAFE · 1 HOLDS-UNPUSHED-WORK · 0 IN-USE · 0 ACTIVE · 1 LIVE · 0 UNKNOWN\n" in out
    assert "    tarn feature reap landed --yes\n" in out
    # The build-cache survey follows the classification: the in-tree block, the outside census, the main checkout.
    assert out.index("\nBUILD CACHES — the total, the headroom") < out.index("\nBuild caches (outside every worktree") \
        < out.index("\nBuild cache INSIDE the main checkout")
    assert out.endswith("Nothing removed. Re-run with --yes to remove.\n")
    # Live trees are measured only on request; then their transcripts show.
    assert "(not measured — name it to size it)" in out
    sized = box.reap("--size-live").stdout
    assert "⛔ SESSION TRANSCRIPT s1 — " in sized and f"tarn session import {box.store}\n" in sized
    found = subprocess.run(["find", box.repo.fx, "-newer", str(stamp), "-not", "-path", "*/.git/*"],
                           capture_output=True, text=True).stdout
    assert found == "", found
    assert not os.path.exists(box.tarn.home)


def test_all_removes_only_the_orphan_and_bare_yes_or_the_lead_are_refused(box):
    r = box.reap("--yes")
    assert r.returncode != 0
    assert "Refusing to reap EVERY worktree of this repository, LIVE WORKTREES INCLUDED." in r.stderr
    r = box.reap(box.repo.lead, "--yes")
    assert r.returncode != 0
    assert f"{box.repo.lead} is the MAIN CHECKOUT, not a worktree — refusing." in r.stderr

    r = box.reap("--all", "--yes")
    assert r.returncode == 0, r.stderr
    assert "symlink(s) UNLINKED (not followed), 1 of them pointing OUTSIDE the worktree" in r.stdout
    assert "Reaped 1 worktree director(ies).\n" in r.stdout
    # What the listing offers besides the orphans is named, not taken.
    assert "tarn feature reap landed --yes" in r.stderr
    assert not os.path.exists(box.O)
    assert os.path.isfile(os.path.join(box.repo.lead, "node_modules", "pkg.js"))
    for t in (box.L, box.U, box.T):
        assert os.path.isdir(t)

    # With no orphan left, `--all` reaps nothing and says what else there is.
    r = box.reap("--all", "--yes")
    assert r.returncode != 0
    assert "`--all` would reap NOTHING, and the listing is not empty." in r.stderr


def test_unpushed_and_transcripts_refuse_and_an_unreadable_store_is_carried_out(box):
    r = box.reap(box.U, "--yes")
    assert r.returncode != 0
    head = git(box.U, "rev-parse", "HEAD")
    assert f"its tip {head[:8]} is reachable from NO REMOTE REF — refusing, with or without --yes." in r.stderr
    assert os.path.isdir(box.U)

    r = box.reap(box.T, "--yes")
    assert r.returncode != 0
    assert "holds 1 SESSION TRANSCRIPT(S) — refusing." in r.stderr
    assert f"tarn session import {box.store}" in r.stderr
    assert os.path.isdir(box.store)

    t2 = box.repo.child("quiet", 0)
    store = box.repo.store(t2, "s2", files=5)
    box.repo.age(t2, 2 * HOUR)
    r = box.reap("quiet", "--yes")
    assert r.returncode == 0, r.stderr
    dest = os.path.join(box.user, ".tarn", "rescued-transcripts", "quiet-s2")
    assert f"CARRIED OUT the session transcript s2 (5 file(s), " in r.stdout and dest in r.stdout
    assert sorted(os.listdir(dest)) == sorted(f"turn-{i}.jsonl" for i in range(5))
    assert not os.path.exists(t2) and not os.path.exists(store)
    assert "quiet" not in git(box.repo.lead, "worktree", "list")


def test_fresh_writes_claims_and_an_unasked_registry(box):
    os.makedirs(os.path.join(box.L, "src"))
    open(os.path.join(box.L, "src", "x"), "w").close()
    r = box.reap(box.L, "--yes")
    assert r.returncode != 0
    assert re.search(r"something wrote to it \d+s ago — refusing\.", r.stderr), r.stderr
    assert "TARN_REAP_ACTIVE_MINUTES=0 tarn feature reap <name> --yes" in r.stderr
    # Skipping the window skips only the window: the new file is still uncommitted work.
    r = box.reap(box.L, "--yes", env={"TARN_REAP_ACTIVE_MINUTES": "0"})
    assert r.returncode != 0 and "1 uncommitted change(s)" in r.stderr, r.stderr
    os.remove(os.path.join(box.L, "src", "x"))

    os.makedirs(box.claims())
    with open(os.path.join(box.claims(), "sid-1.json"), "w") as f:
        json.dump({"sid": "sid-1", "pid": os.getpid(), "started_at": "x", "argv0": "claude", "daemon_pid": 1,
                   "directory": box.L, "at_ms": 1}, f)
    env0 = {"TARN_REAP_ACTIVE_MINUTES": "0"}
    r = box.reap(env=env0)
    assert "0 SAFE · 1 HOLDS-UNPUSHED-WORK · 1 IN-USE" in r.stdout
    assert f"  IN USE landed\n" in r.stdout and "session sid-1 (pid" in r.stdout
    r = box.reap(box.L, "--yes", env=env0)
    assert r.returncode != 0 and "a LIVE session — session sid-1" in r.stderr

    os.remove(os.path.join(box.claims(), "sid-1.json"))
    os.rmdir(box.claims())
    open(box.claims(), "w").close()  # a file where the directory should be
    r = box.reap(env=env0)
    assert "  ⚠ OCCUPANCY NOT ASKED — " + box.claims() + " could not be read: " in r.stdout
    assert "No tree is provably SAFE to remove right now." in r.stdout
    r = box.reap(box.L, "--yes", env=env0)
    assert r.returncode != 0 and "WHO IS WORKING HERE COULD NOT BE ASKED" in r.stderr

    os.remove(box.claims())
    r = box.reap(box.L, "--yes", env=env0)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"✅ removed {box.L} (")
    assert not os.path.exists(box.L)
    assert "landed" not in git(box.repo.lead, "worktree", "list")


def test_hostile_links_and_names(box):
    keep = os.path.join(box.repo.fx, "keep")
    os.makedirs(keep)
    open(os.path.join(keep, "precious"), "w").close()
    os.symlink(keep + "/", os.path.join(box.O, "keep-link"))
    os.symlink(keep, os.path.join(box.L, "keep-link"))
    box.repo.age(box.O, 2 * HOUR)
    box.repo.age(box.L, 2 * HOUR)
    odd = os.path.join(box.repo.lead, ".dev", "worktree", "odd $(touch pwned) name")
    git(box.repo.lead, "worktree", "add", "-q", "-b", "odd", odd, "origin/main")
    with open(os.path.join(odd, "x.txt"), "w") as f:
        f.write("x\n")
    git(odd, "add", "-A")
    git(odd, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "odd")
    box.repo.age(odd, 2 * HOUR)

    r = box.reap()
    assert r.returncode == 0, r.stderr
    head = git(odd, "rev-parse", "HEAD")
    assert f"RESCUE FIRST:  git -C '{odd}' push origin {head}:refs/heads/rescue/'odd $(touch pwned) name'\n" \
        in r.stdout

    r = box.reap("--all", "--yes")
    assert r.returncode == 0, r.stderr
    # In a live tree the link is untracked content: the tree is refused, not emptied through it.
    r = box.reap("landed", "--yes", env={"TARN_REAP_ACTIVE_MINUTES": "0"})
    assert r.returncode != 0 and "1 uncommitted change(s)" in r.stderr, r.stderr
    assert os.path.isfile(os.path.join(keep, "precious"))
    assert not os.path.exists(box.O) and os.path.islink(os.path.join(box.L, "keep-link"))
    assert not any("pwned" in names for _, _, names in os.walk(box.repo.fx))


def test_kill_during_carry_out_leaves_the_store(box):
    t3 = box.repo.child("heavy", 0)
    store = os.path.join(t3, ".quarn", "big")
    for d in range(40):
        os.makedirs(os.path.join(store, f"d{d}"))
        for i in range(500):
            with open(os.path.join(store, f"d{d}", f"t{i}"), "w") as f:
                f.write("turn\n")
    box.repo.age(t3, 2 * HOUR)
    dest = os.path.join(box.user, ".tarn", "rescued-transcripts", "heavy-big")
    p = subprocess.Popen([TARN, "feature", "reap", "heavy", "--yes"], cwd=box.repo.lead, env=box.tarn.env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not os.path.isdir(dest) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    p.send_signal(signal.SIGKILL)
    p.wait()
    assert p.returncode == -signal.SIGKILL, "the carry-out finished before it could be interrupted"
    count = sum(len(files) for _, _, files in os.walk(store))
    assert count == 40 * 500
    assert os.path.isdir(t3)


def test_branch_sweep_retires_only_landed_branches(box):
    r, lead = box.repo, box.repo.lead

    def commit(name, text, subject):
        write_file = os.path.join(lead, name)
        with open(write_file, "w") as f:
            f.write(text)
        git(lead, "add", name)
        git(lead, "commit", "-qm", subject)

    # `done`: landed on main under a new id. `wip`: its subject is on main, its patch is not.
    git(lead, "checkout", "-q", "-b", "done", "origin/main")
    commit("done.txt", "d\n", "add done")
    git(lead, "checkout", "-q", "-b", "wip", "origin/main")
    commit("mine.txt", "mine\n", "wip")
    git(lead, "checkout", "-q", "main")
    git(lead, "cherry-pick", "-x", "done")
    commit("theirs.txt", "theirs\n", "wip")
    git(lead, "push", "-q", "origin", "main")
    tip = git(lead, "rev-parse", "done")[:12]

    listing = box.reap("--branches")
    assert listing.returncode == 0, listing.stderr
    head = re.search(r"Branches — (\d+) total · 1 retirable · (\d+) holding unlanded work · (\d+) protected "
                     r"\(vs origin/main\)", listing.stdout)
    assert head, listing.stdout
    assert "     wip (" in listing.stdout and "        · wip\n" in listing.stdout, listing.stdout
    assert "     done (" in listing.stdout, listing.stdout
    assert git(lead, "branch", "--list", "done"), "a listing deleted a branch"

    retired = box.reap("--branches", "--yes")
    assert retired.returncode == 0, retired.stderr
    assert f"  ✅ retired done (was {tip}) — restore with: git branch done {tip}\n" in retired.stdout, retired.stdout
    assert "Restore any of them with the `git branch` line above it." in retired.stdout
    left = set(git(lead, "branch", "--format=%(refname:short)").split())
    # The current branch, the worktrees' branches and unlanded work all survive.
    assert {"main", "wip", "landed", "unpushed", "talky"} <= left, left
    assert "done" not in left

    missing = box.reap("--branches", "--base", "nope")
    assert missing.returncode != 0
    assert "the base ref nope does not exist here" in missing.stderr, missing.stderr


def snapshot(*roots):
    """Every path under the roots (links not followed, git's own directories left out) with its bytes, or its
    target for a link."""
    seen = {}
    for root in roots:
        for d, dirs, files in os.walk(root):
            dirs[:] = [n for n in dirs if n != ".git" and not n.endswith(".git")]  # git may refresh its index
            for n in dirs + files:
                p = os.path.join(d, n)
                if os.path.islink(p):
                    seen[p] = "-> " + os.readlink(p)
                elif os.path.isfile(p):
                    with open(p, "rb") as f:
                        seen[p] = f.read()
                else:
                    seen[p] = "dir"
    return seen


def test_yes_refuses_a_tree_holding_uncommitted_or_untracked_work(box, tmp_path):
    """Landed, pushed, clean-looking trees with work in them: none is removed, whatever the window."""
    r, lead = box.repo, box.repo.lead
    keep = tmp_path / "keep"
    keep.mkdir()
    (keep / "precious").write_text("outside the tree\n")
    trees = {}
    for case in ("root-edit", "day-old", "hidden", "hidden-nowindow"):
        t = r.child(case, 0)
        os.symlink(str(keep), os.path.join(t, "keep-link"))
        trees[case] = t
    # (a) an edit of a file at the tree's root, which no write probe walks
    with open(os.path.join(trees["root-edit"], "docs", "a.md"), "a") as f:
        f.write("uncommitted\n")
    r.age(trees["root-edit"], 2 * HOUR)
    with open(os.path.join(trees["root-edit"], "ROOT.md"), "w") as f:
        f.write("fresh at the root\n")
    # (b) an uncommitted edit a day old, far outside the active window
    with open(os.path.join(trees["day-old"], "connector", "src", "cli.rs"), "a") as f:
        f.write("// yesterday\n")
    r.age(trees["day-old"], 24 * HOUR)
    # (c, d) untracked files while the user hides them from `git status`
    git(lead, "config", "status.showUntrackedFiles", "no")
    for case in ("hidden", "hidden-nowindow"):
        os.makedirs(os.path.join(trees[case], "notes", "deep"))
        with open(os.path.join(trees[case], "notes", "deep", "draft.md"), "w") as f:
            f.write("never added\n")
    r.age(trees["hidden"], 2 * HOUR)
    before = snapshot(r.fx)
    heads = {t: git(t, "rev-parse", "HEAD") for t in [*trees.values(), box.U]}

    for case, env in [("root-edit", None), ("day-old", None), ("hidden", None),
                      ("hidden-nowindow", {"TARN_REAP_ACTIVE_MINUTES": "0"}),
                      ("root-edit", {"TARN_REAP_ACTIVE_MINUTES": "0"})]:
        out = box.reap(case, "--yes", env=env)
        assert out.returncode != 0, (case, out.stdout)
        assert "— refusing" in out.stderr, (case, out.stderr)
        if env:
            assert "uncommitted change(s) — somebody is working here" in out.stderr, (case, out.stderr)
            assert "refusing, with or without --yes" in out.stderr
    out = box.reap("day-old", "--yes")
    assert "2 uncommitted change(s) — somebody is working here, or a run left something behind — refusing, " \
           "with or without --yes." in out.stderr, out.stderr
    # The link and the file two folders down, each on its own line although the user hides both.
    hidden = box.reap("hidden", "--yes").stderr
    assert "2 uncommitted change(s)" in hidden, hidden
    # The listing does not offer them either.
    listing = box.reap(env={"TARN_REAP_ACTIVE_MINUTES": "0"}).stdout
    for case in trees:
        assert f"  LIVE   {case:<28} " in listing, listing
    assert snapshot(r.fx) == before
    assert {t: git(t, "rev-parse", "HEAD") for t in heads} == heads
    assert (keep / "precious").read_text() == "outside the tree\n"


def test_scan_stays_inside_the_checkout_and_never_offers_a_clone(tmp_path):
    repo = CrewRepo(tmp_path / "fx")
    repo.init()
    lead = repo.lead
    tarn = Tarn(tmp_path / "state")
    tarn.env.update({"HOME": str(tmp_path), "TMPDIR": str(tmp_path), "TARN_GATE_REGISTRY_DIR": str(tmp_path / "g")})

    # Somebody else's folder of repositories, reached through a link named like the worktree parent.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    git(str(elsewhere), "clone", "-q", repo.origin, "theirs")
    with open(elsewhere / "theirs" / "mine.txt", "w") as f:
        f.write("unpushed\n")
    git(str(elsewhere / "theirs"), "add", "mine.txt")
    git(str(elsewhere / "theirs"), "commit", "-qm", "unpushed work")
    git(str(elsewhere), "init", "-q", "scratch")
    os.makedirs(elsewhere / "scratch" / "docs")
    (elsewhere / "scratch" / "docs" / "notes.md").write_text("not committed\n")
    os.makedirs(os.path.join(lead, ".dev"))
    os.symlink(str(elsewhere), os.path.join(lead, ".dev", "worktree"))

    # A clone (its own .git directory) with an unpushed commit where Claude keeps its worktrees.
    clone = os.path.join(lead, ".claude", "worktrees", "cl")
    git(lead, "clone", "-q", repo.origin, clone)
    with open(os.path.join(clone, "docs", "b.md"), "w") as f:
        f.write("clone work\n")
    git(clone, "add", "docs/b.md")
    git(clone, "commit", "-qm", "clone work")
    repo.age(clone, 2 * HOUR)
    before = snapshot(str(elsewhere), clone)

    listing = tarn.run("feature", "reap", cwd=lead)
    assert listing.returncode == 0, listing.stderr
    assert "theirs" not in listing.stdout and "scratch" not in listing.stdout, listing.stdout
    assert re.search(r"  \?\?\?    cl +NOT OFFERED — it holds its own `\.git` directory", listing.stdout), listing.stdout
    assert "tarn feature reap cl --yes" not in listing.stdout
    # Counted and named as what it is: no orphaned shell, which would have "no commits at risk".
    assert re.search(r"\d+ live, 0 ORPHANED SHELL\(S\), 1 UNKNOWN \(a repository of its own\)\.\n",
                     listing.stdout), listing.stdout
    named = tarn.run("feature", "reap", "cl", cwd=lead)
    assert re.search(r"\n  \?\?\?     cl +", named.stdout) and "\n  orphan  cl" not in named.stdout, named.stdout
    assert "Would remove" not in named.stdout, named.stdout
    head = git(clone, "rev-parse", "HEAD")
    for args in (["--all", "--yes"], ["cl", "--yes"], [clone, "--yes"]):
        r = tarn.run("feature", "reap", *args, cwd=lead, env={"TARN_REAP_ACTIVE_MINUTES": "0"})
        assert "✅ removed" not in r.stdout, (args, r.stdout)
        if args[0] != "--all":
            assert r.returncode != 0 and "a repository of its own (a clone)" in r.stderr, (args, r.stderr)
    assert snapshot(str(elsewhere), clone) == before
    assert git(clone, "rev-parse", "HEAD") == head

    # Outside any repository: shells that share names with the folder are still not provably anybody's.
    plain = tmp_path / "plain"
    os.makedirs(plain / "src")
    (plain / "src" / "a.rs").write_text("fn a() {}\n")
    shell = plain / ".dev" / "worktree" / "x"
    os.makedirs(shell / "src")
    (shell / "src" / "b.rs").write_text("fn b() {}\n")
    repo.age(str(plain), 2 * HOUR)
    before = snapshot(str(plain))
    r = tarn.run("feature", "reap", "--all", "--yes", cwd=str(plain))
    assert r.returncode != 0, r.stdout
    assert "`git worktree list` could not be read in " in r.stderr, r.stderr
    assert "refusing to remove anything" in r.stderr
    assert snapshot(str(plain)) == before


def test_branch_sweep_never_retires_an_evil_merge(box):
    lead = box.repo.lead
    # `side` landed on main under a new id; `evil` merges it with a change of its own in the merge.
    git(lead, "checkout", "-q", "-b", "side", "origin/main")
    with open(os.path.join(lead, "side.txt"), "w") as f:
        f.write("side\n")
    git(lead, "add", "side.txt")
    git(lead, "commit", "-qm", "add side")
    git(lead, "checkout", "-q", "-b", "evil", "origin/main")
    git(lead, "merge", "-q", "--no-ff", "--no-commit", "side")
    with open(os.path.join(lead, "evil.txt"), "w") as f:
        f.write("only in the merge\n")
    git(lead, "add", "evil.txt")
    git(lead, "commit", "-qm", "Merge branch 'side'")
    git(lead, "checkout", "-q", "main")
    git(lead, "cherry-pick", "side")
    git(lead, "push", "-q", "origin", "main")
    evil = git(lead, "rev-parse", "evil")

    listing = box.reap("--branches")
    assert listing.returncode == 0, listing.stderr
    assert re.search(r"     evil \([0-9a-f]{8}, \d+d old, 1 unlanded\)\n        · \(merge commit [0-9a-f]+ Merge "
                     r"branch 'side' — ", listing.stdout), listing.stdout
    r = box.reap("--branches", "--yes")
    assert r.returncode == 0, r.stderr
    assert "retired side (was " in r.stdout and "retired evil" not in r.stdout, r.stdout
    assert git(lead, "rev-parse", "evil") == evil
