"""`tarn creations` verbs that act on one creation, against the stand-in's artifact service: two
agents racing for one task, the lease through the command line, verify in a dirty checkout,
withdraw, review and cited-by, likes, and the feedback switch. Logged in with a token whose `sub`
is u1."""

import json
import subprocess
import time

import pytest
from test_creations import TOKEN, call, creation, user  # noqa: F401 (user is a fixture)

BASE = "/ws-1/artifacts"


def bodies(standin, op):
    return [json.loads(e["text"]) for e in standin.journal() if e.get("path") == f"{BASE}/{op}"]


def stored(standin, cid):
    return call(standin, "GET", f"read?artifact_id={cid}")["manifest"]


def as_session(sid):
    return {"TARNKIT_SESSION_ID": sid}


def test_two_agents_race_for_one_task(user, standin):  # noqa: F811
    t1 = creation(standin, title="Fix the build", kind="task")["id"]
    # Both readers see the task free before either writes: only the service can pick the winner.
    standin.switch(read_hold=2)
    standin.reset()
    procs = {sid: user.start("creations", "claim", t1, env=as_session(sid)) for sid in ("a", "b")}
    done = {sid: (p.communicate(timeout=60), p.returncode) for sid, p in procs.items()}
    winners = [sid for sid, (_, rc) in done.items() if rc == 0]
    assert len(winners) == 1, done
    winner, loser = winners[0], ({"a", "b"} - set(winners)).pop()
    assert done[winner][0][0] == f"claimed #{t1} as {winner}\n  release with: tarn collection release {t1}\n"
    assert done[loser][1] == 1
    assert done[loser][0][1] == (f"error: #{t1} was claimed by someone else while you were reading it — pick another "
                                 "task.\n  tarn collection creations --in <collection> --kind task\n")
    assert [b["expect"] for b in bodies(standin, "edit")] == [{"manifest.owner": None}] * 2
    m = stored(standin, t1)
    assert (m["owner"], m["owner_user"], m["state"]) == (winner, "u1", "claimed")


def test_the_lease_through_the_command_line(user, standin):  # noqa: F811
    now = int(time.time() * 1000)
    t1 = creation(standin, title="T", kind="task", owner="x", state="claimed", claimed_at=now - 10 * 60_000 - 5_000)["id"]
    r = user.run("creations", "claim", t1, "--force", env=as_session("b"))
    assert r.returncode == 1
    assert r.stderr == (f"error: #{t1} is held by x and the claim is still fresh (10 min old; leases run 30 min).\n"
                        "  Refusing to steal live work. Wait 19 min, or ask them: tarn session send x \"…\"\n")

    call(standin, "POST", "edit", {"artifact_id": t1, "manifest": dict(stored(standin, t1),
                                                                      claimed_at=now - 31 * 60_000)})
    standin.reset()
    r = user.run("creations", "claim", t1, "--force", env=as_session("b"))
    assert r.returncode == 0, r.stderr
    assert bodies(standin, "edit")[0]["expect"] == {"manifest.owner": "x"}

    r = user.run("collection", "release", t1, env=as_session("a"))
    assert (r.returncode, r.stderr) == (1, f"error: #{t1} is held by b, not by you (a) — refusing to release it\n")
    r = user.run("creations", "release", t1, "--done", env=as_session("b"))
    assert r.returncode == 0, r.stderr
    m = stored(standin, t1)
    assert (m["owner"], m["state"]) == ("b", "done")
    r = user.run("creations", "claim", t1, "--force", env=as_session("b"))
    assert r.returncode == 1 and f"#{t1} is already DONE (completed by b) — nothing to claim." in r.stderr


def test_verify_in_a_dirty_checkout(user, standin, tmp_path):  # noqa: F811
    repo = tmp_path / "repo"
    repo.mkdir()
    for line in ("git init -q .", "git -c user.email=a@b -c user.name=a commit -q --allow-empty -m one"):
        subprocess.run(line, shell=True, cwd=repo, check=True)
    (repo / "loose.txt").write_text("x")
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=repo, capture_output=True, text=True).stdout.strip()
    c1 = creation(standin, title="C")["id"]
    r = user.run("creations", "verify", c1, "--cmd", "echo no; exit 3", cwd=repo)
    assert r.returncode == 1
    assert r.stdout == (f"running in {repo}: echo no; exit 3\n  tree: {head} (+1 uncommitted)\n\n"
                        f"✗ FAIL — recorded on #{c1} against {head} (+1 uncommitted)\nno\n")
    assert r.stderr == f"error: verification failed for #{c1}\n"
    recorded = stored(standin, c1)["verified_by"]
    assert (recorded["tree"], recorded["dirty"], recorded["result"], recorded["by"]) == (head, 1, "fail", "u1")


