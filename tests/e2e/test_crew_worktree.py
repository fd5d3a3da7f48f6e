"""`tarn feature worktree` and `tarn feature land` against stand-in crew repositories: the gate
worktree on the freshest base (also when the remote hangs or is gone), its dependency links and
exclude lines, the land verb's green path that never pushes and its refusals, and hostile names
that must never reach git as options."""

import os
import re
import subprocess
import sys

import pytest

from conftest import Tarn
from holding import STOP_IDS, STOPS, Held

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
from crewrepo import CrewRepo, git  # noqa: E402

NAME = r"[a-z]+-[a-z]+"


@pytest.fixture
def fx(tmp_path):
    repo = CrewRepo(tmp_path / "fx")
    repo.init()
    return repo


@pytest.fixture
def crew(fx):
    t = Tarn(os.path.join(fx.fx, "tarn-home"))
    tmp = os.path.join(fx.fx, "tmp")
    os.makedirs(tmp)
    t.env.update({"HOME": fx.fx, "TMPDIR": tmp, "TARN_GATE_VERDICT_DIR": os.path.join(fx.fx, "verdicts")})
    return t


def origin_main(fx):
    return git(fx.origin, "rev-parse", "main")


def test_worktree_on_the_remote_base_with_one_exclude_line_each(fx, crew):
    r = crew.run("feature", "worktree", cwd=fx.lead)
    assert r.returncode == 0, r.stderr
    m = re.match(rf"Worktree: ({NAME}) -> (\S+)\nBase:     origin/main \(([0-9a-f]{{12}})\)\n", r.stdout)
    assert m, r.stdout
    branch, path, sha = m.groups()
    assert path == os.path.join(fx.lead, ".dev", "worktree", branch)
    assert origin_main(fx).startswith(sha)
    assert "deps: nothing to link (no package in the main checkout has node_modules).\n" in r.stdout
    assert r.stdout.endswith(f"  Remove it:  tarn feature reap {branch} --yes     <- never `rm -rf` (#0267)\n")
    assert path in git(fx.lead, "worktree", "list")
    assert git(path, "rev-parse", "--abbrev-ref", "HEAD") == branch
    r2 = crew.run("feature", "worktree", cwd=fx.lead)
    assert r2.returncode == 0, r2.stderr
    lines = open(os.path.join(fx.lead, ".git", "info", "exclude")).read().splitlines()
    assert lines.count(".tarnkit/") == 1 and lines.count(".dev/") == 1
    assert lines.count(".claude/settings.local.json") == 1 and lines.count(".claude/crew/") == 1
    # The lead reads clean: its worktrees are excluded.
    assert git(fx.lead, "status", "--porcelain") == ""


def test_hanging_dead_or_missing_remote_still_gives_a_worktree(fx, crew):
    fx.hang_remote(60)
    # The remote hangs for 60 s: finishing before that shows the fetch was cut at its bound.
    r = crew.run("feature", "worktree", cwd=fx.lead, timeout=55)
    assert r.returncode == 0, r.stderr
    assert "\nBase:     origin/main (" in r.stdout
    assert "`git fetch origin main` did not finish within 20s" in r.stderr

    fx.fail_remote()
    r = crew.run("feature", "worktree", cwd=fx.lead)
    assert r.returncode == 0, r.stderr
    assert "\nBase:     origin/main (" in r.stdout
    # Only the local branch left: it is the base, and the notes say it is not the shared one.
    git(fx.lead, "update-ref", "-d", "refs/remotes/origin/main")
    r = crew.run("feature", "worktree", cwd=fx.lead)
    assert r.returncode == 0, r.stderr
    assert re.search(r"\nBase:     main \([0-9a-f]{12}\)\n", r.stdout), r.stdout
    assert "origin/main does not exist here, so this child is NOT based on the shared remote branch." in r.stderr


def test_node_modules_linked_from_the_main_checkout(fx, crew, tmp_path):
    fx.node_modules(".", "web", "a/b/c/d")
    r = crew.run("feature", "worktree", cwd=fx.lead)
    assert r.returncode == 0, r.stderr
    assert "deps: linked node_modules for 2 package(s) into the worktree (symlinks into the main checkout" in r.stdout
    path = re.search(r"-> (\S+)\n", r.stdout).group(1)
    assert os.readlink(os.path.join(path, "web", "node_modules")) == os.path.join(fx.lead, "web", "node_modules")
    assert os.readlink(os.path.join(path, "node_modules")) == os.path.join(fx.lead, "node_modules")
    assert not os.path.lexists(os.path.join(path, "a", "b", "c", "d", "node_modules"))

    outside = tmp_path / "plain"
    outside.mkdir()
    r = crew.run("feature", "worktree", cwd=outside)
    assert r.returncode != 0
    assert f"Not a git repository: {outside}" in r.stderr


def test_land_gates_and_prints_the_push_line_without_pushing(fx, crew):
    path = fx.child("c1")
    before = origin_main(fx)
    calls = os.path.join(fx.fx, "gate-calls")
    r = crew.run("feature", "land", cwd=path, env={"FAKE_GATE_CALLS": calls})
    assert r.returncode == 0, r.stderr
    assert "\n── what you are about to push ──\n" in r.stdout
    assert "connector/src/c1.rs" in r.stdout
    assert "\n  ✅ 26/26 targets reported · 1203 passed · 0 failed\n" in r.stdout
    assert "GREEN. Nothing has been pushed — that part is yours." in r.stdout
    assert f"\n  git -C {path} push origin HEAD:main\n" in r.stdout
    assert origin_main(fx) == before
    assert open(calls).read().split("\t")[0] == path


