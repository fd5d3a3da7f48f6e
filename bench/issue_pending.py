#!/usr/bin/python3
"""`tarn issue pending` over a large backlog and history, beside the cheapest shell look at the same.

The repository has 20,000 commits on `main` (every tenth one claims or mentions an issue), 10
unmerged branches with claims, 3 linked worktrees (one on a detached HEAD with a claim of its own),
a bare `origin` holding `main` and half the branches, and 500 issues of which 200 are open. The
baseline, timed in the same run, is `git log --oneline | head -20000 | grep -c '#'` plus
`ls .tarnkit/issues`: one history read and one directory listing. Both are run warm (once before
timing); the medians, their ratio and the number of git processes one `tarn issue pending` starts
are printed (counted through a `git` shim on PATH that logs each run and hands it to the real git).

Usage: /usr/bin/python3 bench/issue_pending.py [path/to/tarn]   (default: build/release/tarn)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchkit import median_lines, paired_medians, tarn_path

COMMITS = 20000
BRANCHES = 10
ISSUES = 500
OPEN = 200
RUNS = 7

ENV = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
           GIT_COMMITTER_EMAIL="b@b", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")


def git(cwd, *args, **kw):
    return subprocess.run(["git", *args], cwd=cwd, env=ENV, check=True, capture_output=True, text=True, **kw).stdout


def fast_import(repo):
    """20,000 commits on main through one `git fast-import` stream (a commit per process would take minutes)."""
    lines = []
    for n in range(1, COMMITS + 1):
        if n % 10 == 0:
            ident = (n // 10) % ISSUES + 1
            subject = f"fix(#{ident:04d}): change {n}" if n % 20 == 0 else f"chore: tidy, see #{ident:04d}"
        else:
            subject = f"chore: change {n}"
        data = f"{n}\n"
        msg = subject.encode()
        lines.append(f"commit refs/heads/main\nmark :{n}\ncommitter b <b@b> {1600000000 + n * 60} +0000\n"
                     f"data {len(msg)}\n{subject}\n")
        if n > 1:
            lines.append(f"from :{n - 1}\n")
        lines.append(f"M 644 inline f.txt\ndata {len(data)}\n{data}\n")
    subprocess.run(["git", "fast-import", "--quiet"], cwd=repo, env=ENV, check=True,
                   input="".join(lines).encode(), capture_output=True)
    git(repo, "reset", "-q", "--hard", "main")


def history_with_origin(top):
    """`top`/P holding the 20,000 commits on `main`, with an empty bare `origin` (`top`/origin.git)."""
    origin = os.path.join(top, "origin.git")
    repo = os.path.join(top, "P")
    git(top, "init", "-q", "--bare", "-b", "main", origin)
    git(top, "init", "-q", "-b", "main", repo)
    fast_import(repo)
    git(repo, "remote", "add", "origin", origin)
    return repo


def build(top):
    repo = history_with_origin(top)
    git(repo, "push", "-q", "origin", "main")
    for b in range(BRANCHES):
        git(repo, "checkout", "-q", "-b", f"b{b}", "main")
        with open(os.path.join(repo, f"b{b}.txt"), "w") as f:
            f.write("x\n")
        git(repo, "add", "-A")
        git(repo, "commit", "-q", "-m", f"fix(#{b + 1 + ISSUES - BRANCHES:04d}): branch {b}")
        if b % 2 == 0:
            git(repo, "push", "-q", "origin", f"b{b}")
    git(repo, "checkout", "-q", "main")
    for w in range(3):
        path = os.path.join(top, f"wt{w}")
        if w == 0:
            git(repo, "worktree", "add", "-q", "--detach", path, "main")
            with open(os.path.join(path, "wt.txt"), "w") as f:
                f.write("x\n")
            git(path, "add", "-A")
            git(path, "commit", "-q", "-m", f"fix(#{ISSUES - BRANCHES:04d}): detached")
        else:
            git(repo, "worktree", "add", "-q", "-b", f"w{w}", path, "main")
    issues = os.path.join(repo, ".tarnkit", "issues")
    os.makedirs(issues)
    for i in range(1, ISSUES + 1):
        status = "ready" if i > ISSUES - OPEN else "archived"
        head = {"id": f"{i:04d}", "title": f"issue {i}", "status": status, "scope": "project",
                "created": "2020-01-01T00:00:00.000Z"}
        body = f"Blocked on #{i - 1:04d}." if i % 50 == 0 else ""
        with open(os.path.join(issues, f"{i:04d}.md"), "w") as f:
            f.write("---\n" + "".join(f"{k}: {json.dumps(v)}\n" for k, v in head.items()) + "---\n" + body + "\n")
    return repo


def shim(top):
    """A `git` first on PATH that appends one line per run to a log and runs the real git."""
    real = shutil.which("git")
    d = os.path.join(top, "shim")
    os.makedirs(d)
    log = os.path.join(top, "git-runs.log")
    with open(os.path.join(d, "git"), "w") as f:
        f.write(f"#!/bin/sh\necho \"$1\" >>'{log}'\nexec '{real}' \"$@\"\n")
    os.chmod(os.path.join(d, "git"), 0o755)
    return d, log


def git_processes(top, cmd, repo, env):
    """Runs `cmd` once more with a counting `git` first on PATH; the line of what it started."""
    d, log = shim(top)
    subprocess.run(cmd, cwd=repo, env=dict(env, PATH=d + os.pathsep + env["PATH"]), capture_output=True)
    return git_runs_line(log)


def against_baseline(top, label, cmd, baseline, repo, env):
    """Times `cmd` against the shell `baseline` in the same rounds (after one warm run of each) and
    prints both medians, their ratio and the git processes `cmd` starts."""
    subprocess.run(baseline, cwd=repo, env=env, shell=True, capture_output=True)
    m_ours, m_base = paired_medians(lambda: subprocess.run(cmd, cwd=repo, env=env, capture_output=True),
                                    lambda: subprocess.run(baseline, cwd=repo, env=env, shell=True, capture_output=True),
                                    RUNS)
    median_lines(label, m_ours, baseline, m_base, RUNS)
    print(f"{'git processes':<{max(len(label), len(baseline)) + 1}} {git_processes(top, cmd, repo, env)}")


def git_runs_line(log):
    """How many git processes the logged run started, by subcommand."""
    with open(log) as f:
        runs = [line.strip() for line in f if line.strip()]
    verbs = {}
    for v in runs:
        verbs[v] = verbs.get(v, 0) + 1
    return f"{len(runs)} ({', '.join(f'{k} {n}' for k, n in sorted(verbs.items()))})"


def main():
    tarn = tarn_path()
    top = tempfile.mkdtemp(prefix="bench-pending-")
    try:
        t0 = time.perf_counter()
        repo = build(top)
        print(f"built: {COMMITS} commits, {BRANCHES} branches, 3 worktrees, {ISSUES} issues ({OPEN} open) "
              f"in {time.perf_counter() - t0:.1f} s")
        home = os.path.join(top, "home")
        os.makedirs(home)
        env = dict(ENV, TARN_HOME=home)
        baseline = "git log --oneline | head -20000 | grep -c '#'; ls .tarnkit/issues >/dev/null"
        first = subprocess.run([tarn, "issue", "pending", "--json"], cwd=repo, env=env, capture_output=True, text=True)
        if first.returncode not in (0, 1):
            sys.exit(f"tarn issue pending failed ({first.returncode}): {first.stderr}")
        print("counts:", json.dumps(json.loads(first.stdout)["counts"]))
        against_baseline(top, "tarn issue pending", [tarn, "issue", "pending"], baseline, repo, env)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