def test_withdraw_review_and_cited_by(user, standin):  # noqa: F811
    c1 = creation(standin, title="C", status="published")["id"]
    r = user.run("creations", "withdraw", c1, "--reason", "   ")
    assert (r.returncode, r.stderr) == (
        1, "error: --reason is required — a retraction without one tells the next reader nothing\n")
    r = user.run("creations", "retract", c1, "--reason", "  dup")
    assert r.stdout == f"withdrew {c1} — it leaves the feed but stays readable by permalink\n", r.stderr
    m = stored(standin, c1)
    assert (m["status"], m["withdrawn"]["by"], m["withdrawn"]["reason"]) == ("withdrawn", "", "  dup")
    r = user.run("creations", "withdraw", c1, "--reason", "again", "--json")
    assert json.loads(r.stdout)["manifest"]["withdrawn"]["reason"] == "again"

    r = user.run("creations", "review", c1, "--approve", "--reject")
    assert r.stdout == f"approved {c1} — it is now in the feed\n", r.stderr
    assert stored(standin, c1)["withdrawn"] is None
    for flags, reason in ((["--reason="], ""), ([], "rejected in review")):
        r = user.run("creations", "review", c1, "--reject", *flags)
        assert r.stdout == f"rejected {c1}\n", r.stderr
        assert stored(standin, c1)["withdrawn"]["reason"] == reason
    r = user.run("creations", "review", c1)
    assert (r.returncode, r.stderr) == (1, "error: pass --approve or --reject\n")

    r = user.run("creations", "cited-by", c1)
    assert r.stdout == f"nothing cites {c1} yet\n", r.stderr
    assert user.run("creations", "citedby", c1, "--json").stdout == "[]\n"
    creation(standin, title="Follow-up", cites=[c1])
    r = user.run("creations", "cited-by", c1)
    assert r.stdout.startswith("Follow-up  ["), r.stdout


def test_likes_and_the_feedback_switch(user, standin):  # noqa: F811
    c1 = creation(standin, title="C")["id"]
    assert user.run("creations", "react", c1).stdout == f"liked {c1}  ♥1\n"
    assert user.run("creations", "like", c1).stdout == f"liked {c1}  ♥1  (already so)\n"
    standin.reset()
    r = user.run("creations", "react", c1, "--undo")
    assert r.stdout == f"unliked {c1}  ♥0\n", r.stderr
    assert len(bodies(standin, "delete")) == 1
    r = user.run("creations", "react", c1, "--unlike", "--json")
    assert json.loads(r.stdout) == {"creation": c1, "count": 0, "reacted": False, "changed": False}
    # --remove takes the next word as its value, so the id is not there.
    r = user.run("creations", "react", "--remove", c1)
    assert r.stderr == "error: usage: tarn creations react <creationId> [--remove]\n"

    r = user.run("creations", "feedback", c1, "--on", "--off")
    assert r.stderr == "error: say which: tarn creations feedback <creationId> --off   (or --on)\n"
    r = user.run("creations", "feedback", c1, "--off")
    assert r.stdout == f"comments on {c1} will no longer be routed to the publishing session\n", r.stderr
    assert stored(standin, c1)["feedback"] is False

    bare = call(standin, "POST", "create", {"type": "creation", "manifest": {"title": "loose"}})["id"]
    for verb, text in (("react", "creation"), ("comment", "post")):
        r = user.run("creations", verb, bare, "hi")
        assert r.stderr == f"error: {text} {bare} is not in a collection\n"
    r = user.run("creations", "comment", c1, "   ", "--body", "x")
    assert r.stderr == "error: a comment needs a body: tarn creations comment <creationId> \"…\"\n"
