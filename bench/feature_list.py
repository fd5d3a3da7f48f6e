#!/usr/bin/python3
"""`tarn feature list` and `tarn feature check --all` over 10, 30 and 50 crew children, beside a
shell loop of the git questions a lead would otherwise ask by hand.

A stand-in crew repository holds N child worktrees (one commit each, one of every five dirty). One
fake machine lists the lead and the N children (crew records naming the worktrees) and answers
`sessionsActivity` with every child idle. The baseline, in the same run, is one shell loop:
`git worktree list`, then per worktree `git -C <wt> status --porcelain` and
`git rev-list --left-right --count main...HEAD`. Each is timed best of 3.

Usage: /usr/bin/python3 bench/feature_list.py [path/to/tarn]   (default: build/release/tarn)
Prints the seconds of each and the ratios list/shell and check/shell.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "standins"))

from crewrepo import CrewRepo, write  # noqa: E402
from daemonrun import clean_env, jwt, state_folder  # noqa: E402
from harness import StandinProcess  # noqa: E402

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})
RUNS = 3
LEAD = "lead-bench"

SHELL_LOOP = r"""
git worktree list --porcelain | sed -n 's/^worktree //p' | while IFS= read -r wt; do
  git -C "$wt" status --porcelain >/dev/null
  git -C "$wt" rev-list --left-right --count main...HEAD >/dev/null
done
"""


def best_of(fn):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def rows_for(fx, n):
    rows = [{"sessionId": LEAD, "directory": fx.lead, "metadata": {"path": fx.lead}}]
    for i in range(n):
        name = f"kid{i:02d}"
        wt = fx.child(name, 1)
        if i % 5 == 0:
            write(os.path.join(wt, "loose.txt"), "x\n")
        rows.append({"sessionId": f"child-{i:02d}", "directory": wt,
                     "metadata": {"parentSessionId": LEAD,
                                  "crew": {"role": "feature", "feature": f"bench child {i}", "branch": name,
                                           "worktreePath": wt, "baseBranch": "main"}}})
    return rows


def main():
    tarn = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "tarn")
    print(f"{'children':>8} {'shell':>7} {'list':>7} {'check':>7} {'list/shell':>10} {'check/shell':>11}")
    for n in (10, 30, 50):
        tmp = tempfile.mkdtemp(prefix="feature-list-bench-")
        standin = StandinProcess()
        fake = None
        try:
            fx = CrewRepo(os.path.join(tmp, "fx"))
            fx.init()
            rows = rows_for(fx, n)
            idle = {r["sessionId"]: {"found": True, "activity": "idle", "idleMs": 60000} for r in rows}
            fake = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(HERE, "..", "tests", "standins", "fake_machine.py"), "--url",
                 standin.url, "--ws", "ws-1", "--token", TOKEN, "--name", "bench", "--rows", json.dumps(rows),
                 "--script", json.dumps({"sessionsActivity": [{"result": idle}]})],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert "ready" in json.loads(fake.stdout.readline())
            home = state_folder(os.path.join(tmp, "home"), {"server": standin.url, "token": TOKEN})
            env = clean_env(TARN_HOME=home, TARNKIT_SESSION_ID=LEAD, TMPDIR=tmp)

            def shell():
                subprocess.run(["/bin/sh", "-c", SHELL_LOOP], cwd=fx.lead, check=True, capture_output=True)

            def run(*args):
                r = subprocess.run([tarn, "feature", *args, "--json"], env=env, cwd=fx.lead, capture_output=True,
                                   text=True)
                assert r.returncode == 0, r.stderr
                assert len(json.loads(r.stdout)) == n

            shell_s = best_of(shell)
            list_s = best_of(lambda: run("list"))
            check_s = best_of(lambda: run("check", "--all"))
            print(f"{n:>8} {shell_s:>6.2f}s {list_s:>6.2f}s {check_s:>6.2f}s {list_s / shell_s:>10.2f} "
                  f"{check_s / shell_s:>11.2f}")
        finally:
            if fake:
                fake.kill()
                fake.wait()
            standin.stop()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
