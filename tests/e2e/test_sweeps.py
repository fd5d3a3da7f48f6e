"""The workspace sweeps from a second state directory, with a daemon logged in to the stand-in and
fake machines beside it: `tarn session archive --all --older-than` (the window checks before any
request, the dry run, archiving through the machine that listed the row even when its id has no
`tarnkit-machine-` prefix, a failure reported at the end, and the refusal while a PRESENT machine
does not answer) and `tarn session archive --orphaned` (the report, archiving the entries nothing
claims by writing both records, holding back one whose Doc names a machine, an unreadable Doc, and
a registry that is not an object)."""

import json
import time

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt
from test_machine import daemons  # noqa: F401 (a fixture)
from test_send import send_started, stored_doc

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1", "email": "op@example.com"})
DAY = 86_400_000


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, TOKEN, rows=[])


def now_ms():
    return int(time.time() * 1000)


def row(sid, **metadata):
    active = metadata.pop("active", None)
    r = {"sessionId": sid, "directory": f"/w/{sid}", "metadata": metadata}
    if active is not None:
        r["active"] = active
    return r


def archive_posts(standin):
    """(service, session id) of every archiveSession call the client posted."""
    out = []
    for e in standin.journal():
        if e.get("kind") == "http" and e.get("method") == "POST" and e.get("path", "").endswith("/sessionRPC"):
            args = json.loads(e["text"])
            if args[1] == "archiveSession":
                out.append((e["path"].split("/")[3], args[0]))
    return out


def http_requests(standin):
    return [e for e in standin.journal() if e.get("kind") == "http"]


def test_archive_older_than(tarn, standin, daemons, tmp_path, client, fake):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    old = now_ms() - 10 * DAY
    fake("box7", bare_id=True, rows=[row("old-1", lastActivityAt=old), row("live-1", lastActivityAt=old, active=True)],
         script={"sessionRPC:archiveSession": [{"result": {"archived": True}}]})
    fake("c", rows=[row("c-old", createdAt=old), row("c-new", lastActivityAt=now_ms() + DAY),
                    row("c-stampless")],
         script={"sessionRPC:archiveSession": [{"result": {"success": False, "message": "held by a lock"}}]})

    standin.reset()
    for value, text in (("20", "--older-than '20': expected a number and a unit, one of d/h/m/s (e.g. 20d, 36h). "
                                "A bare number is refused on purpose"),
                        ("0s", "--older-than '0s': zero selects every session that is not live."),
                        ("", "usage: tarn session archive --all --older-than <age> [--dry-run]\n`--older-than` is "
                             "REQUIRED")):
        r = client.run("session", "archive", "--all", "--older-than", value)
        assert r.returncode == 1 and text in r.stderr, (value, r.stderr)
    r = client.run("session", "archive", "--all")
    assert r.returncode == 1 and "`--older-than` is REQUIRED" in r.stderr
    assert http_requests(standin) == []

    r = client.run("session", "archive", "--all", "--older-than", "1s", "--dry-run")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("2 of 5 session(s) would be archived (older than 1s)\n"), r.stdout
    assert "  oldest in selection: 10d ago (old-1)\n  newest in selection: 10d ago (old-1)\n" in r.stdout
    assert "  skipped 1: live (active or running)\n" in r.stdout
    assert "  skipped 1: no timestamp — cannot prove it is old\n  skipped 1: newer than the cutoff\n" in r.stdout
    assert r.stdout.endswith("  (1 live and 1 timestamp-less row(s) were held back deliberately; a row with no "
                             "timestamp is more likely NEW than old)\nnothing was archived — drop --dry-run to do it\n")
    assert archive_posts(standin) == []

    r = client.run("session", "archive", "--all", "--older-than", "1s", "--orphaned")
    assert r.returncode == 1, r.stdout
    assert r.stdout == "archiving 2 of 5 session(s) older than 1s…\narchived 1 of 2\n"
    assert "\n1 failed:\n  c-old: held by a lock\n" in r.stderr
    assert "2 of 2 session(s) could not be archived" not in r.stderr
    assert "1 of 2 session(s) could not be archived" in r.stderr
    # The row listed by box7 goes back to box7 itself; the live and the recent rows get no call.
    assert archive_posts(standin) == [("box7", "old-1"), ("tarnkit-machine-c", "c-old")]

    # A PRESENT machine that hangs: the stand-in gives up on it quickly, so its listing is lost.
    fake("h", script={"listSessions": ["hang"]})
    standin.switch(services_call_timeout=1)
    standin.reset()
    r = client.run("session", "archive", "--all", "--older-than", "1s", timeout=120)
    assert r.returncode == 1
    assert "refusing to sweep: 1 machine(s) are PRESENT but did not answer (tarnkit-machine-h). Their sessions " \
           "would be missing from the count" in r.stderr, r.stderr
    assert r.stdout == ""
    assert archive_posts(standin) == []


def put_doc(standin, name, doc):
    standin._control("PUT", f"/_standin/docs/ws-1/{name}", doc)


