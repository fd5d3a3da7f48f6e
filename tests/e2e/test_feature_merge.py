"""`tarn feature merge` against a daemon with a lead and a child from `tarn feature start`, the stand-in
gate script as the child's oracle: the six-phase happy path with its freeze and landed letters and
the archive; the refusals that send nothing (not ready, a stale base that is the landing vehicle);
an oracle refusal that re-wakes the child once per window; an orphan tree that nothing vouches for;
the cap-debt estimate; and, on a fake machine, a child that does not take the freeze in time."""

import json
import os
import re
import signal
import sys
import time

import pytest

from conftest import fake_machines, logged_in_client
from holding import STOP_IDS, STOPS, Held
from test_crew_done import child_of as started_child
from test_crew_start import fx, lead  # noqa: F401 (fixtures)
from test_daemon import jwt
from test_machine import daemons, wait_for  # noqa: F401 (fixture)
from test_send import rpc
from test_session_list import client  # noqa: F401 (fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "standins")
sys.path.insert(0, STANDINS)
from crewrepo import git, write  # noqa: E402

ORACLE = os.path.join(STANDINS, "fake_gate.sh")
TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})
LEDGER = "connector/src/tarnkit/crew/area/fenceable.rs"


def letters(standin, sid):
    """(subject, urgency, body) of every inbox message of the session, oldest first."""
    reply = rpc(standin, sid, "getInbox", {})
    assert reply.get("ok") is True, reply
    out = []
    for m in sorted(reply["result"]["messages"], key=lambda m: m.get("timestamp", 0)):
        full = rpc(standin, sid, "readInboxMessage", {"messageId": m["messageId"]}).get("result", {})
        out.append((full.get("subject", m.get("subject")), full.get("urgency", m.get("urgency")), full.get("body", "")))
    return out


@pytest.fixture
def genv(tmp_path):
    # The repository's gate covers `tools` only, so a merge that waives the oracle is not stopped by
    # the landing's own ledger check.
    return {"TARN_GATE_VERDICT_DIR": str(tmp_path / "verdicts"), "TARN_GATE_REGISTRY_DIR": str(tmp_path / "gates"),
            "FAKE_GATE_CALLS": str(tmp_path / "gate-calls"), "TMPDIR": str(tmp_path), "FAKE_COVERS": "tools"}


def done_file(client, child):  # noqa: F811
    return os.path.join(client.home, "crew", "done", re.sub(r"[^A-Za-z0-9-]", "_", child) + ".json")


def child_of(client, fx, env, said_done=True, oracle=True):  # noqa: F811
    """A started child with one commit, owning no area (so a landing finishes it), quiet for an hour."""
    child, branch, wt = started_child(client, fx, env, *(["--oracle", ORACLE] if oracle else []))
    fx.marker(child, wt)
    if said_done:
        path = done_file(client, child)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump({"atMs": int(time.time() * 1000) - 60_000, "child": child, "oracle": None, "sha": None}, f)
        os.chmod(path, 0o600)
        fx.age(wt, 3600)
    return child, branch, wt


def merge(client, fx, env, ref, *args, **kw):  # noqa: F811
    return client.run("feature", "merge", ref, *args, env=dict(env, **kw), cwd=fx.lead, timeout=300)


def idle(standin, child):
    """Waits until the child's first turn is over, so its agent reads idle."""
    deadline = time.time() + 60
    while time.time() < deadline:
        meta = rpc(standin, child, "getMetadata", {}).get("result", {})
        meta = meta.get("metadata", meta)
        if meta.get("lifecycleState") in ("idle", "ready") or meta.get("thinking") is False:
            return
        time.sleep(0.5)


