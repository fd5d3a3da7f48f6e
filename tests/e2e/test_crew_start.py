"""`tarn feature start` against a daemon logged in to the stand-in, with the fake Claude as the agent:
a fenced worktree child spawned under its lead with its crew record, marker, hooks and brief file;
the refusals that must leave nothing behind; issues handed over; the stop hook the child runs; the
oracle's gate line; and a settings document that survives a kill in mid-write."""

import json
import os
import re
import signal
import stat
import subprocess
import sys
import time

import pytest

from test_daemon import device_pubkey_hex
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import fake_stdin, send_started
from test_session_list import client  # noqa: F401 (fixture)
from test_session_verbs import give_device_key
from test_spawn import spawn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
from crewrepo import CrewRepo, git, write  # noqa: E402

NAME = r"[a-z]+-[a-z]+"


@pytest.fixture
def fx(tmp_path):
    repo = CrewRepo(tmp_path / "fx")
    repo.init()
    return repo


@pytest.fixture
def lead(tarn, standin, daemons, tmp_path, client, fx):  # noqa: F811
    """(lead id, fake journal dir, env for the client) with the lead session standing in fx.lead."""
    _, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home), give_device_key(client.home)])
    reply = spawn(standin, {"directory": fx.lead}, user="user-1", ws="ws-1")
    lid = reply["result"]["sessionId"]
    env = {"TARNKIT_SESSION_ID": lid, "TARN_GATE_CAP_FILE": os.path.join(str(tmp_path), "no-gate-cap")}
    return lid, fake_dir, env


def start(client, fx, env, *args, **kw):  # noqa: F811
    return client.run("feature", "start", *args, env=env, cwd=fx.lead, timeout=120, **kw)


def markers(fx):
    d = os.path.join(fx.lead, ".git", "tarnkit-crew")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def worktrees(fx):
    return git(fx.lead, "worktree", "list", "--porcelain")


def sessions(client, env):  # noqa: F811
    r = client.run("session", "list", "--json", env=env)
    assert r.returncode == 0, r.stderr
    data = json.loads(r.stdout)
    return data if isinstance(data, list) else data.get("sessions", data)


def test_a_fenced_worktree_child_is_started_under_its_lead(client, fx, lead):  # noqa: F811
    lid, fake_dir, env = lead
    r = start(client, fx, env, "add x", "--area", "docs/*")
    assert r.returncode == 0, r.stderr
    m = re.search(rf"^Worktree: ({NAME}) → (\S+)\n", r.stdout, re.M)
    assert m, r.stdout
    branch, wt = m.groups()
    assert wt == os.path.join(fx.lead, ".dev", "worktree", branch)
    assert r.stdout.startswith("Area:   docs/* → 1 file(s)\n"), r.stdout
    child = re.search(r"^Feature child started: (\S+)$", r.stdout, re.M).group(1)
    assert f"  branch: {branch}  (merges back to main)\n" in r.stdout
    assert r.stdout.endswith("  gate:   none — child runs `feature done` when complete; lead reviews & merges.\n")

    with open(os.path.join(fx.lead, ".git", "tarnkit-crew", child)) as f:
        marker = f.read().splitlines()
    assert marker[0] == wt and "area docs/*" in marker
    hooks = os.path.join(fx.lead, ".git", "hooks")
    assert all(os.path.exists(os.path.join(hooks, h)) for h in ("pre-commit", "commit-msg"))

    [row] = [s for s in sessions(client, env) if s.get("sessionId") == child]
    meta = row.get("metadata", row)
    assert meta.get("parentSessionId", row.get("parentSessionId")) == lid, row
    crew = meta["crew"]
    assert list(crew) == ["role", "feature", "branch", "worktreePath", "baseBranch", "brief", "areas"], crew
    assert (crew["branch"], crew["worktreePath"], crew["baseBranch"], crew["brief"], crew["areas"]) == (
        branch, wt, "main", "add x", ["docs/*"])

    def first_turn():
        for frame in fake_stdin(fake_dir, child):
            content = frame.get("message", {}).get("content")
            text = content if isinstance(content, str) else "".join(c.get("text", "") for c in content or [])
            if text:
                return text
        return None
    text = wait_for(first_turn, limit=120)
    # A turn sent from inside a session arrives framed with its sender.
    assert text and text.startswith(f'<tarnkit-message from="agent:{lid}"'), text
    text = text.split("\n", 1)[1]
    assert text.startswith(f"You are a crew feature child on branch `{branch}` (base `main`), reporting to "
                                    f"lead `{lid}`."), text
    assert "YOUR BRIEF IS A FILE, NOT THIS MESSAGE." in text
    assert "When this session stops, your lead is sent a one-line notification automatically." in text
    crew_dir = os.path.join(wt, ".claude", "crew")
    brief = open(os.path.join(crew_dir, "brief.md")).read()
    assert "YOUR AREA — you may commit ONLY these paths:\n  - docs/*\n" in brief
    assert "do NOT run `tarn feature done`" in brief  # no ceiling file: the conservative hand-back
    assert open(os.path.join(crew_dir, ".gitignore")).read() == "*\n"
    script = os.path.join(crew_dir, "stop-hook.sh")
    assert os.stat(script).st_mode & 0o777 == 0o755
    settings = json.load(open(os.path.join(wt, ".claude", "settings.local.json")))
    assert settings == {"hooks": {"Stop": [{"hooks": [{"type": "command", "command": script}]}]}}
    # A repository that ignores nothing still sees a clean child: what tarn wrote is not the child's work.
    assert git(wt, "status", "--porcelain", "--untracked-files=all") == ""
    assert git(fx.lead, "status", "--porcelain", "--untracked-files=all") == ""


