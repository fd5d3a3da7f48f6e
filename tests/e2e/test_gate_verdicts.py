"""`tarn gate verdicts`, `transfers`, `explain` and `queue` against a ledger filed by the verdict
stand-in (a project P cloned from a bare origin that can move inside and outside `src`) and a lease
directory laid out by the gate-script stand-in."""

import json
import os
import re
import subprocess

import pytest

from gatefx import GateBox
from verdictfx import VerdictBox

EMPTY_VERDICTS = ("\n  NO MATCHING VERDICT — this box has proved NOTHING about this tree.\n"
                  "  (0 record(s) in the ledger.)\n\n")
HOLDS = "       EXACT       HOLDS — the covered subtree in hand IS the one this run judged\n"
CLEAR = "       PREDICTED   CLEAR — origin/main has not moved inside the covered paths.\n"
CLEAR_EXIT = "  → exit 0: this tree IS the tree that was judged, and the base has not moved under it\n\n"
MOVED_EXIT = "  → exit 1: the verdict describes THIS tree, but the base moved — rebase, then re-gate\n\n"


@pytest.fixture
def fresh(tmp_path):
    home, tmp = tmp_path / "user", tmp_path / "tmp"
    home.mkdir()
    tmp.mkdir()
    return {"HOME": str(home), "TMPDIR": str(tmp), "TARNKIT_SESSION_ID": None}


@pytest.fixture
def box(tmp_path):
    return VerdictBox(tmp_path / "v")


def gate(tarn, env, *args, cwd=None):
    return tarn.run("gate", *args, env=env, cwd=cwd)


def test_empty_ledger(tarn, fresh, tmp_path):
    env = {**fresh, "TARN_GATE_VERDICT_DIR": str(tmp_path / "no-ledger")}
    r = gate(tarn, env, "verdicts")
    assert (r.returncode, r.stdout) == (0, EMPTY_VERDICTS), r.stderr
    r = gate(tarn, env, "transfers")
    assert r.returncode == 1
    assert r.stdout == EMPTY_VERDICTS + (
        "  → exit 1: the verdict for this tree is RED — the suite FAILED, re-gate after fixing\n\n")
    r = gate(tarn, env, "explain", "abc")
    assert (r.returncode, r.stdout) == (0, "\n  NO VERDICT on this box starts with abc. That is SILENCE, not a pass.\n"
                                           "  (0 record(s) in the ledger — tarn gate verdicts to list them.)\n\n")
    r = gate(tarn, env, "explain")
    assert r.returncode == 1
    assert "tarn gate explain needs a verdict: tarn gate explain <sha>  (or --sha <sha>)" in r.stderr
    # With no variable the state directory's own ledger is read (and it is not there).
    r = gate(tarn, {**fresh, "TARN_GATE_VERDICT_DIR": None}, "verdicts", "--json")
    assert json.loads(r.stdout)["verdictDir"] == os.path.join(tarn.home, "gate-verdicts")


