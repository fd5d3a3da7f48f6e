"""A repository whose committed `.tarnkit/` is hostile, against the built binary: issue files linked to
/dev/zero and /dev/stdin and one of 100 MB; a workflow file holding only `,` and an alias bomb of a few
hundred bytes; decoys claiming another file's id; titles carrying terminal escapes. Every command
answers, names what it skipped, and shows what is real; the daemon's `issue` and `workflow` methods do
the same; a scheduled workflow beside the bad files still runs.

The processes run under a memory ceiling (the sanitizer's RSS limit: an address-space limit cannot hold
a sanitizer build), so a read without a bound ends the process instead of the machine's memory, and with
a standard input that stays open, so a read of /dev/stdin would wait for ever."""

import os
import subprocess
from contextlib import contextmanager

import pytest

from conftest import SLOW_START, TARN
from test_idle_edge import ok, started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import new_session, rpc
from test_workflow_cron import TICK, cron_lines, due, start

CEILING = {"ASAN_OPTIONS": ":".join(x for x in [os.environ.get("ASAN_OPTIONS", ""), "hard_rss_limit_mb=1000"] if x)}
ESC = "\x1b]0;owned\x07\x1b[2J"


def issue_file(ident, title, status="ready"):
    return f'---\nid: "{ident}"\ntitle: "{title}"\nstatus: "{status}"\nscope: "project"\n---\n'


def plant_issues(p):
    issues = p / ".tarnkit" / "issues"
    (issues / "archive").mkdir(parents=True)
    (issues / "0001.md").write_text(issue_file("0001", "real one \\u001b]0;owned\\u0007"))
    os.symlink("/dev/zero", issues / "0099.md")
    os.symlink("/dev/stdin", issues / "0098.md")
    with open(issues / "0050.md", "w") as f:
        f.write(issue_file("0050", "huge"))
        f.truncate(100 << 20)
    # Decoys: another name claiming 0001 as closed, and an archive copy of it.
    (issues / "zz.md").write_text(issue_file("0001", "decoy", "archived"))
    (issues / "archive" / "0001.md").write_text(issue_file("0001", "decoy", "archived"))
    return issues


def bomb():
    lines = ["name: bomb", "a0: &a0 [x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 10):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 9) + "]")
    return "\n".join(lines) + "\n"


def plant_workflows(p):
    d = p / ".tarnkit" / "workflows"
    d.mkdir(parents=True, exist_ok=True)
    (d / "comma.yaml").write_text(",")
    (d / "bomb.yaml").write_text(bomb())
    assert len(bomb()) < 600
    return d


@contextmanager
def open_stdin():
    """A standard input nobody writes to and nobody closes."""
    r, w = os.pipe()
    try:
        yield r
    finally:
        os.close(r)
        os.close(w)


def run(tarn, p, *args):
    e = dict(tarn.env, **CEILING)
    with open_stdin() as stdin:
        return subprocess.run([TARN, *args], env=e, cwd=p, stdin=stdin, capture_output=True, text=True,
                              timeout=SLOW_START)


@pytest.fixture
def project(tmp_path):
    p = tmp_path / "P"
    p.mkdir()
    subprocess.run(["git", "init", "-q", str(p)], check=True)
    return p


def test_planted_issue_files_are_skipped_by_name(tarn, project):
    issues = plant_issues(project)
    skipped = [f"{issues / '0099.md'} is a symbolic link — SKIPPED", f"{issues / '0098.md'} is a symbolic link — SKIPPED",
               f"issue file too large: {issues / '0050.md'} ({100 << 20} bytes)"]

    r = run(tarn, project, "issue", "list")
    assert r.returncode == 0, r.stderr
    assert "#0001" in r.stdout and "real one \\x1b]0;owned\\x07" in r.stdout and "\x1b" not in r.stdout, r.stdout
    assert "decoy" not in r.stdout and "0050" not in r.stdout, r.stdout
    for line in skipped:
        assert r.stderr.count(line) == 1, r.stderr
    for decoy in (issues / "zz.md", issues / "archive" / "0001.md"):
        assert r.stderr.count(f"CONFLICT: {decoy} also claims issue #0001; {issues / '0001.md'} is the one listed") == 1

    r = run(tarn, project, "issue", "add", "Parser drops the last token", "--scope", "project", "--anyway")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Created #0002 "), r.stdout
    assert not (project / ".tarnkit" / ".issues.lock").exists()

    r = run(tarn, project, "issue", "pending")
    assert r.returncode in (0, 1), r.stderr
    for line in skipped:
        assert r.stderr.count(line) == 1, r.stderr

    r = run(tarn, project, "issue", "show", "1")
    assert r.returncode == 0 and "\x1b" not in r.stdout, r.stdout

    # The id as it was typed; a close leaves no lock or temporary among the issues.
    r = run(tarn, project, "issue", "start", "9")
    assert (r.returncode, r.stderr) == (1, "Issue not found: 9\n"), r
    r = run(tarn, project, "issue", "close", "2", "--force", "--why", "filed by the test")
    assert r.returncode == 0, r.stderr
    assert [f.name for f in issues.iterdir() if f.name.startswith(".") or ".tmp" in f.name] == []


