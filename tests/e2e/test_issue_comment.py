"""`tarn issue comment`, `retract`, `pause` and `resume` from the command line in a git repository
with a backlog: follow-ups and their refusals, claim checks that run a real shell, the session
working an issue woken through a fake machine (holder B on machine m1) with a failed wake
recorded on the issue, stacked retractions, the loop guard and a paused question, and a pause
that finds the store lock held. After every refusal the issue files are byte-for-byte unchanged."""

import json
import re
import subprocess
import time

from conftest import logged_in_client
from test_issue_cli import TOKEN, digests, fakes, project  # noqa: F401 (fixtures)
from test_session_verbs import ok, row, rpc_calls

DELIVERED = ok({"id": "x", "seq": 3, "delivered": True, "midTurn": False})
GONE = {"error": "no such session B"}


def issue_file(p, n):
    return (p / ".tarnkit" / "issues" / f"{n:04d}.md").read_text()


def header(p, n):
    """The header keys of an issue file, their values parsed."""
    lines = issue_file(p, n).split("\n")
    end = lines.index("---", 1)
    return {k: json.loads(v) for k, v in (line.split(": ", 1) for line in lines[1:end])}


def body(p, n):
    text = issue_file(p, n)
    return text[text.index("\n---\n", 4) + 5:]


def run(t, p, *words, env=None):
    return t.run("issue", *words, cwd=p, env=env)


def refused(t, p, *words, env=None):
    before = digests(p)
    r = run(t, p, *words, env=env)
    assert r.returncode == 1, (words, r.stdout, r.stderr)
    assert digests(p) == before
    return r.stderr


def ok_run(t, p, *words, env=None):
    r = run(t, p, *words, env=env)
    assert r.returncode == 0, (words, r.stdout, r.stderr)
    return r.stdout


def test_comments_claims_and_their_refusals(tarn, project):  # noqa: F811
    p = project
    ok_run(tarn, p, "add", "First", "--scope", "project", "--body", "The plan")
    (p / "README.md").write_text("hello\n")
    (p / "f").write_text("from a file\n")

    assert ok_run(tarn, p, "comment", "1", "note") == (
        "Commented on #0001\nRecorded on #0001 — nobody is working it, so nothing was dispatched.\n")
    assert re.search(r"\n---\n\*\*Follow-up · \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\*\*\n\nnote\n?$",
                     issue_file(p, 1)), issue_file(p, 1)

    assert refused(tarn, p, "comment", "1", "README.md").startswith(
        "refusing: the comment body looks like a PATH, not comment text (README.md exists on \ndisk).")
    assert refused(tarn, p, "comment", "1", "x", "--body-file", "f").startswith(
        "refusing: a positional body and --body-file are two sources for one comment")
    assert refused(tarn, p, "comment", "1", "x", "--refutes", "abc123").startswith(
        "Refusing: `--refutes abc123` is shorter than 7 characters")
    assert refused(tarn, p, "comment", "1", "x", "--refutes", "abcdef1", "--confirms", "abcdef1").startswith(
        "refusing: --refutes and --confirms contradict each other")
    assert "#0786" in refused(tarn, p, "comment", "1")

    # Claims: a check earns a confirmation only by passing, and runs in the caller's directory.
    err = refused(tarn, p, "comment", "1", "--confirms", "abcdef1", "--confirm-cmd", "false", "x")
    assert err.startswith("refusing: the --confirm-cmd FAILED") and "--refutes abcdef1" in err
    ok_run(tarn, p, "comment", "1", "--confirms", "abcdef1", "--confirm-cmd", "true", "x")
    assert body(p, 1).rstrip("\n").endswith(f"\n\n✓ CLAIM CONFIRMED: abcdef1 — x — it PASSED in {p}: `true`")
    ok_run(tarn, p, "comment", "1", "--confirms", "abcdef1", "x")
    assert body(p, 1).rstrip("\n").endswith("\n\n⚠ CLAIM REVIEWED, NOTHING RUN: abcdef1 — x (nothing was run)")
    ok_run(tarn, p, "comment", "1", "--refutes", "abcdef1", "not done")
    assert body(p, 1).rstrip("\n").endswith("\n\n✗ CLAIM REFUTED: abcdef1 — not done")
    # The body file is the comment when no text is given.
    ok_run(tarn, p, "comment", "1", "--body-file", "f")
    assert body(p, 1).rstrip("\n").endswith("\n\nfrom a file")


