#!/usr/bin/python3
"""Tunnel throughput and latency: the same HTTP load against the origin stand-in directly and
through `tarn <ws-url> <host:port> <token>` and the edge stand-in, in one run.

Usage: /usr/bin/python3 bench/tunnel.py [path/to/tarn]   (default: build/release/tarn)
Prints, for small requests and 1 MiB bodies, the latency (median, p90) and throughput of both
paths and the ratio tunnel/direct. The edge stand-in is Python, so the ratio bounds the
connector's cost from above rather than measuring it alone.
"""

import asyncio
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import aiohttp  # noqa: E402

from test_tunnel import Server, wait_connects  # noqa: E402

SMALL = 300
LARGE = 60
CONCURRENCY = 8
MiB = 1024 * 1024


async def load(base):
    out = {}
    async with aiohttp.ClientSession() as s:
        for name, path, count in (("small", "/status/204", SMALL), ("1 MiB", f"/big?size={MiB}", LARGE)):
            lat = []
            for _ in range(count // 3):
                t = time.perf_counter()
                async with s.get(base + path) as r:
                    await r.read()
                lat.append(time.perf_counter() - t)
            sem = asyncio.Semaphore(CONCURRENCY)
            nbytes = 0

            async def one():
                nonlocal nbytes
                async with sem:
                    async with s.get(base + path) as r:
                        nbytes += len(await r.read())

            t = time.perf_counter()
            await asyncio.gather(*(one() for _ in range(count)))
            elapsed = time.perf_counter() - t
            lat.sort()
            out[name] = {"median_ms": statistics.median(lat) * 1000, "p90_ms": lat[int(len(lat) * 0.9)] * 1000,
                         "req_s": count / elapsed, "mib_s": nbytes / MiB / elapsed}
    return out


def main():
    tarn = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "tarn")
    origin = Server("tunnel_origin.py")
    edge = Server("tunnel_edge.py")
    import subprocess
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TARN", "VEXIL_"))}
    env["TARN_HOME"] = os.path.join("/tmp", f"tarn-bench-{os.getpid()}")
    proc = subprocess.Popen([tarn, f"ws://127.0.0.1:{edge.port}/t/bench", f"127.0.0.1:{origin.port}", "secret"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_connects(edge, "bench", 1)
        direct = asyncio.run(load(f"http://127.0.0.1:{origin.port}"))
        tunnel = asyncio.run(load(f"http://127.0.0.1:{edge.ready['public_port']}/bench"))
    finally:
        proc.kill()
        proc.wait()
        edge.stop()
        origin.stop()
    print(f"{'load':8} {'path':7} {'median ms':>10} {'p90 ms':>8} {'req/s':>9} {'MiB/s':>8}")
    for name in direct:
        for label, r in (("direct", direct[name]), ("tunnel", tunnel[name])):
            print(f"{name:8} {label:7} {r['median_ms']:10.2f} {r['p90_ms']:8.2f} {r['req_s']:9.1f} {r['mib_s']:8.1f}")
        print(f"{name:8} ratio   latency x{tunnel[name]['median_ms'] / direct[name]['median_ms']:.2f}, "
              f"throughput x{tunnel[name]['req_s'] / direct[name]['req_s']:.2f}")


if __name__ == "__main__":
    main()