@pytest.mark.parametrize("args, starts", [
    (["add x"], "refusing to spawn a crew child with NO --area (#0688)."),
    (["fix #0409", "--area", "docs/*"], "this brief names #0409 but no --issue was passed, "),
    (["add x", "--area", "connector/src/caller.rs"],
     "REFUSING this --area: 1 of its 1 entry match NOTHING IN THIS TREE, "),
    (["add x", "--area", "docs/*", "--issue", "3"], "Issue #0003 is already closed — nothing to delegate (issue 3)."),
    (["add x", "--area-rm", "docs/*"], "--area-rm has nothing to withdraw FROM"),
    (["add x", "--no-worktree", "--dir", "/tmp/nope-crew-start"], "Folder not found: /tmp/nope-crew-start"),
    (["--brief-file", "-", "--area", "x"], "REFUSING: --brief-file - is empty (or only whitespace). NOTHING was started — "),
])
def test_refusals_create_nothing(client, fx, lead, args, starts):  # noqa: F811
    lid, _, env = lead
    write(os.path.join(fx.lead, "connector", "src", "tarnkit", "caller.rs"), "fn x() {}\n")
    archived = os.path.join(fx.lead, ".tarnkit", "issues", "archive", "0003.md")
    write(archived, '---\nid: "0003"\ntitle: "issue 3"\nstatus: archived\n---\n')
    before = (worktrees(fx), markers(fx), len(sessions(client, env)))
    r = start(client, fx, env, *args, input="")
    assert r.returncode != 0
    assert starts in r.stderr, r.stderr
    if "caller.rs" in " ".join(args):
        assert "did you mean  connector/src/tarnkit/caller.rs" in r.stderr
    assert (worktrees(fx), markers(fx), len(sessions(client, env))) == before


def test_an_issue_is_handed_to_the_child(client, fx, lead):  # noqa: F811
    _, _, env = lead
    fx.issues(1)
    r = start(client, fx, env, "add x", "--area", "docs/*", "--issue", "1")
    assert r.returncode == 0, r.stderr
    child = re.search(r"^Feature child started: (\S+)$", r.stdout, re.M).group(1)
    branch = re.search(r"^  branch: (\S+)", r.stdout, re.M).group(1)
    assert "  issue:  #0001 issue 1  (the child owns it; the MERGE closes it — don't work it here)\n" in r.stdout
    text = open(os.path.join(fx.lead, ".tarnkit", "issues", "0001.md")).read()
    assert re.search(r"^status: \"?in_progress\"?$", text, re.M), text
    assert re.search(r"^disposition: \"?crew\"?$", text, re.M), text
    assert re.search(rf"^owner: \"?{child}\"?$", text, re.M), text
    assert f"Delegated to crew child `{child}` on branch `{branch}`." in text

    # A second child for an issue a live child holds would put two children on one issue.
    before = (worktrees(fx), markers(fx), len(sessions(client, env)))
    r = start(client, fx, env, "add x again", "--area", "connector/*", "--issue", "1")
    assert r.returncode != 0
    assert f"#0001 IS ALREADY HELD BY {child} — " in r.stderr, r.stderr
    assert "  Nothing was created." in r.stderr
    assert (worktrees(fx), markers(fx), len(sessions(client, env))) == before


def test_a_project_path_with_a_line_break_is_refused(client, fx, lead, tmp_path):  # noqa: F811
    _, _, env = lead
    odd = os.path.join(str(tmp_path), "odd\narea *")
    os.symlink(fx.lead, odd)
    before = (worktrees(fx), markers(fx), len(sessions(client, env)))
    r = start(client, fx, env, "add x", "--area", "docs/*", "--dir", odd)
    assert r.returncode != 0
    assert "the path holds a line feed, which would add lines to the child's crew marker. Nothing was created." in r.stderr, r.stderr
    assert (worktrees(fx), markers(fx), len(sessions(client, env))) == before


