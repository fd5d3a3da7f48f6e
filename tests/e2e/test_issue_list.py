"""`tarn issue list`, `show`, `search`, `work`, `assign` and `orphaned` from the command line in a git
repository with a backlog: the three empty-list answers and the refused filter, a row annotated as
fixed on a pushed unmerged branch, the claim line of an unverifiable holder, criterion clauses, the
id check of `show`; claims refused from another holder; `assign` to another lead's crew child on a
fake machine (sessions A and B plain, C a feature child of lead L) refused without a brief and
delivering one before anything is written; and the orphaned report against fake machines, one of
which never answers. After every refusal the issue files are byte-for-byte unchanged."""

import json
import os
import re
import subprocess
import time

from conftest import logged_in_client
from test_issue_cli import TOKEN, digests, fakes, project  # noqa: F401 (fixtures)
from test_session_list import service_posts
from test_session_verbs import ok, row, rpc_calls

DELIVERED = ok({"id": "x", "seq": 3, "delivered": True, "midTurn": False})
NONE = {"TARNKIT_SESSION_ID": None}


def git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                   env=dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                            GIT_COMMITTER_EMAIL="t@t"))


def run(t, p, *words, env=None, timeout=60):
    return t.run("issue", *words, cwd=p, env=dict(NONE, **(env or {})), timeout=timeout)


def ok_run(t, p, *words, env=None):
    r = run(t, p, *words, env=env)
    assert r.returncode == 0, (words, r.stdout, r.stderr)
    return r.stdout


def refused(t, p, *words, env=None):
    before = digests(p)
    r = run(t, p, *words, env=env)
    assert r.returncode == 1, (words, r.stdout, r.stderr)
    assert r.stdout == "", r.stdout
    assert digests(p) == before
    return r.stderr


def header(p, n):
    path = p / ".tarnkit" / "issues" / f"{n:04d}.md"
    lines = path.read_text().split("\n")
    return {k: json.loads(v) for k, v in (line.split(": ", 1) for line in lines[1:lines.index("---", 1)])}


def test_list_answers_filters_and_annotations(tarn, project, tmp_path):
    p = project
    assert ok_run(tarn, p, "list").startswith(
        f"No issues in the store — 0 filed under {p}/.tarnkit/issues.\n  (If you expected work here")
    assert ok_run(tarn, p, "ls", "--json") == "[]\n"
    # Where `main` does not resolve this build cannot be checked against the tree: said once, first.
    err = refused(tarn, p, "list", "--status", "bogus")
    warning, rest = err.split("\n", 1)
    assert warning.startswith(f"tarn: ⚠ could not check this `tarn` (") and f"source in {p} — neither" in warning, err
    assert rest.startswith(
        "issue list --status 'bogus' is not a status. Use one of: ready, in_progress, paused, archived, open, all.\n")
    assert "tarn: " not in rest
    assert "Nothing was listed." in refused(tarn, p, "list", "--scope", "src/")

    for title in ("Old one", "Older one"):
        ok_run(tarn, p, "add", title, "--scope", "project")
    for n in ("1", "2"):
        ok_run(tarn, p, "edit", n, "--status", "archived")
    assert ok_run(tarn, p, "list") == \
        "No open issues — all 2 in the store are archived.\n  (`--status all` includes them.)\n"
    assert ok_run(tarn, p, "list", "--label", "x").startswith(
        "No issues matched (filter: label=x) — excluded all 2 issue(s) in the store.\n")
    # A lifecycle word resolves to its status, and reads the archive.
    assert [r["id"] for r in json.loads(ok_run(tarn, p, "list", "--status", "close", "--json"))] == ["0001", "0002"]
    assert ok_run(tarn, p, "list", "--json", "--mine") == "[]\n"

    # A fix on a pushed branch the base does not carry: the row says not to hand it out.
    origin = tmp_path / "origin.git"
    git("init", "-q", "--bare", str(origin), cwd=tmp_path)
    git("symbolic-ref", "HEAD", "refs/heads/main", cwd=p)
    git("commit", "-q", "--allow-empty", "-m", "init", cwd=p)
    git("remote", "add", "origin", str(origin), cwd=p)
    git("push", "-q", "origin", "main", cwd=p)
    ok_run(tarn, p, "add", "Frob the widget", "--scope", "project")
    time.sleep(1.1)
    git("checkout", "-q", "-b", "fixb", cwd=p)
    git("commit", "-q", "--allow-empty", "-m", "fix(#0003): a", cwd=p)
    git("push", "-q", "origin", "fixb", cwd=p)
    git("checkout", "-q", "main", cwd=p)
    out = ok_run(tarn, p, "list")
    lines = out.split("\n")
    assert lines[0].startswith("#0003 ◉ Frob the widget"), out
    assert re.search(r"  ← fixed on `fixb` \([0-9a-f]{8}\), not in \S+ — do not hand this out; pushed", lines[0]), out
    assert out.endswith("\n\n1 ready · 0 in-progress · 2 archived\n"), out


