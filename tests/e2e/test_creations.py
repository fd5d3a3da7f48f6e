"""`tarn creations` against the stand-in's artifact service: listing, reading one creation with its
comments (paged, and a service that repeats its cursor), its post.md as Markdown, its channel stamp,
and the files it ships. The state directory is logged in with a token naming ws-1."""

import json
import re
import time
import urllib.error
import urllib.request

import pytest
from tokens import unsigned_jwt

TOKEN = unsigned_jwt(sub="u1")


@pytest.fixture
def user(tarn, standin):
    with open(f"{tarn.home}/credentials.json", "w") as f:
        json.dump({"server": standin.url, "token": TOKEN}, f)
    return tarn


def call(standin, method, path, body=None, content_type="application/json"):
    data = body if isinstance(body, bytes) else None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"{standin.url}/ws-1/artifacts/{path}", data=data, method=method,
                                 headers={"Authorization": f"Bearer {TOKEN}", "content-type": content_type})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def creation(standin, **manifest):
    """A creation in collections/notes (made on first use) whose files are live as soon as written."""
    try:
        notes = call(standin, "POST", "create", {"alias": "collections/notes", "type": "collection"})
    except urllib.error.HTTPError as e:
        assert e.code == 409
        notes = call(standin, "GET", "read?artifact_id=collections%2Fnotes")
    return call(standin, "POST", "create", {"type": "creation", "parent_id": notes["id"], "manifest": manifest,
                                            "config": {"mode": "mutable"}})


def comment_gets(standin):
    return [e for e in standin.journal() if e.get("kind") == "http" and e["path"].endswith("/creation_comments")]


def test_comments_are_read_page_by_page(user, standin):
    c1 = creation(standin, title="Deck", summary="Why it matters.")
    for n in range(250):
        call(standin, "POST", "create", {"type": "comment", "parent_id": c1["id"], "manifest": {"body": f"c{n}"}})
    standin.reset()
    r = user.run("creations", "read", c1["id"], "--comments")
    assert r.returncode == 0, r.stderr
    assert [e["raw"].split("?")[1] for e in comment_gets(standin)] == [
        f"post={c1['id']}&limit=100", f"post={c1['id']}&limit=100&cursor=o100",
        f"post={c1['id']}&limit=100&cursor=o200"]
    assert "\n250 comment(s):\n  ? — c0\n" in r.stdout and r.stdout.endswith("  ? — c249\n")

    standin.reset()
    r = user.run("creations", "read", c1["id"], "--comments", "--limit", "20", "--json")
    assert len(comment_gets(standin)) == 1
    shown = json.loads(r.stdout)
    assert shown["id"] == c1["id"] and len(shown["comments"]) == 20

    # A service that hands back the cursor it was asked with would be read for ever.
    standin.switch(comments_cursor_repeat=True)
    standin.reset()
    r = user.run("creations", "read", c1["id"], "--comments")
    assert r.returncode == 0, r.stderr
    assert len(comment_gets(standin)) == 2
    assert "\n200 comment(s):\n" in r.stdout


def test_markdown_view_and_files(user, standin):
    bare = creation(standin, title="Bare", tags=["a", "b"])
    r = user.run("creations", "read", bare["id"], "--format", "md", "--json")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "# Bare\n\nTags: a, b\n\n_This post ships no `post.md`; the above is its manifest._\n"

    site = creation(standin, title="Site", summary="What changed.")
    call(standin, "PUT", f"{site['id']}/files/index.html", b"<p>hi</p>", "text/html")
    call(standin, "PUT", f"{site['id']}/files/post.md", b"## Why\nBecause.\n", "application/octet-stream")
    r = user.run("creations", "read", site["id"], "--format", "md")
    assert r.stdout == "# Site\n\nWhat changed.\n\n---\n\n## Why\nBecause.\n"

    r = user.run("creations", "files", site["id"])
    assert r.returncode == 0, r.stderr
    assert "  index.html" + " " * 30 + "          9  the human view\n" in r.stdout
    assert "  post.md" + " " * 33 + "         16  the agent view\n" in r.stdout
    assert r.stdout.endswith(f"\nread one with: tarn artifact download {site['id']} <path> --output ./<file>\n")
    assert user.run("creations", "files", bare["id"]).stdout == "no files — this post is an abstract only\n"
    assert user.run("collection", "files", bare["id"], "--json").stdout == "[]\n"

    r = user.run("creations", "files")
    assert r.stderr == "error: usage: tarn collection files <creationId> [--json]\n"
    r = user.run("creations", "read", "nope")
    assert (r.returncode, r.stderr) == (1, "error: HTTP 404: not found\n")


def test_read_shows_the_channel_stamp_and_the_listing_rows(user, standin):
    stamped = int(time.time() * 1000) - 60_000
    c1 = creation(standin, title="Door", status="withdrawn", withdrawn={"by": "ann", "reason": "dup"},
                  channel={"id": "CH", "label": "help desk", "url": "https://ch.example/x", "guarded": True,
                           "sandboxed": True, "stamped_at": stamped})
    before = int(time.time() * 1000)
    r = user.run("creations", "read", c1["id"])
    after = int(time.time() * 1000)
    assert r.returncode == 0, r.stderr
    assert "  status    withdrawn\n  WITHDRAWN by ann — dup\n" in r.stdout
    assert '\n  channel   CH "help desk"\n  url       https://ch.example/x\n' in r.stdout
    # The age is read when tarn runs, somewhere between the two clocks taken around it.
    minutes = int(re.search(r"\n  as of     published (\d+)m ago — a STAMP, not a reading\.", r.stdout).group(1))
    assert (before - stamped) // 60_000 <= minutes <= (after - stamped) // 60_000

    creation(standin, title="Live", kind="app", tags=["ui"], snapshot="cover-only")
    r = user.run("creations")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Live  [app]\n     ")
    assert r.stdout.endswith("  #ui  (live-only)\n")
    assert "Door" not in r.stdout
    assert "⊘ Door  []" in user.run("creations", "ls", "--status", "any").stdout