def test_the_working_session_is_woken_and_retractions_always_reach_it(tmp_path, standin, fakes, project):  # noqa: F811
    p = project
    client = logged_in_client(tmp_path, standin, TOKEN)
    fakes("m1", rows=json.dumps([row("B")]),
          script={"sessionRPC:sendMessage": [DELIVERED, DELIVERED, GONE]})
    ok_run(client, p, "add", "Held", "--scope", "project", "--body", "The API is new")
    ok_run(client, p, "edit", "1", "--session", "B", "--status", "in_progress")
    ok_run(client, p, "add", "Loose", "--scope", "project", "--body", "Old cause")
    a = {"TARNKIT_SESSION_ID": "A"}

    out = ok_run(client, p, "comment", "1", "change", "--dispatch", env=a)
    assert out.startswith("Commented on #0001\n→ WOKE B — it is now running a turn on #0001."), out
    sends = rpc_calls(standin, "sendMessage")
    assert len(sends) == 1 and sends[0][0] == "B", sends
    assert sends[0][2]["content"]["content"]["text"].startswith("Follow-up on issue #0001 — ")

    standin.reset()
    out = ok_run(client, p, "comment", "1", "later", env=a)
    assert "Recorded on #0001 — B is working it and was NOT woken." in out
    assert rpc_calls(standin, "sendMessage") == []

    # A retraction needs no flag to reach the holder.
    r = run(client, p, "retract", "1", "The API is not new", env=a)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("warning: #0001 is in_progress and B is working it")
    sends = rpc_calls(standin, "sendMessage")
    assert len(sends) == 1
    assert sends[0][2]["content"]["content"]["text"].startswith("⚠ RETRACTION on issue #0001")

    # A wake that fails leaves the comment, records the failure on the issue, and exits 1.
    r = run(client, p, "comment", "1", "and this", "--dispatch", env=a)
    assert r.returncode == 1, r.stdout
    assert r.stderr.startswith(
        "error: the comment IS on issue #0001, but B — the session working it — was NOT told:"), r.stderr
    tail = body(p, 1).split("\n\n---\n**Follow-up · ")
    assert tail[-2].endswith("\n\nand this"), tail[-2]
    assert tail[-1].split("\n\n", 1)[1].startswith("⚠ DELIVERY FAILED — the comment above was NOT seen by `B`")

    # Retractions of an issue nobody works stack above one Superseded section.
    ok_run(client, p, "retract", "2", "first")
    ok_run(client, p, "retract", "2", "second")
    b = body(p, 2)
    assert re.match(r"⚠ RETRACTED · \S+\n\nsecond\n\n⚠ RETRACTED · \S+\n\nfirst\n\n## Superseded\n\nOld cause", b), b
    assert b.count("## Superseded") == 1
    assert refused(client, p, "retract", "9999", "   ").startswith("tarn issue retract: the retraction is empty.")


def test_pause_and_resume(tarn, project):  # noqa: F811
    p = project
    ok_run(tarn, p, "add", "One", "--scope", "project")
    ok_run(tarn, p, "add", "Two", "--scope", "project")
    state = p / ".tarnkit" / "S" / "loop" / "loop-state.json"
    state.parent.mkdir(parents=True)
    state.write_text('{"active":true}')

    err = refused(tarn, p, "pause", "2", env={"TARNKIT_SESSION_ID": "S"})
    assert err.startswith("Refusing to pause #2: a loop is active and no genuine block was declared.\n"), err
    out = ok_run(tarn, p, "pause", "2", "--blocked", "need key", "--question", "Which?", "--option", "A",
                 "--option", " ", "--option", "B", env={"TARNKIT_SESSION_ID": "S"})
    assert out == "Paused #0002 — BLOCKED: need key — asked: Which?\n"
    h = header(p, 2)
    assert (h["status"], h["blocked"], h["question"]["text"], h["question"]["options"]) == (
        "paused", "need key", "Which?", ["A", "B"])

    assert ok_run(tarn, p, "resume", "2", "yes") == "Resumed #0002\n"
    h = header(p, 2)
    assert (h["status"], h["answer"], h["question"]) == ("in_progress", "yes", None)
    assert body(p, 2).rstrip("\n").endswith("\n\n▶ Resumed — your answer: yes")

    # A session id that is not one path component finds no loop state: the guard does not apply.
    planted = p / "x" / "loop" / "loop-state.json"
    planted.parent.mkdir(parents=True)
    planted.write_text('{"active":true}')
    assert ok_run(tarn, p, "pause", "2", env={"TARNKIT_SESSION_ID": "../x"}) == "Paused #0002\n"


def test_a_pause_that_cannot_take_the_store_lock_writes_nothing(tarn, project):  # noqa: F811
    p = project
    ok_run(tarn, p, "add", "One", "--scope", "project")
    ok_run(tarn, p, "add", "Two", "--scope", "project")
    lock = p / ".tarnkit" / ".issues.lock"
    lock.mkdir()
    toucher = subprocess.Popen(["sh", "-c", f"while :; do touch '{lock}'; sleep 0.3; done"])
    try:
        started = time.monotonic()
        err = refused(tarn, p, "pause", "2", "--blocked", "need key")
        waited = time.monotonic() - started
    finally:
        toucher.kill()
        toucher.wait()
    assert err == "the issue store is busy (.tarnkit/.issues.lock held for 5s) — nothing was written\n", err
    assert 4.5 < waited < 15, waited
