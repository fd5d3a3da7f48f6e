"""`tarn issue pending` against a real repository built by fixtures/issue_git.sh: claims on the base,
pushed and unpushed branches, a detached worktree head, an unreachable commit and a blocker; the
registrations written on an issue (refuted, confirmed, deferred closes, one naming no commit); a
holder whose agent claim names a dead pid; and ref texts from issue files that would be options or
shell commands if they were passed on as they are."""

import json
import os
import subprocess
from pathlib import Path

import pytest

FIXTURE = Path(__file__).parent / "fixtures" / "issue_git.sh"
GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")


def git(p, *args):
    return subprocess.run(["git", *args], cwd=p, check=True, capture_output=True, text=True, env=GIT_ENV).stdout.strip()


def write_issue(p, ident, title, body="", **fields):
    head = {"id": ident, "title": title, "status": "ready", "scope": "project",
            "created": "2020-06-01T00:00:00.000Z", **fields}
    lines = ["---", *(f"{k}: {json.dumps(v)}" for k, v in head.items()), "---", body]
    (p / ".tarnkit" / "issues" / f"{ident}.md").write_text("\n".join(lines) + "\n")


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    d = tmp_path_factory.mktemp("fx")
    subprocess.run(["bash", str(FIXTURE), str(d)], check=True, capture_output=True)
    return d


@pytest.fixture
def repo(built, tmp_path):
    """A private copy of the fixture (the worktree's recorded paths stay valid: both move together)."""
    subprocess.run(["cp", "-a", str(built), str(tmp_path / "fx")], check=True)
    d = tmp_path / "fx"
    git(d / "P", "worktree", "repair", str(d / "wt"))
    return d / "P"


def pending(tarn, p, *words):
    return tarn.run("issue", "pending", *words, cwd=p)


def pending_json(tarn, p, *words):
    r = pending(tarn, p, "--json", *words)
    assert r.returncode in (0, 1), r.stderr
    return json.loads(r.stdout), r


def test_every_place_a_claim_can_stand(tarn, repo):
    doc, r = pending_json(tarn, repo)
    assert r.returncode == 1
    c = doc["counts"]
    assert (c["claimedFixedOnBase"], c["fixedOnUnlandedBranch"], c["fixedNotPushed"], c["fixedOnDetachedHead"],
            c["fixedOnUnreferencedCommit"], c["blockedOn"], c["outstanding"], c["todo"]) == (1, 2, 1, 1, 1, 1, 5, 0)
    gone = doc["fixedOnUnreferencedCommit"][0]["sha"]
    assert git(repo, "log", "-1", "--format=%s", gone) == "fix(#0005): five"
    assert gone not in git(repo, "log", "--all", "--format=%H")
    assert doc["fixedOnUnreferencedCommit"][0]["preserve"] == f"git update-ref refs/recovered/issue-0005 {gone}"
    branches = {row["id"]: (row["branch"], row["pushState"], row["landable"]) for row in doc["fixedOnUnlandedBranch"]}
    assert branches == {"0002": ("feat", "on-remote", True), "0003": ("loc", "local-only", False)}
    assert doc["blockedOn"][0]["predecessor"] == "0003" and doc["blockedOn"][0]["because"] == "Blocked on #0003"
    assert [x["id"] for x in doc["pending"]] == ["0001", "0002", "0003", "0004", "0005"]
    # The control and the bare mention name an issue that has no file here, so no side list carries them.
    assert doc["controls"] == [] and doc["references"] == []

    # The remote drops `feat`: the live look sees it, and the ref cached here no longer counts as pushed.
    git(repo.parent / "origin.git", "branch", "-D", "feat")
    doc, _ = pending_json(tarn, repo)
    row = doc["fixedOnUnlandedBranch"][0]
    assert (row["id"], row["pushState"], row["branchRef"], row["landable"]) == ("0002", "remote-lacks-ref", "origin/feat",
                                                                              False)
    assert doc["counts"]["fixedNotPushed"] == 2

    t = pending(tarn, repo)
    assert t.returncode == 1
    assert t.stdout.startswith("0 to do · 1 blocked on unlanded issues (NOT counted) · 1 claimed fixed, UNVERIFIED · ")
    assert "     git ls-remote --heads origin feat\n" in t.stderr
    assert "COUNTED, and FIXED on a worktree's DETACHED HEAD — " in t.stderr
    assert "⚠ COUNTED, FINISHED, AND REACHABLE FROM NO GIT REF — " in t.stderr