def test_a_start_killed_before_its_guard_is_named_and_armed_by_the_lead(client, fx, lead, tmp_path):  # noqa: F811
    lid, _, env = lead
    # A git that holds the first common-dir question asked once the fence is pending on disk:
    # that is the marker step, after the spawn.
    shim = os.path.join(str(tmp_path), "shim")
    os.makedirs(shim)
    paused = os.path.join(str(tmp_path), "paused")
    pending = os.path.join(fx.lead, ".git", "tarnkit-crew-pending")
    real = subprocess.run(["sh", "-c", "command -v git"], capture_output=True, text=True).stdout.strip()
    with open(os.path.join(shim, "git"), "w") as f:
        f.write(f"""#!/bin/sh
if [ "$*" = "rev-parse --path-format=absolute --git-common-dir" ] && [ ! -e '{paused}' ] &&
    [ -n "$(ls '{pending}' 2>/dev/null)" ]; then
    echo $$ > '{paused}'
    exec sleep 600
fi
exec '{real}' "$@"
""")
    os.chmod(os.path.join(shim, "git"), 0o755)
    p = client.start("feature", "start", "add x", "--area", "docs/*",
                     env=dict(env, PATH=shim + os.pathsep + os.environ["PATH"]), cwd=fx.lead)
    try:
        assert wait_for(lambda: os.path.exists(paused) and open(paused).read().strip(), limit=120), p.stderr.read()
    finally:
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        pid = open(paused).read().strip() if os.path.exists(paused) else ""
        if pid:
            os.kill(int(pid), signal.SIGKILL)
    [child] = [s["sessionId"] for s in sessions(client, env)
               if s.get("metadata", s).get("parentSessionId", s.get("parentSessionId")) == lid]
    assert child not in markers(fx)
    wt = [s for s in sessions(client, env) if s["sessionId"] == child][0]
    wt = wt.get("metadata", wt)["crew"]["worktreePath"]

    r = client.run("feature", "guard", env=env, cwd=fx.lead)
    assert f"  ⚠ area not armed: {wt} (area docs/*)" in r.stdout, r.stdout
    r = client.run("feature", "list", env=env, cwd=fx.lead, timeout=120)
    assert r.returncode == 0, r.stderr
    assert (f"⚠ {child}: area not armed — its `feature start` was cut short before the commit guard. "
            "Armed it now from its crew record: docs/*") in r.stderr, r.stderr
    assert child in markers(fx)
    assert "area not armed" not in client.run("feature", "list", env=env, cwd=fx.lead, timeout=120).stderr

    # A sibling with no session of its own, fenced after the list (which would retire it).
    fx.marker("S", fx.child("sib", 0), ["src/*"])
    write(os.path.join(wt, "src", "x.rs"), "fn x() {}\n")
    git(wt, "add", "src/x.rs")
    e = {k: v for k, v in os.environ.items() if not k.startswith(("TARNKIT_", "GIT_"))}
    e.update({"TARNKIT_SESSION_ID": child, "GIT_AUTHOR_NAME": "c", "GIT_AUTHOR_EMAIL": "c@example.invalid",
              "GIT_COMMITTER_NAME": "c", "GIT_COMMITTER_EMAIL": "c@example.invalid"})
    c = subprocess.run(["git", "commit", "-qm", "x"], cwd=wt, env=e, capture_output=True, text=True)
    assert c.returncode == 1 and "held by S — its declared area (src/*)" in c.stderr, c.stderr


def test_an_oracle_is_read_back_and_named(client, fx, lead):  # noqa: F811
    _, _, env = lead
    r = start(client, fx, env, "add x", "--area", "docs/*", "--oracle", "make test")
    assert r.returncode == 0, r.stderr
    assert "  gate:   oracle `make test` — enforced in the child's worktree, both ends:\n" in r.stdout


def fake_tarn(tmp_path, body):
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir(exist_ok=True)
    path = bin_dir / "tarn"
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return str(bin_dir)


def run_hook(wt, bin_dir, child, timeout=60):
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], TARNKIT_SESSION_ID=child)
    t0 = time.monotonic()
    p = subprocess.run(["sh", ".claude/crew/stop-hook.sh"], cwd=wt, input="{}", capture_output=True, text=True,
                       env=env, timeout=timeout)
    return p, time.monotonic() - t0


def test_a_standalone_child_without_a_fence_or_stop_hook(client, fx, lead, tmp_path):  # noqa: F811
    lid, fake_dir, env = lead
    folder = tmp_path / "loose"
    folder.mkdir()
    r = start(client, fx, env, "tidy docs", "--no-worktree", "-d", str(folder), "--no-report-on-stop")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"Standalone child folder: {folder} (no worktree)\nFeature child started: "), r.stdout
    child = re.search(r"^Feature child started: (\S+)$", r.stdout, re.M).group(1)
    assert f"  folder: {folder}  (standalone — no branch; done detaches & closes)\n" in r.stdout
    assert r.stdout.endswith("lead detaches & closes.\n")
    [row] = [s for s in sessions(client, env) if s.get("sessionId") == child]
    crew = row.get("metadata", row)["crew"]
    assert list(crew) == ["role", "feature", "standalone", "directory", "brief"], crew
    assert not os.path.exists(folder / ".claude" / "crew" / "stop-hook.sh")
    assert not os.path.exists(folder / ".claude" / "settings.local.json")
    assert markers(fx) == []
    brief = (folder / ".claude" / "crew" / "brief.md").read_text()
    assert brief.startswith(f"You are a crew STANDALONE child working directly in folder `{folder}`")
    assert "YOUR AREA" not in brief
