#!/usr/bin/python3
"""`tarn ssh box true` and the daemon's processor time per call with the exec engine's idempotency
store at its cap (50,000 records, as many keyed runs leave behind) against the same with an empty
store, in one run: two logged-in daemons registered as machine `box` on meshes of their own, the
calls taking turns. Every keyed run creates a record and finishes it; neither may cost more as the
store grows. The same for `tarn ssh --probe box`, which reports the store's count, and for each
daemon's processor time over a minute of idling (its health report counts the store too). The
records are in place before each daemon starts, as a daemon finds the store its runs left.

Usage: /usr/bin/python3 bench/exec_records.py [path/to/tarn] [rounds] [calls]
(default: build/release/tarn, 3 rounds of 100 calls each; the system counts processor time in 10 ms
ticks, so a round needs many calls). Prints the median per call of each side
and the ratios, with the machine's load.
"""

import contextlib
import json
import os
import statistics
import subprocess
import time

from benchkit import arg, box_host, tarn_path
from daemonrun import cpu_seconds

CAP = 50_000
PROBES = 10
IDLE = 60


def fill(home, count):
    """`count` finished records of keyed runs, started within the last hour (none is old enough for
    the sweep to take), in the daemon's store."""
    store = os.path.join(home, "execidem")
    os.makedirs(store, mode=0o700, exist_ok=True)
    now = int(time.time() * 1000)
    for i in range(count):
        rec = {"execId": f"{now:x}{i:x}-{i:032x}", "log": f"exec-{now:x}{i:x}-{i:032x}", "done": True,
               "exitCode": 0, "bytes": 0, "startedMs": now - 3_600_000 + i}
        with open(os.path.join(store, f"mesh_bench-{i:06d}.json"), "w") as f:
            f.write(json.dumps(rec, separators=(",", ":")))
        # Owner-only, as the daemon writes its records.
        os.chmod(os.path.join(store, f"mesh_bench-{i:06d}.json"), 0o600)


def calls(tarn, env, daemon, n):
    """Seconds per call and daemon processor seconds per call over `n` calls of `tarn ssh box true`."""
    cpu = cpu_seconds(daemon.pid)
    t0 = time.perf_counter()
    for _ in range(n):
        subprocess.run([tarn, "ssh", "box", "true"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t0) / n, (cpu_seconds(daemon.pid) - cpu) / n


def main():
    tarn = tarn_path()
    rounds, n = arg(2, 3), arg(3, 100)
    with contextlib.ExitStack() as stack:
        sides = {}
        for name, count in (("full", CAP), ("empty", 0)):
            env, _, daemon = stack.enter_context(box_host(tarn, f"exec-records-{name}-",
                                                          prepare=lambda home, count=count: fill(home, count)))
            sides[name] = (env, daemon)
        # The first keyed run of each daemon starts its hourly sweep of the store (reading every
        # record once, off the request's road): it and a few more calls are not counted.
        for env, daemon in sides.values():
            calls(tarn, env, daemon, 10)
        time.sleep(2)
        per = {name: ([], []) for name in sides}
        order = list(sides)
        for r in range(rounds):
            for name in (order if r % 2 == 0 else order[::-1]):
                wall, cpu = calls(tarn, *sides[name], n)
                per[name][0].append(wall)
                per[name][1].append(cpu)
        records = len(os.listdir(os.path.join(sides["full"][1].home, "execidem")))
        med = {name: (statistics.median(w), statistics.median(c)) for name, (w, c) in per.items()}
        how = f"median of {rounds} interleaved rounds of {n} calls; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
        print(f"tarn ssh box true, {records} records: {med['full'][0] * 1000:.1f} ms   empty store: "
              f"{med['empty'][0] * 1000:.1f} ms   ratio {med['full'][0] / med['empty'][0]:.2f}  ({how})")
        print(f"daemon CPU per call, {records} records: {med['full'][1] * 1000:.2f} ms   empty store: "
              f"{med['empty'][1] * 1000:.2f} ms   ratio {med['full'][1] / max(med['empty'][1], 1e-6):.2f}")

        probes = {name: [] for name in sides}
        for r in range(rounds):
            for name in (order if r % 2 == 0 else order[::-1]):
                env, _ = sides[name]
                t0 = time.perf_counter()
                for _ in range(PROBES):
                    subprocess.run([tarn, "ssh", "--probe", "box"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
                probes[name].append((time.perf_counter() - t0) / PROBES)
        full, empty = statistics.median(probes["full"]), statistics.median(probes["empty"])
        print(f"tarn ssh --probe box, {records} records: {full * 1000:.1f} ms   empty store: {empty * 1000:.1f} ms   "
              f"ratio {full / empty:.2f}  (median of {rounds} interleaved rounds of {PROBES})")
        idle = {name: cpu_seconds(daemon.pid) for name, (_, daemon) in sides.items()}
        time.sleep(IDLE)
        idle = {name: cpu_seconds(daemon.pid) - idle[name] for name, (_, daemon) in sides.items()}
        print(f"idle daemon CPU over {IDLE} s, {records} records: {idle['full'] * 1000:.0f} ms   empty store: "
              f"{idle['empty'] * 1000:.0f} ms  (counted in 10 ms ticks)")


if __name__ == "__main__":
    main()
