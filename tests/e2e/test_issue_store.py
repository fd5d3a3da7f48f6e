"""The session method `issue` on a real daemon, injected through the mesh stand-in: filing, listing and
archiving in the session's own project, comment turns delivered to the issue's worker (and a failed
delivery recorded on the issue), ids that try to leave the issue folder, thirty writers at once, a lock
held fresh or left stale, and a daemon killed amid a stream of comments."""

import hashlib
import html
import os
import re
import signal
import threading
import time

from test_idle_edge import ok, started
from test_machine import connected, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import FAKE, fake_stdin, new_session, rpc

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
KEYS = ["id", "title", "status", "scope", "labels", "verify", "disposition", "triaged", "branch", "session", "owner",
        "original", "created", "closed", "closed_by", "closed_via", "question", "answer", "blocked"]


def issue(standin, sid, **req):
    return ok(rpc(standin, sid, "issue", req))


def project_with_issues(standin, tmp_path):
    sid, project = new_session(standin, tmp_path)
    (project / ".git").mkdir()
    issues = project / ".tarnkit" / "issues"
    (issues / "archive").mkdir(parents=True)
    (issues / "0001.md").write_text("---\nid: \"0001\"\ntitle: Fix the login\nstatus: \"in_progress\"\n---\n")
    (issues / "0007.md").write_text("---\nid: \"0007\"\ntitle: \"Seven\"\n---\n")
    (issues / "archive" / "0012.md").write_text("---\nid: \"0012\"\ntitle: \"Twelve\"\nstatus: \"archived\"\n---\n")
    return sid, project, issues


def header(path):
    lines = path.read_text().split("\n")
    assert lines[0] == "---", lines
    end = lines.index("---", 1)
    return [line.split(": ", 1)[0] for line in lines[1:end]]


def try_show(standin, sid, issue_id):
    try:
        r = rpc(standin, sid, "issue", {"op": "show", "id": issue_id})
    except AssertionError:
        return None
    return r.get("result") if r.get("ok") is True else None


def tree_digest(project):
    """Every file of the project outside `.tarnkit/issues`, with its hash."""
    out = {}
    for top, dirs, files in os.walk(project):
        if os.path.relpath(top, project).startswith(os.path.join(".tarnkit", "issues")):
            continue
        for name in files:
            p = os.path.join(top, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, project)] = hashlib.sha256(f.read()).hexdigest()
    return out


