#!/usr/bin/python3
"""`tarn feature check <child>` on a 50,000-file repository, beside what a lead would run by hand
for the git half of the same answer (`git status --porcelain` of the lead tree and
`git merge-tree --write-tree origin/main <branch>`), in one run.

A logged-in daemon (the fake Claude as the agent) hosts a lead session in the lead clone of a crew
repository grown to 50,000 tracked files; `tarn feature start` makes one child, which commits one
change. Each figure is the best of RUNS; the ratio is check / (status + merge-tree). The check also
resolves the child over the mesh stand-in and asks its daemon for the agent's state, which the git
baseline does not.

Usage: /usr/bin/python3 bench/feature_check.py [path/to/tarn] [FILES]
       (default build/release/tarn, 50000 files)
"""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile

from benchkit import arg, best_of, tarn_path

TARN_BIN = tarn_path()
FILES = arg(2, 50_000)
os.environ["TARN_BIN"] = TARN_BIN  # read by the end-to-end helpers as they are imported

from conftest import Tarn, logged_in_client
from crew_guard_commit import RUNS
from crewrepo import CrewRepo, git, write
from harness import StandinProcess
from test_daemon import Daemon, device_pubkey_hex
from test_send import send_started
from test_session_list import TOKEN
from test_session_verbs import give_device_key
from test_spawn import spawn


def grow(fx, n):
    """Adds `n` small tracked files under bulk/ in one commit and pushes it."""
    for i in range(n):
        write(os.path.join(fx.lead, "bulk", f"d{i // 1000:03d}", f"f{i:05d}.txt"), f"{i}\n")
    git(fx.lead, "add", "-A")
    git(fx.lead, "commit", "-qm", f"{n} files")
    git(fx.lead, "push", "-q", "origin", "main")


def main():
    standin = StandinProcess()
    started = []
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="feature-check-"))
    try:
        (tmp / "home").mkdir()
        tarn = Tarn(tmp / "home")

        def daemons(env=None):
            e = {"TARNKIT_MACHINE_ID": "m-1"}
            e.update(env or {})
            d = Daemon(tarn, tmp, env=e, name=f"d{len(started)}")
            started.append(d)
            return d

        send_started(tarn, standin, daemons, tmp)
        client = logged_in_client(tmp, standin, TOKEN)
        standin.switch(wk_devices=[device_pubkey_hex(tarn.home), give_device_key(client.home)])
        fx = CrewRepo(tmp / "fx")
        fx.init()
        grow(fx, FILES)
        lid = spawn(standin, {"directory": fx.lead}, user="user-1", ws="ws-1")["result"]["sessionId"]
        env = {"TARNKIT_SESSION_ID": lid, "TARN_GATE_CAP_FILE": str(tmp / "no-gate-cap")}
        r = client.run("feature", "start", "edit", "--area", "docs/*", env=env, cwd=fx.lead, timeout=300)
        assert r.returncode == 0, r.stderr
        child = re.search(r"^Feature child started: (\S+)$", r.stdout, re.M).group(1)
        branch, wt = re.search(r"^Worktree: (\S+) → (\S+)\n", r.stdout, re.M).groups()
        # The agent's own settings and crew files are not the child's work; a project ignores them.
        write(os.path.join(fx.lead, ".git", "info", "exclude"), "/.claude/\n", "a")
        write(os.path.join(wt, "docs", "a.md"), "the child's line\n", "a")
        git(wt, "commit", "-qam", "edit")

        def check():
            r = client.run("feature", "check", child, env=env, cwd=fx.lead, timeout=300)
            assert r.returncode == 0 and "  ✅ mergeable (GIT ONLY)" in r.stdout, r.stdout + r.stderr

        def by_hand():
            subprocess.run(["git", "status", "--porcelain"], cwd=fx.lead, check=True, capture_output=True)
            subprocess.run(["git", "merge-tree", "--write-tree", "origin/main", branch], cwd=fx.lead, check=True,
                           capture_output=True)

        check()  # warm: the index is refreshed once, as it would be on any lead's box
        by_hand()
        hand, checked = best_of(by_hand, RUNS), best_of(check, RUNS)
        print(f"feature check of one child on a {FILES}-file repository, best of {RUNS}")
        print(f"{'git status + merge-tree':26} {hand * 1000:8.1f} ms")
        print(f"{'tarn feature check':26} {checked * 1000:8.1f} ms")
        print(f"check / by hand: {checked / hand:.2f}x")
    finally:
        for d in started:
            d.kill()
        standin.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
