"""`tarn feature check <child>` against a daemon with a lead and children from `tarn feature start`:
the report's shape and its JSON twin, the blockers each tree state produces (a lead edit the merge
would write, a bystander edit, a predicted conflict, a child mid-rebase, a detached lead, a staged
file the base already has), the merge call over a green gate, and the hostile names that must
never reach git as an option or run in the shell a printed command is pasted into. Every check
leaves the lead's tree and every ref as it found them and writes no letter."""

import json
import os
import re
import subprocess
import sys
import time

import pytest

from test_crew_start import fx, lead, start  # noqa: F401 (fixtures)
from test_machine import daemons  # noqa: F401 (fixture)
from test_send import rpc
from test_session_list import client  # noqa: F401 (fixture)
from test_spawn import spawn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
from crewrepo import git, write  # noqa: E402

JSON_KEYS = ["ok", "child", "branch", "base", "baseUsed", "baseLocalBehindOrigin", "ahead", "behind", "mergeable",
             "blocker", "readiness", "bystanders", "oracle", "oracleRun", "mergeCall", "alreadyToldChildMsAgo"]
LAST = "  (nothing was merged, nothing was written, and the child was not woken)\n"


def inbox_size(standin, lid):
    reply = rpc(standin, lid, "getInbox", {})
    assert reply.get("ok") is True, reply
    return len(reply["result"]["messages"])


def child_of(client, fx, env, edit="connector/src/cli.rs"):  # noqa: F811
    """A started child that committed one change to `edit`, a file the base already has."""
    r = start(client, fx, env, "edit", "--area", "connector/*,docs/*")
    assert r.returncode == 0, r.stderr
    child = re.search(r"^Feature child started: (\S+)$", r.stdout, re.M).group(1)
    branch, wt = re.search(r"^Worktree: (\S+) → (\S+)\n", r.stdout, re.M).groups()
    write(os.path.join(wt, edit), "// the child's edit\n", "a")
    git(wt, "add", "--", edit)
    git(wt, "commit", "-qm", "edit")
    return child, branch, wt


def snapshot(fx):
    return git(fx.lead, "status", "--porcelain"), git(fx.lead, "for-each-ref")


def check(client, fx, env, child, *args, **kw):  # noqa: F811
    return client.run("feature", "check", child, *args, env=dict(env, **kw), cwd=fx.lead, timeout=120)


def checked_json(client, fx, env, child, **kw):  # noqa: F811
    before = snapshot(fx)
    r = check(client, fx, env, child, "--json", **kw)
    assert r.returncode == 0, r.stdout + r.stderr
    assert snapshot(fx) == before
    return json.loads(r.stdout)


def test_a_clean_child_reads_mergeable_and_nothing_moves(client, fx, lead, standin):  # noqa: F811
    lid, _, env = lead
    child, branch, wt = child_of(client, fx, env)
    fx.age(wt, 3600)  # a write's age would make the two calls differ by the seconds between them
    letters = inbox_size(standin, lid)
    before = snapshot(fx)
    r = check(client, fx, env, child)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines(keepends=True)
    assert lines[0] == f"Child {child} — {branch} → main (1 ahead, 0 behind)\n", r.stdout
    assert lines[1] == f"  worktree: {wt}\n"
    assert "  ✅ mergeable (GIT ONLY): no conflict, nothing in the trees blocks the merge-back." in r.stdout
    assert "  Readiness — is the CHILD finished? (a different question from the tick above)\n" in r.stdout
    assert "  Gate: none configured for this child.\n" in r.stdout
    call = [ln for ln in lines if re.match(r"  (MERGE NOW|NOT YET|CANNOT TELL) — ", ln)]
    assert len(call) == 1 and lines[lines.index(call[0]) - 1] == "\n", r.stdout
    assert lines[-1] == LAST
    assert snapshot(fx) == before

    j = checked_json(client, fx, env, child)
    assert list(j) == JSON_KEYS
    assert (j["child"], j["branch"], j["base"], j["ahead"], j["behind"]) == (child, branch, "main", 1, 0)
    assert (j["mergeable"], j["blocker"], j["oracle"], j["oracleRun"], j["baseLocalBehindOrigin"]) == (
        True, None, "", False, 0)
    assert list(j["readiness"]) == ["saidDone", "saidDoneMsAgo", "done", "gate", "agent", "liveness", "content",
                                    "ready", "refusals"]
    # The text and the JSON state the same call.
    assert "  " + j["mergeCall"]["line"] + "\n" == call[0]
    assert call[0].startswith("  " + j["mergeCall"]["verdict"] + " — ")
    assert inbox_size(standin, lid) == letters


