"""`tarn collection cohorts` against the stand-in's artifact service: the cohort collections of a
goal made once under the root feed, left alone after, the --k range, and a failing read that must
not become a second collection."""

import json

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
