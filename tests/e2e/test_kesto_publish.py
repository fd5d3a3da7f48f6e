"""`tarn collection publish --to-kesto` against the stand-in's kesto routes: the outward copy's
requests in order after the local publish, what it prints with and without --json, the provenance
file it uploads, and failures that stay contained while the local creation stands."""

import hashlib
import json

import pytest

from conftest import logged_in_client
from tokens import unsigned_jwt

ROOM = "/rooms/me/tarnkit-main"


@pytest.fixture
def user(tmp_path, standin):
    return logged_in_client(tmp_path, standin, unsigned_jwt(workspace="ws-1"))


@pytest.fixture
def site(tmp_path):
    d = tmp_path / "site"
    d.mkdir()
    (d / "index.html").write_text("<h1>hi</h1>")
    (d / "data.json").write_text('{"a": 1}')
    return d


def kesto_env(standin, **over):
    env = {"KESTO_SERVER": standin.url, "KESTO_TOKEN": "t", "KESTO_OWNER": "me", "KESTO_AGENT": None}
    env.update(over)
    return env


def kesto_requests(standin):
    return [e for e in standin.journal()
            if e.get("kind") == "http" and e["path"].startswith(("/rooms", "/creations"))]


def publish(user, tmp_path, standin, *extra, env=None):
    return user.run("collection", "publish", "./site", "--title", "T", "--summary", "S", "--kind", "app",
                    "--to-kesto", "--no-cover", *extra, cwd=str(tmp_path), env=env or kesto_env(standin))


def test_the_copy_follows_the_local_publish_in_order(user, standin, tmp_path, site):
    r = publish(user, tmp_path, standin, "--json")
    assert r.returncode == 0, r.stderr
    assert "→ kesto" not in r.stdout
    record = json.loads(r.stdout)
    cid = record["id"]
    assert record["kesto"] == {"id": "kc_1", "state": "Published", "room": "me/tarnkit-main", "files": 3,
                               "url": f"{standin.url}/creations/kc_1"}

    journal = standin.journal()
    seen = kesto_requests(standin)
    commit = next(i for i, e in enumerate(journal) if e.get("path") == "/ws-1/artifacts/commit")
    assert commit < journal.index(seen[0]), "the copy runs after the local publish"
    files = f"{ROOM}/files/creations/{cid}"
    got = [(e["method"], e["path"]) for e in seen]
    # The bundle's two files go in the directory's listing order, the provenance record after them.
    assert sorted(got[2:4]) == [("PUT", f"{files}/data.json"), ("PUT", f"{files}/index.html")]
    assert got[:2] + got[4:] == [
        ("POST", "/rooms"), ("POST", f"{ROOM}/invite"), ("PUT", f"{files}/provenance.json"),
        ("POST", "/creations/check"), ("POST", f"{ROOM}/creations"), ("POST", "/creations/kc_1/publish")]
    assert seen[0]["text"] == '{"room_id":"me/tarnkit-main","name":"tarnkit main","visibility":"private","ensure":true}'
    assert json.loads(seen[1]["text"]) == {"agents": ["me/assistant"]}
    assert all({k.lower(): v for k, v in e["headers"]}.get("content-type") == "application/octet-stream"
               for e in seen[2:5])
    submit = json.loads(seen[6]["text"])
    assert (submit["topic"], submit["type"], submit["source_dir"], submit["config"]) == (
        "T", "application", f"creations/{cid}", {"tarnkit_kind": "app"})
    assert json.loads(seen[5]["text"])["room_id"] == "me/tarnkit-main"

    prompt = "tarn collection publish --to-kesto: T"
    assert json.loads(seen[4]["text"]) == {
        "manifest_version": 1, "emitted_by": "ws-1", "creation": {"external_id": cid, "idempotency_key": cid},
        "human_seed": "publish 'T' to collection main", "agents": [],
        "prompt_chain": [{"seq": 0, "role": "user", "content_sha256": hashlib.sha256(prompt.encode()).hexdigest(),
                          "content": prompt}],
        "sources": [], "tool_calls": []}

    r = publish(user, tmp_path, standin)
    assert r.returncode == 0, r.stderr
    # The copy reports itself as it ends, before the publish prints its record.
    assert r.stdout.startswith(f"→ kesto: {standin.url}/creations/kc_1 (Published)\npublished T\n"), r.stdout


