"""The crew child of a closed issue. `tarn issue close` against a child `c1` listed by a fake machine
(its worktree W a real linked worktree on `b1`): the live-child gate and its override, the dirty,
archived and still-owning outcomes, and the owner's hand-offs. The `issue` session method on a real
daemon archives a finished child hosted on another machine the same way. The daemon's loop pass
archives finished crew children and keeps every doubtful one."""

import json
import os
import shutil
import subprocess

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt
from test_idle_edge import ok, started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import new_session, rpc

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})
GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")


def git(p, *args):
    return subprocess.run(["git", *args], cwd=p, check=True, capture_output=True, text=True, env=GIT_ENV).stdout


def repo_with_worktrees(root, *branches):
    """A repository `root` on main with one linked worktree per branch (at main's commit); their paths."""
    root.mkdir(parents=True)
    git(root, "init", "-q", "-b", "main")
    git(root, "commit", "-q", "--allow-empty", "-m", "init")
    paths = []
    for b in branches:
        w = root / ".dev" / "worktree" / b
        git(root, "worktree", "add", "-q", "-b", b, str(w))
        paths.append(w)
    return paths


def handed(at, owner):
    return f"the work\n\n---\n**Follow-up · {at}**\n\nDelegated to crew child `{owner}`.\n"


def write_issue(root, ident, owner, body="", status="in_progress", disposition="crew"):
    folder = root / ".tarnkit" / "issues"
    if status == "archived":
        folder = folder / "archive"
    folder.mkdir(parents=True, exist_ok=True)
    head = {"id": ident, "title": f"issue {ident}", "status": status, "scope": "project", "labels": [],
            "disposition": disposition, "triaged": True, "owner": owner, "created": "2026-01-01T00:00:00.000Z"}
    text = "---\n" + "".join(f"{k}: {json.dumps(v)}\n" for k, v in head.items()) + "---\n" + body
    (folder / f"{ident}.md").write_text(text)


def fresh_backlog(root):
    shutil.rmtree(root / ".tarnkit", ignore_errors=True)


def child_row(worktree, active=False, sid="c1"):
    return {"sessionId": sid, "active": active, "directory": str(worktree),
            "metadata": {"lifecycleState": "idle",
                         "crew": {"role": "feature", "worktreePath": str(worktree), "branch": "b1",
                                  "baseBranch": "main"}}}


ARCHIVE_OK = {"sessionRPC:archiveSession": [{"result": {"success": True}}]}


def archive_calls(standin, machine):
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e.get("path", "").endswith(f"/tarnkit-machine-{machine}/sessionRPC")
            and json.loads(e["text"])[1:2] == ["archiveSession"]]


@pytest.fixture
def fakes(standin):
    yield from fake_machines(standin, TOKEN)


@pytest.fixture
def project(tmp_path):
    p = tmp_path / "P"
    (w,) = repo_with_worktrees(p, "b1")
    return p, w


def close(client, p, ident, *words):
    return client.run("issue", "close", ident, "--no-fix", "x", *words, cwd=p)


def test_the_close_gates_and_archives_its_crew_child(tmp_path, standin, fakes, project):
    p, w = project
    client = logged_in_client(tmp_path, standin, TOKEN)

    # Running: the close is refused and the issue stays open; --force closes and records it.
    m = fakes("run1", rows=[child_row(w, active=True)], script=ARCHIVE_OK)
    write_issue(p, "0013", "c1", handed("2026-01-02T10:00:00Z", "c1"))
    r = close(client, p, "13")
    assert r.returncode == 1, r.stderr
    assert f"Refusing to close #0013: its crew child `c1` is STILL RUNNING in {w}, and closing" in r.stderr
    assert (p / ".tarnkit/issues/0013.md").exists()
    r = close(client, p, "13", "--force")
    assert r.returncode == 0, r.stderr
    assert "⚠ #0013: closing over a RUNNING crew child (--force): Refusing to close #0013" in r.stderr
    record = (p / ".tarnkit/issues/archive/0013.md").read_text()
    assert f"⚠ CLOSED WITH --force — the live-child gate (#0298) was overridden. Crew child `c1` was RUNNING" in record
    assert f"its worktree {w} still exists." in record
    assert archive_calls(standin, "run1") == []
    m.kill()
    m.wait()

    # Finished, but an untracked file is in its tree: kept, and the remedy quotes the name.
    fakes("idle1", rows=[child_row(w)], script=ARCHIVE_OK)
    fresh_backlog(p)
    write_issue(p, "0013", "c1", handed("2026-01-02T10:00:00Z", "c1"))
    (w / "a;b").write_text("scratch")
    r = close(client, p, "13")
    assert r.returncode == 0, r.stderr
    assert (f"⚠ #0013 closed, but its crew child `c1` was NOT archived: its worktree {w} has uncommitted work."
            in r.stderr)
    assert f"cd {w} && rm 'a;b'\n" in r.stderr and "\n       a;b\n" in r.stderr
    assert archive_calls(standin, "idle1") == []

    # Clean and landed: one archive call; the JSON carries the outcome.
    (w / "a;b").unlink()
    fresh_backlog(p)
    write_issue(p, "0013", "c1", handed("2026-01-02T10:00:00Z", "c1"))
    r = close(client, p, "13", "--json")
    assert r.returncode == 0, r.stderr
    assert "#0013 closed → archived its crew child `c1` (`b1` is on `main`). Reversible:" in r.stderr
    assert json.loads(r.stdout)["crewChildArchive"] == {"state": "archived", "detail": "", "reversible": True}
    assert archive_calls(standin, "idle1") == [["c1", "archiveSession", {}]]

    # Another open crew issue still owned by it: not archived.
    standin.reset()
    fresh_backlog(p)
    write_issue(p, "0013", "c1", handed("2026-01-02T10:00:00Z", "c1"))
    write_issue(p, "0014", "c1", "", status="ready")
    r = close(client, p, "13")
    assert r.returncode == 0, r.stderr
    assert "that child still OWNS 1 pending crew issue(s) — it was NOT archived" in r.stderr
    assert archive_calls(standin, "idle1") == []