def stage_origin_version(fx):
    fx.advance_origin(1, "docs/a.md")
    git(fx.lead, "fetch", "-q", "origin")
    with open(os.path.join(fx.lead, "docs", "a.md"), "w") as f:
        f.write(git(fx.lead, "show", "origin/main:docs/a.md") + "\n")
    git(fx.lead, "add", "docs/a.md")


# (name, tree state after the child's commit, blocker kind, owner, start of the detail)
BLOCKERS = [
    ("lead edits a file the merge writes", lambda fx, b: fx.lead_dirty("connector/src/cli.rs"), "lead-dirty", "peer",
     "MERGE UNSAFE: lead tree {root} has uncommitted edits to 1 file(s) THIS MERGE WOULD WRITE:"),
    ("a predicted conflict", lambda fx, b: (fx.conflict(b), git(fx.lead, "fetch", "-q", "origin")), "would-conflict",
     "child",
     "merging `{b}` into `main` WOULD conflict — predicted by `git merge-tree`, nothing was merged and no tree was "
     "touched."),
    ("child mid-rebase", lambda fx, b: fx.rebase_stuck(b), "child-busy", "child", "the child's worktree "),
    ("lead on a detached HEAD", lambda fx, b: git(fx.lead, "checkout", "-q", "--detach"), "lead-not-on-base", "lead",
     "lead tree {root} is on 'detached', not base 'main'."),
    ("staged file equal to origin's", lambda fx, b: stage_origin_version(fx), "lead-dirty", "peer",
     "SHARED INDEX BUSY, and the staged state CARRIES NO INFORMATION: lead tree {root} has 1 path(s)"),
]


@pytest.mark.parametrize("name,setup,kind,owner,detail", BLOCKERS, ids=[b[0] for b in BLOCKERS])
def test_each_tree_state_names_its_blocker(client, fx, lead, name, setup, kind, owner, detail):  # noqa: F811
    _, _, env = lead
    child, branch, _ = child_of(client, fx, env)
    setup(fx, branch)
    j = checked_json(client, fx, env, child)
    b = j["blocker"]
    assert b is not None, j
    assert (b["kind"], b["owner"], b["rework"], j["mergeable"]) == (kind, owner, owner == "child", False), b
    assert b["detail"].startswith(detail.format(root=fx.lead, b=branch)), b["detail"]
    assert b["fingerprint"].startswith(kind + ":")
    assert j["mergeCall"] == {"verdict": "NOT YET", "line": f"NOT YET — {kind} ({owner}'s move)"}
    r = check(client, fx, env, child)
    assert f"  ❌ NOT mergeable — {kind} (owner: the {owner})\n" in r.stdout, r.stdout
    assert ("     ⚠ Re-running `tarn feature merge` will NOT change this, and it wakes the child.\n" in r.stdout) == (
        owner == "child")
    assert f"\n  NOT YET — {kind} ({owner}'s move)\n" in r.stdout


def test_a_bystander_edit_is_listed_and_does_not_block(client, fx, lead):  # noqa: F811
    _, _, env = lead
    child, _, _ = child_of(client, fx, env)
    fx.lead_dirty("docs/a.md")
    j = checked_json(client, fx, env, child)
    assert (j["blocker"], j["bystanders"]) == (None, ["docs/a.md"])
    r = check(client, fx, env, child)
    assert "  (1 uncommitted file(s) in the lead tree a merge would leave alone)\n" in r.stdout, r.stdout


