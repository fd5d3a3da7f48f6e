"""`tarn machine reap-caches` over a fixture repository with two worktrees and a home cache root
holding a live cache, an orphan, a directory that is not a cache and a symlink: the dry run
changes nothing, --yes removes only the orphan, and an unread source (no git, a root that does not
answer, a cache gone before removal) fails the command instead of reading as "nothing there"."""

import os
import re
import subprocess

import pytest

DRY_END = "This was a DRY RUN. Nothing was removed. Add --yes to reclaim what is marked ORPHAN."
FAILED = "1 failure(s) above — nothing was concluded about those roots"


def sh(cwd, *cmd):
    subprocess.run(cmd, cwd=cwd, check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t",
                        "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t", "GIT_CONFIG_NOSYSTEM": "1"})


def cargo_cache(d, manifest_dir):
    (d / "debug" / "deps").mkdir(parents=True)
    (d / ".rustc_info.json").write_text("{}")
    (d / "debug" / "deps" / "unit.d").write_text(f"# env-dep:CARGO_MANIFEST_DIR={manifest_dir}\n")
    (d / "debug" / "lib.rlib").write_bytes(b"x" * 4096)


def age(root):
    subprocess.run(["find", str(root), "-exec", "touch", "-h", "-d", "2 hours ago", "{}", "+"], check=True)


@pytest.fixture
def box(tmp_path):
    root = tmp_path.resolve()
    main = root / "main"
    main.mkdir()
    sh(main, "git", "init", "-q", "-b", "main", ".")
    sh(main, "git", "commit", "-q", "--allow-empty", "-m", "one")
    sh(main, "git", "worktree", "add", "-q", "../wt1", "-b", "wt1")
    sh(main, "git", "worktree", "add", "-q", "../wt2", "-b", "wt2")
    home = root / "userhome"
    caches = home / ".cargo-local-target"
    cargo_cache(caches / "wt1", root / "deleted-a")
    cargo_cache(caches / "gone", root / "deleted-b")
    (caches / "plain").mkdir(parents=True)
    (caches / "plain" / "notes.txt").write_text("hello")
    (root / "precious").mkdir()
    (root / "precious" / "keep.txt").write_text("keep")
    os.symlink(root / "precious", caches / "link")
    age(root)
    return {"root": root, "main": main, "home": home, "caches": caches}


def run(tarn, box, *args, env=None, cwd=None):
    e = {"HOME": str(box["home"]), "TARN_REAP_ACTIVE_MINUTES": None}
    e.update(env or {})
    return tarn.run("machine", "reap-caches", *args, env=e, cwd=str(cwd or box["main"]))


def snapshot(root):
    return sorted((str(p), p.is_symlink()) for p in root.rglob("*"))


def test_dry_run_lists_every_cache_and_changes_nothing(tarn, box):
    before = snapshot(box["root"])
    r = run(tarn, box)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    c = box["caches"]
    assert f"  {c}  [$HOME/.cargo-local-target]\n" in out
    assert f"worktree {box['root'] / 'wt1'} is live" in out
    rows = {m.group(2): m.group(1) for m in re.finditer(r"^    (\S+) +\S+(?: B| KB| MB| GB)  (\S+)  — ", out, re.M)}
    assert rows == {"wt1": "live", "gone": "ORPHAN", "plain": "not-a-cache", "link": "symlink"}, out
    assert f"cargo recorded {box['root'] / 'deleted-b'} and that tree is gone; nothing written recently" in out
    assert "  reclaim it with:  tarn machine reap-caches --yes\n" in out
    assert "\nBUILD CACHES — the total, the headroom, and what is reclaimable WHILE BUSY\n" in out
    assert f"\nBuild cache INSIDE the main checkout (#1098 — never reclaimed automatically)\n  {box['main']}/connector/target\n" in out
    assert out.rstrip().endswith(DRY_END)
    assert snapshot(box["root"]) == before


def test_yes_reclaims_only_the_orphan(tarn, box):
    r = run(tarn, box, "--yes")
    assert r.returncode == 0, r.stdout + r.stderr
    c = box["caches"]
    assert f"✅ reclaimed cache {c}/gone (" in r.stdout
    assert "Reclaimed 4 KB allocated from 1 orphaned build cache(s)." in r.stdout
    assert "Kept 3 cache(s) holding" in r.stdout
    assert not (c / "gone").exists()
    assert (c / "wt1").is_dir() and (c / "plain").is_dir() and (c / "link").is_symlink()
    assert (box["root"] / "precious" / "keep.txt").read_text() == "keep"


def test_a_recent_write_keeps_the_cache_and_a_bad_window_warns(tarn, box):
    c = box["caches"]
    (c / "gone" / "debug" / "fresh.o").write_text("x")
    subprocess.run(["touch", "-d", "1 minute ago", str(c / "gone" / "debug" / "fresh.o")], check=True)
    r = run(tarn, box, "--yes", env={"TARN_REAP_ACTIVE_MINUTES": "ten"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert ("TARN_REAP_ACTIVE_MINUTES=ten is not a number of minutes; using the 45-minute default. "
            "Set it to 0 to skip the check entirely.") in r.stderr
    assert "gone [active]" in r.stdout
    assert "Reclaimed 0 B allocated from 0 orphaned build cache(s)." in r.stdout
    assert (c / "gone").is_dir()


def test_outside_a_repository_nothing_is_classified(tarn, box, tmp_path):
    elsewhere = tmp_path / "not-a-repo"
    elsewhere.mkdir()
    for args in ((), ("--yes",)):
        r = run(tarn, box, *args, cwd=elsewhere, env={"GIT_CEILING_DIRECTORIES": str(tmp_path)})
        assert r.returncode == 1, r.stdout + r.stderr
        assert "⚠ git worktree list returned nothing — build caches NOT classified, " in r.stdout
        assert FAILED in r.stderr + r.stdout
    assert (box["caches"] / "gone").is_dir()


def test_an_unanswered_root_is_not_measured_and_offers_nothing(tarn, box):
    r = run(tarn, box, "--yes", env={"TARN_TEST_CACHE_LIST_DELAY_MS": "7000"})
    # Every root is unanswered, so there is nothing to act on and nothing was removed.
    assert (box["caches"] / "gone").is_dir()
    r = run(tarn, box, env={"TARN_TEST_CACHE_LIST_DELAY_MS": "7000"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "    ⚠ did not answer in 6s — NOT MEASURED and nothing here is offered\n" in r.stdout
    assert "this total is INCOMPLETE" in r.stdout
    assert "ORPHAN" not in r.stdout.split("BUILD CACHES")[0]
    assert (box["caches"] / "gone").is_dir()


def test_a_cache_gone_before_removal_is_a_failure(tarn, box):
    c = box["caches"]
    r = run(tarn, box, "--yes", env={"TARN_TEST_REAP_CACHES_VANISH": str(c / "gone")})
    assert r.returncode == 1, r.stdout + r.stderr
    assert f"❌ {c}/gone is not there\n" in r.stdout
    assert FAILED in r.stderr + r.stdout
    assert (c / "wt1").is_dir() and (c / "plain").is_dir()