def test_no_backlog_and_only_paused(tarn, repo, tmp_path):
    bare = tmp_path / "nobacklog"
    bare.mkdir()
    git(bare, "init", "-q")
    r = pending(tarn, bare)
    assert r.returncode == 2 and r.stderr.startswith("NO BACKLOG HERE: ")
    assert "This is NOT 'no pending issues' — it is 'I cannot tell'" in r.stderr
    assert pending(tarn, bare, "--json").returncode == 2

    for f in (repo / ".tarnkit" / "issues").glob("*.md"):
        f.unlink()
    write_issue(repo, "0001", "parked", status="paused", blocked="waiting for the vendor")
    r = pending(tarn, repo)
    assert (r.returncode, r.stdout.splitlines()[-1]) == (0, "No pending issues.")
    assert "⏸ #0001  parked\n       waiting for the vendor\n" in r.stderr
    assert pending(tarn, repo, "--json").returncode == 0


def test_registrations_on_a_landed_claim(tarn, repo):
    sha = git(repo, "log", "--format=%H", "--grep=^fix(#0001)", "main")
    write_issue(repo, "0001", "one", f"✗ CLAIM REFUTED: {sha[:7]} — wrong file")
    doc, _ = pending_json(tarn, repo)
    assert [x["id"] for x in doc["todo"]] == ["0001"]

    write_issue(repo, "0001", "one", f"✓ CLAIM CONFIRMED: {sha} — ran")
    doc, _ = pending_json(tarn, repo)
    assert doc["claimedFixedOnBase"][0]["confirmed"] == sha
    assert "claimed fixed, CONFIRMED" in pending(tarn, repo).stdout

    # One deferral names a commit origin/main carries; another issue's names no commit at all, and
    # must not stop the first from being judged.
    # A verify that may be a build keeps `pending` from completing the close, so the row stays.
    write_issue(repo, "0001", "one", f"⏳ CLOSE DEFERRED: {sha} on main — x",
                verify={"type": "command", "text": "make check"})
    write_issue(repo, "0002", "two", "⏳ CLOSE DEFERRED: deadbeefdeadbeefdeadbeefdeadbeefdeadbeef on main — y")
    doc, _ = pending_json(tarn, repo)
    assert [x["id"] for x in doc["fixedAwaitingClose"]] == ["0001"]
    assert doc["fixedOnUnlandedBranch"][0]["id"] == "0002"
    r = pending(tarn, repo)
    assert ("#0001: its commit is on `origin/main`, so the close the crew merge deferred is now owed — but its "
            "verify-cmd is not provably cheap — `make` is not provably cheap") in r.stderr


def test_holder_with_a_dead_agent_claim_is_stale(tarn, repo):
    dead = subprocess.Popen(["true"])
    dead.wait()
    claims = Path(tarn.home) / "agent-claims"
    claims.mkdir(parents=True, exist_ok=True)
    (claims / "B.json").write_text(json.dumps({"sid": "B", "pid": dead.pid, "started_at": "Mon Jan 1 00:00:00 2024",
                                               "argv0": "claude", "daemon_pid": 1, "directory": "/x", "at_ms": 1}))
    write_issue(repo, "0008", "eight", owner="B", session="B")
    doc, r = pending_json(tarn, repo, "--session", "A")
    assert r.returncode == 1
    [row] = doc["staleClaims"]
    assert row["id"] == "0008" and row["holder"] == "B" and "agent-claims/B.json" in row["why"]
    # Every other issue is shared and unclaimed, so it is classified as without a session.
    assert doc["counts"]["outstanding"] == 6

    # Crew fence records: a live one corroborates its holder, a tombstoned one proves it cannot act.
    crew = repo / ".git" / "tarnkit-crew"
    crew.mkdir()
    (crew / "K").write_text(f"{repo.parent / 'wt'}\narea src/**\n")
    (crew / "T").write_text(f"{repo.parent / 'wt'}\narea lib/**\ndead 2024-05-01T00:00:00Z\n")
    write_issue(repo, "0013", "held by a fenced peer", session="K")
    write_issue(repo, "0014", "delegated to a tombstoned child", owner="T", session="A")
    doc, _ = pending_json(tarn, repo, "--session", "A")
    assert [(x["id"], x["holder"]) for x in doc["heldElsewhere"]] == [("0013", "K")]
    stale = {x["id"]: x["why"] for x in doc["staleClaims"]}
    assert stale["0014"].startswith("its crew fence was TOMBSTONED at 2024-05-01T00:00:00Z (#0594)")
    r = pending(tarn, repo, "--session", "A")
    assert "       ← HELD by `K` — a live crew fence record corroborates this holder" not in r.stdout  # not counted
    assert "Not counted — open but claimed in another session's backlog, and a LIVE crew fence" in r.stderr


