#!/usr/bin/python3
"""Memory of an idle daemon, three started side by side in one run: one logged in and serving its
workspace on the stand-in's mesh, one with the same login and no workspace to serve, and one not
logged in.

Usage: /usr/bin/python3 bench/daemon_memory.py [path/to/tarn] [--settle SECS] [--smaps]
       (default: build/release/tarn, settle 60 s)
Prints VmRSS (from /proc/<pid>/status) and Pss (from /proc/<pid>/smaps_rollup) of each daemon after
they have listened and sat idle for the settle time, and each one's ratio to the one not logged in.
The serving daemon is told its workspace (VEXIL_WORKSPACE): the token the stand-in gives back when
the start publishes the device key names none, and without it the daemon stops short of the mesh,
as the second one does on purpose. The settle time counts from when the serving daemon has
registered its machine service on the mesh, the state a user's daemon idles in. With --smaps, each daemon's resident memory follows, summed by
file and permissions from /proc/<pid>/smaps (anonymous mappings together). No threshold: the figures
are for comparing builds.
"""

import argparse
import os
import shutil
import tempfile
import time

from benchkit import tarn_path


from daemonrun import Daemon, jwt, serves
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


def smaps_kib(pid):
    """Resident KiB by (file, permissions), anonymous memory, the heap and the stacks as one."""
    out = {}
    key = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                name = head[5].strip() if len(head) > 5 else ""
                key = (os.path.basename(name), head[1]) if name.startswith("/") else ("anonymous", "rw-p")
            elif head[0] == "Rss:":
                out[key] = out.get(key, 0) + int(head[1])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tarn", nargs="?", default=tarn_path())
    ap.add_argument("--settle", type=float, default=60.0)
    ap.add_argument("--smaps", action="store_true", help="each daemon's resident memory by mapping")
    args = ap.parse_args()

    # Each logged-in daemon spends a refresh token of its own when it publishes its key.
    standin = StandinProcess(switches={"auth_refresh_tokens": ["rt-0", "rt-s"]})
    root = tempfile.mkdtemp(prefix="tarn-bench-daemon-")
    daemons = []
    try:
        creds = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": "acme"}),
                 "refresh_token": "rt-0", "device_id": "dev-1"}
        daemons.append(("serving", Daemon(args.tarn, os.path.join(root, "serving"), "serving",
                                          credentials=dict(creds, refresh_token="rt-s"),
                                          env={"VEXIL_WORKSPACE": "acme", "TARNKIT_MACHINE_ID": "box"})))
        daemons.append(("logged in", Daemon(args.tarn, os.path.join(root, "in"), "in", credentials=creds)))
        daemons.append(("not logged in", Daemon(args.tarn, os.path.join(root, "out"), "out")))
        serving = daemons[0][1]
        serving.wait_for(lambda: serves(standin, "tarnkit-machine-box"), "register its machine service", every=0.1)
        time.sleep(args.settle)
        figures = {name: memory_kib(d.pid) for name, d in daemons}
        maps = {name: smaps_kib(d.pid) for name, d in daemons} if args.smaps else {}
        for name, m in figures.items():
            print(f"{name:>14}: VmRSS {m['VmRSS']:>7} KiB   Pss {m['Pss']:>7} KiB")
        b = figures["not logged in"]
        for name in ("serving", "logged in"):
            a = figures[name]
            print(f"{'ratio':>14}: VmRSS {a['VmRSS'] / b['VmRSS']:.3f}       Pss {a['Pss'] / b['Pss']:.3f}"
                  f"   ({name} / not logged in)")
        for name, by in maps.items():
            print(f"{name}:")
            for (file, perms), kib in sorted(by.items(), key=lambda kv: -kv[1]):
                if kib:
                    print(f"  {kib:>7} KiB  {perms}  {file}")
    finally:
        for _, d in daemons:
            d.stop()
        standin.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
