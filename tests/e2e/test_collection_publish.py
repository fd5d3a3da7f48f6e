"""`tarn collection publish` against the stand-in's artifact service: the first publish making the
root feed and "main", the manifest and the requests in their order, URL and note targets, the
refusals, a daemon's served mounts, session links and the verify record."""

import json
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import logged_in_client
from test_collection_publish_mesh import BASE, bodies, creations, site  # noqa: F401
from test_machine import connected, daemons, login, wait_for  # noqa: F401
from test_machine_methods import daemon  # noqa: F401
from tokens import unsigned_jwt

MANIFEST_KEYS = ["title", "summary", "kind", "status", "withdrawn", "tags", "cover", "live_url", "snapshot", "cites",
                 "thread", "supersedes", "origin", "channel", "feedback", "verified_by", "published_at"]
FAKE_DAEMON = os.path.join(os.path.dirname(__file__), "..", "standins", "fake_daemon.py")


@pytest.fixture
def user(tmp_path, standin):
    return logged_in_client(tmp_path, standin, unsigned_jwt(workspace="ws-1"))


def requests(standin):
    """(method, path and query as sent) of every artifact request, in order."""
    return [(e["method"], e["raw"]) for e in standin.journal() if e.get("path", "").startswith(BASE)]


def content_type(entry):
    return {k.lower(): v for k, v in entry["headers"]}.get("content-type")