def test_green_on_the_tip_without_done_is_merge_now_with_force(client, fx, lead, tmp_path):  # noqa: F811
    _, _, env = lead
    child, _, wt = child_of(client, fx, env)
    fx.age(wt, 3600)  # no recent write: nothing says the child is still editing
    tip = git(wt, "rev-parse", "HEAD")
    verdicts = tmp_path / "verdicts"
    verdicts.mkdir(mode=0o700)
    record = {"sha": tip, "at": int(time.time()), "selection": "cargo test --locked · crate connector",
              "passed": 12, "inconclusive": 0, "failed": [], "state": "judged"}
    path = verdicts / f"{tip}.json"
    path.write_text(json.dumps(record))
    path.chmod(0o600)
    j = checked_json(client, fx, env, child, TARN_GATE_VERDICT_DIR=str(verdicts))
    assert j["readiness"]["gate"]["kind"] == "green-on-tip", j["readiness"]
    call = j["mergeCall"]
    assert call["verdict"] == "MERGE NOW", call
    assert call["line"].startswith("MERGE NOW — gate `"), call
    assert f"reported GREEN on {tip[:8]}, the commit this would merge. `tarn feature merge` will still refuse (the " \
           "child never recorded `tarn feature done`), so this one needs `--force`" in call["line"], call


def test_a_branch_named_like_an_option_never_reaches_git(client, fx, lead, standin, tmp_path):  # noqa: F811
    lid, _, env = lead
    wt = fx.child("plain", 1)
    reply = spawn(standin, {"directory": wt, "agent": "claude", "parentSessionId": lid,
                            "crew": {"role": "feature", "feature": "x", "branch": "-x", "worktreePath": wt,
                                     "baseBranch": "main"}}, user="user-1", ws="ws-1")
    sid = reply["result"]["sessionId"]
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "git-args"
    real = subprocess.run(["sh", "-c", "command -v git"], capture_output=True, text=True).stdout.strip()
    (bindir / "git").write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> {log}\nexec {real} "$@"\n')
    (bindir / "git").chmod(0o755)
    r = check(client, fx, env, sid, PATH=f"{bindir}:{os.environ['PATH']}")
    assert r.returncode != 0
    assert "REFUSING: branch `-x` begins with `-`, so git would read it as an option. Nothing was run." in r.stderr, \
        r.stdout + r.stderr
    args = log.read_text().splitlines() if log.exists() else []
    assert "-x" not in args and not any(a.startswith("-x") for a in args), args


