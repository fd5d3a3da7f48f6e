"""`tarn issue` from the command line in a fresh git repository: unknown verbs and misplaced flags,
the backlog found from a linked worktree and missing elsewhere, filing, editing and triaging, the
duplicate sweep, the long-body rule, verify commands checked without being run, and `--session`
values checked against the workspace's machines (no daemon: fake machines on the stand-in). After
every refusal the issue files are byte-for-byte what they were."""

import hashlib
import json
import os
import subprocess
import time

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})
FULL = "7f3a9c5e-1b2d-4c6e-8f90-a1b2c3d4e5f6"


def git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                   env=dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                            GIT_COMMITTER_EMAIL="t@t"))


@pytest.fixture
def project(tmp_path):
    p = tmp_path / "P"
    p.mkdir()
    git("init", "-q", cwd=p)
    (p / ".tarnkit" / "issues").mkdir(parents=True)
    return p


def digests(p):
    issues = p / ".tarnkit" / "issues"
    return {f.name: hashlib.sha256(f.read_bytes()).hexdigest() for f in sorted(issues.iterdir()) if f.is_file()}


def refused(tarn, p, *words, cwd=None, env=None, timeout=60):
    before = digests(p)
    r = tarn.run("issue", *words, cwd=cwd or p, env=env, timeout=timeout)
    assert r.returncode == 1, (words, r.stdout, r.stderr)
    assert r.stdout == "", r.stdout
    assert digests(p) == before
    return r.stderr


def filed(tarn, p, *words, cwd=None, env=None):
    r = tarn.run("issue", *words, cwd=cwd or p, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_verbs_flags_and_backlog(tarn, project, tmp_path):
    err = refused(tarn, project, "frobnicate")
    assert err.startswith("Unknown: tarn issue frobnicate.\n  To FILE a new issue the verb is `add`")
    assert ("\n  All verbs: add archive assign backlog close\n            comment done edit guide help\n"
            "            list ls orphaned pause pending\n            ready reopen resume retract search\n"
            "            show start triage work\n") in err
    assert refused(tarn, project, "lst").startswith(
        "Unknown: tarn issue lst. Did you mean `tarn issue list` or `tarn issue ls`?\n")
    # A flag before the verb does not hide it from the check; as the first word it is no verb.
    assert refused(tarn, project, "--json", "lst").startswith("Unknown: tarn issue lst.")
    assert refused(tarn, project, "--json", "list").startswith("Unknown: tarn issue --json.")

    assert refused(tarn, project, "show", "1", "--evidence", "x") == (
        "tarn issue show: unknown flag `--evidence`. Nothing was written.\n"
        "  `--evidence` is a flag of: close, done. It does nothing here.\n"
        "  accepted here: --json --revisions\n")
    assert "this CLI takes `--label <value>` with a space, not `--label=<value>`." in refused(
        tarn, project, "list", "--label=ui")
    assert "\n  `--area` is a flag of the CREW plane (`tarn feature …`), not of `tarn issue`." in refused(
        tarn, project, "add", "x", "--area", "src/")

    # Outside any checkout: nothing to read is "cannot tell" (2), but filing help and guides work.
    away = tmp_path / "away"
    away.mkdir()
    r = tarn.run("issue", "list", cwd=away)
    assert r.returncode == 2
    assert r.stderr.startswith(f"NO BACKLOG HERE: {away} has no usable `.tarnkit/`.\n")
    assert "it is why this exits 2 rather than 0" in r.stderr
    r = tarn.run("issue", "guide", "work", cwd=away)
    assert r.returncode == 0 and r.stdout.startswith("WORK the actionable issues in THIS session's backlog")
    r = tarn.run("issue", "add", "--help", cwd=away)
    assert r.returncode == 0 and "accepted by `add`: --anyway --body" in r.stdout
    r = tarn.run("issues", cwd=away)
    assert r.returncode == 0 and r.stdout.startswith("tarn issue — the session backlog")
    assert not (away / ".tarnkit").exists()

    assert "unknown flag `--evidence`" in refused(tarn, project, "list", "--evidence", "x")


def test_filing_editing_triage_and_the_worktree(tarn, project, tmp_path):
    env = {"TARNKIT_SESSION_ID": None}
    assert filed(tarn, project, "add", "Fix the frobber", "--scope", "project", env=env) == \
        "Created #0001 (ready): Fix the frobber\n"
    assert refused(tarn, project, "edit", "1", "--status", "finished") == \
        "issue edit --status 'finished' is not a status. Use: ready, in_progress, paused, archived.\n"
    assert filed(tarn, project, "triage", "1", "--inline") == "Triaged #0001: Fix the frobber [inline] → ready\n"
    assert filed(tarn, project, "edit", "0001", "--title", "Fix the frobber fully") == \
        "Updated #0001: Fix the frobber fully\n"
    row = json.loads(filed(tarn, project, "edit", "1", "--label", "ui", "--json"))
    assert row["labels"] == ["ui"] and row["triaged"] is True

    # An empty session variable is no session: the issue is shared, not owned by "".
    row = json.loads(filed(tarn, project, "add", "Quiet env", "--json", env={"TARNKIT_SESSION_ID": ""}))
    assert (row["scope"], row["session"], row["owner"]) == ("project", None, None)

    git("commit", "-q", "--allow-empty", "-m", "init", cwd=project)
    git("worktree", "add", "-q", str(tmp_path / "wt"), cwd=project)
    sub = tmp_path / "wt" / "sub"
    sub.mkdir()
    assert filed(tarn, project, "add", "Second thing", "--scope", "project", cwd=sub, env=env) == \
        "Created #0003 (ready): Second thing\n"
    assert (project / ".tarnkit" / "issues" / "0003.md").is_file()
    assert not (tmp_path / "wt" / ".tarnkit").exists()


def test_duplicates_long_bodies_and_paths(tarn, project):
    for title in ("Update the readme badges", "Rotate database credentials quarterly", "Add dark mode toggle",
                  "Speed up the image cache", "Remove deprecated API endpoints", "Login page crashes on submit"):
        filed(tarn, project, "add", title, "--scope", "project", "--anyway")
    err = refused(tarn, project, "add", "Login page crash on submit", "--scope", "project")
    assert err.startswith("issue add: this may already be filed — 1 open issue looks similar:\n\n  #0006  ")
    assert "\nNOTHING WAS WRITTEN." in err
    assert filed(tarn, project, "add", "Login page crash on submit", "--scope", "project", "--anyway") == \
        "Created #0007 (ready): Login page crash on submit\n"

    assert "refusing: this body is 600 characters" in refused(
        tarn, project, "add", "Quokka", "--scope", "project", "--body", "q" * 600)
    assert filed(tarn, project, "add", "Quokka", "--scope", "project", "--body", "q" * 599) == \
        "Created #0008 (ready): Quokka\n"
    assert "refusing: --body looks like a PATH, not issue text (/etc/hosts exists on disk).\n" in refused(
        tarn, project, "add", "Hosts", "--scope", "project", "--body", "/etc/hosts")


def test_verify_commands_are_checked_not_run(tarn, project, tmp_path):
    filed(tarn, project, "add", "Unrelated first", "--scope", "project")
    err = refused(tarn, project, "add", "Probe", "--scope", "project", "--verify-cmd", "x;touch pwned")
    assert err.startswith("Refusing to set this --verify-cmd: its first word `x;touch` is not a command in ")
    assert not (project / "pwned").exists()
    err = refused(tarn, project, "add", "Probe", "--scope", "project", "--verify-cmd", "nosuchprog --x")
    assert err.startswith(f"Refusing to set this --verify-cmd: its first word `nosuchprog` is not a command in {project}")
    assert err.endswith("\n  given: nosuchprog --x\n")

    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "cargo").write_text("#!/bin/sh\nexit 0\n")
    (stubs / "cargo").chmod(0o755)
    env = {"PATH": f"{stubs}:{os.environ['PATH']}"}
    err = refused(tarn, project, "add", "Probe", "--scope", "project", "--verify-cmd", "cargo test -p x foo bar",
                  env=env)
    assert "`cargo test` takes ONE positional TESTNAME, and this passes 2 before `--`" in err
    assert "`error: unexpected argument 'bar' found`" in err
    assert filed(tarn, project, "add", "Probe", "--scope", "project", "--verify-cmd", "cargo test -p x -- foo bar",
                 env=env) == "Created #0002 (ready): Probe\n"
    # edit and triage hold a verify command to the same check.
    assert "is not a command in" in refused(tarn, project, "edit", "2", "--verify-cmd", "x;touch pwned")
    assert "is not a command in" in refused(tarn, project, "triage", "2", "--verify-cmd", "x;touch pwned")
    assert not (project / "pwned").exists()


