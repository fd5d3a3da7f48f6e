"""`tarn collection` against the stand-in's artifact service: the help and the verb refusals, showing
one collection, listing collections (also across an organisation, with its paging) and listing and
searching creations. The state directory is logged in with a token naming ws-1."""

import json
import urllib.request

import pytest
from tokens import unsigned_jwt

TOKEN = unsigned_jwt(sub="u1")
HELP_BYTES = 9726


@pytest.fixture
def user(tarn, standin):
    with open(f"{tarn.home}/credentials.json", "w") as f:
        json.dump({"server": standin.url, "token": TOKEN}, f)
    return tarn


def create(standin, **body):
    """One artifact made in ws-1 straight through the service; its record."""
    req = urllib.request.Request(f"{standin.url}/ws-1/artifacts/create", data=json.dumps(body).encode(),
                                 method="POST", headers={"Authorization": f"Bearer {TOKEN}",
                                                         "content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def raws(standin, op):
    return [e["raw"] for e in standin.journal() if e.get("kind") == "http" and e["path"].endswith("/" + op)]


def test_help_and_verb_refusals(tarn, user):
    pages = [tarn.run(*words) for words in (["collection"], ["creations", "help"], ["collection", "--help"],
                                             ["collection", "-h"], ["creation", "--help"])]
    for r in pages:
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == pages[0].stdout
    assert len(pages[0].stdout.encode()) == HELP_BYTES
    assert pages[0].stdout.endswith("(needs the workspace bound to one)\n")

    r = user.run("collection", "Create", "x")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("error: usage: tarn collection <list|show|create|publish|creations|search|read|files|"
                        "comment|react|channel|withdraw> (got 'Create')\n")

    r = user.run("creations", "share", "x")
    assert r.returncode == 1
    assert r.stderr == ("error: `share` acts on a COLLECTION, not on a creation — run `tarn collection share …`.\n"
                        "`tarn creations …` takes the verbs that act on one creation: read, files, comment, react, "
                        "like, feedback, channel, withdraw, retract, review, claim, verify, release, cited-by, "
                        "citedby, cover\n")

    # No --help hook on a verb: `subscribe --help` is `subscribe` without its subject.
    r = user.run("collection", "subscribe", "--help")
    assert (r.returncode, r.stderr) == (1, "error: usage: tarn collection subscribe <slug|id> [--workspace <ws>]\n")


def test_credentials_come_before_the_subject(tarn, standin):
    for words in (["collection", "show"], ["creations", "read"], ["collection", "create", "x"]):
        r = tarn.run(*words)
        assert r.returncode == 1
        assert r.stderr == "error: not logged in — run `tarn login` first, or pass --token\n"
    assert not [e for e in standin.journal() if e.get("kind") == "http"]


def test_show_reads_by_alias_then_by_id(user, standin):
    notes = create(standin, alias="collections/notes", type="collection", manifest={"title": "Notes"}, config={
        "is_collection": True, "guidelines": " \n\n", "collection_schema": {
            "required": ["title"], "properties": {
                "title": {"type": "string", "minLength": 3, "maxLength": 120, "description": "What this is, in one line."},
                "kind": {"type": "string", "enum": ["report", "app", "slides", "dashboard", "dataset", "note", "task",
                                                   "negative"]}}}})
    standin.reset()
    r = user.run("collection", "show", "collections/notes")
    assert r.returncode == 0, r.stderr
    assert raws(standin, "read") == ["/ws-1/artifacts/read?artifact_id=collections%2Fnotes",
                                     f"/ws-1/artifacts/read?artifact_id={notes['id']}"]
    lines = r.stdout.splitlines()
    for line in ("  ref      collections/notes", "  cover    none", "  title (required)  What this is, in one line.",
                 "      length: 3-120 characters",
                 "  --kind must be one of: report | app | slides | dashboard | dataset | note | task | negative"):
        assert line in lines
    assert "Instructions for authors" not in r.stdout

    r = user.run("collection", "show", "notes", "--json")
    assert r.stdout.startswith('{\n  "id": ') and json.loads(r.stdout)["alias"] == "collections/notes"

    r = user.run("collection", "show", "nope")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: no collection 'nope' — create it with: tarn collection create nope --title \"…\"\n"


def test_list_in_the_workspace(user, standin):
    empty = "no collections yet — create one with: tarn collection create main --title \"Main\"\n"
    # An empty --org is no organisation: the workspace listing answers.
    r = user.run("collection", "list", "--org=")
    assert (r.returncode, r.stdout) == (0, empty)
    # A flag before the verb leaves the verb alone.
    assert user.run("collection", "--json", "ls").stdout == "[]\n"

    create(standin, alias="collections", type="collection")
    notes = create(standin, alias="collections/notes", type="collection",
                   manifest={"title": "Notes", "icon": "📝", "description": "Team notes.\nMore."})
    create(standin, type="creation", parent_id=notes["id"], manifest={"title": "A"})
    create(standin, type="creation", parent_id=notes["id"], manifest={"title": "B", "status": "submitted"})
    r = user.run("collection", "list")
    assert r.stdout == ("📝 notes                     1 creations   1 awaiting review\n"
                        "    Notes\n"
                        "    Team notes.\n")


def test_list_across_an_organisation_pages_with_its_cursors(user, standin):
    standin.switch(org_replies={"collections": {"body": {
        "items": [{"alias": "collections/notes", "post_count": 4, "workspace": "w1", "manifest": {"title": "Notes"}},
                  {"alias": "collections/ops", "manifest": {"icon": "🛠", "description": "Runbooks"}}],
        "workspaces": {"scanned": 2, "total": 5, "unavailable": ["w3"]}, "complete": False, "cursors": {"a": 1}}}})
    r = user.run("collection", "list", "--org", "acme")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("• notes                     4 creations   @w1\n"
                        "    Notes\n"
                        "🛠 ops                       0 creations   @?\n"
                        "    ops\n"
                        "    Runbooks\n"
                        "⚠ 2 of 5 workspaces asked — this org is larger than one request reaches.\n"
                        "⚠ 1 workspace(s) did not answer and are MISSING from this list: w3\n"
                        "more: --cursor '{\"a\":1}'\n")
    standin.reset()
    assert user.run("collection", "list", "--org", "acme", "--cursor", '{"a":1}', "--limit", "5").returncode == 0
    [sent] = [e for e in standin.journal() if e.get("kind") == "http"]
    assert sent["path"] == "/orgs/acme/collections"
    assert json.loads(sent["text"]) == {"limit": 5, "cursors": {"a": 1}}

    standin.switch(org_replies={"collections": {"status": 200, "body": {"error": "no such organization"}}})
    r = user.run("collection", "list", "--org", "acme")
    assert (r.returncode, r.stderr) == (1, "error: collections: no such organization\n")


def test_creations_listing_and_search(user, standin):
    r = user.run("collection", "creations", "--since", "3w")
    assert (r.returncode, r.stderr) == (1, "error: invalid --since '3w' — use 30m, 24h, 7d, or an epoch-ms value\n")
    assert not [e for e in standin.journal() if e.get("kind") == "http"]

    # JSON is the service's reply and nothing else, also when it lists nothing.
    assert user.run("collection", "creations", "--json").stdout == '{\n  "items": []\n}\n'
    r = user.run("collection", "search", "pdf", "--tag", "a", "--tags", "b")
    assert (r.returncode, r.stdout) == (0, 'nothing published matching "pdf"\n')
    assert raws(standin, "creations_list")[-1] == "/ws-1/artifacts/creations_list?q=pdf&tags=a&tags=b"
    r = user.run("collection", "search")
    assert r.stderr == 'error: usage: tarn collection search "<query>" [--in <slug>] [--json]\n'

    notes = create(standin, alias="collections/notes", type="collection")
    for n in range(3):
        create(standin, type="creation", parent_id=notes["id"],
               manifest={"title": f"Report {n}", "kind": "report", "summary": "PDF export", "tags": ["pdf"]})
    r = user.run("creations", "list", "notes", "--limit", "2")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("Report ") == 2
    assert r.stdout.endswith("more: tarn collection creations --cursor o2\n")
    assert raws(standin, "creations_list")[-1] == "/ws-1/artifacts/creations_list?collection=notes&limit=2"
    assert "Report 0  [report]\n   PDF export\n" in user.run("collection", "find", "pdf export").stdout

    standin.switch(org_replies={"creations": {"body": {"items": [], "complete": True}}})
    r = user.run("collection", "search", "pdf", "--org", "acme", "--since", "1700000000000")
    assert r.stdout == 'nothing published across acme matching "pdf"\n'
    assert json.loads(standin.journal()[-1]["text"]) == {"q": "pdf", "since": 1700000000000}
