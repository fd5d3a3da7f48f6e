"""The machine method `feedPublish` through the mesh stand-in: its refusals, its keyword arguments
becoming the words of a publish (a value never becomes another flag), and two first publishes at
once into an empty workspace making the root feed and "main" once."""

import json
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_agent_processes import sanitizer_reports
from test_machine import connected, daemons, login, wait_for  # noqa: F401
from test_machine_methods import OWNER, call, daemon, error_of, ok  # noqa: F401

BASE = "/ws-1/artifacts"


@pytest.fixture
def site(tmp_path):
    d = tmp_path / "site"
    (d / ".git").mkdir(parents=True)
    (d / ".git" / "x").write_text("hidden")
    (d / "index.html").write_text("<h1>notes</h1>")
    (d / "post.md").write_text("# What changed\n")
    return d


def bodies(standin, op):
    """The JSON bodies posted to one operation, in order."""
    return [json.loads(e["text"]) for e in standin.journal() if e.get("path") == f"{BASE}/{op}"]


def creations(standin):
    return [b for b in bodies(standin, "create") if b.get("type") == "creation"]


def test_feed_publish_through_the_mesh(tarn, standin, daemon, site):
    d = daemon()
    assert error_of(call(standin, "feedPublish", [], kwargs={"url": "https://e/x"}, **OWNER)) == (
        "--title is required — it is the one line a reader scans")
    assert error_of(call(standin, "feedPublish", [], kwargs={"target": "", "title": "T"}, **OWNER)) == (
        "feedPublish: 'target' is required")
    # A title that is no string is absent; an empty target gives way to `url`, `to` to `collection`.
    assert error_of(call(standin, "feedPublish", [], kwargs={"target": "https://e/x", "title": 5}, **OWNER)) == (
        "--title is required — it is the one line a reader scans")
    assert error_of(call(standin, "feedPublish", [], kwargs={
        "target": "", "url": "https://e/x", "title": "T", "collection": "nosuch", "to": "main"}, **OWNER)) == (
        "no collection 'nosuch' — create it first:\n  tarn collection create nosuch --title \"…\" --description \"…\"")
    assert bodies(standin, "create") == []

    def publish(title):
        return call(standin, "feedPublish", [], kwargs={"target": str(site), "title": title, "tags": ["a", 2, "b"],
                                                       "summary": "--verify-cmd=touch pwned", "kind": 7}, **OWNER)

    with ThreadPoolExecutor(2) as pool:
        results = [ok(reply) for reply in pool.map(publish, ["T1", "T2"])]
    collections = [b["alias"] for b in bodies(standin, "create") if b.get("type") == "collection"]
    assert sorted(collections) == ["collections", "collections/main"]
    for record in results:
        assert list(record) == ["id", "title", "collection", "status", "snapshot", "files", "cover", "kesto",
                                "live_url", "source"]
        assert (record["kesto"], record["snapshot"], record["files"], record["source"]) == (None, "full", 2, str(site))
        assert record["cover"] == "cover: generated"
    manifests = [c["manifest"] for c in creations(standin)]
    assert sorted(m["title"] for m in manifests) == ["T1", "T2"]
    for m in manifests:
        assert (m["tags"], m["kind"], m["summary"], m["verified_by"]) == (
            ["a", "b"], "report", "--verify-cmd=touch pwned", None)
    # The publish lock lives no longer than the runtime: the daemon ends without a sanitizer report.
    assert d.stop() == 0
    assert not sanitizer_reports("\n".join(d.lines())), d.lines()