def failed_lines(message, cid):
    return (f"⚠ --to-kesto FAILED: {message}\n"
            f"  the creation IS published locally as {cid}; only the outward copy did not happen.\n")


@pytest.mark.parametrize("case", ["room 409", "submit 503", "url target", "no owner", "no token"])
def test_outward_failures_leave_the_publish_standing(user, standin, tmp_path, site, case):
    env, target, sent = kesto_env(standin), "./site", True
    if case == "room 409":
        standin.switch(kesto_fail={"room": {"status": 409, "body": {"error": "archived"}}})
        message = ("room 'me/tarnkit-main' exists but could not be ensured into — if it is ARCHIVED there is no "
                   "unarchive, and publishing for this collection needs a human. kesto said: archived")
    elif case == "submit 503":
        standin.switch(kesto_fail={"submit": {"status": 503}})
        message = ("kesto is rate-limiting or briefly unavailable (503). The creation IS published locally; re-run "
                   "with --to-kesto to push it outward.")
    elif case == "url target":
        target, sent = "https://example.com/y", False
        message = ("--to-kesto needs the published FILES: kesto serves a creation from a bundle, so a link-only or "
                   "url-only publish has nothing to send outward.")
    elif case == "no owner":
        env["KESTO_OWNER"], sent = "", False
        message = ("--kesto-owner (or KESTO_OWNER) is required: kesto scopes a room id by the owning namespace, and "
                   "a mismatch is a 403 rather than something it can resolve for us.")
    else:
        env["KESTO_TOKEN"], sent = None, False
        message = ("KESTO_TOKEN is not set. Publishing to kesto needs a user- or link-scoped token; "
                   "KESTO_INTERNAL_KEY is NOT a substitute (see the module header).")
    r = user.run("collection", "publish", target, "--title", "T", "--kind", "app", "--to-kesto", "--no-cover",
                 "--json", cwd=str(tmp_path), env=env)
    assert r.returncode == 0, r.stderr
    record = json.loads(r.stdout)
    assert record["kesto"] == {"error": message}
    assert r.stderr.endswith(failed_lines(message, record["id"])), r.stderr
    assert bool(kesto_requests(standin)) == sent


def test_the_pre_check_and_replies_speak_on_stderr(user, standin, tmp_path, site):
    standin.switch(kesto_fail={"check": {"status": 500, "body": {"error": "boom"}}},
                   kesto_submit_reply={"id": "kc_1", "_unknown_top_level": ["x", "y"]},
                   kesto_publish_reply={"id": "kc_1"})
    r = publish(user, tmp_path, standin)
    assert r.returncode == 0, r.stderr
    assert "⚠ kesto pre-check did not run (check failed (500): boom) — submitting without it\n" in r.stderr
    assert "kesto submit advisory: kesto did not recognise x, y: " in r.stderr
    assert r.stdout.startswith(f"→ kesto: {standin.url}/creations/kc_1 (Unknown {{ status: \"\" }})\n"), r.stdout

    standin.switch(kesto_fail={}, kesto_submit_reply={"id": "kc_1", "status": "rejected",
                                                      "hold_reason": {"message": "spam"}})
    r = publish(user, tmp_path, standin, "--json")
    assert json.loads(r.stdout)["kesto"] == {"error": "kesto refused it: spam"}

    # A page written out as a JSON string is refused before it is sent; the copy fails contained.
    (site / "page.html").write_text('"<p>a\\nb</p>"')
    r = publish(user, tmp_path, standin, "--json")
    assert r.returncode == 0
    assert json.loads(r.stdout)["kesto"]["error"].startswith("'page.html' looks JSON-SERIALISED rather than raw: ")
    assert not [e for e in kesto_requests(standin) if e["path"].endswith("/page.html")]
