"""`tarn brief` on the workspace inventory, from a client state directory logged in to the stand-in,
with a logged-in daemon `box` (a real machine hosting a session in a folder of this computer) and
a fake machine hosting one elsewhere: what is read here and what is not, the nodes and sessions
with their node names, and a source that did not answer named as missing, never shown as empty."""

import json
import os

from test_lab_gather import client, fakes  # noqa: F401 (fixtures)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import fake_stdin, new_session, rpc, send_started

FAR = [{"sessionId": "far-1", "active": True, "directory": "/nonexistent/far/proj",
        "metadata": {"handle": "far-work", "summary": {"text": "porting the parser"}}},
       {"sessionId": "far-2", "active": False, "directory": "/nonexistent/far/old"}]


def brief_json(t):
    r = t.run("brief", "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_brief_reads_the_board(tarn, standin, daemons, tmp_path, client, fakes):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path, "box-project")
    # A message wakes the session's agent: from then on the box lists it as active.
    assert rpc(standin, sid, "sendMessage", {"content": "hello", "localId": "L1"}).get("ok") is True
    assert wait_for(lambda: any(m.get("type") == "user" for m in fake_stdin(fake_dir, sid))), d.lines()
    # A reply held for review in the local session's folder: only a session read here can show it.
    reviews = project / ".tarnkit" / "channels" / "reviews"
    reviews.mkdir(parents=True)
    held = reviews / "r1.json"
    held.write_text(json.dumps({"reviewId": "r1", "channelId": "ch-7", "heldMs": 1}))
    os.chmod(held, 0o600)
    fakes("far", rows=FAR, mounts=[{"name": "dash", "url": "http://127.0.0.1:9/dash"}])

    b = brief_json(client)
    assert (b["workspace"], b["role"]) == ("ws-1", "admin")
    box = next(m["ref"] for m in b["machines"] if m["ref"] != "@node/far")
    assert sorted(m["ref"] for m in b["machines"]) == sorted([box, "@node/far"])
    box = box[len("@node/"):]
    assert (b["waitingUnreadableSessions"], b["waitingReadableSessions"]) == (1, 1)
    assert b["waitingUnchecked"] == ["channels", "workflows"]
    assert sorted((r["ref"], r["node"]) for r in b["running"]) == sorted([(f"@session/{sid}", box),
                                                                         ("@session/far-work", "far")])
    assert {"ref": "@session/far-work", "node": "far", "topic": "porting the parser"} in b["running"]
    assert b["waiting"] == [{"ref": "@channel/ch-7", "title": "a reply is held for review on ch-7",
                             "detail": f"channel call into @session/{sid} on {box}",
                             "act": "tarn channel review list --channel ch-7"}]
    assert {"ref": "@mount/dash", "node": "far", "url": "http://127.0.0.1:9/dash"} in b["links"]
    # The box answers serviceList itself; whatever it holds, nothing went unanswered.
    assert (b["couldNotRead"], b["warnings"]) == ([], [])

    # A failing artifact list is named as missing, in data and in text.
    standin.switch(artifacts_fail={"list": {"status": 500, "body": {"error": "store down"}}})
    b = brief_json(client)
    assert b["couldNotRead"] == ["art"]
    assert b["warnings"] == ["artifacts unavailable: HTTP 500: store down"]
    r = client.run("brief")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ws-1 · admin\ncovering the last 16h\n\nWAITING ON YOU — 1\n")
    assert "\n⚠ COULD NOT READ: art. Those sections are missing, not empty.\n" \
           "  note: artifacts unavailable: HTTP 500: store down\n" in r.stdout
    assert f"  @node/{box}\n" in r.stdout and "  @node/far\n" in r.stdout


def test_brief_without_a_login_writes_nothing(tarn, standin):
    r = tarn.run("brief", "--json")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: not logged in — run `tarn login` first\n")
    assert standin.journal() == []
