"""Making and running a collection against the stand-in's artifact service: create with its defaults
and refusals, edit, grants (share, team, visibility), guidelines, the post schema and the status
view, and a failed re-read that must leave the stored collection untouched."""

import json

import pytest
from tokens import unsigned_jwt

TOKEN = unsigned_jwt(sub="u1", workspace="ws-1")
DESCRIPTION = "Every shipped change, with its reason, for people who run it."


@pytest.fixture
def user(tarn, standin):
    with open(f"{tarn.home}/credentials.json", "w") as f:
        json.dump({"server": standin.url, "token": TOKEN}, f)
    return tarn


def bodies(standin, op):
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e["path"] == f"/ws-1/artifacts/{op}"]


def ok(r):
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    return r.stdout


def fails(r, message):
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: {message}\n")


def config(user, slug="notes"):
    r = user.run("collection", "show", slug, "--json")
    return json.loads(ok(r))["config"]


@pytest.fixture
def notes(user, standin):
    ok(user.run("collection", "create", "notes", "--title", "Team notes", "--description", DESCRIPTION,
                "--no-cover"))
    standin.reset()
    return user


def test_create_sends_the_defaults_in_order(user, standin, tmp_path):
    out = ok(user.run("collection", "create", "  Release Notes! ", "--title", "Release notes",
                      "--description", DESCRIPTION))
    [body] = bodies(standin, "create")[-1:]
    assert out.splitlines()[0].startswith("created collection collections/release-notes (art-")
    assert out.splitlines()[1:] == ["  cover: generated"]
    assert list(body) == ["alias", "type", "parent_id", "manifest", "config"]
    assert list(body["config"]) == ["is_collection", "collection_schema", "style", "guidelines"]
    guidelines = body["config"]["guidelines"]
    assert len(guidelines.encode()) == 1175 and guidelines.startswith("## What belongs here")
    assert set(body["config"]["style"]) == {"prompt", "negative"}
    assert body["manifest"] == {"title": "Release notes", "description": DESCRIPTION, "icon": "",
                                "audience": "both", "submit": "open", "review": "post"}

    standin.reset()
    (tmp_path / "f.png").write_bytes(b"png")
    out = ok(user.run("collection", "create", "open", "--title", "Open notes", "--description", DESCRIPTION,
                      "--public", "--no-cover", "--cover", str(tmp_path / "f.png")))
    assert bodies(standin, "create")[-1]["visibility"] == "public"
    assert not [e for e in standin.journal() if "cover" in e.get("path", "")]
    assert out.splitlines()[1:] == ["  visibility: public — anyone with the URL can read it, and every post in it"]


def test_create_refusals(user, tarn, standin, tmp_path):
    fails(user.run("collection", "create", "x", "--title", "x"),
          "--title is required, and must be a NAME rather than the slug.\n"
          "  \"x\" is the address; give it something a person would say aloud:\n"
          "  tarn collection create x --title \"Release Notes\" --description \"…\"")
    r = user.run("collection", "create", "short", "--title", "Short", "--description", "ten chars!")
    assert r.returncode == 1 and r.stderr.startswith("error: HTTP 400: ") and "description" in r.stderr
    fails(user.run("collection", "edit", "nope"),
          "no collection 'nope' — create it with: tarn collection create nope --title \"…\"")

    standin.reset()
    # No login at all: the audience word is refused before the credentials are looked for.
    fails(tarn.run("collection", "create", "x", "--audience", "everyone", env={"TARN_HOME": str(tmp_path)}),
          "invalid --audience 'everyone' — use one of: humans | agents | both")
    assert not [e for e in standin.journal() if e.get("kind") == "http"]


def test_edit_keeps_what_it_was_not_given(notes, standin):
    out = ok(notes.run("collection", "edit", "collections/notes", "--icon", "📓"))
    assert out == "updated collection collections/notes\n"
    [body] = bodies(standin, "edit")
    assert body["manifest"]["title"] == "Team notes" and body["manifest"]["icon"] == "📓"
    assert body["manifest"]["description"] == DESCRIPTION


def test_share_and_team(notes, standin):
    out = ok(notes.run("collection", "share", "notes", "--with", "ops, qa,,docs"))
    assert out == ("collection collections/notes permissions:\n"
                   + "".join(f"  {n:<28} r\n" for n in ("ops", "qa", "docs"))
                   + "\ncreations, archives and discussion in this collection follow this grant.\n")
    standin.reset()
    fails(notes.run("collection", "share", "notes", "--with", "*", "--role", "moderator"),
          "'*' addresses an unbounded audience and may not be granted 'rw' — grant write access to a named user "
          "or role instead")
    fails(notes.run("collection", "share", "notes", "--with", "ops", "--role", "admin"),
          "invalid --role 'admin' — use 'reader' or 'moderator'")
    fails(notes.run("collection", "team", "notes", "--add", "*", "--as", "editor"),
          "'*' addresses everyone and may only be granted reader")
    assert bodies(standin, "edit") == []

    out = ok(notes.run("collection", "team", "notes", "--add", "ops"))
    assert f"\n  {'ops':<44} editor     — publish, moderate, review, edit the guidelines\n" in out
    # ops keeps its place when its code changes; the others stay granted.
    assert config(notes)["permissions"] == {"ops": "rw", "qa": "r", "docs": "r"}
    assert list(config(notes)["permissions"]) == ["ops", "qa", "docs"]

    # A removed grantee's place goes to the last one; a name never granted is ignored.
    out = ok(notes.run("collection", "share", "notes", "--revoke", "ops,nobody"))
    assert list(config(notes)["permissions"]) == ["docs", "qa"]
    out = ok(notes.run("collection", "team", "notes", "--remove", "qa", "--json"))
    assert json.loads(out) == {"collection": "collections/notes", "team": {"docs": "r"}}


