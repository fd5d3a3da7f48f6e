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
import tempfile

from benchkit import Table, best_of, fake_machine, tarn_path
from crewrepo import CrewRepo, write
from daemonrun import clean_env, jwt, state_folder
from harness import StandinProcess

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})
RUNS = 3
LEAD = "lead-bench"

SHELL_LOOP = r"""
git worktree list --porcelain | sed -n 's/^worktree //p' | while IFS= read -r wt; do
  git -C "$wt" status --porcelain >/dev/null
  git -C "$wt" rev-list --left-right --count main...HEAD >/dev/null
done
"""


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
    tarn = tarn_path()
    table = Table([("children", 8, ""), ("shell", 7, ".2f"), ("list", 7, ".2f"), ("check", 7, ".2f"),
                   ("list/shell", 10, ".2f"), ("check/shell", 11, ".2f")])
    for n in (10, 30, 50):
        tmp = tempfile.mkdtemp(prefix="feature-list-bench-")
        standin = StandinProcess()
        fake = None
        try:
            fx = CrewRepo(os.path.join(tmp, "fx"))
            fx.init()
            rows = rows_for(fx, n)
            idle = {r["sessionId"]: {"found": True, "activity": "idle", "idleMs": 60000} for r in rows}
            fake = fake_machine(standin, TOKEN, "--name", "bench", "--rows", json.dumps(rows),
                                "--script", json.dumps({"sessionsActivity": [{"result": idle}]}))
            home = state_folder(os.path.join(tmp, "home"), {"server": standin.url, "token": TOKEN})
            env = clean_env(TARN_HOME=home, TARNKIT_SESSION_ID=LEAD, TMPDIR=tmp)

            def shell():
                subprocess.run(["/bin/sh", "-c", SHELL_LOOP], cwd=fx.lead, check=True, capture_output=True)

            def run(*args):
                r = subprocess.run([tarn, "feature", *args, "--json"], env=env, cwd=fx.lead, capture_output=True,
                                   text=True)
                assert r.returncode == 0, r.stderr
                assert len(json.loads(r.stdout)) == n

            shell_s = best_of(shell, RUNS)
            list_s = best_of(lambda: run("list"), RUNS)
            check_s = best_of(lambda: run("check", "--all"), RUNS)
            table.row(n, shell_s, list_s, check_s, list_s / shell_s, check_s / shell_s)
        finally:
            if fake:
                fake.kill()
                fake.wait()
            standin.stop()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