def test_verdicts_listing(tarn, fresh, box, tmp_path):
    env = {**fresh, "TARN_GATE_VERDICT_DIR": box.ledger}
    blocks = lambda out: out.count("       tarn gate verdicts --sha ")
    for limit, shown in [(None, 5), ("0", 1), ("abc", 5), ("+7", 7), ("3", 3)]:
        r = gate(tarn, env, "verdicts", *(["--limit", limit] if limit else []), cwd=box.project)
        assert r.returncode == 0, r.stderr
        assert blocks(r.stdout) == shown, (limit, r.stdout)

    out = gate(tarn, env, "verdicts", "--limit", "7", cwd=box.project).stdout
    head = out.split("\n  b1b1b1b1b1b1  ")[0]
    assert head.startswith(f"\n  {box.head[:12]}  2026-12-01T10:00:00Z  26/26  26 passed · 0 failed · 0 inconclusive"
                           "  [green]\n       selection   all\n")
    assert f"       judged in   {box.project}\n" + HOLDS in head
    assert CLEAR in head and "a DIFFERENT tree" not in head
    assert "       covers      src  @ " in head
    # The legacy record: neither question can be answered, and the void one is disowned loudly.
    assert ("       covers      — NOT RECORDED (predates #0550): this run never said what it was a claim about\n"
            in out)
    assert "EXACT       UNKNOWN — this record predates `gatedTree` (#0550) — it never recorded which tree it judged.\n" in out
    assert "[VOID — the tree moved under this run (#0543)]" in out and "       ⚠ its log    /var/log/gate.log\n" in out
    assert f"its worktree {box.project}/gone is no longer on disk" in out
    assert "EXACT       EXPIRED — judged 000000000000, in hand " in out

    elsewhere = os.path.realpath(tmp_path)
    out = gate(tarn, env, "verdicts", "--sha", box.head[:8], cwd=elsewhere).stdout
    assert f"                   ⚠ you are in {elsewhere} — a DIFFERENT tree. EXACT below is about the\n" in out
    assert HOLDS in out, "the worktree's tree is judged, never the directory asked from"

    r = gate(tarn, env, "verdicts", "--test", "foo")
    # crate::tests::foo and foo fail it; foobar and foo::bar do not.
    assert [x for x in ("b1", "b2", "b3", "b4") if f"  {x * 6}  " in r.stdout] == ["b1", "b2"]
    assert ("  Showing only runs that NAME `foo` as failing. The other 5 record(s) on this box are\n" in r.stdout)

    doc = json.loads(gate(tarn, env, "verdicts", "--json", "--sha", box.head[:10], cwd=box.project).stdout)
    assert list(doc) == ["verdictDir", "upstream", "matched", "recordsOnBox", "verdicts"]
    assert (doc["matched"], doc["recordsOnBox"], doc["upstream"]) == (1, 7, "origin/main")
    v = doc["verdicts"][0]
    assert list(v) == ["sha", "atIso", "selection", "targets", "covers", "coveredDigest", "passed", "inconclusive",
                       "failed", "exact", "predicted", "judgedIn", "judgedInReachable"]
    assert (v["exact"], v["predicted"], v["judgedInReachable"]) == ({"state": "holds"}, {"state": "clear"}, True)


def test_transfers_follow_the_upstream(tarn, fresh, box):
    env = {**fresh, "TARN_GATE_VERDICT_DIR": box.ledger}
    r = gate(tarn, env, "transfers", "--sha", box.head)
    assert r.returncode == 0 and r.stdout.endswith(CLEAR_EXIT), r.stdout

    box.push_upstream("docs/readme.md")  # outside the covered paths: still clear
    assert gate(tarn, env, "transfers", "--sha", box.head).returncode == 0

    box.push_upstream(*[f"src/m{i}.rs" for i in range(1, 10)])
    r = gate(tarn, env, "transfers", "--sha", box.head)
    assert r.returncode == 1 and r.stdout.endswith(MOVED_EXIT), r.stdout
    moved = "".join(f"                     src/m{i}.rs\n" for i in range(1, 9))
    assert ("       PREDICTED   MOVED — origin/main landed inside the covered paths:\n" + moved +
            "                     … and 1 more\n       tarn gate verdicts --sha ") in r.stdout
    r = gate(tarn, env, "transfers", "--sha", box.head, "--json")
    doc = json.loads(r.stdout)
    assert r.returncode == 1
    assert list(doc) == ["sha", "green", "judgedNothing", "exact", "predicted", "transfers", "clearToLand"]
    assert (doc["green"], doc["judgedNothing"], doc["transfers"], doc["clearToLand"]) == (True, False, True, False)

    r = gate(tarn, env, "transfers", "--sha", box.shas["legacy"])
    assert r.returncode == 1
    assert ("EXACT       UNKNOWN — this record predates `gatedTree` (#0550) — it never recorded which tree it judged."
            in r.stdout)
    assert r.stdout.endswith("  → exit 1: NOT proved for this tree — re-gate (UNKNOWN counts as not proved)\n\n")
    # A prefix no record has: the head commit's id, and so its first digit, changes from run to run.
    miss = next(c for c in "ef" if not box.head.startswith(c))
    r = gate(tarn, env, "transfers", "--sha", miss)
    assert r.returncode == 1 and "  (7 record(s) in the ledger.)\n" in r.stdout
    assert r.stdout.endswith("  → exit 1: the verdict for this tree is RED — the suite FAILED, re-gate after fixing\n\n")