def test_a_live_holder_read_from_another_time_zone_is_not_stale(tarn, repo):
    # The daemon records its agent's start time in UTC; a user's shell in another zone reads the same
    # process and must find the same text, or a working holder is called a reused pid.
    live = subprocess.Popen(["sleep", "600"])
    try:
        started = subprocess.run(["ps", "-o", "lstart=", "-p", str(live.pid)], capture_output=True, text=True,
                                 env={"PATH": os.environ["PATH"], "TZ": "UTC", "LC_ALL": "C"}).stdout.strip()
        claims = Path(tarn.home) / "agent-claims"
        claims.mkdir(parents=True, exist_ok=True)
        (claims / "B.json").write_text(json.dumps({"sid": "B", "pid": live.pid, "started_at": started,
                                                   "argv0": "sleep", "daemon_pid": 1, "directory": "/x", "at_ms": 1}))
        write_issue(repo, "0008", "eight", owner="B", session="B")
        r = tarn.run("issue", "pending", "--json", "--session", "A", cwd=repo, env={"TZ": "ABC-14"})
        assert r.returncode in (0, 1), r.stderr
        assert [x["id"] for x in json.loads(r.stdout)["staleClaims"]] == []
    finally:
        live.kill()
        live.wait()


def test_hostile_ref_texts(tarn, repo, tmp_path):
    out = tmp_path / "x"
    write_issue(repo, "0011", "hostile", branch=f"--output={out}")
    write_issue(repo, "0012", "unknown", branch="no-such-branch")
    doc, _ = pending_json(tarn, repo)
    why = {row["id"]: row["why"] for row in doc["cannotTell"]}
    assert why["0011"] == why["0012"].replace("no-such-branch", f"--output={out}")
    assert "resolves to no commit here" in why["0011"]
    r = pending(tarn, repo)
    assert f"⚠ #0011 — cannot tell where this stands: its fix branch `--output={out}`" in r.stderr
    assert not out.exists()

    name = "a;touch${IFS}y"
    git(repo, "checkout", "-q", "-b", name, "main")
    (repo / "nine.txt").write_text("9\n")
    git(repo, "add", "nine.txt")
    git(repo, "commit", "-q", "-m", "fix(#0009): nine")
    write_issue(repo, "0009", "nine")
    r = pending(tarn, repo)
    assert "git push -u origin 'a;touch${IFS}y'" in r.stderr
    assert "git push -u origin loc" in r.stderr


def test_a_committed_verify_that_could_run_code_is_left_for_close(tarn, repo):
    """`git -c alias.…` names git, which reads; run as a deferred close's verify it would run the alias.
    The report starts only checked read-only invocations, so the file is never made."""
    sha = git(repo, "log", "--format=%H", "--grep=^fix(#0001)", "main")
    write_issue(repo, "0001", "one", f"⏳ CLOSE DEFERRED: {sha} on main — x",
                verify={"type": "command", "text": "git -c alias.pw='!touch X' pw"})
    r = pending(tarn, repo)
    assert not (repo / "X").exists(), r.stderr
    assert ("#0001: its commit is on `origin/main`, so the close the crew merge deferred is now owed — but its "
            "verify-cmd is not provably cheap — `git -c` is not one of the read-only invocations a report may "
            "start — ") in r.stderr, r.stderr
    assert "--base {base}`, which runs exactly the same gates:\n      $ git -c alias.pw='!touch X' pw\n" in r.stderr