def test_handoffs_decide_whether_a_running_owner_blocks(tmp_path, standin, fakes, project):
    p, w = project
    client = logged_in_client(tmp_path, standin, TOKEN)
    fakes("run2", rows=[child_row(w, active=True)], script=ARCHIVE_OK)
    write_issue(p, "0012", "c1", handed("2026-01-02T10:00:00Z", "c1"))
    write_issue(p, "0015", "c1", handed("2026-01-02T11:00:00Z", "c1"))
    r = close(client, p, "12")
    assert r.returncode == 0, r.stderr
    assert ("#0012: owner `c1` is running, but on #0015, not this one — so there is no in-flight work behind this "
            "issue (#0551).\n   It was handed #0015 at 2026-01-02T11:00:00Z.") in r.stderr
    assert "⚠ #0012 is closed and its recorded owner `c1` is STILL RUNNING — NOT stopped, and not asked to be: it " \
           "is on #0015, handed to it at 2026-01-02T11:00:00Z" in r.stderr
    assert archive_calls(standin, "run2") == []

    # No hand-off recorded anywhere: nothing confirms what it works on, so the close is refused.
    fresh_backlog(p)
    write_issue(p, "0012", "c1", "no hand-off here")
    r = close(client, p, "12")
    assert r.returncode == 1
    assert ("Refusing to close #0012: its recorded owner `c1` is RUNNING, and I cannot confirm it is working this "
            "issue — nothing in the backlog records `c1` being handed #0012, or any other open issue (#0551).") \
        in r.stderr


def crew_lines(d):
    return [line for line in d.lines() if "[tarnkit:crew]" in line]