def test_the_happy_path_narrates_six_phases_tells_the_child_and_archives_it(client, fx, lead, standin, genv):  # noqa: F811
    _, _, env = lead
    env = dict(env, **genv)
    child, branch, wt = child_of(client, fx, env)
    idle(standin, child)
    r = merge(client, fx, env, child)
    assert r.returncode == 0, r.stdout + r.stderr
    err = r.stderr
    assert err.startswith(f"feature merge: {child} — 6 phases; "), err
    phases = re.findall(r"^feature merge: \[(\d)/6\] ", err, re.M)
    assert phases[0] == "1" and phases[-1] == "6" and sorted(set(phases)) == list("123456"), err
    assert "feature merge: [1/6] resolving the child …\n" in err
    assert "feature merge: [6/6] closing the child out … landed; archiving or recycling the child\n" in err
    assert f"Gate: ✅ `{ORACLE}` passed in the child's worktree.\n" in r.stdout, r.stdout
    lines = r.stdout.rstrip("\n").split("\n")
    success = [i for i, ln in enumerate(lines) if ln.startswith("✅ Merged ")]
    assert success and lines[success[0]] == f"✅ Merged {branch} → main; worktree removed; child {child} archived.", r.stdout
    # Not pushed: the delivery clause stands alone on the last line.
    assert success[0] == len(lines) - 2 and lines[-1].startswith("⚠"), r.stdout
    got = letters(standin, child)
    subjects = [s for s, _, _ in got if s and s.startswith("crew:")]
    assert subjects == ["crew: freeze for merge", "crew: your work landed"], got
    assert all(u == "urgent" for s, u, _ in got if s in subjects)
    landed = [b for s, _, b in got if s == "crew: your work landed"][0]
    assert landed.startswith(f'<crew-landed branch="{branch}" base="main" published="no">\n'), landed
    assert not os.path.exists(wt)
    assert not os.path.exists(done_file(client, child))
    meta = rpc(standin, child, "getMetadata", {}).get("result", {})
    assert meta.get("metadata", meta).get("archived") is True or meta.get("ok") is False, meta


def test_a_child_not_done_is_refused_and_force_records_the_override(client, fx, lead, standin, genv):  # noqa: F811
    _, _, env = lead
    env = dict(env, **genv)
    child, branch, wt = child_of(client, fx, env, said_done=False)
    before = letters(standin, child)
    r = merge(client, fx, env, child)
    assert r.returncode != 0
    assert f"❌ REFUSING to merge {child} — NOTHING was sent, run, merged or removed.\n" in r.stderr, r.stderr
    assert "not ready: " in r.stderr
    assert letters(standin, child) == before
    assert git(fx.lead, "rev-parse", "main") == git(fx.lead, "rev-parse", "origin/main")

    r = merge(client, fx, env, child, "--force")
    assert "⚠ --force: merging a child that is NOT ready. Overriding:\n- " in r.stderr, r.stderr
    head, _, tail = r.stderr.partition("⚠ --force: merging a child that is NOT ready.")
    override = tail.split("\n")
    record = [ln for ln in override if ln.startswith("   ") and "override" in ln.lower()]
    assert record, r.stderr
    # The override is written before anything is sent.
    assert tail.index(record[0]) < tail.index("[4/6]"), r.stderr
    ledger = os.path.join(fx.common(), "tarnkit-crew-overrides", child)
    assert os.path.exists(ledger)


def test_a_stale_shared_base_stops_the_merge_and_force_does_not_help(client, fx, lead, standin, genv):  # noqa: F811
    _, _, env = lead
    env = dict(env, **genv)
    child, _, _ = child_of(client, fx, env)
    fx.diverge(1, 1)
    before = letters(standin, child)
    for extra in ([], ["--force"]):
        r = merge(client, fx, env, child, *extra)
        assert r.returncode != 0
        assert "stale base: `main` trails `origin/main`" in r.stderr, r.stderr
        assert f"   Refresh the base, then merge again:  git -C {fx.lead} fetch origin && git -C {fx.lead} merge " \
               "--ff-only origin/main\n" in r.stderr
    assert letters(standin, child) == before


def test_an_oracle_refusal_wakes_the_child_once_per_window(client, fx, lead, standin, genv):  # noqa: F811
    _, _, env = lead
    env = dict(env, **genv)
    child, _, wt = child_of(client, fx, env)
    idle(standin, child)

    def refusals():
        return [b for s, _, b in letters(standin, child) if s == "crew: oracle refused the merge"]

    r = merge(client, fx, env, child, FAKE_GATE_EXIT="1")
    assert r.returncode != 0
    assert "❌ Merge REFUSED by the child's oracle — nothing was merged.\n" in r.stderr, r.stderr
    assert r.stderr.strip().endswith("merge refused: the child's oracle failed"), r.stderr
    assert len(refusals()) == 1 and refusals()[0].startswith("<crew-rework branch=")
    fx.age(wt, 3600)
    r = merge(client, fx, env, child, FAKE_GATE_EXIT="1")
    assert f"↩ NOT re-waking child {child} — it was already told this exact thing " in r.stderr, r.stderr
    assert len(refusals()) == 1
    fx.age(wt, 3600)
    r = merge(client, fx, env, child, "--force-wake", FAKE_GATE_EXIT="1")
    assert f"Child {child} re-woken with the oracle's output; left running.\n" in r.stderr, r.stderr
    assert len(refusals()) == 2


