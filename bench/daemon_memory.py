#!/usr/bin/python3
"""Memory of an idle daemon, three started side by side in one run: one logged in and serving its
workspace on the stand-in's mesh, one with the same login and no workspace to serve, and one not
logged in. Then, two more serving daemons side by side, each idle for the settle time after work:
one after a 50 MB `tarn ssh` of output, one after a 16 MiB `tarn scp` upload followed by 210
`tarn ssh box true` (whose entries replace the upload's chunks in the exec ledger); for the second,
its size right after the upload too. With --no-work the two are left out.

Usage: /usr/bin/python3 bench/daemon_memory.py [path/to/tarn] [--settle SECS] [--smaps]
       (default: build/release/tarn, settle 60 s)
Prints VmRSS (from /proc/<pid>/status) and Pss (from /proc/<pid>/smaps_rollup) of each daemon after
they have listened and sat idle for the settle time, and each one's ratio to the one not logged in.
The serving daemon is told its workspace (VEXIL_WORKSPACE): the token the stand-in gives back when
the start publishes the device key names none, and without it the daemon stops short of the mesh,
as the second one does on purpose. The settle time counts from when the serving daemon has
registered its machine service on the mesh, the state a user's daemon idles in. With --smaps, each daemon's resident memory follows, summed by
file and permissions from /proc/<pid>/smaps, anonymous memory as the threads' stacks, the heap and
the rest, with the number of threads. No threshold: the figures
are for comparing builds.
"""

import argparse
import contextlib
import os
import shutil
import subprocess
import tempfile
import time

from benchkit import box_host, tarn_path


from daemonrun import Daemon, jwt, serves
from harness import StandinProcess


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "Threads:")):
                out[line.split(":")[0]] = int(line.split()[1])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                out["Pss"] = int(line.split()[1])
    return out


def smaps_kib(pid):
    """Resident KiB by (file, permissions); anonymous memory by what it is: the threads' stacks
    (a writable mapping right above a guard page; each holds its thread's thread-local storage
    too), the heap's arenas for other threads, the rest; the kernel's named ones ([heap], the main
    thread's [stack], …) by name."""
    out = {}
    key = None
    last_end, last_guard = None, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                name = head[5].strip() if len(head) > 5 else ""
                start, end = (int(x, 16) for x in head[0].split("-"))
                if name.startswith("/"):
                    key = (os.path.basename(name), head[1])
                elif name.startswith("["):  # [heap], [stack], [vdso], …
                    key = (name, head[1])
                elif head[1] == "rw-p" and last_guard and last_end == start:
                    key = ("thread stacks", head[1])
                elif head[1] == "rw-p" and start % (64 << 20) == 0:
                    key = ("[heap] arenas", head[1])  # an arena's heap starts on a 64 MiB boundary
                else:
                    key = ("anonymous", head[1])
                last_end, last_guard = end, head[1] == "---p" and not name and end - start == 4096
            elif head[0] == "Rss:":
                out[key] = out.get(key, 0) + int(head[1])
    return out


def after_work(tarn, settle):
    """The two serving daemons that did work, each measured `settle` seconds after it."""
    def quiet(env, cmd):
        subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)

    with contextlib.ExitStack() as stack:
        (env_a, _, ssh_daemon) = stack.enter_context(box_host(tarn, "mem-ssh-", {"TARN_EXEC_MAX_OUTPUT_BYTES": "200000000"}))
        (env_b, tmp_b, scp_daemon) = stack.enter_context(box_host(tarn, "mem-scp-"))
        quiet(env_a, [tarn, "ssh", "box", "head -c 50000000 /dev/zero | tr '\\0' a"])
        ssh_done = time.monotonic()
        src = os.path.join(tmp_b, "f.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(16 << 20))
        remote = os.path.join(tmp_b, "remote")
        os.mkdir(remote)
        quiet(env_b, [tarn, "scp", src, f"box:{remote}/"])
        right_after = memory_kib(scp_daemon.pid)["VmRSS"]
        for _ in range(210):
            quiet(env_b, [tarn, "ssh", "box", "true"])
        scp_done = time.monotonic()
        time.sleep(max(0.0, ssh_done + settle - time.monotonic()))
        after_ssh = memory_kib(ssh_daemon.pid)
        time.sleep(max(0.0, scp_done + settle - time.monotonic()))
        after_scp = memory_kib(scp_daemon.pid)
    print(f"{'after ssh':>14}: VmRSS {after_ssh['VmRSS']:>7} KiB   Pss {after_ssh['Pss']:>7} KiB"
          f"   (serving, {settle:.0f} s after a 50 MB `tarn ssh`)")
    print(f"{'after scp':>14}: VmRSS {after_scp['VmRSS']:>7} KiB   Pss {after_scp['Pss']:>7} KiB"
          f"   (serving, {settle:.0f} s after a 16 MiB `tarn scp` and 210 `tarn ssh box true`; "
          f"VmRSS {right_after} KiB right after the upload)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tarn", nargs="?", default=tarn_path())
    ap.add_argument("--settle", type=float, default=60.0)
    ap.add_argument("--smaps", action="store_true", help="each daemon's resident memory by mapping")
    ap.add_argument("--no-work", action="store_true", help="leave out the two daemons measured after work")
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
            print(f"{name}: {figures[name]['Threads']} threads")
            for (file, perms), kib in sorted(by.items(), key=lambda kv: -kv[1]):
                if kib:
                    print(f"  {kib:>7} KiB  {perms}  {file}")
    finally:
        for _, d in daemons:
            d.stop()
        standin.stop()
        shutil.rmtree(root, ignore_errors=True)
    if not args.no_work:
        after_work(args.tarn, args.settle)


if __name__ == "__main__":
    main()