@pytest.mark.parametrize("setup, env, text", [
    (None, {"FAKE_GATE_TARGETS": "25/26"}, "⛔ gate refused: only 25 of 26 TARGETS reported. "),
    (None, {"FAKE_GATE_EXIT": "kill"}, "⛔ gate refused: the oracle failed and printed no summary"),
    ("no-gate", {}, "⛔ no gate script in "),
    ("behind", {}, "⛔ c1 is 1 commit(s) BEHIND origin/main — "),
    ("level", {}, "nothing to land: c1 is level with origin/main."),
])
def test_land_refusals(fx, crew, setup, env, text):
    path = fx.child("c1", commits=0 if setup == "level" else 1)
    if setup == "no-gate":
        git(path, "rm", "-q", "tools/cargo-test-gate.sh")
        git(path, "commit", "-qm", "no gate")
    if setup == "behind":
        fx.advance_origin(1)
    before = origin_main(fx)
    r = crew.run("feature", "land", cwd=path, env=env)
    assert r.returncode != 0
    assert text in r.stdout + r.stderr, r.stdout + r.stderr
    assert origin_main(fx) == before


def test_hostile_base_never_reaches_git_as_an_option(fx, crew, tmp_path):
    marker = tmp_path / "x"
    for verb in ("worktree", "land"):
        r = crew.run("feature", verb, "--base", f"--upload-pack=touch {marker}", cwd=fx.lead)
        assert r.returncode != 0, (verb, r.stdout)
        assert not marker.exists()
    # Revision syntax is not a branch name: `@` is HEAD, `@{-1}` the last branch checked out.
    path = fx.child("c1")
    for base in ("@", "@{-1}", "FETCH_HEAD"):
        for args, cwd in ((["worktree"], fx.lead), (["land"], path), (["reap", "--branches"], fx.lead)):
            r = crew.run("feature", *args, "--base", base, cwd=cwd)
            assert r.returncode != 0, (base, args, r.stdout)
            assert f"REFUSING: base `{base}` is revision syntax, not a branch name. Nothing was run." in r.stderr, \
                r.stderr
    assert git(fx.lead, "worktree", "list").count("\n") == 1


def test_land_prints_command_lines_a_shell_reads_as_written(fx, crew, tmp_path):
    """Every name the land verb echoes into a line to paste is one shell word, however it is spelled."""
    odd = os.path.join(fx.lead, ".dev", "worktree", "odd $(touch pwned) 'q'")
    git(fx.lead, "worktree", "add", "-q", "-b", "odd", odd, "origin/main")
    with open(os.path.join(odd, "docs", "odd.md"), "w") as f:
        f.write("odd\n")
    git(odd, "add", "-A")
    git(odd, "commit", "-qm", "odd")
    r = crew.run("feature", "land", cwd=odd)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = [ln.strip() for ln in r.stdout.splitlines()
             if ln.strip().startswith(("git -C ", "tarn feature reap "))]
    assert len(lines) == 2, r.stdout
    # Each pasted line runs with stand-ins for git and tarn that print their arguments.
    script = "git() { printf '[%s]' \"$@\"; echo; }\ntarn() { printf '[%s]' \"$@\"; echo; }\n" + "\n".join(lines)
    out = subprocess.run(["sh", "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [f"[-C][{odd}][push][origin][HEAD:main]",
                                "[feature][reap][odd $(touch pwned) 'q'][--yes]"], out
    assert not any("pwned" in names for _, _, names in os.walk(tmp_path))


def test_land_rebase_and_a_base_that_moves_while_the_gate_runs(fx, crew):
    path = fx.child("c1")
    fx.advance_origin(1)
    r = crew.run("feature", "land", "--rebase", cwd=path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("Rebasing onto origin/main …\n")
    assert f"\n  git -C {path} push origin HEAD:main\n" in r.stdout

    # The oracle itself moves origin, so the re-check after the gate finds the base gone ahead.
    script = os.path.join(HERE, "..", "standins", "crewrepo.py")
    oracle = f"./tools/cargo-test-gate.sh && /usr/bin/python3 {script} --fx {fx.fx} advance-origin 1"
    r = crew.run("feature", "land", "--rebase", "--oracle", oracle, cwd=path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "  ⛔ NO PUSH LINE. origin/main moved by 1 commit(s) WHILE the gate ran" in r.stdout
    assert "push origin HEAD:main" not in r.stdout

    fx.conflict("c2")
    r = crew.run("feature", "land", "--rebase", cwd=fx.wt("c2"))
    assert r.returncode != 0
    assert "rebase onto origin/main failed — nothing has been gated or pushed:" in r.stderr


# The gate's oracle ends with the land that runs it, however the land is stopped, and nothing is pushed.
@pytest.mark.parametrize("stop,status", STOPS, ids=STOP_IDS)
def test_a_stopped_land_ends_its_oracle(fx, crew, tmp_path, stop, status):
    path = fx.child("c1")
    before = origin_main(fx)
    held = Held(tmp_path / "held")
    held.stop_and_wait(crew.start("feature", "land", "--oracle", held.command, cwd=path), stop, status)
    assert origin_main(fx) == before