def test_visibility_words(notes, standin):
    ok(notes.run("collection", "visibility", "notes", "unlisted"))
    assert ok(notes.run("collection", "visibility", "notes")) == (
        "collections/notes: unlisted\n  readable by anyone — including people with no account\n")

    ok(notes.run("collection", "share", "notes", "--with", "a,b"))
    ok(notes.run("collection", "visibility", "notes", "workspace"))
    assert ok(notes.run("collection", "visibility", "notes")) == "collections/notes: shared\n"

    standin.reset()
    r = notes.run("collection", "visibility", "notes", "org")
    assert r.returncode == 1
    assert r.stderr.startswith("error: this workspace (ws-1) does not belong to an organization")
    assert bodies(standin, "edit") == []

    standin.switch(org_of_workspace={"ws-1": "o1"})
    ok(notes.run("collection", "visibility", "notes", "org"))
    assert config(notes)["permissions"]["org:o1"] == "r"
    assert json.loads(ok(notes.run("collection", "visibility", "notes", "--json")))["visibility"] == "org"

    fails(notes.run("collection", "visibility", "notes", "Public"),
          "invalid visibility 'Public' — use one of: workspace | shared | org | unlisted | public")


def test_guidelines_and_schema(notes, standin, tmp_path):
    out = ok(notes.run("collection", "guidelines", "notes", "héllo"))
    assert out == "collections/notes: guidelines updated (5 chars)\n"
    assert ok(notes.run("collection", "guidelines", "notes")) == "héllo\n"

    (tmp_path / "bad.json").write_text("{not json")
    standin.reset()
    r = notes.run("collection", "schema", "notes", "--file", str(tmp_path / "bad.json"))
    assert r.returncode == 1 and r.stderr.startswith("error: ")
    assert bodies(standin, "edit") == []

    default = json.loads(ok(notes.run("collection", "schema", "notes")))
    assert "kind" in default["properties"]
    (tmp_path / "n.json").write_text("42")
    ok(notes.run("collection", "schema", "notes", "--file", str(tmp_path / "n.json")))
    assert ok(notes.run("collection", "schema", "notes")) == "42\n"


def test_status_counts_the_latest_sample(notes, standin):
    rows = [{"created_by": f"author-{i % 10}", "comment_count": 1} for i in range(200)]
    standin.switch(artifacts_fail={"creations_list": {"body": {
        "items": rows, "counts": {"published": 250, "submitted": 3, "withdrawn": 0}}}})
    out = json.loads(ok(notes.run("collection", "status", "notes", "--json")))
    assert (out["is_sample"], out["authors"], out["has_guidelines"], out["has_schema"]) == (True, 10, True, True)
    text = ok(notes.run("collection", "status", "notes")).splitlines()
    assert "  comments    200 (in the latest 200)" in text
    assert [line for line in text if line.startswith("      ")] == [
        f"      {'author-' + str(i):<44} 20" for i in range(8)]
    assert not [line for line in text if "withdrawn" in line]
    [query] = [e["raw"] for e in standin.journal() if e.get("path", "").endswith("/creations_list")][:1]
    assert query.endswith("creations_list?collection=notes&status=any&limit=200")


def test_cover_names_a_collection_or_a_creation(notes, standin):
    [notes_id] = [json.loads(ok(notes.run("collection", "show", "notes", "--json")))["id"]]
    standin.reset()
    assert ok(notes.run("collection", "cover", "notes")) == "collections/notes: cover: generated\n"
    assert ok(notes.run("collection", "cover", "C9")) == "C9: cover: generated\n"
    covers = [e["raw"] for e in standin.journal() if e.get("path", "").endswith("/cover")]
    assert covers == [f"/ws-1/artifacts/{notes_id}/cover", "/ws-1/artifacts/C9/cover"]


def test_a_failed_reread_writes_nothing(notes, standin):
    ok(notes.run("collection", "visibility", "notes", "public"))
    ok(notes.run("collection", "share", "notes", "--with", "mod", "--role", "moderator"))
    before = config(notes)["permissions"]
    standin.reset()
    # The first read resolves the name; the second, the re-read before the write, fails once.
    standin.switch(artifacts_fail={"read": {"status": 502, "body": {"error": "bad gateway"}, "after": 1, "times": 1}})
    r = notes.run("collection", "share", "notes", "--with", "ops")
    assert r.returncode == 1 and r.stderr.startswith("error: HTTP 502: "), r.stderr
    assert bodies(standin, "edit") == []
    standin.switch(artifacts_fail={})
    assert config(notes)["permissions"] == before == {"*": "r", "mod": "rw"}
