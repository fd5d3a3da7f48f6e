"""`tarn collection cohorts` and `digest` against the stand-in's artifact service: the cohort
collections of a goal made once under the root feed, left alone after, the --k range, and a failing
read that must not become a second collection; digests of what the other cohorts verified, shown by
--dry-run, written into each cohort and superseding the last of their thread."""

import json
import time
import urllib.request

import pytest
from tokens import unsigned_jwt

TOKEN = unsigned_jwt(sub="u1")
HINT = ("\nassign each agent ONE cohort, and cross-pollinate on a schedule:\n"
        "  tarn collection digest fix-login-flow          # run it once, by hand, to see what it carries\n"
        "  tarn workflow add fix-login-flow-digest --on schedule --cron \"*/47 * * * *\" "
        "--run \"tarn collection digest fix-login-flow\"\n")


@pytest.fixture
def user(tarn, standin):
    with open(f"{tarn.home}/credentials.json", "w") as f:
        json.dump({"server": standin.url, "token": TOKEN}, f)
    return tarn


def requests(standin):
    return [e for e in standin.journal() if e.get("kind") == "http"]


def creates(standin):
    return [json.loads(e["text"]) for e in requests(standin) if e["path"] == "/ws-1/artifacts/create"]


def test_cohorts_are_made_once(user, standin):
    r = user.run("collection", "cohorts", "Fix Login Flow", "--k", "3")
    assert (r.returncode, r.stderr) == (0, "")
    made = creates(standin)
    feed, cohorts = made[0], made[1:]
    assert feed["alias"] == "collections"
    assert [c["alias"] for c in cohorts] == [f"collections/fix-login-flow-c{i}" for i in (1, 2, 3)]
    for i, c in enumerate(cohorts, 1):
        assert list(c) == ["alias", "type", "parent_id", "config", "manifest"]
        assert c["parent_id"] == "art-1"
        assert list(c["config"]) == ["is_collection", "collection_schema", "style"]
        assert c["manifest"] == {
            "title": f"fix-login-flow · cohort {i}",
            "description": f"Cohort {i} of 3 working the goal 'fix-login-flow'. Read THIS collection before starting; "
                           "the other cohorts reach you as digest creations, not as a firehose.",
            "goal": "fix-login-flow", "cohort": f"c{i}", "cohort_of": 3}
    assert r.stdout == ("goal 'fix-login-flow' across 3 cohorts:\n  fix-login-flow-c1  art-2\n"
                        "  fix-login-flow-c2  art-3\n  fix-login-flow-c3  art-4\n" + HINT)

    standin.reset()
    r = user.run("collection", "cohort", "fix-login-flow", "--k", "3")
    assert (r.returncode, r.stderr) == (0, "")
    assert creates(standin) == []
    assert r.stdout == ("goal 'fix-login-flow' across 3 cohorts:\n"
                        + "".join(f"  fix-login-flow-c{i}  (already exists — left alone)\n" for i in (1, 2, 3)) + HINT)


def test_k_is_checked_before_anything_is_sent(user, standin):
    for k in ("1", "13"):
        r = user.run("collection", "cohorts", "g", "--k", k)
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == f"error: --k must be between 2 and 12 (got {k}); each cohort wants ~16-32 agents\n"
    assert requests(standin) == []

    r = user.run("collection", "cohorts", "g", "--k", "abc")
    assert r.returncode == 0, r.stderr
    assert [c["alias"] for c in creates(standin)][1:] == [f"collections/g-c{i}" for i in (1, 2, 3, 4)]


def test_a_read_that_fails_creates_nothing(user, standin):
    # The feed's read and c1's pass; c2's answers 502.
    standin.switch(artifacts_fail={"read": {"after": 2, "times": 1, "status": 502, "body": {"error": "busy"}}})
    r = user.run("collection", "cohorts", "fix-login-flow", "--k", "3")
    assert r.returncode == 1
    assert "502" in r.stderr
    assert [c["alias"] for c in creates(standin)] == ["collections", "collections/fix-login-flow-c1"]


# --- digest ------------------------------------------------------------------------------------------

def post(standin, **body):
    """One artifact made in ws-1 straight through the service; its record."""
    return json.loads(urllib.request.urlopen(urllib.request.Request(
        f"{standin.url}/ws-1/artifacts/create", data=json.dumps(body).encode(), method="POST",
        headers={"Authorization": f"Bearer {TOKEN}", "content-type": "application/json"}), timeout=10).read())


def finding(standin, cohort, title, result="pass", kind="report", age_ms=0):
    return post(standin, type="creation", parent_id=f"collections/fix-login-flow-{cohort}", manifest={
        "title": title, "summary": "what changed and why it matters", "kind": kind,
        "verified_by": {"cmd": "true", "result": result}, "published_at": int(time.time() * 1000) - age_ms})["id"]


