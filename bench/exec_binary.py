#!/usr/bin/python3
"""50 MB of random bytes through `tarn ssh box cat <file>` against 50 MB of letters the same way,
in one run, from a client state folder through the mesh stand-in to a logged-in daemon registered
as machine `box`: the wall time of each, the daemon's processor time for each, and the size of the
output log each run leaves against the size of its output. What arrives is compared with the file,
byte for byte.

Random bytes are not UTF-8: the engine logs them as base64, and the client takes them back from
there; letters are text, logged as they are.

Usage: /usr/bin/python3 bench/exec_binary.py [path/to/tarn] [rounds]   (default: build/release/tarn, 3)
Prints the median of each over interleaved rounds, the ratios, and the machine's load.
"""

import glob
import hashlib
import os
import shutil
import statistics
import subprocess
import time

from benchkit import arg, box_host, tarn_path
from daemonrun import cpu_seconds

BIG = 50_000_000


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def one(tarn, env, daemon, source, out):
    """(seconds, daemon processor seconds, log bytes) of one run, its output checked."""
    cpu = cpu_seconds(daemon.pid)
    t0 = time.perf_counter()
    with open(out, "wb") as f:
        subprocess.run([tarn, "ssh", "box", f"cat {source}"], env=env, stdin=subprocess.DEVNULL, stdout=f,
                       stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - t0
    spent = cpu_seconds(daemon.pid) - cpu
    if digest(out) != digest(source):
        raise SystemExit(f"the bytes of {source} came back changed")
    logs = glob.glob(os.path.join(daemon.home, "execs", "exec-*"))
    size = sum(os.path.getsize(os.path.join(d, "log.jsonl")) for d in logs if os.path.exists(os.path.join(d, "log.jsonl")))
    # Each finished run's log goes before the next: kept, they would fill the page cache.
    for d in logs:
        shutil.rmtree(d, ignore_errors=True)
    return wall, spent, size


def main():
    tarn = tarn_path()
    rounds = arg(2, 3)
    with box_host(tarn, "exec-binary-", {"TARN_EXEC_MAX_OUTPUT_BYTES": str(BIG * 4)}) as (env, tmp, daemon):
        files = {"random": os.path.join(tmp, "random"), "letters": os.path.join(tmp, "letters")}
        with open(files["random"], "wb") as f:
            f.write(os.urandom(BIG))
        with open(files["letters"], "wb") as f:
            f.write(b"a" * BIG)
        out = os.path.join(tmp, "out")
        for source in files.values():
            one(tarn, env, daemon, source, out)
        got = {name: [] for name in files}
        order = list(files)
        for r in range(rounds):
            for name in (order if r % 2 == 0 else order[::-1]):
                got[name].append(one(tarn, env, daemon, files[name], out))
        med = {name: [statistics.median(v[i] for v in runs) for i in range(3)] for name, runs in got.items()}
        rnd, let = med["random"], med["letters"]
        how = f"median of {rounds} interleaved rounds; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
        print(f"tarn ssh 50 MB random: {rnd[0] * 1000:.0f} ms   50 MB letters: {let[0] * 1000:.0f} ms   "
              f"ratio {rnd[0] / let[0]:.2f}  ({how}; bytes identical)")
        print(f"daemon CPU, random: {rnd[1] * 1000:.0f} ms   letters: {let[1] * 1000:.0f} ms   "
              f"ratio {rnd[1] / max(let[1], 1e-3):.2f}")
        print(f"output log, random: {rnd[2] / 1e6:.1f} MB ({rnd[2] / BIG:.2f}x the output)   letters: "
              f"{let[2] / 1e6:.1f} MB ({let[2] / BIG:.2f}x)")


if __name__ == "__main__":
    main()
