"""The `project-tools` service over the mesh stand-in: `ping` for anyone, `ls` and `gitLog` on a
session's directory for callers with access to that session, and the refusals of hostile paths."""

import os
import subprocess

from admin_calls import OWNER, call
from test_machine import daemons  # noqa: F401 (daemons is a fixture)
from test_send import new_session, send_started, stored_doc
from test_session_verbs import put_doc

TOOLS = "project-tools-m-1"
STRANGER = {"user": "x@elsewhere", "ws": "ws-9", "roles": []}
# The member who started the sessions below (new_session spawns as user-1).
SPAWNER = {"user": "user-1", "ws": "ws-1", "roles": []}


def tools(standin, method, args, who=SPAWNER):
    return call(standin, method, args, TOOLS, who)


def refusal(reply):
    assert reply["ok"] is False, reply
    return reply["error"]["code"], reply["error"]["message"]


def git(cwd, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="A", GIT_AUTHOR_EMAIL="a@x", GIT_COMMITTER_NAME="A",
               GIT_COMMITTER_EMAIL="a@x")
    subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True)


def test_ping_ls_and_refusals(tarn, standin, daemons, tmp_path):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    assert tools(standin, "ping", [], STRANGER)["result"] == {"ok": True, "service": "project-tools"}

    sid, project = new_session(standin, tmp_path)
    (project / "src" / "lib").mkdir(parents=True)
    (project / "src" / "b.txt").write_text("abc")
    os.symlink("/etc", project / "out")
    listing = tools(standin, "ls", [{"session": sid, "path": "././src"}])["result"]
    assert listing == {"path": "././src", "entries": [{"name": "b.txt", "kind": "file", "size": 3},
                                                      {"name": "lib", "kind": "dir"}],
                       "total": 2, "truncated": False}
    many = project / "many"
    many.mkdir()
    for i in range(450):
        (many / f"f{i}").write_text("")
    listing = tools(standin, "ls", [{"session": sid, "path": "many"}])["result"]
    assert (len(listing["entries"]), listing["total"], listing["truncated"]) == (400, 450, True)

    assert refusal(tools(standin, "ls", [{}])) == ("invalid_args", "ls: 'session' is required")
    # Its owner asking for a session another machine holds: not here. Without any record of it: denied.
    put_doc(standin, "session-elsewhere", {"path": "/p", "ownerUserId": "user-1"})
    assert refusal(tools(standin, "gitLog", [{"session": "elsewhere"}])) == (
        "not_found", "gitLog: no session 'elsewhere' on this machine")
    assert refusal(tools(standin, "gitLog", [{"session": "nope"}])) == (
        "access_denied", "Access denied: not authorized for session 'nope'")
    assert refusal(tools(standin, "ls", [{"session": sid, "path": "../x"}])) == (
        "invalid_args", "'path' must be relative to the session directory — '../x' is not")
    assert refusal(tools(standin, "ls", [{"session": sid, "path": "out"}])) == (
        "access_denied", "Access denied: 'out' resolves outside the session directory")
    # A workspace role alone reaches no one's project; the session's sharing settings do.
    for who in (STRANGER, OWNER):
        assert refusal(tools(standin, "ls", [{"session": sid}], who)) == (
            "access_denied", f"Access denied: not authorized for session '{sid}'"), who
    put_doc(standin, f"session-{sid}", dict(stored_doc(standin, f"session-{sid}"),
                                            sharing={"enabled": True, "publicAccess": "view"}))
    assert tools(standin, "ls", [{"session": sid}], OWNER)["result"]["path"] == "."
    assert refusal(tools(standin, "frob", [{"session": sid}])) == (
        "invalid_args", "unknown project-tools method 'frob'")


def test_git_log(tarn, standin, daemons, tmp_path):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    assert tools(standin, "gitLog", [{"session": sid}])["result"] == {"repo": False, "commits": []}
    git(project, "init", "-q")
    assert tools(standin, "gitLog", [{"session": sid}])["result"] == {"repo": False, "commits": []}
    for i in range(24):
        git(project, "commit", "-q", "--allow-empty", "-m", f"change {i}")
    git(project, "commit", "-q", "--allow-empty", "-m", "s" * 250)

    log = tools(standin, "gitLog", [{"session": sid, "limit": 0}])["result"]
    assert log["repo"] is True and len(log["commits"]) == 1
    newest = log["commits"][0]
    assert list(newest) == ["sha", "author", "date", "subject"]
    assert (len(newest["sha"]), newest["author"], newest["subject"]) == (40, "A", "s" * 200)
    assert len(tools(standin, "gitLog", [{"session": sid, "limit": "5"}])["result"]["commits"]) == 20
    commits = tools(standin, "gitLog", [{"session": sid, "limit": 500}])["result"]["commits"]
    assert [c["subject"] for c in commits[1:3]] == ["change 23", "change 22"] and len(commits) == 25