@pytest.fixture
def goal(user, standin):
    """Three cohorts of fix-login-flow; c1 holds two passing creations, a failing one and a note."""
    assert user.run("collection", "cohorts", "fix-login-flow", "--k", "3").returncode == 0
    first = finding(standin, "c1", "Login works")
    finding(standin, "c1", "Broken idea", result="fail")
    finding(standin, "c1", "A note", kind="note")
    second = finding(standin, "c1", "Tokens refresh")
    standin.reset()
    return [second, first]  # newest first, as the service lists them


def ops(standin):
    return [e["path"].rsplit("/", 1)[1] for e in requests(standin)]


def digests(standin):
    return [c for c in creates(standin) if c.get("type") == "creation"]


def test_digest_dry_run_shows_and_writes_nothing(user, standin, goal):
    r = user.run("collection", "digest", "fix-login-flow", "--dry-run")
    assert (r.returncode, r.stderr) == (0, "")
    body = f"**c1**\n- Tokens refresh  (`{goal[0]}`)\n- Login works  (`{goal[1]}`)\n\n\n"
    assert r.stdout == ("  c1 (fix-login-flow-c1): 2 verified finding(s)\n"
                        "  c2 (fix-login-flow-c2): 0 verified finding(s)\n"
                        "  c3 (fix-login-flow-c3): 0 verified finding(s)\n"
                        "\n[dry-run] would publish into fix-login-flow-c2:\n" + body +
                        "\n[dry-run] would publish into fix-login-flow-c3:\n" + body)
    assert ops(standin) == ["collections_list"] + ["creations_list"] * 3


def test_digests_are_written_and_supersede_the_last(user, standin, goal):
    r = user.run("collection", "digest", "fix-login-flow")
    assert (r.returncode, r.stderr) == (0, "")
    first = digests(standin)
    assert [d["manifest"]["thread"] for d in first] == ["digest-fix-login-flow-c2", "digest-fix-login-flow-c3"]
    for d, cohort in zip(first, ("c2", "c3")):
        m = d["manifest"]
        assert list(m) == ["status", "kind", "title", "summary", "cites", "thread", "supersedes", "goal",
                           "digest_for", "published_at"]
        assert (m["status"], m["kind"], m["cites"], m["supersedes"], m["goal"], m["digest_for"]) == (
            "published", "note", goal, None, "fix-login-flow", cohort)
        assert m["summary"] == ("Verified findings from the other 1 cohort(s) working 'fix-login-flow': 2 item(s). "
                                "Each carries its own verifier — check one before you build on it.")
    assert [d["parent_id"] for d in first] == ["art-3", "art-4"]
    ids = [line.rsplit(": ", 1)[1] for line in r.stdout.splitlines() if line.startswith("  → digest into ")]
    assert len(ids) == 2

    # The digests are notes: the next run carries the same two findings and names the last digest.
    standin.reset()
    r = user.run("collection", "digest", "fix-login-flow")
    assert r.returncode == 0, r.stderr
    assert "  c1 (fix-login-flow-c1): 2 verified finding(s)\n" in r.stdout
    assert [d["manifest"]["supersedes"] for d in digests(standin)] == ids

    standin.reset()
    r = user.run("collection", "digest", "fix-login-flow", "--counts", "--headline")
    assert r.returncode == 0, r.stderr
    counted = [d["manifest"] for d in digests(standin)]
    assert [(m["thread"], m["cites"], m["supersedes"]) for m in counted] == [
        ("digest-fix-login-flow-c2-counts", [], None), ("digest-fix-login-flow-c3-counts", [], None)]


def test_digest_since(user, standin, goal):
    finding(standin, "c2", "Old news", age_ms=2 * 86_400_000)
    r = user.run("collection", "digest", "fix-login-flow", "--since", "24h", "--dry-run")
    assert r.returncode == 0, r.stderr
    assert "  c2 (fix-login-flow-c2): 0 verified finding(s)\n" in r.stdout
    r = user.run("collection", "digest", "fix-login-flow", "--dry-run")
    assert "  c2 (fix-login-flow-c2): 1 verified finding(s)\n" in r.stdout

    standin.reset()
    r = user.run("collection", "digest", "fix-login-flow", "--since", "3w")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: invalid --since '3w' — use 30m, 24h, 7d, or an epoch-ms value\n"
    assert requests(standin) == []


def test_digest_needs_two_cohorts(user, standin):
    post(standin, alias="collections/fix-login-flow-c1", type="collection",
         manifest={"title": "one", "goal": "fix-login-flow", "cohort": "c1", "cohort_of": 1})
    r = user.run("collection", "digest", "Fix Login Flow")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("error: goal 'fix-login-flow' has 1 cohort collection(s) — a digest needs at least 2.\n"
                        "  create them: tarn collection cohorts fix-login-flow --k 4\n")
