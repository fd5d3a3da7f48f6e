#!/usr/bin/python3
"""The evidence gathering of one crew-merge close on a 20,000-commit repository, beside the cheapest
read of the same history.

The repository is `bench/issue_pending.py`'s history (20,000 commits on `main`, every twentieth a
`fix(#NNNN)` claim), pushed to a bare `origin`, with `feat` merged and pushed. Twenty crew issues
owned by `child-1` were filed after every commit, so every claim on them predates them: the close
reads both logs in full, finds nothing to close and writes the twenty no-claim comments, and no
`issue close` runs. The issue files are restored before each run. The baseline, timed in the same
run, is `git log --oneline | wc -l`. Both are run warm (once before timing); the medians and their
ratio are printed.

Usage: /usr/bin/python3 bench/landed_close.py [path/to/build]   (default: build/release; the
`landed-by-merge` helper is built there beside `tarn`)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchkit import median_lines, paired_medians, tarn_path
from issue_pending import ENV, git, history_with_origin

CANDIDATES = 20
RUNS = 7


def build(top):
    repo = history_with_origin(top)
    git(repo, "checkout", "-q", "-b", "feat", "main")
    with open(os.path.join(repo, "feat.txt"), "w") as f:
        f.write("x\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "fix(#0001): the merged work")
    git(repo, "checkout", "-q", "main")
    git(repo, "merge", "-q", "--no-ff", "-m", "merge feat", "feat")
    git(repo, "push", "-q", "origin", "main", "feat")
    issues = os.path.join(repo, ".tarnkit", "issues")
    os.makedirs(issues)
    files = {}
    for i in range(1, CANDIDATES + 1):
        head = {"id": f"{i:04d}", "title": f"issue {i}", "status": "ready", "scope": "project", "owner": "child-1",
                "session": "lead-1", "disposition": "crew", "created": "2099-01-01T00:00:00.000Z"}
        path = os.path.join(issues, f"{i:04d}.md")
        files[path] = "---\n" + "".join(f"{k}: {json.dumps(v)}\n" for k, v in head.items()) + "---\n\n"
    return repo, files


def restore(files):
    for path, text in files.items():
        with open(path, "w") as f:
            f.write(text)


def main():
    build_dir = tarn_path("build/release")
    helper = os.path.join(build_dir, "landed-by-merge")
    top = tempfile.mkdtemp(prefix="bench-landed-")
    try:
        t0 = time.perf_counter()
        repo, files = build(top)
        print(f"built: 20,000 commits, {CANDIDATES} candidates in {time.perf_counter() - t0:.1f} s")
        home = os.path.join(top, "home")
        os.makedirs(home)
        env = dict(ENV, TARN_HOME=home)
        cmd = [helper, repo, "child-1", "feat", "main"]
        baseline = "git log --oneline | wc -l"
        restore(files)
        first = subprocess.run(cmd, cwd=repo, env=env, capture_output=True, text=True)
        if "stayed OPEN" not in first.stdout:
            sys.exit(f"landed-by-merge did not report the candidates ({first.returncode}): {first.stdout}{first.stderr}")
        subprocess.run(baseline, cwd=repo, env=env, shell=True, capture_output=True)
        m_ours, m_base = paired_medians(lambda: subprocess.run(cmd, cwd=repo, env=env, capture_output=True),
                                        lambda: subprocess.run(baseline, cwd=repo, env=env, shell=True, capture_output=True),
                                        RUNS, before=lambda: restore(files))
        median_lines("merge close (evidence)", m_ours, "git log --oneline | wc -l", m_base, RUNS)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
