"""Closing what a crew merge landed, against real repositories with a bare `origin` (the issues are
filed before every commit, so no claim predates them): the closes keyed on claiming commits, the
comments on what stays open, the close deferred until the base is pushed and completed by
`tarn issue pending`, and the landing gate of `tarn issue close --branch`. The merge's own close is
driven through the `landed-by-merge` helper built beside `tarn`."""

import hashlib
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
TARN = os.environ.get("TARN_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "test" / "tarn")
HELPER = str(Path(TARN).parent / "landed-by-merge")
CONTROL = "· #0012: ignored {} — it claims #0012 but as `docs`, a CONTROL rather than a fix"
NOT_CLOSED = "⚠ NOT closed by the crew merge of `feat` onto `main`:"


def git(p, *args):
    return subprocess.run(["git", *args], cwd=p, check=True, capture_output=True, text=True, env=GIT_ENV).stdout.strip()


def commit(p, subject, path=None):
    f = p / (path or re.sub(r"\W", "_", subject))
    f.write_text(subject + "\n")
    git(p, "add", f.name)
    git(p, "commit", "-q", "-m", subject)
    return git(p, "rev-parse", "HEAD")


def write_issue(p, ident, title="t", **fields):
    head = {"id": ident, "title": title, "status": "ready", "scope": "project",
            "created": "2020-06-01T00:00:00.000Z", **fields}
    lines = ["---", *(f"{k}: {json.dumps(v)}" for k, v in head.items()), "---", ""]
    (p / ".tarnkit" / "issues" / f"{ident}.md").write_text("\n".join(lines) + "\n")


def crew_issue(p, ident, **fields):
    write_issue(p, ident, owner="child-1", session="lead-1", disposition="crew", **fields)


def issue_file(p, ident):
    for f in (p / ".tarnkit/issues" / f"{ident}.md", p / ".tarnkit/issues/archive" / f"{ident}.md"):
        if f.exists():
            return f
    raise AssertionError(f"#{ident} has no file")


def status(p, ident):
    return re.search(r'^status: "(\w+)"', issue_file(p, ident).read_text(), re.M).group(1)


def body(p, ident):
    return issue_file(p, ident).read_text()


def state(p):
    return {str(f): hashlib.sha256(f.read_bytes()).hexdigest() for f in sorted((p / ".tarnkit/issues").rglob("*.md"))}


def landed(tarn, p, child="child-1", branch="feat", base="main", prefix=(), env=None):
    return subprocess.run([*prefix, HELPER, str(p), child, branch, base], cwd=p, env=dict(tarn.env, **(env or {})),
                          capture_output=True, text=True, timeout=300)


@pytest.fixture
def repo(tmp_path):
    origin = tmp_path / "origin.git"
    git(tmp_path, "init", "-q", "--bare", "-b", "main", str(origin))
    p = tmp_path / "P"
    p.mkdir()
    git(p, "init", "-q", "-b", "main")
    (p / ".gitignore").write_text(".tarnkit/\n")
    git(p, "add", ".gitignore")
    git(p, "commit", "-q", "-m", "init")
    git(p, "remote", "add", "origin", str(origin))
    git(p, "push", "-q", "origin", "main")
    (p / ".tarnkit" / "issues").mkdir(parents=True)
    return p


def merge_feat(p, *subjects, revert_last=False):
    """Commits `subjects` on `feat` (reverting the last one when asked) and merges it into `main`."""
    git(p, "checkout", "-q", "-b", "feat")
    shas = [commit(p, s) for s in subjects]
    if revert_last:
        git(p, "revert", "--no-edit", shas[-1])
    git(p, "checkout", "-q", "main")
    git(p, "merge", "-q", "--no-ff", "-m", "merge feat", "feat")
    return shas


def test_a_merge_closes_only_what_a_fixing_commit_claims(tarn, repo):
    for ident in ("0011", "0012", "0013", "0014"):
        crew_issue(repo, ident)
    _, docs, _ = merge_feat(repo, "fix(#0011): a", "docs(#0012): b", "fix(#0013): c", revert_last=True)
    git(repo, "push", "-q", "origin", "main")

    r = landed(tarn, repo)
    # The close prints its own final line; the merge's report follows it.
    closed_line, report = r.stdout.split("\n", 1)
    assert closed_line == "#0011 → archived: t" and report.startswith("closed #0011"), r.stdout + r.stderr
    assert CONTROL.format(docs[:8]) in r.stderr
    assert status(repo, "0011") == "archived"
    assert "The crew merge of `feat` landed on `main`" in body(repo, "0011")
    for ident in ("0012", "0013", "0014"):
        assert status(repo, ident) == "ready"
        assert NOT_CLOSED in body(repo, ident), ident
    assert "REVERTS it (#0605)" in body(repo, "0013")
    assert "no commit on that branch claims it (#0556)" in body(repo, "0014")
    # The report names every open id with its own reason.
    assert "#0012, #0013, #0014 stayed OPEN" in report
    assert "#0013: its fix" in report and "is REVERTED by" in report


def test_a_merge_that_cannot_be_checked_changes_nothing(tarn, repo, tmp_path):
    crew_issue(repo, "0011")
    crew_issue(repo, "0012")
    merge_feat(repo, "fix(#0011): a")
    before = state(repo)

    r = landed(tarn, repo, branch="")
    assert r.stderr.startswith("⚠ Closed NO issues for the merge of ``:"), r.stderr
    assert "the merge named no branch" in r.stderr
    assert r.stdout.startswith("#0011, #0012 stayed OPEN")
    assert "closed NOTHING — the merge named no branch" in r.stdout
    r = landed(tarn, repo, branch="gone", base="nope")
    assert ("none of the refs this merge named still exist here (refs/heads/gone, refs/remotes/origin/gone, "
            "refs/heads/nope, refs/remotes/origin/nope)") in r.stderr, r.stderr
    assert state(repo) == before

    # A child that owns nothing: an empty outcome, and git is never started.
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    trace = tmp_path / "trace"
    r = landed(tarn, repo, child="child-2", prefix=("strace", "-f", "-e", "trace=execve", "-o", str(trace)),
               env={"ASAN_OPTIONS": "detect_leaks=0"})  # the leak checker cannot run under ptrace
    assert r.returncode == 0 and r.stdout == "\n", r.stdout + r.stderr
    execs = [line for line in trace.read_text().splitlines() if "execve(" in line and "landed-by-merge" not in line]
    assert not [line for line in execs if "git" in line], execs


def test_a_close_waits_for_the_push_and_pending_completes_one_per_run(tarn, repo):
    crew_issue(repo, "0011")
    crew_issue(repo, "0012", verify={"type": "command", "text": "./suite.sh"})
    crew_issue(repo, "0013", verify={"type": "command", "text": "git grep -q frob"})
    (repo / "suite.sh").write_text("#!/bin/sh\ntouch started\n")
    (repo / "suite.sh").chmod(0o755)
    shas = merge_feat(repo, "fix(#0011): a", "fix(#0012): b", "fix(#0013): c")

    r = landed(tarn, repo)
    assert r.stdout.startswith("#0011, #0012, #0013 stayed OPEN — "), r.stdout + r.stderr
    assert "⚠ #0011, #0012, #0013 stayed OPEN for the merge of `feat`:" in r.stderr
    for ident, sha in zip(("0011", "0012", "0013"), shas):
        assert status(repo, ident) == "ready"
        assert (f"⏳ CLOSE DEFERRED: {sha} on main — the crew merge resolved to close this and was stopped only by "
                "delivery") in body(repo, ident)

    r = tarn.run("issue", "pending", cwd=repo)
    assert r.returncode == 1 and "CLOSED —" not in r.stderr, r.stderr
    assert status(repo, "0011") == "ready"

    git(repo, "push", "-q", "origin", "main")
    # With --json the close's own final line stays off standard output, which remains one document.
    r = tarn.run("issue", "pending", "--json", cwd=repo)
    assert "0011" not in json.dumps(json.loads(r.stdout)["fixedAwaitingClose"]), r.stdout
    assert ("#0011: CLOSED — the crew merge's own close, completed now that the work is on the remote base "
            "(#1183).") in r.stderr, r.stderr
    assert status(repo, "0011") == "archived"
    # One close per run: #0013 was not tried yet.
    assert "DEFERRED CLOSE REFUSED" not in body(repo, "0013")

    r = tarn.run("issue", "pending", cwd=repo)
    assert "#0012: its commit is on `origin/main`" in r.stderr and "is not provably cheap" in r.stderr, r.stderr
    assert not (repo / "started").exists()
    assert body(repo, "0013").count(f"⚠ DEFERRED CLOSE REFUSED: {shas[2]}") == 1
    assert r.returncode == 1 and status(repo, "0013") == "ready"

    before = state(repo)
    r = tarn.run("issue", "pending", cwd=repo)
    assert "#0013: the deferred close was retried and refused again" in r.stderr, r.stderr
    assert state(repo) == before


def test_no_origin_closes_at_once(tarn, repo):
    git(repo, "remote", "remove", "origin")
    crew_issue(repo, "0011")
    merge_feat(repo, "fix(#0011): a")
    r = landed(tarn, repo)
    assert r.stdout == "#0011 → archived: t\nclosed #0011\n", r.stdout + r.stderr
    assert status(repo, "0011") == "archived"


def close(tarn, p, *words):
    return tarn.run("issue", "close", *words, cwd=p)


def test_the_landing_gate(tarn, repo):
    for ident in ("0007", "0008", "0010"):
        write_issue(repo, ident)
    for branch, subject in (("fixb", "fix(#0008): a"), ("fixc", "fix(#0009): b"), ("fixd", "wip")):
        git(repo, "checkout", "-q", "-b", branch, "main")
        commit(repo, subject)
    git(repo, "checkout", "-q", "main")

    r = close(tarn, repo, "8", "--branch", "fixb", "--no-fix", "x")
    assert r.returncode == 1
    assert ("Refusing to close #0008: `fixb` holds 1 commit(s) that `main` does not and that nothing rules out as "
            "this issue's fix") in r.stderr, r.stderr
    assert re.search(r'^branch: "fixb"', body(repo, "0008"), re.M) and status(repo, "0008") == "ready"

    # A commit claiming no issue at all blocks too, and --force records the override.
    r = close(tarn, repo, "7", "--branch", "fixd", "--no-fix", "x", "--force")
    assert r.returncode == 0, r.stderr
    assert "⚠ #0007: closing with 1 commit(s) still only on `fixd` (--force):" in r.stderr
    assert "⚠ CLOSED WITH --force — the landing gate (#0170) was overridden." in body(repo, "0007")

    r = close(tarn, repo, "10", "--branch", "fixc", "--no-fix", "x")
    assert r.returncode == 0, r.stderr
    assert "The branch still carries 1 commit(s) for OTHER issues" in r.stderr
    assert status(repo, "0010") == "archived"

    # -x: a bare cherry-pick in the same second as the commit it copies is that very commit (same
    # tree, parent, message and times), landed by sha rather than by subject.
    git(repo, "cherry-pick", "-x", "fixb")
    r = close(tarn, repo, "8", "--no-fix", "x")
    assert r.returncode == 0, r.stderr
    assert "#0008: `fixb` has landed in `main` (1 ahead by sha, every subject already there — a rebase)." in r.stderr
    assert status(repo, "0008") == "archived"


def test_a_branch_read_as_an_option_is_never_asked(tarn, repo):
    write_issue(repo, "0008")
    r = close(tarn, repo, "8", "--branch", "--output=x", "--no-fix", "x")
    assert "⚠ #0008: could not check whether `--output=x` landed in `main`" in r.stderr, r.stderr
    assert not (repo / "x").exists()