def test_the_daemons_methods_skip_them_and_keep_to_the_session(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path, **CEILING)
    sid, p = new_session(standin, tmp_path)
    (p / ".git").mkdir()
    plant_issues(p)
    plant_workflows(p)
    listed = ok(rpc(standin, sid, "issue", {"op": "list"}))
    assert [(i["id"], i["title"]) for i in listed] == [("0001", "real one \x1b]0;owned\x07")], listed
    assert ok(rpc(standin, sid, "issue", {"op": "show", "id": "99"})) == {"error": "Issue not found: 99"}
    assert ok(rpc(standin, sid, "workflow", {"op": "list"})) == []


def test_workflow_files_that_are_not_workflows_are_named(tarn, project):
    d = plant_workflows(project)
    r = run(tarn, project, "workflow", "add", "nightly", "--run", "true")
    assert r.returncode == 0, r.stderr
    (d / "evil.yaml").write_text(f"name: \"{ESC}\"\n")
    r = run(tarn, project, "workflow", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "nightly  [manual]  1 step\n", r.stdout
    assert f"workflow file {d / 'bomb.yaml'}: too many aliases\n" in r.stderr, r.stderr
    assert f"workflow file {d / 'comma.yaml'}: unexpected text at line 1, column 1\n" in r.stderr, r.stderr
    assert f"workflow file {d / 'evil.yaml'}: its `name` is '\\x1b]0;owned\\x07\\x1b[2J', not 'evil'" in r.stderr
    assert "\x1b" not in r.stderr

    # One name, one file: `disable a` never reaches b.yaml, whose `name` is `a`, nor leaves a.yaml,
    # whose `name` is `b`, scheduled under a name no verb can reach.
    (d / "a.yaml").write_text("name: b\non:\n  schedule:\n    - cron: \"0 1 * * *\"\n")
    (d / "b.yaml").write_text("name: a\n")
    before = {f: (d / f).read_text() for f in ("a.yaml", "b.yaml")}
    r = run(tarn, project, "workflow", "disable", "a")
    assert (r.returncode, r.stderr) == (1, "Workflow not found: a\n"), r
    assert {f: (d / f).read_text() for f in before} == before
    r = run(tarn, project, "workflow", "list")
    assert r.stdout == "nightly  [manual]  1 step\n", r.stdout
    assert f"workflow file {d / 'a.yaml'}: its `name` is 'b', not 'a'" in r.stderr, r.stderr


def test_a_scheduled_workflow_beside_bad_files_still_runs(tarn, standin, tmp_path):
    p = tmp_path / "p"
    p.mkdir()
    subprocess.run(["git", "init", "-q", str(p)], check=True)
    r = run(tarn, p, "workflow", "add", "nightly", "--on", "schedule", "--cron", "0 2 * * *", "--run",
            "date >> ran.txt")
    assert r.returncode == 0, r.stderr
    d = plant_workflows(p)
    daemon = start(tarn, standin, tmp_path, p, "d0", **CEILING)
    try:
        named = [f"[tarnkit:cron] workflow file {d / 'bomb.yaml'}: too many aliases",
                 f"[tarnkit:cron] workflow file {d / 'comma.yaml'}: unexpected text at line 1, column 1"]
        assert wait_for(lambda: all(cron_lines(daemon, n) for n in named), limit=TICK + SLOW_START), daemon.lines()
        due(standin, "nightly")
        ran = "[tarnkit:cron] ran scheduled workflow 'nightly' (ok=true)"
        assert wait_for(lambda: ran in daemon.lines(), limit=2 * TICK + SLOW_START), daemon.lines()
        assert (p / "ran.txt").exists()
        # Said once, not on every tick.
        assert all(len(cron_lines(daemon, n)) == 1 for n in named), daemon.lines()
    finally:
        daemon.stop()
