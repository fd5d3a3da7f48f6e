#!/usr/bin/python3
"""Bridged process calls per second: a mesh client calls `echo` on a process exposed as a mesh
service (the daemon's bridge turns each call into a local POST to echo_http); the baseline is the
same number of POSTs sent straight to echo_http in the same run.

Usage: /usr/bin/python3 bench/process_bridge.py [path/to/tarn]   (default: build/release/tarn)
BENCH_COUNT sets the calls per measurement (default 2000). Prints both rates (sequential and 8 in
flight) and the ratio bridged/direct. The mesh relay is Python, so the ratio bounds the bridge's
cost from above rather than measuring it alone.
"""

import asyncio
import os
import socket
import tempfile


import aiohttp

from benchkit import STANDINS, tarn_path
from daemonrun import Daemon, listening, serves
from harness import StandinProcess
from machine_calls import CONCURRENCY, relayed_calls, run

COUNT = int(os.environ.get("BENCH_COUNT", "2000"))
ECHO = os.path.join(STANDINS, "echo_http.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def measure(base_ws, port):
    async with aiohttp.ClientSession() as s:
        results = {}

        async def direct(i):
            async with s.post(f"http://127.0.0.1:{port}/echo", json={"args": [i], "kwargs": {}}) as r:
                assert r.status == 200, r.status
                await r.read()
        results["direct"] = [await run(direct, COUNT, 1), await run(direct, COUNT, CONCURRENCY)]

        results["bridged"] = await relayed_calls(s, base_ws + "/ws-1/ws", "svc", "echo", lambda i: [i], COUNT,
                                               need_ok=True)
        return results


def main():
    tarn = tarn_path()
    standin = StandinProcess()
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        daemon = Daemon(tarn, tmp, env={})
        try:
            definition = {"id": "svc", "command": "/usr/bin/python3", "args": [ECHO, str(port)],
                          "expose": {"service": {"port": port, "server": standin.url.replace("http", "ws", 1),
                                                 "workspace": "ws-1", "methods": ["echo"]}}}
            reply = daemon.call({"cmd": "process_apply", "spec": definition})
            assert reply.get("ok"), reply
            daemon.wait_for(lambda: serves(standin, "svc"), "register the bridge's service", every=0.1)
            daemon.wait_for(lambda: listening(port), "start echo_http listening")
            results = asyncio.run(measure(standin.url.replace("http", "ws", 1), port))
        finally:
            daemon.stop()
            standin.stop()
    for i, label in enumerate(("sequential", f"{CONCURRENCY} in flight")):
        direct, bridged = results["direct"][i], results["bridged"][i]
        print(f"{label:12} direct {direct:8.0f}/s   bridged {bridged:8.0f}/s   ratio bridged/direct "
              f"{bridged / direct:.2f}")


if __name__ == "__main__":
    main()
