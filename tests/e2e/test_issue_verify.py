"""The stored verify at close against a real repository with a bare `origin` and a `fix(#N)` claim on
`main` for every issue: a verify command run under the verify slot and the HEAD watch, priced against
a forced box pressure, answered by a recorded gate verdict for this exact tree (and the dry run that
will not start a gate), a killed close's suite ended by the next close that takes the slot, the
verify's environment, and the evidence gate of an agent-type criterion. Every refusal leaves the
issue files as they were."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "standins"))
from conftest import own_sleep, running  # noqa: E402
from test_machine import wait_for  # noqa: E402
from verdictrec import covered_digest, write_verdict  # noqa: E402
from test_issue_evidence import issue_text, state  # noqa: E402

IDENT = dict(GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t",
             GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
CARGO_BIN = HERE.parent / "standins" / "cargo_bin"
# Thresholds no box reaches, so the level is whatever the test forces.
ROOMY = dict(TARN_PRESSURE_FREE_GIB_STOP="0", TARN_PRESSURE_FREE_GIB_TIGHT="0", TARN_PRESSURE_SWAP_PCT_STOP="1000",
             TARN_PRESSURE_SWAP_PCT_TIGHT="1000", TARN_PRESSURE_SWAP_RAM_PCT_STOP="100000",
             TARN_PRESSURE_SWAP_RAM_PCT_TIGHT="100000", TARN_PRESSURE_GATES_STOP="100000",
             TARN_PRESSURE_GATES_TIGHT="100000")
SATURATED = dict(ROOMY, TARN_PRESSURE_FREE_GIB_STOP="1000000000", TARN_PRESSURE_FREE_GIB_TIGHT="1000000000")

ISSUES = [  # (title, flags)
    ("Panel button", ["--verify", "1. the button renders\n2. the label reads OK", "--label", "ui"]),
    ("Frob sites", ["--verify", "3 sites fixed"]),
    ("Suite", ["--verify-cmd", "./suite.sh"]),
    ("Cargo one", ["--verify-cmd", "cargo test -p x"]),
    ("Page loads", ["--verify", "the page loads"]),
    ("Grep frob", ["--verify-cmd", "git grep -q frob"]),
    ("Cargo two", ["--verify-cmd", "cargo test -p x"]),
]


def git(p, *args, env=None):
    return subprocess.run(["git", *args], cwd=p, check=True, capture_output=True, text=True,
                          env=dict(os.environ, **IDENT, **(env or {}))).stdout.strip()


class Project:
    def __init__(self, tarn, p, t):
        self.tarn, self.p, self.t = tarn, p, t
        self.env = dict(IDENT, **ROOMY, PATH=f"{CARGO_BIN}:{os.environ['PATH']}", T=str(t),
                        FAKE_CARGO_LOG=str(t / "cargo.log"), TMPDIR=str(t / "tmp"),
                        TARN_GATE_VERDICT_DIR=str(t / "verdicts"))

    def suite(self, body):
        """What ./suite.sh does on its next run."""
        (self.t / "suite-body.sh").write_text(body)

    def close(self, *words, env=None):
        return self.tarn.run("issue", "close", *words, cwd=self.p, env=dict(self.env, **(env or {})))

    def start(self, *words):
        return self.tarn.start("issue", "close", *words, cwd=self.p, env=self.env)

    def refused(self, *words, env=None):
        before = state(self.p)
        r = self.close(*words, env=env)
        assert r.returncode == 1, r.stderr
        assert state(self.p) == before
        return r.stderr

    def closed(self, *words, env=None):
        r = self.close(*words, env=env)
        assert r.returncode == 0, r.stderr
        return r.stderr

    def cargo_log(self):
        f = self.t / "cargo.log"
        return f.read_text() if f.exists() else ""


@pytest.fixture
def proj(tmp_path, tarn):
    origin = tmp_path / "origin.git"
    git(tmp_path, "init", "-q", "--bare", "-b", "main", str(origin))
    t = tmp_path / "T"
    (t / "tmp").mkdir(parents=True)
    p = tmp_path / "P"
    p.mkdir()
    git(p, "init", "-q", "-b", "main")
    (p / ".gitignore").write_text(".tarnkit/\n")
    (p / "src").mkdir()
    (p / "src" / "lib.rs").write_text("fn frob() {}\n")
    (p / "suite.sh").write_text('#!/bin/sh\nexec sh "$T/suite-body.sh"\n')
    (p / "suite.sh").chmod(0o755)
    git(p, "add", ".")
    git(p, "commit", "-q", "-m", "init")
    git(p, "remote", "add", "origin", str(origin))
    pr = Project(tarn, p, t)
    pr.suite("echo 'test result: ok. 3 passed; 0 failed'\n")
    for title, flags in ISSUES:
        r = tarn.run("issue", "add", title, "--scope", "project", "--anyway", *flags, cwd=p, env=pr.env)
        assert r.returncode == 0, r.stderr
    # The claims are dated after the issues, so none reads as an older commit reusing the id.
    later = time.strftime("%Y-%m-%dT%H:%M:%S+0000", time.gmtime(time.time() + 120))
    for n in range(1, len(ISSUES) + 1):
        git(p, "commit", "-q", "--allow-empty", "-m", f"fix(#{n:04}): the fix", env=dict(GIT_AUTHOR_DATE=later,
                                                                                       GIT_COMMITTER_DATE=later))
    git(p, "push", "-q", "origin", "main")
    return pr


def test_verify_cmd_runs_under_the_slot(proj):
    p, t = proj.p, proj.t
    short = git(p, "rev-parse", "--short", "HEAD")
    # The close names the suite in the slot once the suite has started, so the suite waits for that
    # line before it copies the slot.
    lock = f"{p}/.tarnkit/issues/.verify-running.lock"
    proj.suite(f'touch "$T/suite.ran"\nuntil grep -q "^suite " "{lock}"; do sleep 0.05; done\n'
               f'cp "{lock}" "$T/slot"\n'
               "echo 'test result: ok. 3 passed; 0 failed'\n")
    err = proj.closed("3")
    assert (f"#0003: running verify-cmd in {p} @ {short} — this is the issue's own verify-cmd and it runs to "
            "completion before anything is written.\n  $ ./suite.sh\n") in err
    text = issue_text(p, "0003")
    assert "✓ CLOSED ON VERIFY-CMD — the verify-cmd ran and PASSED in" in text
    assert "CLOSED WITH NOTHING RUN" not in text
    # Once the suite runs, the slot names its group leader (pid and start time) for a later take-over.
    slot, suite = (t / "slot").read_text().split("\nsuite ")
    pid, ident, command = slot.split("\t")
    assert int(pid) > 0 and (ident, command) == ("0003", "./suite.sh")
    leader, ticks = suite.split()
    assert int(leader) > 0 and int(ticks) > 0
    assert not (p / ".tarnkit/issues/.verify-running.lock").exists()


def test_a_killed_close_leaves_its_suite_to_the_next_and_no_secret_reaches_a_verify(proj):
    p, t = proj.p, proj.t
    slot = p / ".tarnkit/issues/.verify-running.lock"
    step = " ".join(own_sleep(778))
    proj.suite(f'touch "$T/started"\n{step}\n')
    first = proj.start("3")
    try:
        deadline = time.time() + 60
        while not (slot.exists() and "\nsuite " in slot.read_text()):
            assert first.poll() is None and time.time() < deadline
            time.sleep(0.05)
        first.send_signal(signal.SIGKILL)
        first.wait()
    finally:
        first.kill()
    # The suite ended with its close; the next close takes over the slot it left.
    assert wait_for(lambda: not running(step))
    err = proj.closed("4")
    assert f"#0004: taking over a verify slot left by pid {first.pid}, which is gone.\n" in err

    # A verify reads no secret this program stored, no terminal, and leaves nothing running.
    step = " ".join(own_sleep(778))
    proj.suite(f'env > "$T/env"\nreadlink /proc/self/fd/0 > "$T/stdin"\n{step} &\necho "3 passed"\n')
    proj.closed("3", env={"VEXIL_TOKEN": "tok-not-for-verifies"})
    env = (t / "env").read_text()
    assert "tok-not-for-verifies" not in env and f"T={t}" in env
    assert (t / "stdin").read_text() == "/dev/null\n"
    assert not running(step)


@pytest.mark.parametrize("body,expected", [
    ("echo 'assertion failed'; exit 1", "Refusing to close #0003: its verify-cmd failed — the fix is not verified."),
    ("echo 'test result: ok. 0 passed; 0 failed'", "Refusing to close #0003: its verify-cmd RAN and exited 0, but its "
                                                    "output says it selected NOTHING"),
    ("echo 'sh: 1: nosuchtool: command not found' >&2; exit 127",
     "Refusing to close #0003: its verify-cmd COULD NOT BE RUN"),
    ('cd "$PWD" && git commit -q --allow-empty -m moved', "THE TREE MOVED UNDER ITS VERIFY-CMD"),
])
def test_verify_cmd_outcomes_are_told_apart(proj, body, expected):
    proj.suite(body + "\n")
    err = proj.refused("3")
    assert expected in err
    assert not (proj.p / ".tarnkit/issues/.verify-running.lock").exists()


def test_pressure_and_a_second_heavy_close(proj):
    p, t = proj.p, proj.t
    proj.suite('touch "$T/suite.ran"\necho 3 passed\n')
    err = proj.refused("3", env=SATURATED)
    assert "Refusing to close #0003: THE BOX CANNOT AFFORD THIS VERIFY-CMD RIGHT NOW.\n   $ ./suite.sh\n" in err
    assert not (t / "suite.ran").exists()
    # A command made only of reads is never priced.
    proj.closed("6", env=SATURATED)
    assert "✓ CLOSED ON VERIFY-CMD" in issue_text(p, "0006")

    # A heavy close holds the repository's slot while it runs; a second heavy close is refused.
    proj.suite('touch "$T/started"\nwhile [ ! -f "$T/go" ]; do sleep 0.05; done\necho "3 passed"\n')
    first = proj.start("3")
    try:
        deadline = time.time() + 60
        while not (t / "started").exists():
            assert first.poll() is None and time.time() < deadline, first.stderr.read() if first.poll() else "timeout"
            time.sleep(0.05)
        err = proj.refused("4")
        assert (f"Refusing to close #0004: another close is already running a verify-cmd in this repository (pid "
                f"{first.pid}, #0003):\n   $ ./suite.sh\n") in err
        assert proj.cargo_log() == ""
        # A command that reads as cheap waits its turn too: its words are all a reading can judge.
        r = proj.tarn.run("issue", "edit", "7", "--verify-cmd", "git grep -q frob", cwd=p, env=proj.env)
        assert r.returncode == 0, r.stderr
        err = proj.refused("7")
        assert "Refusing to close #0007: another close is already running a verify-cmd in this repository" in err
    finally:
        (t / "go").touch()
        _, first_err = first.communicate(timeout=120)
    assert first.returncode == 0, first_err
    assert not (p / ".tarnkit/issues/.verify-running.lock").exists()


def test_a_recorded_gate_verdict_stands_in(proj):
    p, t = proj.p, proj.t
    verdicts = t / "verdicts"
    err = proj.refused("4", "--dry-run")
    assert ("Refusing the DRY RUN of #0004: it carries `cargo test`, and NO gate verdict covers this tree, so there "
            "is nothing to rehearse against.\n  $ cargo test -p x\n  ledger: 0 record(s) considered; the ledger holds "
            "no records at all\n") in err
    assert proj.cargo_log() == ""

    # The gate's digest is of the covered listing, not the tree id.
    expected = subprocess.run("printf '%s\\n' \"$(git ls-tree -r HEAD -- src)\" | git hash-object --stdin", shell=True,
                              cwd=p, capture_output=True, text=True, check=True).stdout.strip()
    assert covered_digest(p, "src") == expected
    rec = write_verdict(verdicts, p, covers="src", passed=26, targets="26/26", failed=[])
    assert rec["gatedTree"] == expected
    err = proj.closed("4", "--dry-run")
    assert "#0004: DRY RUN — NOT starting this verify-cmd, because it carries `cargo test`" in err
    err = proj.closed("4")
    assert f"#0004: NOT running this verify-cmd — it carries `cargo test`" in err
    text = issue_text(p, "0004")
    assert "✓ CLOSED ON A REUSED GATE VERDICT — the verify-cmd was NOT re-run" in text
    assert f"verdict {rec['sha']} from {rec['atIso']} — targets 26/26, selection all" in text
    assert "⚠ CLOSED WITH NOTHING RUN" not in text
    assert proj.cargo_log() == ""

    # A slice of the targets is not the gate: the command runs.
    write_verdict(verdicts, p, targets="12/26")
    proj.closed("7")
    assert proj.cargo_log() == "test -p x\n"
    assert "✓ CLOSED ON VERIFY-CMD" in issue_text(p, "0007")


def test_agent_criterion_evidence_gate(proj):
    p = proj.p
    err = proj.refused("1")
    assert ("Refusing to close #0001: its verify is agent-type, which RUNS NOTHING — a close on it would record a "
            "claim, not a check.\n  criterion: 1. the button renders\n2. the label reads OK\n") in err
    err = proj.refused("1", "--evidence", "true", "--bears-on", "1")
    assert "  2. the label reads OK ← NO EVIDENCE BEARS ON THIS\n" in err
    assert "  1. the button renders\n" in err
    # Both preconditions at once: the unmapped clause, and the viewport nobody named (provisional).
    assert "Refusing to close #0001: 2 preconditions are unmet." in err
    err = proj.refused("1", "--evidence", "true", "--bears-on", "x")
    assert "--bears-on x: `x` is not a clause number." in err
    err = proj.refused("1", "--evidence", "true", "--bears-on", "1,3")
    assert "--bears-on names clause(s) 3 that do not exist — the criterion has 2:" in err

    # The viewport is asked for before the run and refused after it, naming the closest miss.
    err = proj.refused("1", "--evidence", "echo --viewport 800x600", "--bears-on", "1,2")
    assert err.index("⚠ #0001 has a UI surface (label `ui`)") < err.index("Refusing to close #0001: this issue has a UI")
    assert ('Closest match: "echo --viewport 800x600" — `800x600` is a viewport, but 800 is narrower than the 1024px '
            "desktop floor") in err

    proj.closed("1", "--evidence", "echo 1440x900", "--bears-on", "1,2")
    text = issue_text(p, "0001")
    assert "⚠ NOT EVALUATED — this issue's verify is agent-type" in text
    assert "✓ CLOSED WITH EVIDENCE — what WAS checked is below" in text
    assert "each item mapped to one of the 2 criterion clauses (#0702)" in text


def test_agent_criterion_count_and_force(proj):
    p = proj.p
    err = proj.refused("2", "--evidence", "git grep -q frob")
    assert ("Refusing to close #0002: its criterion states a count (3) and not one --evidence item that RAN produced "
            "a number") in err
    err = proj.closed("2", "--evidence", "echo 7 call sites left")  # a number, though not the count
    assert "⚠ #0002: the criterion states 3 and no evidence output contains that number." in err

    err = proj.closed("5", "--force")
    assert "⚠ #0005: closing on an agent-type verify with NOTHING run (--force): the page loads" in err
    text = issue_text(p, "0005")
    assert "archived" in text.split("---")[1]
    assert "⚠ CLOSED WITH --force — the evidence gate (#0197) was overridden." in text
    assert "No `--evidence` was cited." in text