def test_show_and_search(tarn, project):
    p = project
    ok_run(tarn, p, "add", "Frob the widget", "--scope", "project")
    ok_run(tarn, p, "work", "1", env={"TARNKIT_SESSION_ID": "s-other"})
    out = ok_run(tarn, p, "show", "1")
    assert "\n⚠ CLAIM UNVERIFIED — `s-other` holds this, and NOTHING HERE CAN SAY WHETHER THAT SESSION IS ALIVE." in out
    assert "#0001 ◐ Frob the widget △triage {session:s-other}  ← CLAIM UNVERIFIED: `s-other` holds this" in \
        ok_run(tarn, p, "list")
    # The holder itself gets no claim line.
    assert "CLAIM" not in ok_run(tarn, p, "show", "1", env={"TARNKIT_SESSION_ID": "s-other"})

    ok_run(tarn, p, "add", "Two part frob", "--scope", "project", "--verify", "1. alpha works\n2. beta works")
    out = ok_run(tarn, p, "show", "2")
    assert ("── criterion · 2 clause(s), numbered as `--bears-on` reads them (#1054) ──\n"
            "  1. alpha works\n  2. beta works\n  (`tarn issue close 0002 --evidence") in out, out
    assert json.loads(ok_run(tarn, p, "show", "2", "--json"))["id"] == "0002"

    (p / ".tarnkit" / "x.md").write_text((p / ".tarnkit" / "issues" / "0001.md").read_text())
    for word in ("99", "../x"):
        assert refused(tarn, p, "show", word) == f"Issue not found: {word}\n"

    assert refused(tarn, p, "search", "").startswith("tarn issue search: no search terms")
    ok_run(tarn, p, "edit", "1", "--status", "archived")
    r = run(tarn, p, "search", "frob")
    assert r.returncode == 0, r.stderr
    assert r.stderr == "2 of 2 issues matched (1 open + 1 archived scanned) for: frob\n"
    assert [line.split(" ")[0] for line in r.stdout.splitlines()] == ["#0001", "#0002"]
    r = run(tarn, p, "search", "zzz")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "No issues match zzz (scanned 1 open + 1 archived).\n"


def test_work_and_assign_across_leads(tmp_path, standin, fakes, project):  # noqa: F811
    p = project
    client = logged_in_client(tmp_path, standin, TOKEN)
    child = {"sessionId": "C", "directory": "/w/C", "metadata": {"crew": {"role": "feature"}, "parentSessionId": "L"}}
    fakes("m1", rows=json.dumps([row("A"), row("B"), child, row("L")]),
          script={"sessionRPC:sendMessage": [DELIVERED, {"error": "no such session C"}]})
    a, b = {"TARNKIT_SESSION_ID": "A"}, {"TARNKIT_SESSION_ID": "B"}
    for title in ("Alpha task", "Beta task", "Gamma task", "Delta task", "Epsilon task"):
        ok_run(client, p, "add", title, "--scope", "project")

    assert ok_run(client, p, "work", "2") == "#0002 → in_progress\n"
    assert ok_run(client, p, "work", "3", env=a) == "#0003 → in_progress · claimed by A\n"
    assert ok_run(client, p, "work", "3", "--branch", "fx", env=a) == "#0003 → in_progress · held by A · fix branch fx\n"
    err = refused(client, p, "work", "3", env=b)
    assert err.startswith("#0003 is already held by A — `issue work --session` CLAIMS an unheld issue"), err
    assert "tarn issue assign 0003 --to B\n" in err and "tarn feature assign B --issue 0003\n" in err

    assert refused(client, p, "assign", "3", "--to", "me") == \
        "issue assign --to me: there is no current session here (TARNKIT_SESSION_ID is unset).\n"
    assert refused(client, p, "assign", "3", "--to", "B", "--shared", env=a) == \
        "issue assign: --to and --unassign are opposites; pass one.\n"
    assert refused(client, p, "assign", "3", "--to", "B", "--brief", "x", "--brief-file", "f").startswith(
        "refusing: --brief and --brief-file are two sources for one field")

    standin.reset()
    for brief in (None, ""):
        extra = () if brief is None else ("--brief", brief)
        err = refused(client, p, "assign", "3", "--to", "C", *extra, env=a)
        assert err.startswith("NOT ASSIGNED: #0003 would move to C, a crew feature child of lead L, not yours"), err
    assert rpc_calls(standin, "sendMessage") == []

    out = ok_run(client, p, "assign", "3", "--to", "C", "--brief", "do x", env=a)
    assert out == "#0003 → C (Gamma task)\n"
    sends = rpc_calls(standin, "sendMessage")
    assert len(sends) == 1 and sends[0][0] == "C", sends
    text = sends[0][2]["content"]["content"]["text"]
    assert text.startswith("Issue #0003 has been assigned to you (C) by A, who is not your lead.\n\n#0003 — Gamma task"
                           "\n\nBrief from A:\ndo x\n"), text
    h = header(p, 3)
    assert (h["owner"], h["session"], h["scope"]) == ("C", "C", "session")
    assert "Assigned to `C` by `A`." in (p / ".tarnkit" / "issues" / "0003.md").read_text()

    ok_run(client, p, "work", "4", env=a)
    err = refused(client, p, "assign", "4", "--to", "C", "--brief", "do y", env=a)
    assert err.startswith("NOT ASSIGNED: #0004 was NOT moved — the brief could not be delivered to C:"), err

    # A plain session takes it without a brief; nothing is sent.
    standin.reset()
    assert ok_run(client, p, "assign", "4", "--to", "B", "--brief", "unused", env=a) == "#0004 → B (Delta task)\n"
    assert rpc_calls(standin, "sendMessage") == []

    out = ok_run(client, p, "assign", "3", "--unassign", "--json")
    h = json.loads(out)
    assert (h["scope"], h["owner"], h["session"], h["branch"]) == ("project", None, None, None)
    assert "Returned to the shared backlog — unassigned and unclaimed." in \
        (p / ".tarnkit" / "issues" / "0003.md").read_text()