@pytest.fixture
def fakes(standin):
    yield from fake_machines(standin, TOKEN)


def http_requests(standin):
    return [e for e in standin.journal() if e.get("kind") == "http"]


def test_named_sessions_are_checked_against_the_workspace(tarn, tmp_path, standin, fakes, project):
    client = logged_in_client(tmp_path, standin, TOKEN)
    rows = [{"sessionId": FULL, "directory": "/w", "metadata": {}}]
    fakes("a", rows=rows)

    err = refused(client, project, "add", "Y thing", "--session", "7f3")
    assert err.startswith(f"NOT FILED: `--session 7f3` resolves to session {FULL}, but `7f3` is a PREFIX or a handle")
    assert err.endswith(f"re-run it with the full id:\n  tarn issue add --session {FULL}\n")
    err = refused(client, project, "add", "Y thing", "--session", "nosuch")
    assert err.startswith("NOT FILED: there is no session 'nosuch'.\n  no session matching 'nosuch'")
    assert err.endswith("\n  Did you mean to leave it unowned? `--scope project` files it shared, with no owner, "
                        "for any session to claim.\n")
    assert filed(client, project, "add", "Y thing", "--session", FULL) == "Created #0001 (ready): Y thing\n"
    # edit checks its --session the same way, with its own way out.
    assert "`--unclaim` returns it to the shared buffer." in refused(client, project, "edit", "1", "--session", "nosuch")

    standin.reset()
    out = filed(client, project, "add", "Zebra crossing", "--session", "me", env={"TARNKIT_SESSION_ID": "s-here"})
    assert out == "Created #0002 (ready): Zebra crossing\n"
    assert http_requests(standin) == []

    # No credential: the registry was never reached, which is not an answer either.
    err = refused(tarn, project, "add", "W thing", "--session", "nosuch")
    assert err.startswith("NOT FILED: could not check whether session 'nosuch' exists.\n  there is no workspace "
                          "credential to ask with"), err


def test_a_machine_that_does_not_answer_is_uncheckable(tmp_path, standin, fakes, project):
    client = logged_in_client(tmp_path, standin, TOKEN)
    fakes("slow", script={"listSessions": ["hang"]})
    started = time.monotonic()
    err = refused(client, project, "add", "Y thing", "--session", "7f3", timeout=120)
    # The fan-out's progress note comes first; the refusal follows it.
    assert err.startswith("(slow: no answer after 6s — still waiting")
    refusal = err[err.index("NOT FILED"):]
    assert refusal.startswith("NOT FILED: could not check whether session '7f3' exists.\n  cannot tell whether a "
                              "session matching '7f3' exists")
    assert "it is 'I could not look'" in refusal
    assert time.monotonic() - started < 90
