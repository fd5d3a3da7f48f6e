#!/usr/bin/python3
"""`tarn issue close <id> --dry-run --no-fix x` on a large history, beside `git status && git log -1`.

The repository has 20,000 commits on `main` (every hundredth one touching the close's own source
file `src/issue/close.cpp`, every twentieth claiming some issue), a bare `origin` holding `main`, and
one open issue. The dry run runs every gate of a close (the gate-source check, the claim scan of the
base, the footing gate) and writes nothing, so it can be repeated. Two baselines are timed in the
same rounds: `git status && git log -1`, and one `git log` of the whole history, the read a claim
scan cannot do without. All three are run warm (once before timing); the medians, the ratio against
each baseline and the git processes one dry run starts are printed (counted through a `git` shim on
PATH that logs each run and hands it to the real git).

Usage: /usr/bin/python3 bench/issue_close.py [path/to/tarn]   (default: build/release/tarn)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchkit import median_lines, medians, run_timed, tarn_path
from issue_pending import git_processes

COMMITS = 20000
RUNS = 7

ENV = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
           GIT_COMMITTER_EMAIL="b@b", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
CLOSE_CPP = "std::optional<std::string> issue_close(int request) {{\n    return helper({});\n}}\n"


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, env=ENV, check=True, capture_output=True, text=True).stdout


def build(top):
    origin = os.path.join(top, "origin.git")
    repo = os.path.join(top, "P")
    git(top, "init", "-q", "--bare", "-b", "main", origin)
    git(top, "init", "-q", "-b", "main", repo)
    parts = []
    for n in range(1, COMMITS + 1):
        subject = f"fix(#{n // 20 % 400 + 2:04d}): change {n}" if n % 20 == 0 else f"chore: change {n}"
        msg = subject.encode()
        parts.append(f"commit refs/heads/main\nmark :{n}\ncommitter b <b@b> {1600000000 + n * 60} +0000\n"
                     f"data {len(msg)}\n{subject}\n")
        if n > 1:
            parts.append(f"from :{n - 1}\n")
        if n % 100 == 1:
            data = CLOSE_CPP.format(n)
            parts.append(f"M 644 inline src/issue/close.cpp\ndata {len(data.encode())}\n{data}\n")
        data = f"{n}\n"
        parts.append(f"M 644 inline f.txt\ndata {len(data)}\n{data}\n")
    subprocess.run(["git", "fast-import", "--quiet"], cwd=repo, env=ENV, check=True,
                   input="".join(parts).encode(), capture_output=True)
    git(repo, "reset", "-q", "--hard", "main")
    git(repo, "remote", "add", "origin", origin)
    git(repo, "push", "-q", "origin", "main")
    git(repo, "fetch", "-q", "origin")
    issues = os.path.join(repo, ".tarnkit", "issues")
    os.makedirs(issues)
    with open(os.path.join(issues, "0001.md"), "w") as f:
        f.write('---\nid: "0001"\ntitle: "Fix the frobber"\nstatus: "ready"\nscope: "project"\n'
                'created: "2020-01-01T00:00:00.000Z"\n---\n\n')
    return repo


def main():
    tarn = tarn_path()
    top = tempfile.mkdtemp(prefix="bench-close-")
    try:
        t0 = time.perf_counter()
        repo = build(top)
        print(f"built: {COMMITS} commits in {time.perf_counter() - t0:.1f} s")
        home = os.path.join(top, "home")
        os.makedirs(home)
        env = dict(ENV, TARN_HOME=home)
        cmd = [tarn, "issue", "close", "1", "--dry-run", "--no-fix", "x"]
        label = "tarn issue close --dry-run"
        baseline = "git status && git log -1"
        history = "git log >/dev/null"
        _, first = run_timed(cmd, repo, env, text=True)
        if first.returncode != 0:
            sys.exit(f"the dry run failed ({first.returncode}): {first.stderr}")

        def shell(line):
            return lambda: subprocess.run(line, cwd=repo, env=env, shell=True, capture_output=True)

        m = medians({"ours": lambda: subprocess.run(cmd, cwd=repo, env=env, capture_output=True),
                     "status": shell(baseline), "history": shell(history)}, RUNS, warmup=1)
        median_lines(label, m["ours"], baseline, m["status"], RUNS)
        median_lines(label, m["ours"], history, m["history"], RUNS)
        print(f"{'git processes':<{len(label) + 1}} {git_processes(top, cmd, repo, env)}")
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
