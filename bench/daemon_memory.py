#!/usr/bin/python3
"""Memory of an idle daemon: one logged in with a workspace on the stand-in server and one not
logged in, started side by side in one run.

Usage: /usr/bin/python3 bench/daemon_memory.py [path/to/tarn] [--settle SECS]
       (default: build/release/tarn, settle 3 s)
Prints VmRSS (from /proc/<pid>/status) and Pss (from /proc/<pid>/smaps_rollup) of both daemons
after they have listened and sat idle for the settle time, and the ratio logged-in / not logged in.
No threshold: the figures are for comparing builds.
"""

import argparse
import os
import shutil
import tempfile
import time

from benchkit import tarn_path


from daemonrun import Daemon, jwt
from harness import StandinProcess


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["VmRSS"] = int(line.split()[1])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                out["Pss"] = int(line.split()[1])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tarn", nargs="?", default=tarn_path())
    ap.add_argument("--settle", type=float, default=3.0)
    args = ap.parse_args()

    standin = StandinProcess()
    root = tempfile.mkdtemp(prefix="tarn-bench-daemon-")
    daemons = []
    try:
        creds = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": "acme"}),
                 "refresh_token": "rt-0", "device_id": "dev-1"}
        daemons.append(("logged in", Daemon(args.tarn, os.path.join(root, "in"), "in", credentials=creds)))
        daemons.append(("not logged in", Daemon(args.tarn, os.path.join(root, "out"), "out")))
        time.sleep(args.settle)
        figures = {name: memory_kib(d.pid) for name, d in daemons}
        for name, m in figures.items():
            print(f"{name:>14}: VmRSS {m['VmRSS']:>7} KiB   Pss {m['Pss']:>7} KiB")
        a, b = figures["logged in"], figures["not logged in"]
        print(f"{'ratio':>14}: VmRSS {a['VmRSS'] / b['VmRSS']:.3f}       Pss {a['Pss'] / b['Pss']:.3f}"
              "   (logged in / not logged in)")
    finally:
        for _, d in daemons:
            d.stop()
        standin.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
