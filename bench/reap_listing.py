#!/usr/bin/python3
"""`tarn feature reap` (the dry listing) on trees of 400,000 entries beside `du -s` and
`find -newermt` of the same trees, in the same run.

The stand-in crew repository gets one orphaned shell and one live worktree, each holding
400,000 entries (files in directories of 1,000) dated two hours back, so the write probe has to
walk everything and finds nothing fresh. The listing measures the shell (a census that never
follows a link) and, with `--size-live`, the live tree too, and probes both for recent writes: about
what `du -s` (the sizes) plus `find -newermt` (the fresh-write probe) cost over the same two trees.
The figure is the listing's time over that baseline's; every run is the best of RUNS.

Usage: /usr/bin/python3 bench/reap_listing.py [path/to/tarn] [entries]   (default: build/release/tarn, 400000)
"""

import os
import subprocess
import tempfile

from benchkit import arg, best_of, tarn_path
from crewrepo import CrewRepo

RUNS = 3


def fill(tree, entries):
    for d in range(0, entries, 1000):
        sub = os.path.join(tree, "src", f"d{d // 1000}")
        os.makedirs(sub, exist_ok=True)
        for i in range(min(1000, entries - d) - 1):
            os.close(os.open(os.path.join(sub, f"f{i}"), os.O_CREAT | os.O_WRONLY, 0o644))


def main():
    tarn = tarn_path()
    entries = arg(2, 400_000)
    with tempfile.TemporaryDirectory() as root:
        repo = CrewRepo(os.path.join(root, "fx"))
        repo.init()
        live = repo.child("busy", 0)
        shell = repo.orphan("left")
        for tree in (live, shell):
            fill(tree, entries)
            repo.age(tree, 2 * 3600)
        env = dict(os.environ, TARN_HOME=os.path.join(root, "state"), HOME=root,
                   TARN_GATE_REGISTRY_DIR=os.path.join(root, "gates"), TMPDIR=root)
        env.pop("TARN_REAP_ACTIVE_MINUTES", None)

        def listing():
            subprocess.run([tarn, "feature", "reap", "--size-live"], cwd=repo.lead, env=env,
                           stdout=subprocess.DEVNULL, check=True)

        def baseline():
            subprocess.run(["du", "-s", live, shell], stdout=subprocess.DEVNULL, check=True)
            subprocess.run(["find", live, shell, "-newermt", "-45 minutes"], stdout=subprocess.DEVNULL, check=True)

        t_list = best_of(listing, RUNS)
        t_base = best_of(baseline, RUNS)
        print(f"trees: 2 x {entries} entries")
        print(f"tarn feature reap --size-live   {t_list * 1000:9.1f} ms")
        print(f"du -s + find -newermt           {t_base * 1000:9.1f} ms")
        print(f"ratio                           {t_list / t_base:9.2f}")


if __name__ == "__main__":
    main()
