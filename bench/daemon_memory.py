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
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "standins"))

from control_line import send_line  # noqa: E402
from harness import StandinProcess  # noqa: E402


def jwt(claims):
    return "e30." + base64.urlsafe_b64encode(json.dumps(claims).encode()).decode().rstrip("=") + ".sig"


def start_daemon(tarn, root, name, credentials=None):
    home = os.path.join(root, name, "tarn")
    user = os.path.join(root, name, "user")
    os.makedirs(home)
    os.makedirs(user)
    if credentials:
        with open(os.path.join(home, "credentials.json"), "w") as f:
            json.dump(credentials, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VEXIL_", "TARN", "TARNKIT_"))}
    env.update(TARN_HOME=home, HOME=user)
    log = open(os.path.join(root, name, "daemon.log"), "w+")
    proc = subprocess.Popen([tarn, "__daemon_serve"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=log)
    sock = os.path.join(home, "daemon.sock")
    deadline = time.time() + 30
    while time.time() < deadline:
        if proc.poll() is not None:
            log.seek(0)
            raise SystemExit(f"{name}: the daemon exited: {log.read()}")
        try:
            if json.loads(send_line(sock, '{"cmd":"ping"}\n', timeout=2)).get("ok"):
                return proc, sock
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    raise SystemExit(f"{name}: the daemon did not answer")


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
    ap.add_argument("tarn", nargs="?", default=os.path.join(HERE, "..", "build", "release", "tarn"))
    ap.add_argument("--settle", type=float, default=3.0)
    args = ap.parse_args()

    standin = StandinProcess()
    root = tempfile.mkdtemp(prefix="tarn-bench-daemon-")
    daemons = []
    try:
        creds = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": "acme"}),
                 "refresh_token": "rt-0", "device_id": "dev-1"}
        daemons.append(("logged in", *start_daemon(args.tarn, root, "in", creds)))
        daemons.append(("not logged in", *start_daemon(args.tarn, root, "out")))
        time.sleep(args.settle)
        figures = {name: memory_kib(proc.pid) for name, proc, _ in daemons}
        for name, m in figures.items():
            print(f"{name:>14}: VmRSS {m['VmRSS']:>7} KiB   Pss {m['Pss']:>7} KiB")
        a, b = figures["logged in"], figures["not logged in"]
        print(f"{'ratio':>14}: VmRSS {a['VmRSS'] / b['VmRSS']:.3f}       Pss {a['Pss'] / b['Pss']:.3f}"
              "   (logged in / not logged in)")
    finally:
        for _, proc, sock in daemons:
            try:
                send_line(sock, '{"cmd":"stop"}\n', timeout=2)
                proc.wait(timeout=20)
            except Exception:
                proc.kill()
                proc.wait()
        standin.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