def test_explain(tarn, fresh, box, tmp_path):
    env = {**fresh, "TARN_GATE_VERDICT_DIR": box.ledger}
    r = gate(tarn, env, "explain", box.head[:10], "--at", "main", cwd=box.project)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert out.startswith(f"\n  verdict     {box.head[:12]}  2026-12-01T10:00:00Z  26/26  26 passed")
    assert f"  judged in   {box.project}  (branch main)\n\n" in out
    assert "    Reproduce:  git ls-tree -r <rev> -- src | git hash-object --stdin\n" in out
    with open(os.path.join(box.ledger, box.head + ".json")) as f:
        digest = json.load(f)["gatedTree"]
    assert f"    at branch tip   {digest[:12]}   HEAD = {box.head[:12]:<21} SAME\n" in out
    assert "    at landing tree " in out and "merge-tree vs origin/main: " in out
    assert f"    at main         {digest[:12]}   HEAD = {box.head[:12]:<21} SAME\n" in out
    assert "  TRANSFERABLE — the covered subtree this run judged is the one that LANDS.\n" in out
    assert out.endswith(f"\n  tarn gate explain {box.head[:12]} --json\n\n")

    elsewhere = os.path.realpath(tmp_path)
    assert (f"              ⚠ you are standing in {elsewhere} — a DIFFERENT tree. Everything below is\n"
            in gate(tarn, env, "explain", "--sha", box.head, cwd=elsewhere).stdout)

    box.push_upstream("src/extra.rs")
    out = gate(tarn, env, "explain", box.head, cwd=box.project).stdout
    assert ("  NOT TRANSFERABLE — the tree that would land is NOT the tree this run judged.\n"
            "                 Covered paths that differ between your branch and the landing tree:\n"
            "                   src/extra.rs\n") in out
    doc = json.loads(gate(tarn, env, "explain", box.head, "--json").stdout)
    assert (doc["transferable"], doc["movedUnderCovers"], doc["atRequestedRev"]) == (False, ["src/extra.rs"], None)
    assert doc["atBranchTip"] == {"rev": box.head, "coveredDigest": digest, "agrees": True}
    assert doc["atLandingTree"]["agrees"] is False

    out = gate(tarn, env, "explain", box.shas["legacy"]).stdout
    assert "Reproduce:" not in out and "    at branch tip   —  " in out
    assert ("  UNKNOWN — this cannot be answered, and that is NOT a pass and NOT an expiry.\n"
            "                 The record predates #0550 and never said what it was a claim about.\n") in out


