#!/usr/bin/python3
"""`tarn ssh box true` (the round trip of one command) and `tarn ssh box 'head -c 50000000 /dev/zero'`
(50 MB of output streamed back) from a client state folder, through the mesh stand-in to a logged-in
`tarn __daemon_serve` registered as machine `box`, against the same commands run by `sh -c` here,
and against `ssh -o ProxyCommand` to a local sshd where one is installed, all in one run.

Usage: /usr/bin/python3 bench/ssh_latency.py [path/to/tarn] [rounds]   (default: build/release/tarn, 3)
Prints the median wall time of each and the ratio tarn/sh. The stand-in relays every poll over
HTTP in Python, so the ratio bounds the client's and the engine's own cost from above.
"""

import os
import shutil
import subprocess

from benchkit import arg, box_host, medians, ratio_line, tarn_path

BIG = 50_000_000


def quiet(cmd, env=None):
    return lambda: subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, check=True)


def main():
    tarn = tarn_path()
    rounds = arg(2, 3)
    with box_host(tarn, "ssh-latency-", {"TARN_EXEC_MAX_OUTPUT_BYTES": str(BIG * 2)}) as (env, _):
        steps = {
            "tarn ssh true": quiet([tarn, "ssh", "box", "true"], env),
            "sh -c true": quiet(["sh", "-c", "true"]),
            "tarn ssh 50 MB": quiet([tarn, "ssh", "box", f"head -c {BIG} /dev/zero"], env),
            "sh -c 50 MB": quiet(["sh", "-c", f"head -c {BIG} /dev/zero"]),
        }
        if shutil.which("sshd") or os.path.exists("/usr/sbin/sshd"):
            # Only with a running sshd that accepts this user's key without a prompt; the benchmark
            # starts none of its own.
            proxy = ["ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                     "-o", "ProxyCommand=nc 127.0.0.1 22", "localhost"]
            if subprocess.run(proxy + ["true"], capture_output=True).returncode == 0:
                steps["ssh ProxyCommand true"] = quiet(proxy + ["true"])
                steps["ssh ProxyCommand 50 MB"] = quiet(proxy + [f"head -c {BIG} /dev/zero"])
        got = medians(steps, rounds, warmup=1)
        print(ratio_line("tarn ssh box true", got["tarn ssh true"], "sh -c true", got["sh -c true"], f"median of {rounds}"))
        print(ratio_line(f"tarn ssh box 'head -c {BIG} /dev/zero'", got["tarn ssh 50 MB"], "sh -c", got["sh -c 50 MB"],
                         f"median of {rounds}"))
        if "ssh ProxyCommand true" in got:
            print(ratio_line("tarn ssh box true", got["tarn ssh true"], "ssh -o ProxyCommand true",
                             got["ssh ProxyCommand true"]))
            print(ratio_line("tarn ssh 50 MB", got["tarn ssh 50 MB"], "ssh -o ProxyCommand 50 MB",
                             got["ssh ProxyCommand 50 MB"]))
        else:
            print("ssh -o ProxyCommand: no sshd answering on this machine, not measured")


if __name__ == "__main__":
    main()