def test_assign_when_the_crew_check_cannot_run(tarn, project):
    p = project
    a = {"TARNKIT_SESSION_ID": "A"}
    ok_run(tarn, p, "add", "Alpha task", "--scope", "project")
    # A brief needs a route to the child: without one nothing is written.
    err = refused(tarn, p, "assign", "1", "--to", "me", "--brief", "do x", env=a)
    assert err.startswith("note: could not check whose crew child A is — the workspace credential could not be "
                          "read:"), err
    assert "\nNOT ASSIGNED: #0001 was not moved — A is a crew child of another lead, but no route to it was resolved" \
        in err
    # Without a brief the move is a local ledger row, made with the note.
    r = run(tarn, p, "assign", "1", "--to", "me", env=a)
    assert (r.returncode, r.stdout) == (0, "#0001 → A (Alpha task)\n"), r.stderr
    assert r.stderr.startswith("note: could not check whose crew child A is")
    assert (header(p, 1)["owner"], header(p, 1)["scope"]) == ("A", "session")


def test_orphaned_owners(tarn, tmp_path, standin, fakes, project):  # noqa: F811
    p = project
    ok_run(tarn, p, "add", "Loose", "--scope", "project")
    standin.reset()
    r = run(tarn, p, "orphaned", "--json")
    assert (r.returncode, r.stdout) == (0, '{"scanned":1,"owned":0,"orphaned":[],"unknown":[],"complete":true}\n')
    assert standin.journal() == []

    for title in ("Paint the shed", "Water the lawn"):
        ok_run(tarn, p, "add", title, "--scope", "project")
    ok_run(tarn, p, "work", "2", env={"TARNKIT_SESSION_ID": "gone-1"})
    r = run(tarn, p, "orphaned", "--json")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("CANNOT ANSWER: 1 open issue(s) carry an owner and there is no workspace credential "
                               "to check them with:"), r.stderr

    client = logged_in_client(tmp_path, standin, TOKEN)
    fakes("m1", rows=json.dumps([row("A")]))
    ok_run(tarn, p, "work", "3", env={"TARNKIT_SESSION_ID": "gone-1"})
    ok_run(tarn, p, "work", "1", env={"TARNKIT_SESSION_ID": "A"})
    standin.reset()
    r = run(client, p, "orphaned", "--json")
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert [(o["id"], o["owner"]) for o in report["orphaned"]] == [("0002", "gone-1"), ("0003", "gone-1")]
    assert report["orphaned"][0]["why"].startswith("no session matching")
    assert (report["scanned"], report["owned"], report["unknown"], report["silentMachines"], report["complete"]) == \
        (3, 3, [], [], True)
    # One fan-out, then one lookup for the one missing holder.
    assert len([e for e in service_posts(standin) if e["path"].endswith("/listSessions")]) == 2
    out = ok_run(client, p, "orphaned")
    assert out.startswith("ORPHANED — 2 open issue(s) owned by a session that NO LONGER EXISTS.")
    assert "Scanned 3 open issue(s); 3 carry an owner, of which 1 resolve, 2 are orphaned, 0 could not be checked.\n" \
        in out


def test_orphaned_with_a_machine_that_never_answers(tarn, tmp_path, standin, fakes, project):  # noqa: F811
    p = project
    client = logged_in_client(tmp_path, standin, TOKEN)
    fakes("m1", rows=json.dumps([row("A")]))
    fakes("m2", rows=json.dumps([row("h-2")]), script={"listSessions": ["hang"]})
    ok_run(tarn, p, "add", "Held on m2", "--scope", "project")
    ok_run(tarn, p, "work", "1", env={"TARNKIT_SESSION_ID": "h-2"})
    r = run(client, p, "orphaned", "--json", timeout=240)
    assert r.returncode == 1, (r.stdout, r.stderr)
    report = json.loads(r.stdout)
    assert report["complete"] is False and report["orphaned"] == []
    assert [u["owner"] for u in report["unknown"]] == ["h-2"]
    assert len(report["silentMachines"]) == 1 and report["silentMachines"][0].startswith("tarnkit-machine-m2 ("), report
