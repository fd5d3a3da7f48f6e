"""`tarn machine reap-caches` over a fixture repository with two worktrees and a home cache root
holding a live cache, an orphan, a directory that is not a cache and a symlink: the dry run
changes nothing, --yes removes only the orphan, and an unread source (no git, a root that does not
answer, a cache gone before removal) fails the command instead of reading as "nothing there"."""

import os
import re
import subprocess

import pytest

from conftest import TARN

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


def human(n):
    return f"{n} B" if n < 1024 else f"{n / 1024:.0f} KB"


def test_yes_reclaims_only_the_orphan(tarn, box):
    c = box["caches"]
    # cargo hard-links each output under a second name: its space is counted once, from the blocks
    # the file system allocated, beside the apparent length.
    os.link(c / "gone" / "debug" / "lib.rlib", c / "gone" / "debug" / "deps" / "lib-1.rlib")
    files = [p for p in (c / "gone").rglob("*") if p.is_file()]
    once = {os.lstat(p).st_ino: os.lstat(p) for p in files}.values()
    allocated, apparent = sum(st.st_blocks * 512 for st in once), sum(st.st_size for st in once)
    r = run(tarn, box, "--yes")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (f"✅ reclaimed cache {c}/gone ({human(allocated)} allocated, 4 files; {human(apparent)} apparent over "
            "1 hard link(s) counted once)\n") in r.stdout
    assert f"Reclaimed {human(allocated)} allocated from 1 orphaned build cache(s)." in r.stdout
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


def in_own_user_namespace():
    """Whether tarn can be run as root of a user namespace of its own, where root has no power over
    the files of users the namespace does not map."""
    return subprocess.run(["unshare", "-Ur", "true"], capture_output=True).returncode == 0


def test_trees_that_cannot_be_examined_are_kept_undetermined(tarn, box):
    """A recorded tree behind a directory another user keeps shut, and one behind a link loop, may
    be live: both stay, listed as UNKNOWN with the reason, and the real orphan still goes."""
    root, c = box["root"], box["caches"]
    walled = root / "walled"
    (walled / "tree").mkdir(parents=True)
    cargo_cache(c / "walled", walled / "tree")
    os.symlink("loop", root / "loop")
    cargo_cache(c / "looped", root / "loop" / "tree")
    age(root)
    prefix = []
    if os.geteuid() == 0:
        # Root reads every directory; as root of its own user namespace, tarn has no power over
        # a directory of a user that namespace does not map, just as any other user would not.
        if not in_own_user_namespace():
            pytest.skip("no user namespaces here, and root can read any directory")
        os.chown(walled, 4242, 4242)
        prefix = ["unshare", "-Ur"]
    walled.chmod(0o700 if prefix else 0o000)
    try:
        e = {**tarn.env, "HOME": str(box["home"])}
        e.pop("TARN_REAP_ACTIVE_MINUTES", None)
        dry = subprocess.run([*prefix, TARN, "machine", "reap-caches"], env=e, cwd=box["main"], capture_output=True,
                             text=True, timeout=120)
        assert dry.returncode == 0, dry.stdout + dry.stderr
        why = "the owning tree CANNOT be determined — {} could not be examined: {}; kept, not offered"
        assert why.format(walled / "tree", "Permission denied") in dry.stdout, dry.stdout
        assert why.format(root / "loop" / "tree", "Too many levels of symbolic links") in dry.stdout, dry.stdout
        yes = subprocess.run([*prefix, TARN, "machine", "reap-caches", "--yes"], env=e, cwd=box["main"],
                             capture_output=True, text=True, timeout=120)
        assert yes.returncode == 0, yes.stdout + yes.stderr
        assert "looped [UNKNOWN]" in yes.stdout and "walled [UNKNOWN]" in yes.stdout, yes.stdout
        assert f"✅ reclaimed cache {c}/gone (" in yes.stdout
        assert (c / "walled").is_dir() and (c / "looped").is_dir() and not (c / "gone").exists()
    finally:
        walled.chmod(0o700)