def test_the_method_files_lists_and_archives_in_the_sessions_project(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, project, issues = project_with_issues(standin, tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    added = issue(standin, sid, op="add", body="Parser drops the last token", scope="project", cwd=str(elsewhere))
    assert added["id"] == "0013" and added["session"] is None and "body" not in added, added
    assert added["original"] == "Parser drops the last token" and STAMP.match(added["created"]), added
    assert header(issues / "0013.md") == KEYS
    assert not (elsewhere / ".tarnkit").exists()
    assert [r["id"] for r in issue(standin, sid, op="list", status="open")] == ["0001", "0007", "0013"]
    assert issue(standin, sid, op="list", status="closed") == {"error": (
        "issue list --status 'closed' is not a status. Use one of: ready, in_progress, paused, archived, open, all.\n"
        "(Refused rather than answered: an unknown filter matches nothing, and an empty list is indistinguishable "
        "from a cleared backlog — #0561.)")}
    assert issue(standin, sid, op="frob") == {"error": "unknown issue op 'frob'"}
    # The caller's `cwd` does not pick the project: /etc is never looked at.
    assert [r["id"] for r in issue(standin, sid, op="list", cwd="/etc")] == ["0001", "0007", "0012", "0013"]
    # A session this machine does not hold answers no such session.
    missing = rpc(standin, "no-such", "issue", {"op": "list"})
    assert missing.get("ok") is False and missing["error"]["message"] == "no such session 'no-such'", missing

    done = issue(standin, sid, op="status", id=7, status="done")
    assert (done["status"], done["closed_by"], done["closed_via"]) == ("archived", sid, "session"), done
    assert STAMP.match(done["closed"]) and (issues / "archive" / "0007.md").exists()
    assert not (issues / "0007.md").exists()
    back = issue(standin, sid, op="status", id="7", status="reopen")
    assert (back["closed"], back["closed_by"], back["closed_via"]) == (None, None, None), back
    assert (issues / "0007.md").exists() and not (issues / "archive" / "0007.md").exists()

    # Ids that try to leave the issue folder name no issue, and nothing outside it changes.
    (project / "README.md").write_text("---\nid: \"x\"\n---\nkeep\n")
    before = tree_digest(project)
    for req in ({"op": "show", "id": "../../README"}, {"op": "status", "id": "../../README", "status": "done"},
                {"op": "comment", "id": "../README", "text": "x"}):
        assert issue(standin, sid, **req) == {"error": f"Issue not found: {req['id']}"}, req
    assert tree_digest(project) == before


def test_a_comment_reaches_the_worker_or_is_recorded_as_undelivered(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, project, issues = project_with_issues(standin, tmp_path)
    worker, _ = new_session(standin, tmp_path, "worker")
    issue(standin, sid, op="edit", id="1", session=worker)

    reply = issue(standin, sid, op="comment", id="1", text="Use the new token API", by="s2")
    assert reply["notify"] == {"session": worker, "delivered": True, "midTurn": False}, reply
    want = "Follow-up on issue #0001 — \"Fix the login\" — which you are working. From session `s2`:"

    def turns():
        """The agent's user turns, unwrapped from the daemon's system envelope."""
        out = []
        for f in fake_stdin(fake_dir, worker):
            content = f.get("message", {}).get("content") if f.get("type") == "user" else None
            if isinstance(content, str) and content.startswith("<tarnkit-message "):
                content = html.unescape(content.split("\n", 1)[1]).removesuffix("\n</tarnkit-message>")
            if isinstance(content, str):
                out.append(content)
        return out
    assert wait_for(lambda: any(t.startswith(want + "\n\n> Use the new token API\n") for t in turns())), turns()

    issue(standin, sid, op="edit", id="1", session="ghost-session")
    reply = issue(standin, sid, op="comment", id="1", text="Still there?", by="s2")
    note = reply["notify"]
    assert note["session"] == "ghost-session" and note["delivered"] is False and note["reason"], reply
    body = issue(standin, sid, op="show", id="1")["body"]
    assert "⚠ DELIVERY FAILED — the comment above was NOT seen by `ghost-session`" in body, body
    assert wait_for(lambda: any("[tarnkit:issue] #0001 comment NOT delivered to ghost-session" in line
                                for line in d.lines())), d.lines()[-20:]


def test_concurrent_writers_and_the_store_lock(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, project, issues = project_with_issues(standin, tmp_path)
    replies = []

    def add(n):
        replies.append(issue(standin, sid, op="add", body=f"Writer {n} files this", scope="project"))
    threads = [threading.Thread(target=add, args=(n,)) for n in range(30)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    busy_text = "the issue store is busy (.tarnkit/.issues.lock held for 5s) — nothing was written"
    # On a loaded machine a writer may give up after its 5 s wait: it must say so and write nothing.
    assert len(replies) == 30 and all(r.get("id") or r == {"error": busy_text} for r in replies), replies
    ids = [r["id"] for r in replies if r.get("id")]
    assert ids and len(set(ids)) == len(ids), replies
    filed = 2 + len(ids)
    assert len(list(issues.glob("*.md"))) == filed

    # A lock kept fresh by a live holder: the writer waits about 5 s, then says so and writes nothing.
    lock = project / ".tarnkit" / ".issues.lock"
    lock.mkdir()
    stop = threading.Event()

    def keep_fresh():
        while not stop.is_set():
            os.utime(lock)
            time.sleep(0.2)
    toucher = threading.Thread(target=keep_fresh)
    toucher.start()
    try:
        start = time.monotonic()
        busy = issue(standin, sid, op="add", body="Blocked writer", scope="project")
        waited = time.monotonic() - start
    finally:
        stop.set()
        toucher.join()
    assert busy == {"error": busy_text}
    assert waited > 4.5, waited
    assert len(list(issues.glob("*.md"))) == filed
    # One left 25 s ago by a holder that died is taken over at once: only the time tells that from a
    # writer that waits out the 5 s first, and such a writer's call cannot end in under those 5 s, so
    # the bound is the 5 s themselves (the call alone is timed; a loaded machine has all of it).
    old = time.time() - 25
    os.utime(lock, (old, old))
    start = time.monotonic()
    taken = issue(standin, sid, op="add", body="After the stale lock", scope="project")
    took = time.monotonic() - start
    assert taken["id"] == f"{max(int(i) for i in ids) + 1:04d}", taken
    assert took < 5, took
    assert not lock.exists()


def test_a_daemon_killed_amid_comments_leaves_whole_files(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, project, issues = project_with_issues(standin, tmp_path)
    answered = {}
    stop = threading.Event()

    def stream(target):
        n = 0
        while not stop.is_set():
            n += 1
            text = f"comment {target} number {n}"
            try:
                r = rpc(standin, sid, "issue", {"op": "comment", "id": target, "text": text})
            except Exception:  # noqa: BLE001 - the daemon is gone
                return
            if r.get("ok") is True and "error" not in r["result"]:
                answered[target] = text
            elif r.get("ok") is not True:
                return
    writers = [threading.Thread(target=stream, args=(t,)) for t in ("1", "7")]
    for w in writers:
        w.start()
    assert wait_for(lambda: len(answered) == 2)
    time.sleep(1.0)
    os.kill(d.pid, signal.SIGKILL)
    d.proc.wait()
    stop.set()
    for w in writers:
        w.join(timeout=90)

    d2 = daemons({"TARNKIT_AGENT_COMMAND": FAKE, "FAKE_CLAUDE_DIR": str(fake_dir)})
    assert wait_for(lambda: connected(d2, "ws-1")), d2.lines()
    for path in list(issues.glob("*.md")) + list((issues / "archive").glob("*.md")):
        assert path.stat().st_size > 0 and path.read_text().startswith("---\n"), path
        shown = wait_for(lambda: try_show(standin, sid, path.stem), 120)
        assert shown and shown.get("id") == path.stem, shown
    for target, text in answered.items():
        assert text in (issues / f"000{target}.md").read_text(), (target, text)
