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
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "standins"))

import aiohttp  # noqa: E402

from control_line import send_line  # noqa: E402
from harness import StandinProcess  # noqa: E402
from machine_calls import CONCURRENCY, relayed_calls, run  # noqa: E402

COUNT = int(os.environ.get("BENCH_COUNT", "2000"))
ECHO = os.path.join(HERE, "..", "tests", "standins", "echo_http.py")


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
    tarn = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "tarn")
    standin = StandinProcess()
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        env = dict(os.environ, TARN_HOME=home, HOME=tmp, TARN_IN_PREFLIGHT="1")
        log = open(os.path.join(tmp, "daemon.log"), "w")
        daemon = subprocess.Popen([tarn, "__daemon_serve"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log)
        sock = os.path.join(home, "daemon.sock")
        try:
            deadline = time.time() + 30
            while not os.path.exists(sock):
                if time.time() > deadline:
                    raise SystemExit("the daemon did not start")
                time.sleep(0.05)
            definition = {"id": "svc", "command": "/usr/bin/python3", "args": [ECHO, str(port)],
                          "expose": {"service": {"port": port, "server": standin.url.replace("http", "ws", 1),
                                                 "workspace": "ws-1", "methods": ["echo"]}}}
            reply = json.loads(send_line(sock, json.dumps({"cmd": "process_apply", "spec": definition}) + "\n"))
            assert reply.get("ok"), reply
            while "svc" not in standin._control("GET", "/_standin/mesh/state")["services"]:
                if time.time() > deadline:
                    raise SystemExit("the bridge did not register its service")
                time.sleep(0.1)
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise SystemExit("echo_http did not listen")
                    time.sleep(0.05)
            results = asyncio.run(measure(standin.url.replace("http", "ws", 1), port))
        finally:
            try:
                send_line(sock, '{"cmd":"stop"}\n')
                daemon.wait(timeout=20)
            except Exception:
                daemon.kill()
            standin.stop()
    for i, label in enumerate(("sequential", f"{CONCURRENCY} in flight")):
        direct, bridged = results["direct"][i], results["bridged"][i]
        print(f"{label:12} direct {direct:8.0f}/s   bridged {bridged:8.0f}/s   ratio bridged/direct "
              f"{bridged / direct:.2f}")


if __name__ == "__main__":
    main()