def test_the_issue_method_archives_a_child_on_another_machine(tarn, standin, daemons, fakes, tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, p = new_session(standin, tmp_path)
    (p / ".git").mkdir()
    (w,) = repo_with_worktrees(tmp_path / "R", "b1")

    def archive_13(owner="c1", ident="0013"):
        write_issue(p, ident, owner, handed("2026-01-02T10:00:00Z", owner))
        reply = ok(rpc(standin, sid, "issue", {"op": "status", "id": ident, "status": "archived"}))
        assert reply["status"] == "archived", reply

    m = fakes("host1", rows=[child_row(w)], script=ARCHIVE_OK)
    archive_13()
    assert archive_calls(standin, "host1") == [["c1", "archiveSession", {}]]
    assert wait_for(lambda: any("#0013 closed → archived its crew child `c1`" in l for l in crew_lines(d)), limit=60)
    assert not any("not available" in l for l in crew_lines(d))
    m.kill()
    m.wait()

    standin.reset()
    m = fakes("host2", rows=[child_row(w, active=True)], script=ARCHIVE_OK)
    archive_13(ident="0020")
    assert wait_for(lambda: any("#0020 is closed but its crew child `c1` is STILL RUNNING" in l
                                for l in crew_lines(d)), limit=60)
    assert archive_calls(standin, "host2") == []

    # The caller closing its own issue: no machine is asked about it.
    archive_13(owner=sid, ident="0021")
    assert wait_for(lambda: any(f"#0021 closed by `{sid}` itself" in l for l in crew_lines(d)), limit=60)
    assert archive_calls(standin, "host2") == []
    m.kill()
    m.wait()

    # A machine that fails to answer makes the child unreachable, never "not listed".
    fakes("quiet", script={"listSessions": [{"error": "busy"}]})
    archive_13(ident="0022")
    assert wait_for(lambda: any("#0022 closed, but its crew child `c1` could not be looked up, so it was NOT archived"
                                in l for l in crew_lines(d)), limit=60), crew_lines(d)
    assert not any("#0022" in l and "not listed" in l for l in crew_lines(d))

    # An archive call whose answer never comes may have run.
    standin.switch(services_call_timeout=2)
    fakes("host3", rows=[child_row(w)], script={"sessionRPC:archiveSession": ["hang"]})
    archive_13(ident="0023")
    assert wait_for(lambda: any("#0023 closed and its crew child `c1` SHOULD have been archived, but the call failed "
                                "— host3 accepted the call and never answered" in l and "MAY have been delivered" in l
                                for l in crew_lines(d)), limit=60), crew_lines(d)


def crew_child(standin, tmp_path, name, worktree, backlog, status="archived"):
    """A session of the daemon marked as a crew feature child working in `worktree`, once the crew
    issue it was delegated (in `backlog`, with `status`) is on file."""
    sid, _ = new_session(standin, tmp_path, name)
    write_issue(backlog, f"00{len(list(backlog.rglob('*.md'))) + 1:02d}", sid, status=status)
    crew = {"role": "feature", "worktreePath": str(worktree), "branch": name, "baseBranch": "main"}
    ok(rpc(standin, sid, "updateMetadata", {"newMetadata": {"crew": crew}}))
    return sid


def test_the_loop_pass_archives_finished_children_and_keeps_doubtful_ones(tarn, standin, daemons, tmp_path):  # noqa: F811
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))
    from gatefx import GateBox

    box = GateBox(tmp_path / "box")
    try:
        d, _ = started(tarn, standin, daemons, tmp_path, **box.env())
        r = tmp_path / "R"
        k1w, k2w, f1w, f2w = repo_with_worktrees(r, "k1", "k2", "f1", "f2")
        archived = lambda sid: [l for l in crew_lines(d) if f"archiving finished feature child {sid}:" in l]  # noqa
        marks = iter(range(100))

        def settle():
            """Returns once a pass that began after this call has ended, so every child made before
            it has been examined: a child whose worktree is gone is archived on every pass that sees it."""
            m = crew_child(standin, tmp_path, f"mark{next(marks)}", r / ".dev" / "worktree" / "never", r)
            assert wait_for(lambda: archived(m), limit=60), crew_lines(d)
            m2 = crew_child(standin, tmp_path, f"mark{next(marks)}", r / ".dev" / "worktree" / "never", r)
            assert wait_for(lambda: archived(m2), limit=60), crew_lines(d)

        # The gate registry exists and cannot be read: a finished child is kept.
        registry = box.registry
        os.rmdir(registry)
        with open(registry, "w") as f:
            f.write("not a directory")
        k1 = crew_child(standin, tmp_path, "k1", k1w, r)
        # Its worktree gone (under /.dev/worktree/, so its project is known) and one crew issue open.
        gone_w = r / ".dev" / "worktree" / "gone"
        g1 = crew_child(standin, tmp_path, "g1", gone_w, r, status="ready")
        assert wait_for(lambda: archived(g1), limit=60), crew_lines(d)
        assert archived(g1)[0].endswith(
            f"its worktree {gone_w} no longer exists — ⚠ and it still owned 1 pending crew issue(s), which this "
            "archive ORPHANS: nothing is left that would have finished them, and nothing resurfaces them. "
            "Re-delegate them or close them deliberately.")
        settle()
        assert archived(k1) == []

        # A running gate on its worktree keeps a child; one finished beside it is archived.
        os.remove(registry)
        os.makedirs(registry)
        box.register(pid="@gate", session="x", worktree=str(k2w), started=1)
        k2 = crew_child(standin, tmp_path, "k2", k2w, r)
        f1 = crew_child(standin, tmp_path, "f1", f1w, r)
        assert wait_for(lambda: archived(f1), limit=60), crew_lines(d)
        assert archived(f1)[0].endswith(
            f"every issue delegated to it is closed, its branch has landed on base, its worktree {f1w} is clean and "
            f"its agent is idle — there is nothing left for it to do. Reversible: `tarn session resume {f1}` brings "
            "it back with its conversation.")
        settle()
        assert archived(k2) == []

        # The gate gone, k2 is finished too, but it was examined moments ago: not again within 300 s.
        shutil.rmtree(registry)
        os.makedirs(registry)
        f2 = crew_child(standin, tmp_path, "f2", f2w, r)
        assert wait_for(lambda: archived(f2), limit=60), crew_lines(d)
        settle()
        assert archived(k2) == [] and archived(k1) == []
        assert len(archived(f1)) == 1
    finally:
        box.close()
