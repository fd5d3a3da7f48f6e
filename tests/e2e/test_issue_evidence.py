"""`tarn issue close --evidence` against a real repository with a bare `origin`: passing evidence stands
in for the stored verify, the flag grammar and the item judgements, every item runs before a refusal,
the tree the items run in (a warm worktree holding the fix branch, a branch that does not resolve, a
checkout behind `origin/main`), and a command that leaves a process running in the background."""

import hashlib
import time
import os
import subprocess
from pathlib import Path

import pytest

from conftest import alive
from holding import STOP_IDS, STOPS, Held

GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")


def git(p, *args):
    return subprocess.run(["git", *args], cwd=p, check=True, capture_output=True, text=True, env=GIT_ENV).stdout.strip()


def state(p):
    return {str(f): hashlib.sha256(f.read_bytes()).hexdigest() for f in sorted((p / ".tarnkit/issues").rglob("*.md"))}


def issue_text(p, ident):
    for f in (p / ".tarnkit/issues" / f"{ident}.md", p / ".tarnkit/issues/archive" / f"{ident}.md"):
        if f.exists():
            return f.read_text()
    return ""


@pytest.fixture
def repo(tmp_path, tarn):
    origin = tmp_path / "origin.git"
    git(tmp_path, "init", "-q", "--bare", "-b", "main", str(origin))
    t = tmp_path / "T"
    t.mkdir()
    p = tmp_path / "P"
    p.mkdir()
    git(p, "init", "-q", "-b", "main")
    (p / "suite.sh").write_text(f"#!/bin/sh\ntouch {t}/suite.ran\n")
    (p / "suite.sh").chmod(0o755)
    git(p, "add", "suite.sh")
    git(p, "commit", "-q", "-m", "init")
    git(p, "remote", "add", "origin", str(origin))
    git(p, "push", "-q", "origin", "main")
    r = tarn.run("issue", "add", "Fix the frobber", "--scope", "project", "--anyway", "--verify-cmd", "./suite.sh", cwd=p)
    assert r.returncode == 0, r.stderr
    for n in range(2, 6):
        r = tarn.run("issue", "add", f"issue {n}", "--scope", "project", "--anyway", cwd=p)
        assert r.returncode == 0, r.stderr
    return p, t


def close(tarn, p, *words):
    return tarn.run("issue", "close", *words, cwd=p)


def refused(tarn, p, *words):
    before = state(p)
    r = close(tarn, p, *words)
    assert r.returncode == 1, r.stderr
    assert state(p) == before
    return r.stderr


def test_prepass_skips_the_stored_verify(tarn, repo):
    p, t = repo
    err = refused(tarn, p, "1", "--evidence", "false")
    assert "The issue's stored verify was NOT started" in err
    assert not (t / "suite.ran").exists()

    r = close(tarn, p, "1", "--evidence", "git rev-parse HEAD")
    assert r.returncode == 0, r.stderr
    assert "1 evidence item(s) RUN and PASSED in" in r.stderr
    assert "so this issue's stored verify was SKIPPED, not run" in r.stderr
    assert not (t / "suite.ran").exists()
    text = issue_text(p, "0001")
    assert "✓ CLOSED WITH EVIDENCE — evidence was RUN in" in text
    assert "\n$ git rev-parse HEAD\n" in text


def test_grammar_and_judgements(tarn, repo):
    p, _ = repo
    err = refused(tarn, p, "2", "--expect-contains", "x", "--evidence", "true")
    assert "--expect-contains x does not follow an --evidence item. It attaches to the item immediately before it:" in err
    err = refused(tarn, p, "2", "--evidence", "true", "--expect-exit", "abc")
    assert "--expect-exit abc: `abc` is not an exit code." in err
    err = refused(tarn, p, "2", "--evidence", "echo $HOME", "--expect-contains", "x")
    assert "so it is recorded VERBATIM and never run (#0503)" in err
    err = refused(tarn, p, "2", "--evidence", "the login works now")
    assert "--evidence `the login works now` is PROSE, not a command" in err

    stub = p / "bin"
    stub.mkdir()
    (stub / "cargo").write_text("#!/bin/sh\necho 'test result: ok. 0 passed; 0 failed'\n")
    (stub / "cargo").chmod(0o755)
    err = refused(tarn, p, "2", "--evidence", f"{stub}/cargo test frob")
    assert "selected NOTHING" in err

    err = refused(tarn, p, "2", "--evidence", 'echo "abc')
    assert "did not pass — it is neither a file that exists nor a command that succeeds here:" in err
    assert "Syntax error: Unterminated quoted string" in err

    r = close(tarn, p, "2", "--evidence", "echo ok", "--expect-output", "ok")
    assert r.returncode == 0, r.stderr
    assert "```\n$ echo ok\nok\n```" in issue_text(p, "0002")


