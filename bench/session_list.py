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
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "standins"))

from daemonrun import clean_env, jwt, state_folder  # noqa: E402
from harness import StandinProcess  # noqa: E402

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
        cmd = ["/usr/bin/python3", os.path.join(HERE, "..", "tests", "standins", "fake_machine.py"),
               "--url", standin.url, "--ws", "ws-1", "--token", TOKEN, "--sessions", str(ROWS_PER_MACHINE),
               "--latency-ms", str(latency)]
        for n in names:
            cmd += ["--name", n]
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert "ready" in json.loads(p.stdout.readline())
        procs.append(p)
    return procs, [f"tarnkit-machine-bench{i:02d}" for i in range(count)]


def best_of(fn):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    tarn = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "tarn")
    print(f"{'machines':>8} {'rows':>5} {'slowest':>8} {'sum':>7} {'curls':>8} {'tarn':>8} {'tarn/curls':>10}")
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

            curl_s = best_of(curls)
            tarn_s = best_of(listing)
            lat = [LATENCIES_MS[i % len(LATENCIES_MS)] for i in range(count)]
            print(f"{count:>8} {count * ROWS_PER_MACHINE:>5} {max(lat) / 1000:>7.2f}s {sum(lat) / 1000:>6.2f}s "
                  f"{curl_s:>7.3f}s {tarn_s:>7.3f}s {tarn_s / curl_s:>10.2f}")
        finally:
            for p in procs:
                p.kill()
                p.wait()
            standin.stop()
            if home:
                shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