def orphan_branch(fx, name="lost-tree"):
    wt = fx.child(name, 1)
    fx.age(wt, 3600)
    return wt


def test_an_orphan_tree_needs_a_verdict_or_no_gate(tmp_path, standin, fx):  # noqa: F811
    client = logged_in_client(tmp_path, standin, TOKEN)  # noqa: F811
    wt = orphan_branch(fx)
    env = {"TARN_GATE_VERDICT_DIR": str(tmp_path / "verdicts"), "TARN_GATE_REGISTRY_DIR": str(tmp_path / "gates"),
           "FAKE_COVERS": "tools"}
    asked = len(standin.journal())
    r = client.run("feature", "merge", wt, env=env, cwd=fx.lead, timeout=300)
    assert r.returncode != 0
    assert f"❌ REFUSING to merge `{wt}` — NOTHING was merged, moved or removed.\n" in r.stderr, r.stderr
    assert "no verdict vouches for the commits this merge would land" in r.stderr
    # Entirely local: the orphan path asked the stand-in nothing.
    assert len(standin.journal()) == asked
    r = client.run("feature", "merge", wt, "--no-gate", env=env, cwd=fx.lead, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"⚠ NOTHING GATED THESE 1 COMMIT(S). `{wt}` has no surviving crew metadata" in r.stderr, r.stderr
    assert "  Landing anyway because --no-gate was given." in r.stderr
    assert f"is a worktree path in `git worktree list` with NO LIVE SESSION" in r.stdout, r.stdout
    assert "✅ Merged lost-tree → main; worktree removed; no session to archive (it was already gone)" in r.stdout
    assert git(fx.lead, "log", "-1", "--format=%s", "main").startswith("crew: merge lost-tree")


def orphan_env(tmp_path):
    return {"TARN_GATE_VERDICT_DIR": str(tmp_path / "verdicts"), "TARN_GATE_REGISTRY_DIR": str(tmp_path / "gates"),
            "FAKE_COVERS": "tools"}


@pytest.mark.parametrize("record", ["{}", "[]", "null", '{"sha":"%s","passed":3,"failed":"no",%s}',
                                    '{"sha":"%s",%s}', '{"sha":"%s","passed":3,"failed":["a::b",7],%s}'])
def test_a_verdict_without_its_members_is_never_green(tmp_path, standin, fx, record):  # noqa: F811
    client = logged_in_client(tmp_path, standin, TOKEN)  # noqa: F811
    wt = orphan_branch(fx)
    tip = git(wt, "rev-parse", "HEAD")
    os.makedirs(tmp_path / "verdicts")
    if "%s" in record:
        record = record % (tip, '"targets":"26/26","selection":"cargo test --workspace","atIso":"2026-12-16T09:00:00Z"')
    write(str(tmp_path / "verdicts" / f"{tip}.json"), record)
    before = git(fx.lead, "rev-parse", "main")
    r = client.run("feature", "merge", wt, env=orphan_env(tmp_path), cwd=fx.lead, timeout=300)
    assert r.returncode != 0, r.stdout + r.stderr
    assert "no verdict vouches for the commits this merge would land" in r.stderr, r.stderr
    assert git(fx.lead, "rev-parse", "main") == before and os.path.isdir(wt)


def hook(fx, name, body):
    path = os.path.join(fx.lead, ".git", "hooks", name)
    write(path, "#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def killed_mid_merge(client, fx, env, wt, flag):
    """Starts an orphan merge and kills tarn with SIGKILL once the hook writing `flag` runs; the
    hook's pid."""
    p = client.start("feature", "merge", wt, "--no-gate", env=env, cwd=fx.lead)
    try:
        assert wait_for(lambda: os.path.exists(flag) and open(flag).read().strip(), 120)
    finally:
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
    return int(open(flag).read())


def merged_subject(fx):
    return git(fx.lead, "log", "-1", "--format=%s", "main")


def test_a_killed_merge_finishes_whole_or_is_named_as_our_own(tmp_path, standin, fx):  # noqa: F811
    client = logged_in_client(tmp_path, standin, TOKEN)  # noqa: F811
    env = orphan_env(tmp_path)
    flag = str(tmp_path / "hook-pid")
    merge_head = os.path.join(fx.lead, ".git", "MERGE_HEAD")

    # Killed while the pre-merge-commit hook runs, then while the post-merge one does: git, with
    # nothing of ours left to write to, finishes the merge on its own, and the next merge completes.
    for name, hook_name in (("lost-one", "pre-merge-commit"), ("lost-two", "post-merge")):
        wt = orphan_branch(fx, name)
        path = hook(fx, hook_name, f"echo $$ > '{flag}'\nsleep 2\necho 'hook: said' >&2\necho 'hook: out'\n")
        killed_mid_merge(client, fx, env, wt, flag)
        assert wait_for(lambda: merged_subject(fx).startswith(f"crew: merge {name}"), 60), merged_subject(fx)
        # Git clears its merge state once the commit is in; a cut-short git never does.
        assert wait_for(lambda: not os.path.exists(merge_head), 120)
        assert wait_for(lambda: not os.path.exists(os.path.join(fx.lead, ".git", "index.lock")), 120)
        os.unlink(path)
        os.unlink(flag)
        r = client.run("feature", "merge", wt, "--no-gate", env=env, cwd=fx.lead, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "another session is mid-operation" not in r.stdout + r.stderr

    # Killed together with git while its pre-merge-commit hook runs: git has staged the merge and not
    # yet recorded it as one. What is left is named as ours, with the one line that repairs it.
    wt = orphan_branch(fx, "lost-three")
    before = git(fx.lead, "rev-parse", "main")
    path = hook(fx, "pre-merge-commit", f"echo $$ > '{flag}'\nexec sleep 600\n")
    pid = killed_mid_merge(client, fx, env, wt, flag)
    with open(f"/proc/{pid}/stat", "rb") as f:
        git_pid = int(f.read().rsplit(b")", 1)[1].decode().split()[1])
    os.kill(git_pid, signal.SIGKILL)
    os.kill(pid, signal.SIGKILL)
    os.unlink(path)
    assert git(fx.lead, "rev-parse", "main") == before
    assert git(fx.lead, "diff", "--cached", "--name-only") == "connector/src/lost-three.rs"
    r = client.run("feature", "merge", wt, "--no-gate", env=env, cwd=fx.lead, timeout=300)
    assert r.returncode != 0
    said = r.stdout + r.stderr
    assert ("the merge of lost-three STAGED with no merge in progress, left by this program's own `feature merge` "
            "that was killed mid-way (the index is exactly that merge's result) — repair: git read-tree -m -u ") in said, said
    assert "another session is mid-operation" not in said
    repair = re.search(r"repair: (git read-tree -m -u [0-9a-f]{40} HEAD)", said).group(1)
    write(os.path.join(fx.lead, "docs", "a.md"), "a peer's edit, unstaged\n", "a")
    git(fx.lead, *repair.split()[1:])
    assert git(fx.lead, "status", "--porcelain", "--untracked-files=no") == "M docs/a.md"
    git(fx.lead, "checkout", "--", "docs/a.md")
    r = client.run("feature", "merge", wt, "--no-gate", env=env, cwd=fx.lead, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert merged_subject(fx).startswith("crew: merge lost-three")

    # Git's merge state outliving a merge that was committed: named, and clearing it keeps the commit.
    merged = git(fx.lead, "rev-parse", "main")
    tip = git(fx.lead, "rev-parse", "main^2")
    write(merge_head, tip + "\n")
    write(os.path.join(fx.lead, ".git", "MERGE_MSG"), "crew: merge lost-three\n")
    write(os.path.join(fx.lead, ".git", "tarn-merge-in-flight"),
          f"branch lost-three\ntip {tip}\nhead {git(fx.lead, 'rev-parse', 'main^1')}\n")
    wt = orphan_branch(fx, "lost-four")
    r = client.run("feature", "merge", wt, "--no-gate", env=env, cwd=fx.lead, timeout=300)
    assert r.returncode != 0
    assert (f"a MERGE_HEAD left by this program's own `feature merge` of lost-three, which was killed after the merge "
            f"was COMMITTED ({merged[:12]}); only git's merge state is left over, and clearing it keeps the commit — "
            "repair: git merge --abort") in r.stdout + r.stderr, r.stdout + r.stderr
    git(fx.lead, "merge", "--abort")
    assert git(fx.lead, "rev-parse", "main") == merged and not os.path.exists(merge_head)


def ledger_fixture(fx, cap_row):
    write(os.path.join(fx.lead, LEDGER), "pub const GRANDFATHERED: &[(&str, u64, &str)] = &[\n"
                                         f"    {cap_row}\n];\n")
    write(os.path.join(fx.lead, "connector/src/tarnkit/crew/commands.rs"), "".join(f"l{i}\n" for i in range(9800)))
    git(fx.lead, "add", "-A")
    git(fx.lead, "commit", "-qm", "ledger")
    git(fx.lead, "push", "-q", "origin", "main")


def test_cap_debt_is_estimated_and_never_refuses(client, fx, lead, standin, genv):  # noqa: F811
    _, _, env = lead
    env = dict(env, **genv)
    ledger_fixture(fx, '("commands.rs", 10_000, "reason"),')
    child, _, wt = child_of(client, fx, env)
    path = os.path.join(wt, "connector/src/tarnkit/crew/commands.rs")
    write(path, "".join(f"l{i}\n" for i in range(50, 10100)))
    git(wt, "commit", "-qam", "grow")
    fx.age(wt, 3600)
    r = merge(client, fx, env, child, "--no-gate")
    assert "   ⚠ cap debt: 1 ledger row(s) the ASSEMBLED tree would cross — " in r.stderr, r.stderr
    assert '\n       ("commands.rs", 10500, "reason"),\n' in r.stderr
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_missing_ledger_is_not_measured(client, fx, lead, standin, genv):  # noqa: F811
    _, _, env = lead
    env = dict(env, **genv)
    git(fx.lead, "rm", "-q", LEDGER)
    git(fx.lead, "commit", "-qm", "no ledger")
    git(fx.lead, "push", "-q", "origin", "main")
    child, _, _ = child_of(client, fx, env)
    r = merge(client, fx, env, child, "--no-gate")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "   ⚠ cap debt NOT measured (could not read the ledger from `origin/main:" + LEDGER in r.stderr, r.stderr


# The repository's gate script, asked what the gate covers, ends with the merge that asked, however
# the merge is stopped.
@pytest.mark.parametrize("stop,status", STOPS, ids=STOP_IDS)
def test_a_stopped_merge_ends_the_gate_script_it_asked(client, fx, lead, genv, tmp_path, stop, status):  # noqa: F811
    _, _, env = lead
    env = dict(env, **genv)
    child, _, _ = child_of(client, fx, env)
    held = Held(tmp_path / "held")
    proc = client.start("feature", "merge", child, "--no-gate", env=dict(env, FAKE_COVERS_RUN=held.command), cwd=fx.lead)
    held.stop_and_wait(proc, stop, status)


@pytest.fixture
def fakes(standin):
    yield from fake_machines(standin, TOKEN)


def test_a_freeze_not_taken_in_time_is_said_and_the_merge_goes_on(tmp_path, standin, fakes, fx, genv):  # noqa: F811
    client = logged_in_client(tmp_path, standin, TOKEN)  # noqa: F811
    wt = fx.child("slow-child", 1)
    fx.age(wt, 3600)
    row = {"sessionId": "c-slow", "active": False, "directory": wt,
           "metadata": {"lifecycleState": "idle", "parentSessionId": "L1",
                        "crew": {"role": "feature", "worktreePath": wt, "branch": "slow-child", "baseBranch": "main"}}}
    fakes("slow1", rows=[row], script={"sessionRPC:sendInboxMessage": [{"result": {}, "delay_ms": 25000}],
                                       "sessionRPC:archiveSession": [{"result": {"success": True}}],
                                       "sessionsActivity": [{"result": {"c-slow": {"activity": "idle"}}}]})
    env = dict(genv, TARNKIT_SESSION_ID="L1")
    r = client.run("feature", "merge", "c-slow", "--force", env=env, cwd=fx.lead, timeout=300)
    assert "⚠ c-slow did not take the freeze notice within 20s — which does NOT mean it is gone.\n" in r.stderr, \
        r.stdout + r.stderr
    assert "feature merge: [5/6] gate, then land" in r.stderr
    assert "✅ Merged slow-child → main" in r.stdout, r.stdout + r.stderr