def test_archive_orphaned(tarn, standin, daemons, tmp_path, client, fake):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    fake("box7", bare_id=True, rows=[row("listed-1")])
    registry = {"listed-1": {"id": "listed-1", "s": {"machineId": "box7"}},
                "orph-1": {"id": "orph-1", "s": {"title": "x"}}}
    put_doc(standin, "tarnkit-sessions", registry)

    r = client.run("session", "archive", "--orphaned")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("2 registry entries, 1 listed by a machine\n1 registry entry no machine lists:\n"
                               "  orph-1  its entry names no host — nothing has claimed it\n\n1 of these name no "
                               "host at all"), r.stdout
    assert stored_doc(standin, "tarnkit-sessions") == registry

    r = client.run("session", "archive", "--orphaned", "--archive-unclaimed")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("2 registry entries, 1 listed by a machine\n"
                        "archived orph-1 (unclaimed — no host in the registry or its Doc)\n"
                        "1 archived, 0 held back, 0 failed\n")
    assert stored_doc(standin, "session-orph-1") == {"archived": True, "stopped": True,
                                                             "lifecycleState": "idle"}
    reg = stored_doc(standin, "tarnkit-sessions")
    assert reg["orph-1"] == {"id": "orph-1", "a": True} and reg["listed-1"] == registry["listed-1"]

    # One whose Doc names a machine is held back; one hosted elsewhere is held back; an unreadable
    # Doc fails the run after the summary, naming its id.
    put_doc(standin, "tarnkit-sessions", dict(registry, **{
        "orph-2": {"id": "orph-2"}, "orph-3": {"s": {"machineId": "m-9"}}, "orph-4": {"id": "orph-4"}}))
    put_doc(standin, "session-orph-2", {"machineId": "m-9", "metadata": {}})
    standin.switch(docs_fail_gets={"ws-1/session-orph-4": 1})
    r = client.run("session", "archive", "--orphaned", "--archive-unclaimed")
    assert r.returncode == 1
    assert "held back orph-2: its registry row names no host but its Doc names 'm-9' — that machine is off, not " \
           "gone; its daemon will adopt it when it returns\n" in r.stdout
    assert "held back orph-3: host 'm-9' exists and owns its archived flag\n" in r.stdout
    assert r.stdout.endswith("1 archived, 2 held back, 1 failed\n"), r.stdout
    assert "orph-4: could not read its session Doc (could not read session-orph-4: " in r.stderr
    assert "1 orphan(s) could not be archived: orph-4" in r.stderr
    assert "archived" not in stored_doc(standin, "session-orph-2")

    put_doc(standin, "tarnkit-sessions", ["not", "an", "object"])
    r = client.run("session", "archive", "--orphaned")
    assert r.returncode == 1 and "the session registry is not an object" in r.stderr


def archived_bodies(standin):
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e.get("path") == "/auth/archived/list"]


def test_archived_index_walk(standin, client):
    at = now_ms()
    standin._control("PUT", "/_standin/archived/ws-1", [
        {"session_id": "s-1", "machine_id": "mini", "archived_at": at - 90_000, "title": "fix the build"},
        {"session_id": "s-2", "machine_id": "box7", "archived_at": at - 3 * DAY, "title": "old work"},
        {"session_id": "s-3", "machine_id": "", "archived_at": at - 4 * DAY, "title": "nobody's"},
    ])
    r = client.run("session", "archived", "--all", "--limit", "1")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["SESSION", "MACHINE", "ARCHIVED", "TITLE"]
    assert [line.split()[:3] for line in lines[1:4]] == [["s-1", "mini", "1m"], ["s-2", "box7", "3d"],
                                                         ["s-3", "—", "4d"]]
    assert r.stdout.endswith("\n3 row(s) of 3:\n       1  — (no machine recorded)\n       1  box7\n       1  mini\n")
    assert [b.get("before_id") for b in archived_bodies(standin)] == [None, "s-1", "s-2"]

    standin.reset()
    r = client.run("session", "archived", "-m", "mini", "--limit", "0")
    assert r.returncode == 0 and archived_bodies(standin) == [{"workspace_id": "ws-1", "limit": 1, "machine_id": "mini"}]
    r = client.run("session", "archived", "--limit", "2")
    assert r.returncode == 0
    assert r.stderr == "\nshowing 2 of 3 — pass `--all` to walk every page\n"

    for switch, reason in (("archived_list_stuck", "cursor did not advance past s-1 ("),
                           ("archived_list_alternate", "cursor did not advance past s-1 ("),
                           ("archived_list_empty_more", "server reported more rows but returned an empty page")):
        standin.switch(**{switch: True})
        standin.reset()
        r = client.run("session", "archived", "--all", timeout=30)
        assert r.returncode == 1, (switch, r.stdout)
        assert "\nINCOMPLETE after " in r.stderr and reason in r.stderr, (switch, r.stderr)
        assert len(archived_bodies(standin)) <= 3, switch
        r = client.run("session", "archived", "--all", "--json", timeout=30)
        assert r.returncode == 1 and r.stdout.count("\n") == 1
        out = json.loads(r.stdout)
        assert out["incomplete"].startswith("INCOMPLETE after ") and reason in out["incomplete"]
        assert len(out["sessions"]) == (0 if switch == "archived_list_empty_more" else len(out["sessions"]))
        if switch == "archived_list_empty_more":
            assert "no archived sessions in ws-1" in client.run("session", "archived", "--all").stdout
        else:
            assert {row["id"] for row in out["sessions"]} == {"s-1", "s-2", "s-3"}
        standin.switch(**{switch: False})
