#!/usr/bin/python3
"""`tarn session list` over 1, 16 and 50 fake machines beside parallel `curl`s of the same calls.

Each fake machine lists 30 sessions (1,500 rows over 50 machines) and answers after a set latency
(100 to 300 ms, by machine). The baseline is one `curl` per machine, all started at once, posting
the same `listSessions` body to the same stand-in. A fan-out that asks the machines at once costs
about the slowest machine's latency plus fixed overhead, where asking one after another would
cost the sum.

Usage: /usr/bin/python3 bench/session_list.py [path/to/tarn]   (default: build/release/tarn)
"""

import json
import subprocess
import tempfile

from benchkit import Table, best_of, end_all, fake_machine, tarn_path
from daemonrun import clean_env, jwt, state_folder
from harness import StandinProcess

ROWS_PER_MACHINE = 30
LATENCIES_MS = [100, 150, 200, 250, 300]
RUNS = 5


TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})


def start_fakes(standin, count):
    """One process per latency group; machine i gets LATENCIES_MS[i % 5]."""
    groups = {}
    for i in range(count):
        groups.setdefault(LATENCIES_MS[i % len(LATENCIES_MS)], []).append(f"bench{i:02d}")
    procs = []
    for latency, names in groups.items():
        args = ["--sessions", str(ROWS_PER_MACHINE), "--latency-ms", str(latency)]
        for n in names:
            args += ["--name", n]
        procs.append(fake_machine(standin, TOKEN, *args))
    return procs, [f"tarnkit-machine-bench{i:02d}" for i in range(count)]


def main():
    tarn = tarn_path()
    table = Table([("machines", 8, ""), ("rows", 5, ""), ("slowest", 8, ".2f"), ("sum", 7, ".2f"),
                   ("curls", 8, ".3f"), ("tarn", 8, ".3f"), ("tarn/curls", 10, ".2f")])
    for count in (1, 16, 50):
        standin = StandinProcess()
        procs = []
        home = None
        try:
            procs, services = start_fakes(standin, count)
            home = state_folder(tempfile.mkdtemp(prefix="tarn-bench-"), {"server": standin.url, "token": TOKEN})
            env = clean_env(TARN_HOME=home)

            def curls():
                ps = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-X", "POST", "-H",
                                        f"Authorization: Bearer {TOKEN}", "-H", "content-type: application/json",
                                        "--data", "[{}]", f"{standin.url}/ws-1/services/{s}/listSessions"])
                      for s in services]
                for p in ps:
                    p.wait()

            def listing():
                r = subprocess.run([tarn, "session", "list", "--json"], env=env, capture_output=True, text=True)
                assert r.returncode == 0, r.stderr
                assert len(json.loads(r.stdout)) == count * ROWS_PER_MACHINE

            curl_s = best_of(curls, RUNS)
            tarn_s = best_of(listing, RUNS)
            lat = [LATENCIES_MS[i % len(LATENCIES_MS)] for i in range(count)]
            table.row(count, count * ROWS_PER_MACHINE, max(lat) / 1000, sum(lat) / 1000, curl_s, tarn_s, tarn_s / curl_s)
        finally:
            end_all(procs, standin, [home])


if __name__ == "__main__":
    main()
