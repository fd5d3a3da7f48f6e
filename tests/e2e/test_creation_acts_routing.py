"""A comment routed to the inbox of the session that published the creation, through a logged-in
daemon: the letter it leaves, a collection that turned routing off, and a publishing session no
machine hosts any more (the comment stays; the verb still succeeds)."""

import os

from test_creations import call, creation
from test_inbox import mail_dir, ok
from test_machine import daemons  # noqa: F401 (daemons is a fixture)
from test_send import new_session, rpc, send_started
from test_session_list import client  # noqa: F401 (a fixture)


def test_a_comment_reaches_the_publishing_session(tarn, standin, daemons, tmp_path, client):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    c1 = creation(standin, title="Deck", origin={"sessionId": f" {sid} "})["id"]
    r = client.run("creations", "comment", c1, "nice", env={"TARNKIT_SESSION_ID": "me"}, timeout=90)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"commented on {c1}\n  → delivered to session {sid}'s inbox\n"
    assert f" for {sid} (id: " in r.stderr or f"in {sid} (id: " in r.stderr, r.stderr
    letters = ok(rpc(standin, sid, "getInbox", {}))["messages"]
    assert len(letters) == 1, letters
    assert (letters[0]["subject"], letters[0]["fromSession"]) == ('Comment on "Deck"', "me")
    active = mail_dir(tarn, sid, "active")
    (stored,) = os.listdir(active)
    body = open(os.path.join(active, stored)).read().split("\n---\n", 1)[1]
    assert body.lstrip("\n").startswith(f'session me commented on your creation "Deck" ({c1}):\n\nnice\n\n'), body

    # The collection turned routing off: the comment is made and nothing is routed.
    notes = call(standin, "GET", "read?artifact_id=collections%2Fnotes")
    call(standin, "POST", "edit", {"artifact_id": notes["id"], "manifest": {"feedback": False}})
    r = client.run("creations", "comment", c1, "quiet")
    assert (r.returncode, r.stdout, r.stderr) == (0, f"commented on {c1}\n", "")
    assert len(ok(rpc(standin, sid, "getInbox", {}))["messages"]) == 1


def test_a_comment_to_a_session_nobody_hosts_stays_on_the_creation(tarn, standin, daemons, tmp_path,
                                                                      client):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    c1 = creation(standin, title="Deck", origin={"sessionId": "ghost"})["id"]
    r = client.run("creations", "comment", c1, "hello?", "--reply-to", "", timeout=90)
    assert r.returncode == 0, r.stderr
    first, routed = r.stdout.splitlines()
    assert first == f"commented on {c1}"
    assert routed.startswith("  → session ghost could not be reached (") and routed.endswith(
        f"); the comment is still on the creation — `tarn collection read {c1} --comments`"), routed
    made = [c for c in call(standin, "GET", f"creation_comments?post={c1}")["items"]]
    assert [(c["manifest"]["body"], c["manifest"]["reply_to"]) for c in made] == [("hello?", None)]
