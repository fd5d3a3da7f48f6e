#!/usr/bin/python3
"""Inbound machine calls per second: a mesh client relays calls through the mesh stand-in to a
logged-in `tarn __daemon_serve` and waits for each reply; the baseline is the same client doing a
raw WebSocket echo against the stand-in in the same run.

Usage: /usr/bin/python3 bench/machine_calls.py [path/to/tarn]   (default: build/release/tarn)
Prints both rates (sequential and 8 in flight) and the ratio call/echo. The relay is Python, so
the ratio bounds the machine service's cost from above rather than measuring it alone.

The echo passes the relay once (one frame in, one out); a call passes it twice (the call to the
daemon and its reply back, each parsed, journalled and re-sent by the relay). So the same calls are
also made, in the same run, to a Python peer on the mesh (tests/standins/fake_machine.py) that
answers them at once: the relay's own cost of a call, beside which the daemon's shows; and the
daemon's CPU time per call is printed, which no relay bounds.
"""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time


import aiohttp

from benchkit import STANDINS, tarn_path
from daemonrun import Daemon, cpu_seconds, jwt, serves
from harness import StandinProcess

COUNT = 2000
CONCURRENCY = 8
SERVICE = "tarnkit-machine-m-bench"
PEER = "tarnkit-machine-py-peer"


async def run(send, count, concurrency):
    sem = asyncio.Semaphore(concurrency)

    async def one(i):
        async with sem:
            await send(i)
    t = time.perf_counter()
    await asyncio.gather(*(one(i) for i in range(count)))
    return count / (time.perf_counter() - t)


async def relayed_calls(session, url, service, method, args_of, count, need_ok=False):
    """Calls `method` of `service` through the mesh at `url`, `count` times one by one and then with
    CONCURRENCY in flight; with `need_ok` each reply must be a success. The two rates."""
    async with session.ws_connect(url) as ws:
        await ws.send_str(json.dumps({"type": "connect", "token": "bench"}))
        while json.loads((await ws.receive()).data).get("type") != "connected":
            pass
        waiting = {}

        async def reader():
            async for msg in ws:
                frame = json.loads(msg.data)
                fut = waiting.pop(frame.get("cid"), None)
                if fut:
                    fut.set_result(frame)
        task = asyncio.ensure_future(reader())
        counter = [0]

        async def call(i):
            counter[0] += 1
            cid = f"c{counter[0]}"
            fut = asyncio.get_running_loop().create_future()
            waiting[cid] = fut
            await ws.send_str(json.dumps({"type": "call", "cid": cid, "service_id": service, "method": method,
                                          "args": args_of(i)}))
            reply = await fut
            assert reply.get("type") == "reply" and (reply.get("ok") is True or not need_ok), reply
        rates = [await run(call, count, 1), await run(call, count, CONCURRENCY)]
        task.cancel()
        return rates


async def echo_rates(session, base_ws, count=COUNT):
    """The baseline: round trips through the stand-in's echo socket, one by one and CONCURRENCY in
    flight."""
    async with session.ws_connect(base_ws + "/_probe/ws") as ws:
        lock = asyncio.Lock()
        waiting = {}

        async def reader():
            async for msg in ws:
                fut = waiting.pop(msg.data, None)
                if fut:
                    fut.set_result(None)
        task = asyncio.ensure_future(reader())

        async def echo(i):
            fut = asyncio.get_running_loop().create_future()
            key = f"e{i}-{time.perf_counter_ns()}"
            waiting[key] = fut
            async with lock:
                await ws.send_str(key)
            await fut
        rates = [await run(echo, count, 1), await run(echo, count, CONCURRENCY)]
        task.cancel()
        return rates


async def measure(base_ws, daemon_pid):
    async with aiohttp.ClientSession() as s:
        results = {"echo": await echo_rates(s, base_ws)}

        # Machine calls relayed by the mesh to the daemon.
        cpu0 = cpu_seconds(daemon_pid)
        results["call"] = await relayed_calls(s, base_ws + "/ws-1/ws", SERVICE, "heartbeat", lambda _i: [], COUNT)
        results["cpu_per_call"] = (cpu_seconds(daemon_pid) - cpu0) / (2 * COUNT)
        # The same calls answered by a Python peer: the two relay hops without the daemon.
        results["peer"] = await relayed_calls(s, base_ws + "/ws-1/ws", PEER, "heartbeat", lambda _i: [], COUNT)
        return results


def python_peer(standin, token):
    """A Python machine on the mesh that answers `heartbeat` at once with what the daemon answers."""
    answer = {"heartbeat": [{"result": {"time": 0, "status": "online", "machineId": "py-peer"}}]}
    proc = subprocess.Popen([sys.executable, os.path.join(STANDINS, "fake_machine.py"),
                             "--url", standin.url, "--token", token, "--name", "py-peer",
                             "--script", json.dumps(answer)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if PEER not in json.loads(proc.stdout.readline()).get("ready", []):
        proc.kill()
        raise SystemExit("the Python peer did not register")
    return proc


def main():
    tarn = tarn_path()
    standin = StandinProcess()
    with tempfile.TemporaryDirectory() as tmp:
        credentials = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": "ws-1"})}
        daemon = Daemon(tarn, tmp, credentials=credentials,
                        env={"TARNKIT_MACHINE_ID": "m-bench"})
        peer = None
        try:
            daemon.wait_for(lambda: serves(standin, SERVICE), "register its machine service", every=0.1)
            peer = python_peer(standin, credentials["token"])
            results = asyncio.run(measure(standin.url.replace("http", "ws", 1), daemon.pid))
        finally:
            if peer:
                peer.stdin.close()
                peer.wait()
            daemon.stop()
            standin.stop()
    for i, label in enumerate(("sequential", f"{CONCURRENCY} in flight")):
        echo, call, py = results["echo"][i], results["call"][i], results["peer"][i]
        print(f"{label:12} echo {echo:8.0f}/s   machine call {call:8.0f}/s   ratio call/echo {call / echo:.2f}   "
              f"call to a Python peer {py:8.0f}/s   ratio call/peer {call / py:.2f}")
    print(f"daemon CPU per call {results['cpu_per_call'] * 1e6:.0f} µs")


if __name__ == "__main__":
    main()