def test_first_publish_makes_the_feed_and_main_then_a_second_only_the_creation(user, standin, tmp_path, site):
    r = user.run("collection", "publish", "./site", "--title", "Release notes", "--summary",
                 "What changed and why it matters", "--no-cover", cwd=str(tmp_path))
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    creation = creations(standin)[0]
    feed, main = [b for b in bodies(standin, "create") if b.get("type") == "collection"]
    made = requests(standin)
    main_id = "art-2"
    post_id = r.stdout.splitlines()[2].split()[-1]
    assert r.stdout == ("published Release notes\n  collection:  collections/main\n"
                        f"  post:     {post_id}\n  archived: 2 files from ./site\n")
    listed = [n for n in os.listdir(site) if not n.startswith(".")]
    assert made == [("GET", f"{BASE}/read?artifact_id=collections%2Fmain"),
                    ("GET", f"{BASE}/read?artifact_id=collections"),
                    ("POST", f"{BASE}/create"), ("POST", f"{BASE}/create"),
                    ("GET", f"{BASE}/read?artifact_id={main_id}"),
                    ("POST", f"{BASE}/create")] + [
                   ("PUT", f"{BASE}/{post_id}/files/{name}") for name in listed] + [("POST", f"{BASE}/commit")]
    puts = {e["path"].rsplit("/", 1)[1]: content_type(e) for e in standin.journal() if e.get("method") == "PUT"}
    assert puts == {"index.html": "text/html", "post.md": "application/octet-stream"}
    assert bodies(standin, "commit") == [{"artifact_id": post_id}]

    assert feed["alias"] == "collections" and feed["manifest"] == {
        "title": "Feed", "description": "Published deliverables, by collection."}
    assert main == {"alias": "collections/main", "type": "collection", "parent_id": "art-1",
                    "manifest": {"title": "Main", "description": "The workspace's default collection.", "icon": "",
                                 "audience": "both", "submit": "open", "review": "post"}}
    assert list(creation) == ["type", "parent_id", "manifest"] and creation["parent_id"] == main_id
    manifest = creation["manifest"]
    assert list(manifest) == MANIFEST_KEYS
    assert {k: v for k, v in manifest.items() if k != "published_at"} == {
        "title": "Release notes", "summary": "What changed and why it matters", "kind": "report",
        "status": "published", "withdrawn": None, "tags": [], "cover": None, "live_url": None, "snapshot": "full",
        "cites": [], "thread": None, "supersedes": None, "origin": {"sessionId": None, "agent": None},
        "channel": None, "feedback": None, "verified_by": None}

    standin.reset()
    r = user.run("collection", "post", str(site), "--title", "Again", "--tags", "a, b,,c ", "--tag", "x",
                 "--no-feedback", "--kind", "", "--json", cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert [b.get("type") for b in bodies(standin, "create")] == ["creation"]
    manifest = creations(standin)[0]["manifest"]
    assert (manifest["tags"], manifest["feedback"], manifest["kind"]) == (["a", "b", "c"], False, "report")
    record = json.loads(r.stdout)
    assert list(record) == ["id", "title", "collection", "status", "snapshot", "files", "cover", "kesto", "live_url",
                            "source"]
    # Without --no-cover the cover is asked for once the files are committed.
    assert record["cover"] == "cover: generated" and requests(standin)[-1] == (
        "POST", f"{BASE}/{record['id']}/cover")


def test_urls_notes_refusals_and_contained_failures(user, standin, tmp_path):
    r = user.run("collection", "publish", "https://example.com/x", "--title", "T", "--json", cwd=str(tmp_path))
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    record = json.loads(r.stdout)
    assert {k: record[k] for k in ("snapshot", "files", "cover", "kesto", "live_url", "source")} == {
        "snapshot": "cover-only", "files": 0, "cover": "cover: generated", "kesto": None,
        "live_url": "https://example.com/x", "source": ""}
    cover = [e for e in standin.journal() if e.get("path") == f"{BASE}/{record['id']}/cover"]
    assert [(e["method"], e["text"]) for e in cover] == [("POST", "{}")]
    assert bodies(standin, "commit") == []

    r = user.run("collection", "publish", "./nosuchdir", "--title", "T", "--no-cover", cwd=str(tmp_path))
    assert r.returncode == 0 and r.stdout.endswith("  archived: nothing — this post is a note\n"), r.stdout
    assert creations(standin)[-1]["manifest"]["snapshot"] == "none"

    # A failed cover request is only noted; --to-kesto fails outward and the publish still stands.
    standin.switch(artifacts_fail={"cover": {"status": 500, "body": {"error": "no painter"}}})
    r = user.run("collection", "publish", "https://example.com/y", "--title", "T", "--to-kesto", "--json",
                 env={"KESTO_OWNER": "me", "KESTO_TOKEN": "t"})
    assert r.returncode == 0, r.stderr
    record = json.loads(r.stdout)
    assert record["cover"] == "cover: not generated (HTTP 500: no painter)"
    no_files = ("--to-kesto needs the published FILES: kesto serves a creation from a bundle, so a link-only or "
                "url-only publish has nothing to send outward.")
    assert record["kesto"] == {"error": no_files}
    assert r.stderr == (f"⚠ --to-kesto FAILED: {no_files}\n"
                        f"  the creation IS published locally as {record['id']}; only the outward copy did not "
                        "happen.\n")
    standin.switch(artifacts_fail={"cover": {"status": 200, "body": {"error": "style missing"}}})
    r = user.run("collection", "publish", "https://example.com/y", "--title", "T", "--json")
    assert json.loads(r.stdout)["cover"] == "cover: not generated (style missing)"

    made = len(bodies(standin, "create"))
    posts = len(creations(standin))
    kinds = "report | app | slides | dashboard | dataset | note | task | negative"
    for args, message in (
            (["--to", "nosuch"], "no collection 'nosuch' — create it first:\n  tarn collection create nosuch "
                                 "--title \"…\" --description \"…\""),
            (["--kind", "video"], f"invalid --kind 'video' — use one of: {kinds}\nthe target collection may allow "
                                  "FEWER than these; `tarn collection show <slug>` prints the set it accepts"),
            (["--kind", "video", "--to", "notes"], f"invalid --kind 'video' — use one of: {kinds}\nthe target "
                                                   "collection may allow FEWER than these; `tarn collection show "
                                                   "notes` prints the set it accepts"),
            (["--channel", "nope"], "no channel `nope` in this session directory — `tarn channel list` shows what "
                                    "is here"),
            (["--title", ""], "--title is required — it is the one line a reader scans")):
        r = user.run("collection", "publish", "https://example.com/z", "--title", "T", *args, cwd=str(tmp_path))
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: {message}\n"), args
    r = user.run("collection", "publish", "--title", "T")
    assert r.stderr == ('error: usage: tarn collection publish <linkId|url|./dir> --title "…" [--summary "…"] '
                        '[--to <collection>]\n')
    assert len(bodies(standin, "create")) == made

    # A directory of hidden files only is refused once the creation exists; it stays, uncommitted.
    hidden = tmp_path / "hidden"
    (hidden / ".git").mkdir(parents=True)
    (hidden / ".env").write_text("SECRET=1")
    r = user.run("collection", "publish", "./hidden", "--title", "T", "--no-cover", cwd=str(tmp_path))
    assert (r.returncode, r.stderr) == (1, "error: ./hidden holds no files — nothing to archive\n")
    assert len(creations(standin)) == posts + 1 and not [e for e in standin.journal() if e.get("method") == "PUT"]

    # A folder holding a link out of it is refused by the link's path; nothing is uploaded.
    leaky = tmp_path / "leaky"
    leaky.mkdir()
    (leaky / "page.html").write_text("<p>")
    (tmp_path / "private.txt").write_text("not for publishing")
    os.symlink(tmp_path / "private.txt", leaky / "notes.txt")
    r = user.run("collection", "publish", "./leaky", "--title", "T", "--no-cover", cwd=str(tmp_path))
    assert r.returncode == 1 and r.stderr.startswith(
        "error: ./leaky/notes.txt: is a link out of the folder (to "), r.stderr
    assert not [e for e in standin.journal() if e.get("method") == "PUT"]


def test_verify_record_and_a_cover_file(user, standin, tmp_path):
    art = tmp_path / "art"
    art.mkdir()
    (art / "shot.png").write_bytes(b"\x89PNG")
    r = user.run("collection", "publish", "https://example.com/x", "--title", "T", "--verify-cmd",
                 "echo broken; false", "--cover", "./art/shot.png", "--json", cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith('⚠ verify-cmd FAILED — publishing with result:"fail"\n'), r.stderr
    assert "broken" in r.stderr
    record = json.loads(r.stdout)
    assert (record["files"], record["cover"]) == (1, None)
    manifest = creations(standin)[0]["manifest"]
    verified = manifest["verified_by"]
    assert list(verified) == ["cmd", "tree", "dirty", "result", "at"]
    assert {k: verified[k] for k in ("cmd", "tree", "dirty", "result")} == {
        "cmd": "echo broken; false", "tree": None, "dirty": None, "result": "fail"}
    assert verified["at"] >= manifest["published_at"] and manifest["cover"] == "shot.png"
    put = [e for e in standin.journal() if e.get("method") == "PUT"]
    assert [(e["raw"], content_type(e)) for e in put] == [
        (f"{BASE}/{record['id']}/files/shot.png", "image/png")]
    assert bodies(standin, "commit") == [{"artifact_id": record["id"]}]
    assert not [e for e in standin.journal() if e.get("path", "").endswith("/cover")]


def serve_list_reply(home, reply):
    """A fake daemon on the client's control endpoint answering every request with `reply`."""
    return subprocess.Popen(["/usr/bin/python3", FAKE_DAEMON, "--socket", os.path.join(home, "daemon.sock"), "--journal",
                             os.path.join(home, "fake-journal"), "--mode", "reply", "--reply", json.dumps(reply) + "\n"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def test_a_served_mount_with_no_directory_and_no_daemon(user, standin, tmp_path, site):
    fake = serve_list_reply(user.home, {"ok": True, "mounts": [
        {"name": "site", "directory": " / ", "url": "https://site.example/"}]})
    try:
        assert fake.stdout.readline()
        r = user.run("collection", "publish", "site", "--title", "T", "--json", cwd=str(tmp_path))
        assert r.returncode == 0, r.stderr
        record = json.loads(r.stdout)
        assert (record["snapshot"], record["live_url"], record["source"]) == (
            "cover-only", "https://site.example/", "")
        assert open(os.path.join(user.home, "fake-journal")).read() == '{"cmd":"serve_list"}\n'
    finally:
        fake.stdin.close()
        fake.wait()
    # No daemon at all: the word is a path.
    r = user.run("collection", "publish", "site", "--title", "T", "--json", "--no-cover", cwd=str(tmp_path))
    record = json.loads(r.stdout)
    assert (record["snapshot"], record["live_url"], record["source"], record["files"]) == ("full", None, "site", 2)


def served(tarn, tmp_path, site):
    r = tarn.run("serve", "site", str(site), cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    row = [m for m in json.loads(tarn.run("serve", "list", "--json").stdout) if m["name"] == "site"][0]
    return row["url"]


def test_served_mounts_and_session_links(tarn, standin, daemon, tmp_path, site):
    daemon()
    url = served(tarn, tmp_path, site)
    r = tarn.run("collection", "publish", "site", "--title", "T", "--json", "--no-cover", cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    record = json.loads(r.stdout)
    assert (record["snapshot"], record["live_url"], record["source"], record["files"]) == ("full", url, str(site), 2)

    folder = tmp_path / "work"
    config = folder / ".tarnkit" / "s-1" / "config.json"
    config.parent.mkdir(parents=True)
    links = [{"id": "L1", "label": "Site docs", "url": "https://docs.example/", "owns": {"kind": "serve",
                                                                                       "name": "site"}},
             {"id": "L2", "label": "Other", "url": "https://other.example/"}]
    config.write_text(json.dumps({"title": "t", "session_links": links, "after": 1}))
    env = {"TARNKIT_SESSION_ID": "s-1", "TARNKIT_SESSION_DIR": str(folder), "TARNKIT_AGENT": "claude"}
    with ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(lambda word: tarn.run("collection", "publish", word, "--json", "--no-cover", env=env,
                                                   cwd=str(tmp_path)), ["Site docs", "L2"]))
    for r in runs:
        assert r.returncode == 0, r.stderr
    docs, other = (json.loads(r.stdout) for r in runs)
    assert (docs["title"], docs["snapshot"], docs["live_url"], docs["source"], docs["files"]) == (
        "Site docs", "full", "https://docs.example/", str(site), 2)
    assert (other["title"], other["snapshot"]) == ("Other", "cover-only")
    stored = json.loads(config.read_text())
    assert list(stored) == ["title", "session_links", "after"]
    assert [link.get("published") for link in stored["session_links"]] == [docs["id"], other["id"]]
    assert [{k: v for k, v in link.items() if k != "published"} for link in stored["session_links"]] == links
    origins = [c["manifest"]["origin"] for c in creations(standin)[-2:]]
    assert origins == [{"sessionId": "s-1", "agent": "claude"}] * 2
