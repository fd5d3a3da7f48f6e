"""The crew stand-ins put repositories in the states they promise: later crew tests read these
states through the program and would otherwise blame it for a fixture's fault."""

import json
import os
import subprocess

import pytest

from crewrepo import CrewRepo, git


@pytest.fixture
def fx(tmp_path):
    repo = CrewRepo(tmp_path / "fx")
    repo.init()
    return repo


def counts(repo, a, b):
    return git(repo.lead, "rev-list", "--left-right", "--count", f"{a}...{b}").split()


def test_repository_states(fx):
    assert os.access(os.path.join(fx.lead, "tools", "cargo-test-gate.sh"), os.X_OK)
    assert "GRANDFATHERED" in open(os.path.join(fx.lead, "connector/src/tarnkit/crew/area/fenceable.rs")).read()
    assert git(fx.lead, "status", "--porcelain") == ""

    path = fx.child("c1", commits=2)
    assert git(path, "rev-list", "--count", "origin/main..HEAD") == "2"
    fx.diverge(1, 2)
    assert counts(fx, "origin/main", "main") == ["2", "1"]
    fx.lead_stage("docs/a.md")
    fx.lead_dirty("docs/new.md")
    assert git(fx.lead, "status", "--porcelain").splitlines() == ["M  docs/a.md", "?? docs/new.md"]

    fx.conflict("c2")
    c2 = fx.wt("c2")
    git(c2, "fetch", "-q", "origin")
    r = subprocess.run(["git", "merge-tree", "--write-tree", "origin/main", "HEAD"], cwd=c2, capture_output=True)
    assert r.returncode == 1

    fx.rebase_stuck("c3")
    assert os.path.isdir(git(fx.wt("c3"), "rev-parse", "--git-path", "rebase-merge")) or \
        os.path.isdir(os.path.join(fx.lead, ".git", "worktrees", "c3", "rebase-merge"))

    fx.child("c4")
    fx.squash_land("c4")
    git(fx.lead, "fetch", "-q", "origin")
    merged = git(fx.lead, "merge-tree", "--write-tree", "origin/main", "c4")
    assert merged == git(fx.lead, "rev-parse", "origin/main^{tree}")

    fx.hang_remote(5)
    assert git(fx.lead, "config", "remote.origin.uploadpack") == "sleep 5; git-upload-pack"
    fx.fail_remote()
    assert subprocess.run(["git", "fetch", "-q", "origin"], cwd=fx.lead, capture_output=True).returncode != 0


@pytest.mark.parametrize("mode, code, summary", [
    ("0", 0, "cargo-test-gate: TARGETS 26/26 reported · PASSED 1203 · FAILED 0"),
    ("1", 1, "cargo-test-gate: TARGETS 26/26 reported · PASSED 1203 · FAILED 1"),
    ("76", 76, "cargo-test-gate: TARGETS 26/26 reported · PASSED 1203 · FAILED 0"),
    ("2", 2, None),
    ("kill", -9, None),
])
def test_fake_gate_modes(fx, tmp_path, mode, code, summary):
    verdicts, calls = tmp_path / "v", tmp_path / "calls"
    env = dict(os.environ, FAKE_GATE_EXIT=mode, TARN_GATE_VERDICT_DIR=str(verdicts), FAKE_GATE_CALLS=str(calls))
    r = subprocess.run(["tools/cargo-test-gate.sh"], cwd=fx.lead, env=env, capture_output=True, text=True)
    assert r.returncode == code
    assert calls.read_text() == f"{fx.lead}\t\n"
    sha = git(fx.lead, "rev-parse", "HEAD")
    record = verdicts / f"{sha}.json"
    if summary is None:
        assert "TARGETS" not in r.stdout and not record.exists()
        return
    assert summary in r.stdout.splitlines()
    rec = json.loads(record.read_text())
    assert rec["sha"] == sha and rec["targets"] == "26/26" and rec["state"] == "judged"
    assert rec["failed"] == (["tarnkit::crew::tests::lands_green"] if mode == "1" else [])


def test_fake_gate_targets_and_no_record(fx, tmp_path):
    env = dict(os.environ, FAKE_GATE_TARGETS="25/26", FAKE_GATE_NO_RECORD="1", TARN_GATE_VERDICT_DIR=str(tmp_path / "v"))
    r = subprocess.run(["tools/cargo-test-gate.sh"], cwd=fx.lead, env=env, capture_output=True, text=True)
    assert r.returncode == 0
    assert r.stdout.count("test result: ok.") == 25
    assert "TARGETS 25/26 reported" in r.stdout
    assert not (tmp_path / "v").exists()


def test_marker_and_claim_stores(fx):
    common = fx.common()
    path = fx.marker("c1", fx.wt("c1"), ["src/*", "docs/x.md"], strict=True, dead="2026-01-01T00:00:00.000Z")
    assert path == os.path.join(common, "tarnkit-crew", "c1")
    lines = open(path).read().splitlines()
    assert lines[0] == fx.wt("c1")
    assert [x for x in lines[1:] if not x.startswith("#")] == [
        "area src/*", "area docs/x.md", "strict", "dead 2026-01-01T00:00:00.000Z"]
    assert "strict" not in open(fx.marker("c2", "/w", [], strict=True)).read().splitlines()
    link = fx.claim("a/b%c", "childA")
    assert os.path.basename(link) == "a%b%%c" and os.readlink(link) == "childA"