def test_hostile_input_writes_nothing(tarn, fresh, box, tmp_path):
    ledger = tmp_path / "hostile"
    ledger.mkdir()
    (ledger / "aaaaaaaa.json").write_text("{not json")
    (ledger / "bbbbbbbb.json").write_text(json.dumps(
        {"sha": "bbbbbbbb", "at": 2, "worktree": box.project, "covers": ["../../etc"], "gatedTree": "1" * 40,
         "passed": 1, "failed": []}))
    (ledger / "cccccccc.json").write_text(json.dumps(
        {"sha": "cccccccc", "at": 1, "worktree": box.project, "covers": "../../etc", "gatedTree": "1" * 40,
         "passed": 1, "failed": []}))
    env = {**fresh, "TARN_GATE_VERDICT_DIR": str(ledger)}
    stamp = tmp_path / "stamp"
    stamp.write_text("")

    out = gate(tarn, env, "verdicts").stdout
    assert "  aaaaaaaa" not in out and "(2 record" not in out
    assert "EXACT       UNKNOWN — this record names no covered paths." in out
    assert "EXACT       UNKNOWN — could not digest [../../etc] at HEAD in this repository." in out
    assert gate(tarn, env, "transfers", "--sha", "bbbb").returncode == 1
    r = gate(tarn, env, "transfers", "--sha", "../x")
    assert r.returncode == 1 and "NO MATCHING VERDICT" in r.stdout
    assert "NO VERDICT on this box starts with ../x." in gate(tarn, env, "explain", "../x").stdout
    tops = [p for p in (tarn.home, box.project) if os.path.exists(p)]
    written = subprocess.run(["find", *tops, "-newer", str(stamp)], capture_output=True, text=True, check=True)
    assert written.stdout == ""
    # An upstream or revision that git would read as an option never reaches it. (These runs of
    # `explain` compute a landing tree, and git freshens that tree object in P's store.)
    trap = tmp_path / "written-by-git"
    for args in (["verdicts", f"--upstream=--output={trap}"], ["explain", box.head, f"--at=--output={trap}"],
                 ["explain", box.head, f"--upstream=--output={trap}"]):
        r = gate(tarn, {**env, "TARN_GATE_VERDICT_DIR": box.ledger}, *args)
        assert r.returncode == 0, (args, r.stderr)
    assert not trap.exists()


def test_queue(tarn, fresh, tmp_path):
    fx = GateBox(tmp_path / "box")
    try:
        fx.slot("slot-1", pid="@one", session="s-1", worktree="/w/one", age=300)
        fx.ticket(9, pid="@nine", session="s-9", landing=True, age=20)
        fx.ticket(3, pid="@three", session="s-7", worktree="/w/three", age=40)
        fx.ticket(4, pid="!gone", session="s-4", age=30)
        env = {**fresh, **fx.env(), "TARNKIT_SESSION_ID": "s-7"}
        r = gate(tarn, env, "queue")
        assert r.returncode == 0, r.stderr
        out = r.stdout
        # The slot's age is set 300 s back; a slow box may take seconds to get here.
        assert re.match("\n  queue — read from the lease directory, not from any registry\n\n"
                        "  you are #2 of 2 waiting; the oldest token has been held 5m[0-5][0-9]s by s-1 [(]slot-1[)].\n"
                        "  ⚠ 1 queued ticket[(]s[)] belong to processes that are GONE. They are NOT counted in\n", out), out
        assert "\n\n  TOKENS — 1 held, of an UNKNOWN cap (the gate owns that figure and it could not be read)\n" in out
        waiting = out.split("(#0584)\n")[1]
        lines = waiting.splitlines()
        assert lines[0].startswith("    #1  t-9  LANDING  waited ") and lines[0].endswith("  s-9  (no worktree)  pid "
                                                                                         f"{fx.pids()['@nine']}")
        assert lines[1].startswith("    #2  t-3           waited ") and lines[1].endswith("  ← you")
        assert lines[2].startswith("        t-4  STALE  pid ")
        fx.cap("2")
        assert "  TOKENS — 1 held of 2 on this box\n" in gate(tarn, env, "queue").stdout
        doc = json.loads(gate(tarn, env, "queue", "--json").stdout)
        assert (doc["you"], doc["cap"], doc["slots"]["held"], doc["queue"]["waiting"], doc["queue"]["stale"]) == (
            "s-7", 2, 1, 2, 1)
        assert [t["seq"] for t in doc["queue"]["tickets"]] == [9, 3, 4]
        assert doc["queue"]["tickets"][2]["position"] is None
    finally:
        fx.close()

    doc = json.loads(gate(tarn, fresh, "queue", "--json").stdout)
    assert (doc["slots"]["state"], doc["queue"]["state"], doc["you"]) == ("absent", "absent", None)
    out = gate(tarn, fresh, "queue").stdout
    assert ("  the queue could not be read (no such directory); and NOTHING could be read about the tokens — "
            "the slot directory does not exist.\n\n  TOKENS\n    the slot directory does not exist") in out
