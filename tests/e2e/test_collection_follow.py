"""`tarn collection subscribe|unsubscribe|subscriptions|updates` against the stand-in's subscription
service: what is sent, what is printed, a token that names no workspace, and the replies that
admit they are partial or that refuse while answering 200."""

import json

import pytest
from tokens import unsigned_jwt

TOKEN = unsigned_jwt(sub="u1")
NOTE = ("following records INTEREST, never access: a collection you cannot read simply shows nothing,\n"
        "and one that stops being readable leaves these updates with no other signal.\n")


def login(tarn, standin, token):
    with open(f"{tarn.home}/credentials.json", "w") as f:
        json.dump({"server": standin.url, "token": token}, f)
    return tarn


@pytest.fixture
def user(tarn, standin):
    return login(tarn, standin, TOKEN)


def sent(standin, op):
    return [e["text"] for e in standin.journal() if e.get("kind") == "http" and e["path"] == f"/subscriptions/{op}"]


def test_follow_and_unfollow(user, standin):
    r = user.run("collection", "follow", "collections/notes", "--workspace", "w2")
    assert (r.returncode, r.stderr) == (0, "")
    assert sent(standin, "add") == ['{"workspace":"w2","collection":"notes"}']
    assert r.stdout == "following notes in w2\n" + NOTE + "see what is new:  tarn collection updates\n"

    r = user.run("collection", "follow")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: usage: tarn collection subscribe <slug|id> [--workspace <ws>]\n"

    r = user.run("collection", "follow", "--in", "notes")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("following notes in ws-1\n")

    r = user.run("collection", "unfollow", "notes")
    assert r.stdout == "unfollowed notes in ws-1\n"
    standin.switch(subscriptions_reply={"remove": {}})
    r = user.run("collection", "unfollow", "notes")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("nothing to unfollow: notes in ws-1 is not in your list.\n"
                        "`tarn collection subscriptions` prints the references exactly as they are stored.\n")


def test_a_refusal_answered_200_is_an_error(user, standin):
    standin.switch(subscriptions_reply={"add": {"error": "not a member"}})
    r = user.run("collection", "subscribe", "notes")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: add: not a member\n")


def test_a_token_without_a_workspace_lists_but_cannot_follow(tarn, standin):
    # The follow list is the caller's, not a workspace's: seed it as u1, then read it without a claim.
    login(tarn, standin, TOKEN).run("collection", "follow", "notes", "--workspace", "w2")
    anon = login(tarn, standin, unsigned_jwt(sub="u1", workspace=None))
    standin.reset()

    r = anon.run("collection", "subscribe", "x")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: workspace unknown — pass --workspace <id> (the agent token carries no workspace claim)\n"
    assert sent(standin, "add") == []

    r = anon.run("collection", "subscriptions")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "• " + "notes".ljust(34) + " w2\n\n" + NOTE

    r = anon.run("collection", "updates")
    assert r.returncode == 0, r.stderr
    assert sent(standin, "feed") == ["{}"]
    assert r.stdout == "nothing new from the 1 collection(s) you follow.\n" + NOTE


def test_updates(user, standin):
    item = {"id": "C1", "workspace": "w2", "manifest": {"title": "Login fix", "kind": "report", "summary": "it works"}}
    rows = "• Login fix\n    w2 · report  C1\n    it works\n    tarn creations read C1\n"
    cases = [
        ({"items": [item]}, rows + "\n(this is a page, not everything — ask for more with --limit)\n"),
        ({"items": [item], "complete": False, "collections": {"total": 4, "unavailable": ["w3"]}},
         rows + "\n(incomplete: these workspaces did not answer — w3)\n"),
        ({"items": [item], "complete": True}, rows),
        ({"items": [], "collections": {"total": 3}}, "nothing new from the 3 collection(s) you follow.\n" + NOTE),
    ]
    for reply, text in cases:
        standin.switch(subscriptions_reply={"feed": reply})
        standin.reset()
        r = user.run("collection", "updates", "--limit", "ten", "--kind", "report")
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == text
        assert sent(standin, "feed") == ['{"kind":"report"}']