def test_every_item_runs_before_the_refusal(tarn, repo):
    p, t = repo
    err = refused(tarn, p, "1", "--evidence", "false", "--evidence", "touch ran2 && false")
    assert "Refusing to close #0001: --evidence `false` did not pass" in err
    assert "The issue's stored verify was NOT started" in err
    assert (p / "ran2").exists()
    assert not (t / "suite.ran").exists()


def test_the_tree_the_evidence_runs_in(tarn, repo, tmp_path):
    p, _ = repo
    git(p, "branch", "feat")
    w1, w2 = tmp_path / "w1", tmp_path / "w2"
    git(p, "worktree", "add", "-q", str(w1), "feat")
    (w1 / "fix.txt").write_text("fixed")
    git(w1, "add", "fix.txt")
    # Claiming another issue, the commit does not hold back #0003's landing gate: the tree is under test.
    git(w1, "commit", "-q", "-m", "fix(#0009): the fix")
    git(p, "worktree", "add", "-q", "--detach", str(w2), "feat")
    (w2 / "connector/target").mkdir(parents=True)
    r = close(tarn, p, "3", "--branch", "feat", "--evidence", "test -f fix.txt")
    assert r.returncode == 0, r.stderr
    assert f"running its evidence in {w2}, which is — chosen over {w1}" in r.stderr
    assert "  That tree has a warm `connector/target` — " in r.stderr
    assert "That tree was shown to contain the issue's fix branch" in issue_text(p, "0003")

    r = close(tarn, p, "4", "--branch", "nosuch", "--evidence", "true")
    assert "fix branch `nosuch` does not resolve in this repository, so no tree can be shown to contain it" in r.stderr

    # The checkout falls 3 commits behind `origin/main`.
    other = tmp_path / "other"
    git(tmp_path, "clone", "-q", str(tmp_path / "origin.git"), str(other))
    for n in range(3):
        git(other, "commit", "-q", "--allow-empty", "-m", f"later {n}")
    git(other, "push", "-q", "origin", "main")
    git(p, "fetch", "-q", "origin")
    # The fix branch is recorded even by a close that refuses; the second refusal writes nothing.
    assert close(tarn, p, "5", "--branch", "main", "--evidence", "true").returncode == 1
    err = refused(tarn, p, "5", "--evidence", "true")
    assert f"the --evidence is about to run in {p}, which is 3 commit(s) behind `origin/main`" in err
    r = close(tarn, p, "5", "--branch", "main", "--evidence", "true", "--evidence-env", "live")
    assert r.returncode == 0, r.stderr
    assert "Evidence environment: LIVE" in issue_text(p, "0005")


def test_runner_ends_what_an_item_left_running_and_a_chatty_item(tarn, repo, tmp_path):
    p, _ = repo
    pid = tmp_path / "sleep.pid"
    (tmp_path / "bg.sh").write_text(f"sleep 30 &\necho $! > {pid}\necho x\n")
    r = close(tarn, p, "2", "--evidence", f"sh {tmp_path}/bg.sh", "--evidence", "yes | head -c 200000000",
              "--expect-contains", "y")
    assert r.returncode == 0, r.stderr
    # The background sleep was in the item's group: it ended with the item, holding nothing open.
    assert "still holding its output pipe" not in r.stderr
    assert not alive(int(pid.read_text()))


# Each issue verb that runs a command given to it ends that command's whole tree with tarn, however
# tarn is stopped, and an interrupted verb writes nothing.
@pytest.mark.parametrize("stop,status", STOPS, ids=STOP_IDS)
@pytest.mark.parametrize("verb", [["close", "2", "--evidence"], ["comment", "2", "--confirms", "abcdef1", "--confirm-cmd"]],
                         ids=["evidence", "confirm-cmd"])
def test_a_stopped_verb_ends_the_command_it_runs(tarn, repo, tmp_path, verb, stop, status):
    p, _ = repo
    held = Held(tmp_path / "held")
    before = state(p)
    proc = tarn.start("issue", *verb, held.command, *(["it passes"] if verb[0] == "comment" else []), cwd=p)
    held.stop_and_wait(proc, stop, status)
    assert state(p) == before


def test_a_file_alone_leaves_the_stored_verify_to_decide(tarn, repo):
    p, t = repo
    (p / "report.txt").write_text("ok")
    r = close(tarn, p, "1", "--evidence", "report.txt")
    # Nothing executed, so the stored verify still runs and decides; the staleness line is said once.
    assert r.returncode == 0, r.stderr
    assert "SKIPPED" not in r.stderr
    assert (t / "suite.ran").exists()
    assert "✓ CLOSED ON VERIFY-CMD" in issue_text(p, "0001")
    assert r.stderr.count("up to date with `origin/main`") == 1
