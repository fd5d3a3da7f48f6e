"""`tarn issue close|done|archive` and the status-only lifecycle verbs against a real repository with a
bare `origin`: the footing gate and `--no-fix`, the claim line, the close lock (a live holder, a dead
one, twenty closes at once, kill -9 at each write), the dry run, the paused refusal, and the
close-gate source check in a clone of this program's own source."""

import hashlib
import json
import os
import re
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
SOURCE = Path(__file__).resolve().parents[2]
PID_MAX = int(Path("/proc/sys/kernel/pid_max").read_text())


def git(p, *args):
    return subprocess.run(["git", *args], cwd=p, check=True, capture_output=True, text=True, env=GIT_ENV).stdout.strip()


def header(p, ident):
    """The issue's header fields, from whichever folder holds it; None when its file does not parse."""
    for f in (p / ".tarnkit/issues" / f"{ident}.md", p / ".tarnkit/issues/archive" / f"{ident}.md"):
        if f.exists():
            text = f.read_text()
            m = re.match(r"---\n(.*?)\n---\n", text, re.S)
            if not m:
                return None
            fields = dict(line.split(": ", 1) for line in m.group(1).splitlines())
            return {k: json.loads(v) for k, v in fields.items()} | {"_text": text}
    return None


def state(p):
    """The sha256 of every issue file (`st`)."""
    return {str(f): hashlib.sha256(f.read_bytes()).hexdigest() for f in sorted((p / ".tarnkit/issues").rglob("*.md"))}


def no_close_locks(p):
    return list((p / ".tarnkit/issues").glob(".close-*.lock")) == []


@pytest.fixture
def repo(tmp_path, tarn):
    origin = tmp_path / "origin.git"
    git(tmp_path, "init", "-q", "--bare", "-b", "main", str(origin))
    p = tmp_path / "P"
    p.mkdir()
    git(p, "init", "-q", "-b", "main")
    git(p, "commit", "-q", "--allow-empty", "-m", "init")
    git(p, "remote", "add", "origin", str(origin))
    git(p, "push", "-q", "origin", "main")
    for n in range(1, 9):
        r = tarn.run("issue", "add", "Fix the frobber" if n == 1 else f"issue {n}", "--scope", "project", "--anyway", cwd=p)
        assert r.returncode == 0, r.stderr
    return p


def close(tarn, p, *words, verb="close"):
    return tarn.run("issue", verb, *words, cwd=p)