def test_a_hostile_path_in_the_printed_send_line_never_runs(client, fx, lead, standin, tmp_path):  # noqa: F811
    lid, _, env = lead
    hostile = "connector/a$(touch${IFS}pwn)"
    write(os.path.join(fx.lead, hostile), "base\n")
    git(fx.lead, "add", "--", hostile)
    git(fx.lead, "commit", "-qm", "hostile name")
    git(fx.lead, "push", "-q", "origin", "main")
    child, _, _ = child_of(client, fx, env, edit=hostile)
    fx.lead_dirty(hostile)
    # One other session works in the lead's checkout: the one candidate the line is aimed at.
    other = spawn(standin, {"directory": fx.lead}, user="user-1", ws="ws-1")["result"]["sessionId"]
    r = check(client, fx, env, child)
    assert r.returncode == 0, r.stderr
    assert "  ❌ NOT mergeable — lead-dirty (owner: the peer)\n" in r.stdout, r.stdout
    sends = [ln.strip() for ln in r.stdout.splitlines() if ln.strip().startswith("tarn session send ")]
    assert len(sends) == 1, r.stdout
    assert sends[0].startswith(f"tarn session send {other} '"), sends
    sandbox = tmp_path / "paste"
    sandbox.mkdir()
    out = subprocess.run(["bash", "-c", 'tarn() { printf "%s\\n" "$@"; }\n' + sends[0]], cwd=sandbox,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert not (sandbox / "pwn").exists()
    assert os.listdir(sandbox) == []
    assert out.stdout.splitlines()[-1] == (f"commit or stash your edits to {hostile} in {fx.lead} — a crew merge-back "
                                           "is blocked on them")


def test_a_fresh_child_reads_clean_checks_mergeable_and_force_lands(client, fx, lead, standin, tmp_path):  # noqa: F811
    """In a repository that ignores nothing, what `feature start` writes into a child is not its work."""
    _, _, env = lead
    r = start(client, fx, env, "edit", "--area", "connector/*")
    assert r.returncode == 0, r.stderr
    child = re.search(r"^Feature child started: (\S+)$", r.stdout, re.M).group(1)
    branch, wt = re.search(r"^Worktree: (\S+) → (\S+)\n", r.stdout, re.M).groups()
    assert os.path.isfile(os.path.join(wt, ".claude", "settings.local.json"))
    assert git(wt, "status", "--porcelain") == ""
    write(os.path.join(wt, "connector", "x.rs"), "fn x() {}\n")
    git(wt, "add", "connector/x.rs")
    git(wt, "commit", "-qm", "x")
    fx.age(wt, 3600)
    r = check(client, fx, env, child)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "  ✅ mergeable (GIT ONLY): no conflict, nothing in the trees blocks the merge-back." in r.stdout, r.stdout
    assert ".claude" not in r.stdout

    genv = {"TARN_GATE_VERDICT_DIR": str(tmp_path / "verdicts"), "TARN_GATE_REGISTRY_DIR": str(tmp_path / "gates"),
            "TMPDIR": str(tmp_path), "FAKE_COVERS": "tools"}
    r = client.run("feature", "merge", child, "--force", env=dict(env, **genv), cwd=fx.lead, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"✅ Merged {branch} → main" in r.stdout, r.stdout
    assert git(fx.lead, "show", "main:connector/x.rs") == "fn x() {}"


def test_the_walks_begun_before_the_child_is_resolved_change_no_answer(client, fx, lead, tmp_path):  # noqa: F811
    """Before the child is resolved the check walks the tree the lead's own marker names for it, but
    only where the files prove that tree a linked worktree of this repository. A marker naming a
    separate repository, whose configured fsmonitor would run on any status there, gets no git run
    there; one naming another worktree of this repository is walked for nothing. Either way the
    report is the resolved child's, as it reads with the marker naming the child's own tree."""
    _, _, env = lead
    child, _, wt = child_of(client, fx, env)
    write(os.path.join(wt, "docs", "wip.md"), "the child's uncommitted line\n")
    fx.age(wt, 3600)  # the decoy's fresh files would read as a child still editing
    marker = os.path.join(fx.common(), "tarnkit-crew", child)
    with open(marker) as f:
        kept = f.read()
    assert kept.splitlines()[0] == wt, kept

    def report():
        r = check(client, fx, env, child)
        assert r.returncode == 0, r.stdout + r.stderr
        return re.sub(r"\b\d+[smhd] ago\b", "<age> ago", r.stdout)

    own = report()
    hostile = tmp_path / "hostile"
    ran = tmp_path / "fsmonitor-ran"
    git(str(tmp_path), "init", "-q", str(hostile))
    hook = tmp_path / "fsmonitor.sh"
    hook.write_text(f"#!/bin/sh\ntouch {ran}\n")
    hook.chmod(0o755)
    git(str(hostile), "config", "core.fsmonitor", str(hook))
    subprocess.run(["git", "status", "--porcelain"], cwd=hostile, capture_output=True)
    assert ran.exists(), "the fixture's fsmonitor must run on a status there"
    ran.unlink()
    decoy = fx.child("decoy", 1)
    for named in (str(hostile), decoy):
        with open(marker, "w") as f:
            f.write(kept.replace(wt, named, 1))
        assert report() == own, named
    assert not ran.exists()
