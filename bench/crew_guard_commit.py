#!/usr/bin/python3
"""Commit latency with the crew commit-guard hooks installed, beside `git commit --no-verify` of the
same change in the same run.

With the repository's drift rule (which the hook runs with node) and without it, for 0, 10 and 50
crew markers (child A and its live siblings, each in a worktree of its own) and 0
and 1,000 claims in the claim store, child A commits one change to a path outside its area: the
hook's most expensive road (the sibling walk, the question whether any live sibling holds the
path as uncommitted work, a claim). The hooks are the ones `tarn feature guard --install` writes,
and the binary's folder is first on PATH, as in a session the program started, so the hook can ask
it. Each figure is the best of RUNS commits; the ratio is hooked / --no-verify. The closing lines
compare a hooked commit with 50 markers against one with none, the two taking turns for PAIRED
rounds (so a slower spell of a shared machine weighs on both alike): the ratio of their medians.

Usage: /usr/bin/python3 bench/crew_guard_commit.py [path/to/tarn]   (default: build/release/tarn)
"""

import os
import subprocess
import tempfile

from benchkit import best_of, medians, tarn_path
from crewrepo import IDENTITY, CrewRepo, git, write

RUNS = 7
PAIRED = 21


def scenario(tarn, root, drift, markers, claims):
    fx = CrewRepo(os.path.join(root, f"d{int(drift)}-m{markers}-c{claims}"))
    fx.init()
    if not drift:
        git(fx.lead, "rm", "-q", "server/scripts/precommit-drift.mjs")
        git(fx.lead, "commit", "-qm", "no drift rule")
        git(fx.lead, "push", "-q", "origin", "main")
    env = dict(os.environ, HOME=fx.fx, TARN_HOME=os.path.join(fx.fx, "home"), **IDENTITY)
    env["PATH"] = os.path.dirname(tarn) + os.pathsep + env.get("PATH", "")
    env.pop("TARNKIT_SESSION_ID", None)
    subprocess.run([tarn, "feature", "guard", "--install"], cwd=fx.lead, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    wa = fx.child("A", 0)
    if markers:
        fx.marker("A", wa, ["src/a/*"])
    for i in range(1, markers):
        fx.marker(f"S{i:02d}", fx.child(f"S{i:02d}", 0), [f"src/s{i:02d}/*"])
    for i in range(claims):
        fx.claim(f"claimed/{i:04d}.txt", f"S{1 + i % max(1, markers - 1):02d}")

    hooked_env = dict(env, TARNKIT_SESSION_ID="A")
    n = [0]

    def change(*extra, e):
        n[0] += 1
        write(os.path.join(wa, "docs", "free.md"), f"{n[0]}\n")
        git(wa, "add", "docs/free.md")
        subprocess.run(["git", "commit", "-q", "-m", f"c{n[0]}", *extra], cwd=wa, env=e, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    return (lambda: change("--no-verify", e=env)), (lambda: change(e=hooked_env))


def main():
    tarn = tarn_path()
    print(f"{'drift':>5} {'markers':>8} {'claims':>7} {'--no-verify':>12} {'hooked':>10} {'ratio':>7}")
    hooked_at = {}
    with tempfile.TemporaryDirectory() as root:
        for drift in (True, False):
            for markers in (0, 10, 50):
                for claims in (0, 1000):
                    plain_fn, hooked_fn = scenario(tarn, root, drift, markers, claims)
                    hooked_at[drift, markers, claims] = hooked_fn
                    plain, hooked = best_of(plain_fn, RUNS), best_of(hooked_fn, RUNS)
                    print(f"{'yes' if drift else 'no':>5} {markers:>8} {claims:>7} {plain * 1000:>10.1f}ms "
                          f"{hooked * 1000:>8.1f}ms {hooked / plain:>7.2f}")
        for drift in (True, False):
            for claims in (0, 1000):
                m = medians({50: hooked_at[drift, 50, claims], 0: hooked_at[drift, 0, claims]}, PAIRED, warmup=1)
                print(f"hooked, 50 markers / 0 markers, drift rule {'yes' if drift else 'no'}, {claims} claims: "
                      f"{m[50] * 1000:.1f} / {m[0] * 1000:.1f} ms = {m[50] / m[0]:.2f}")


if __name__ == "__main__":
    main()