def test_status_verbs_and_the_footing_gate(tarn, repo):
    r = close(tarn, repo, "1", verb="start")
    assert (r.returncode, r.stdout) == (0, "#0001 → in_progress: Fix the frobber\n")
    r = close(tarn, repo, "1", verb="ready")
    assert (r.returncode, r.stdout) == (0, "#0001 → ready: Fix the frobber\n"), r.stderr
    r = close(tarn, repo)
    assert (r.returncode, r.stderr) == (1, "usage: tarn issue close <id>\n")

    before = state(repo)
    r = close(tarn, repo, "1")
    assert r.returncode == 1
    assert ("✗ #0001: nothing in this close EXECUTED and no commit on `main` claims this issue in its subject"
            in r.stderr)
    assert state(repo) == before and no_close_locks(repo)

    r = close(tarn, repo, "1", "--no-fix", "duplicate of #0002")
    assert (r.returncode, r.stdout) == (0, "#0001 → archived: Fix the frobber\n"), r.stderr
    h = header(repo, "0001")
    assert (h["status"], h["closed_by"], h["closed_via"]) == ("archived", "human", "cli")
    assert h["_text"].count("**Follow-up · ") == 1
    block = h["_text"].split("**Follow-up · ", 1)[1]
    assert "⚠ CLOSED WITH NO FIX TO POINT AT — duplicate of #0002." in block
    assert "⚠ CLOSED WITH NOTHING RUN —" in block

    # A claim on the base, made after the issue was filed, is footing of its own.
    (repo / "x.txt").write_text("x")
    git(repo, "add", "x.txt")
    git(repo, "commit", "-q", "-m", "fix(#0003): x")
    git(repo, "push", "-q", "origin", "main")
    r = close(tarn, repo, "3", verb="done")
    assert r.returncode == 0, r.stderr
    assert "on `main` claims this issue in its subject — the commit this close believes landed the work." in r.stderr
    assert header(repo, "0003")["status"] == "archived"

    # An empty reason is not a reason.
    r = close(tarn, repo, "2", "--no-fix", "  ")
    assert r.returncode == 1 and "--no-fix needs a REASON" in r.stderr

    # The JSON sink: the written issue, with the crew child's archive outcome (none here).
    r = close(tarn, repo, "2", "--no-fix", "obsolete", "--json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert (doc["id"], doc["status"], doc["crewChildArchive"]) == ("0002", "archived", None)


def test_close_lock_holders(tarn, repo):
    lock = repo / ".tarnkit/issues/.close-0005.lock"
    holder = subprocess.Popen(["sleep", "30"])
    try:
        lock.write_text(str(holder.pid))
        r = close(tarn, repo, "5", "--no-fix", "x")
        assert r.returncode == 1
        assert (f"Refusing to close #0005: another `tarn issue close 0005` is already running (pid {holder.pid})"
                in r.stderr)
        assert lock.read_text() == str(holder.pid)  # not ours to remove
    finally:
        holder.kill()
        holder.wait()
    dead = PID_MAX + 5
    lock.write_text(str(dead))
    r = close(tarn, repo, "5", "--no-fix", "x")
    assert r.returncode == 0, r.stderr
    assert f"#0005: taking over a close lock left by pid {dead}, which is gone.\n" in r.stderr
    assert no_close_locks(repo)


def test_twenty_closes_at_once(tarn, repo):
    with ThreadPoolExecutor(20) as pool:
        runs = list(pool.map(lambda _: close(tarn, repo, "6", "--no-fix", "x"), range(20)))
    ok = [r for r in runs if r.returncode == 0]
    for r in runs:
        assert r.returncode == 0 or "is already running (pid" in r.stderr, r.stderr
    assert len(ok) >= 1
    # The first archives it; the others find it closed and add no second record.
    assert header(repo, "0006")["_text"].count("⚠ CLOSED WITH NO FIX TO POINT AT") == 1
    assert no_close_locks(repo)


def test_dry_run_and_paused(tarn, repo):
    before = state(repo)
    r = close(tarn, repo, "7", "--dry-run", "--no-fix", "x", "--branch", "fixb")
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("#0007: DRY RUN — every gate below runs for real; NOTHING will be written.")
    assert "#0007: fix branch WOULD BE recorded as `fixb` (dry run)." in r.stderr
    assert "NOTHING WAS WRITTEN. Re-run without --dry-run to close." in r.stderr
    assert r.stdout == "" and state(repo) == before and no_close_locks(repo)

    r = tarn.run("issue", "pause", "4", "--blocked", "waiting on the vendor", cwd=repo)
    assert r.returncode == 0, r.stderr
    r = close(tarn, repo, "4", "--force", "--no-fix", "x")
    assert r.returncode == 1
    assert r.stderr.startswith("#0004: REFUSING to close a PAUSED issue with no stated reason (#1205).")
    assert "  Why it is paused: waiting on the vendor\n" in r.stderr
    r = close(tarn, repo, "4", "--why", "the vendor shipped", "--no-fix", "x")
    assert r.returncode == 0, r.stderr
    assert ("Closed from PAUSED with a stated reason (#1205): the vendor shipped\n(it was paused because: waiting on "
            "the vendor)") in header(repo, "0004")["_text"]


def test_stored_verify_and_evidence_refusals_and_force(tarn, repo):
    r = tarn.run("issue", "edit", "5", "--verify-cmd", "false", cwd=repo)
    assert r.returncode == 0, r.stderr
    before = state(repo)
    r = close(tarn, repo, "5", "--no-fix", "x")
    assert r.returncode == 1
    assert r.stderr.startswith("#0005: this close RUNS THE ISSUE'S STORED VERIFY-CMD — every word in it is a read — "
                               "seconds.\n  $ false\n")
    assert "Refusing to close #0005: its verify-cmd failed — the fix is not verified." in r.stderr
    r = close(tarn, repo, "5", "--no-fix", "x", "--evidence", "false")
    assert r.returncode == 1 and "Refusing to close #0005: --evidence `false` did not pass" in r.stderr
    assert state(repo) == before and no_close_locks(repo)

    r = close(tarn, repo, "5", "--no-fix", "x", "--force")
    assert r.returncode == 0, r.stderr
    assert "⚠ #0005: closing WITHOUT running verify-cmd (--force): `false`" in r.stderr
    text = header(repo, "0005")["_text"]
    assert "⚠ CLOSED WITH --force — the verify-cmd was NOT run." in text
    assert "⚠ CLOSED WITH NOTHING RUN — its command-type verify executed nothing in this close" in text


def test_kill_nine_at_every_write(tarn, repo):
    """Twenty closes killed outright: right after their store write (inside the store lock), or at a spread
    of moments. Each leaves its issue open without a close record or closed with exactly one; the next close
    goes through at once (the killed holder's store lock is taken over, not waited out), and a close retried
    after one that went through adds no second record."""
    # The moments are spread over how long a whole close takes here.
    began = time.monotonic()
    assert close(tarn, repo, "8", "--no-fix", "x").returncode == 0
    span = (time.monotonic() - began) * 1.2
    kills = [{"env": {"TARN_TEST_KILL_AFTER_WRITES": "1"}, "delay": None}] * 4 + \
        [{"env": None, "delay": span * k / 15} for k in range(16)]
    for n, kill in enumerate(kills):
        r = tarn.run("issue", "add", f"killed close {n}", "--scope", "project", "--anyway", cwd=repo)
        ident = re.search(r"#(\d{4})", r.stdout + r.stderr).group(1)
        p = tarn.start("issue", "close", ident, "--no-fix", "x", cwd=repo, env=kill["env"])
        if kill["delay"] is not None:
            time.sleep(kill["delay"])
            p.send_signal(signal.SIGKILL)
        p.wait()
        h = header(repo, ident)
        records = h["_text"].count("**Follow-up · ")
        assert (h["status"], records) in (("ready", 0), ("archived", 1)), (kill, h["status"], records)
        for _ in range(2):
            r = close(tarn, repo, ident, "--no-fix", "x")
            assert r.returncode == 0, (kill, r.stderr)
            h = header(repo, ident)
            assert (h["status"], h["_text"].count("**Follow-up · ")) == ("archived", 1), (kill, h["_text"])
        assert no_close_locks(repo)
    assert "already closed at " in r.stderr and "nothing was run or written" in r.stderr


def test_gate_source_check(tarn, repo, tmp_path):
    r = close(tarn, repo, "2", "--no-fix", "x")
    m = re.search(r"#0002: ⚠ could not check this `tarn` \(([0-9a-f]{12})\) against the close gate's source in "
                  + re.escape(str(repo)), r.stderr)
    assert m, r.stderr
    short = m.group(1)
    if subprocess.run(["git", "cat-file", "-e", short], cwd=SOURCE, capture_output=True).returncode != 0:
        pytest.skip("the build commit is not in this checkout")

    origin = tmp_path / "src-origin.git"
    c = tmp_path / "C"
    git(tmp_path, "clone", "-q", "--no-checkout", str(SOURCE), str(c))
    build = git(c, "rev-parse", short)
    git(c, "checkout", "-q", "-B", "main", build)
    git(tmp_path, "init", "-q", "--bare", "-b", "main", str(origin))
    git(c, "remote", "set-url", "origin", str(origin))
    git(c, "push", "-q", "origin", "main")
    git(c, "fetch", "-q", "origin")
    close_cpp = c / "src/issue/closing/close.cpp"
    text = close_cpp.read_text()
    text = text.replace('#include "issue/closing/closecheck.hpp"\n',
                        '#include "issue/closing/closecheck.hpp"\n#include "issue/gatesource.hpp"\n', 1)
    text = text.replace("    const fs::path& root = request.root;\n",
                        "    const fs::path& root = request.root;\n    gatesource::check(1);\n", 1)
    close_cpp.write_text(text)
    (c / "src/issue/gatesource.hpp").write_text("#pragma once\nnamespace gatesource {\nint check(int n);\n}\n")
    (c / "src/issue/gatesource.cpp").write_text(
        '#include "issue/gatesource.hpp"\nnamespace gatesource {\nint check(int n)\n{\n    return n;\n}\n}\n')
    git(c, "add", "-A", "src/issue")
    git(c, "commit", "-q", "-m", "gate: check the source")
    git(c, "push", "-q", "origin", "main")
    assert tarn.run("issue", "add", "In the clone", "--scope", "project", cwd=c).returncode == 0
    r = close(tarn, c, "1", "--no-fix", "x")
    assert r.returncode == 0, r.stderr
    line = next(l for l in r.stderr.splitlines() if "NOT the one in this tree" in l)
    assert line.startswith(f"#0001: ⚠ the close gate that ran is NOT the one in this tree: this `tarn` was built from "
                           f"{short}, and the gate's source in {c} has moved 1 commit(s) on `origin/main` since ("), line
    assert "src/issue/gatesource.cpp" in line


def test_claim_scan_reads_the_named_base(tarn, repo):
    # The claim sits on `trunk` only: the scan reads the base the close names, and its line still
    # follows the gate-source line, though the two are asked side by side.
    git(repo, "checkout", "-q", "-b", "trunk")
    git(repo, "commit", "-q", "--allow-empty", "-m", "fix(#0008): on trunk")
    git(repo, "checkout", "-q", "main")
    sha = git(repo, "rev-parse", "--short=8", "trunk")
    for base, claim in ((None, f"⚠ #0008: the only commit claiming this issue is {sha} on `trunk`, which `main` does NOT"),
                        ("trunk", f"#0008: {sha} on `trunk` claims this issue in its subject — the commit")):
        r = close(tarn, repo, "8", "--dry-run", "--no-fix", "x", *(["--base", base] if base else []))
        assert r.returncode == 0, r.stderr
        lines = r.stderr.splitlines()
        gate = [i for i, line in enumerate(lines) if "the close gate that ran is NOT the one in this tree" in line]
        claimed = [i for i, line in enumerate(lines) if line.startswith(claim)]
        assert len(gate) == 1 and len(claimed) == 1 and gate[0] < claimed[0], r.stderr


def test_a_close_leaves_no_file_behind(tarn, repo):
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "the issues")
    r = close(tarn, repo, "1")
    assert r.returncode == 1
    assert git(repo, "status", "--porcelain", "-uall", "--ignored") == ""
    r = close(tarn, repo, "1", "--no-fix", "obsolete")
    assert r.returncode == 0, r.stderr
    changed = [line.strip() for line in git(repo, "status", "--porcelain", "-uall", "--ignored").splitlines()]
    assert sorted(changed) == ["?? .tarnkit/issues/archive/0001.md", "D .tarnkit/issues/0001.md"]
