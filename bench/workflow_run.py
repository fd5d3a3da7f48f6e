#!/usr/bin/python3
"""The cost of running a workflow by hand, and of its journal as the journal grows.

Run: `tarn workflow run ten-trues` (ten `true` steps) in a fresh git project, against the baseline
`sh -c 'true; true; …'` (the same ten commands in one shell), each timed as a whole process,
median of the samples. Journal: a one-step workflow run against a journal already holding 50
records (the default limit) and 5,000 records (`TARNKIT_MAX_RUNS_PER_WORKFLOW=5000`), the two taking
turns round by round; a run appends twice, so the ratio shows what a long journal costs each run.

Usage: /usr/bin/python3 bench/workflow_run.py [path/to/tarn] [samples]
       (default: build/release/tarn, 20 samples)
Prints the medians in ms and the two ratios.
"""

import json
import os
import statistics
import subprocess
import tempfile
import time

from benchkit import arg, tarn_path


def timed(argv, env, cwd):
    t0 = time.perf_counter()
    subprocess.run(argv, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - t0) * 1000


def median_of(samples, argv, env, cwd):
    return statistics.median(timed(argv, env, cwd) for _ in range(samples))


def seed_journal(project, name, count):
    runs = os.path.join(project, ".tarnkit", "workflows", ".runs")
    os.makedirs(runs, exist_ok=True)
    with open(os.path.join(runs, f"{name}.jsonl"), "w") as f:
        for i in range(count):
            f.write(json.dumps({
                "id": f"s{i:06d}", "workflow": name, "trigger": "manual", "triggerContext": None, "actor": None,
                "startedAt": "2026-01-01T00:00:00.000Z", "finishedAt": "2026-01-01T00:00:00.010Z", "durationMs": 10,
                "status": "success", "steps": [{"index": 0, "cmd": "true", "exitCode": 0, "stdout": "x" * 200,
                                                "stderr": "", "durationMs": 1, "timedOut": False}],
                "error": None, "escalatedIssue": None}, separators=(",", ":")) + "\n")


def main():
    tarn = tarn_path()
    samples = arg(2, 20)
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TARN", "TARNKIT_"))}
        env["TARN_HOME"] = home
        project = os.path.join(tmp, "p")
        subprocess.run(["git", "init", "-q", project], check=True)
        steps = [a for _ in range(10) for a in ("--run", "true")]
        subprocess.run([tarn, "workflow", "add", "ten-trues", *steps], env=env, cwd=project, check=True,
                       stdout=subprocess.DEVNULL)
        run_ms = median_of(samples, [tarn, "workflow", "run", "ten-trues"], env, project)
        sh_ms = median_of(samples, ["sh", "-c", "; ".join(["true"] * 10)], env, project)
        print(f"run ten-trues: {run_ms:.1f} ms  sh -c: {sh_ms:.1f} ms  ratio {run_ms / sh_ms:.1f}")

        # The two journals take turns round by round, so the load the machine is under falls on both alike.
        runs = {}
        for count in (50, 5000):
            name = f"j{count}"
            subprocess.run([tarn, "workflow", "add", name, "--run", "true"], env=env, cwd=project, check=True,
                           stdout=subprocess.DEVNULL)
            seed_journal(project, name, count)
            runs[count] = ([tarn, "workflow", "run", name], dict(env, TARNKIT_MAX_RUNS_PER_WORKFLOW=str(count)))
        times = {count: [] for count in runs}
        for r in range(samples):
            for count in ((50, 5000) if r % 2 == 0 else (5000, 50)):
                argv, e = runs[count]
                times[count].append(timed(argv, e, project))
        journal_ms = {count: statistics.median(t) for count, t in times.items()}
        print(f"run with a journal of 50: {journal_ms[50]:.1f} ms  of 5000: {journal_ms[5000]:.1f} ms  "
              f"ratio {journal_ms[5000] / journal_ms[50]:.1f}")


if __name__ == "__main__":
    main()
