#!/usr/bin/python3
"""Exec engine throughput and tail delay, against a logged-in `tarn __daemon_serve` whose exec
capability is minted through the mesh stand-in and used on the loopback local API.

Throughput: `yes | head -c N` run through the engine (output cap raised above N), timed from the
run request until its status shows the exit record; the baseline is the same pipeline into
`cat >/dev/null`. The two take turns over several rounds (which goes first alternates), since the
baseline alone moves by a third from one run to the next on a shared machine; each round gives a
ratio, and the medians are printed. Delay: a command prints its clock as its last write and then
stays alive; a waiting tail's answer time minus that clock (the engine's 50 ms quiet flush plus up
to one 500 ms re-read of the waiting tail). CPU per MiB: the daemon's own CPU time over a run (its
children, the pipeline, not counted) against `cat`'s over the baseline.

Usage: /usr/bin/python3 bench/exec_throughput.py [path/to/tarn] [megabytes] [delay samples] [rounds]
       (default: build/release/tarn, 1024 MB, 5 samples, 3 rounds)
Prints the median rates in MB/s and the median of the rounds' ratios, the same for the CPU costs in
ms per MiB, each round's ratio, and the delays in ms.
"""

import asyncio
import glob
import json
import os
import statistics
import subprocess
import tempfile
import time
import urllib.request


import aiohttp

from benchkit import arg, tarn_path
from daemonrun import Daemon, cpu_seconds, jwt, serves, wait_cpu
from harness import StandinProcess

SERVICE = "tarnkit-machine-m-bench"


async def mint_exec_token(base_ws):
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(base_ws + "/ws-1/ws", max_msg_size=0) as ws:
            await ws.send_str(json.dumps({"type": "connect", "token": "bench"}))
            while json.loads((await ws.receive()).data).get("type") != "connected":
                pass
            await ws.send_str(json.dumps({"type": "call", "cid": "m1", "service_id": SERVICE,
                                          "method": "execEndpoint", "args": [{"ttl": 900}]}))
            while True:
                frame = json.loads((await ws.receive()).data)
                if frame.get("cid") == "m1":
                    if not frame.get("ok"):
                        raise SystemExit(f"execEndpoint failed: {frame}")
                    return frame["result"]["token"]


class Api:
    def __init__(self, port, token):
        self.base = f"http://127.0.0.1:{port}/exec/"
        self.token = token

    def call(self, method, path, body=None, timeout=600):
        req = urllib.request.Request(self.base + path, method=method, headers={"x-tarn-token": self.token},
                                     data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def run_until_done(self, command):
        t = time.perf_counter()
        exec_id = self.call("POST", "run", {"command": command})["execId"]
        while not self.call("GET", f"status?exec={exec_id}")["done"]:
            time.sleep(0.01)
        return time.perf_counter() - t, exec_id


def main():
    tarn = tarn_path()
    megabytes = arg(2, 1024, float)
    samples = arg(3, 5)
    rounds = arg(4, 3)
    total = int(megabytes * 1024 * 1024)
    standin = StandinProcess()
    with tempfile.TemporaryDirectory() as tmp:
        credentials = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": "ws-1"})}
        daemon = Daemon(tarn, tmp, credentials=credentials,
                        env={"TARNKIT_MACHINE_ID": "m-bench", "TARN_EXEC_MAX_OUTPUT_BYTES": str(total * 2 + 1)})
        try:
            daemon.wait_for(lambda: serves(standin, SERVICE), "register its machine service", every=0.1)
            port = daemon.wait_for(daemon.file_service_port, "open its file service")
            api = Api(port, asyncio.run(mint_exec_token(standin.url.replace("http", "ws", 1))))

            pipeline = f"yes | head -c {total}"

            def through_cat():
                t = time.perf_counter()
                producer = subprocess.Popen(["/bin/sh", "-c", pipeline], stdout=subprocess.PIPE)
                cat = subprocess.Popen(["cat"], stdin=producer.stdout, stdout=subprocess.DEVNULL)
                producer.stdout.close()
                cpu = wait_cpu(cat)
                producer.wait()
                return total / (time.perf_counter() - t) / 1e6, cpu

            def through_engine():
                cpu_before = cpu_seconds(daemon.pid)
                took, exec_id = api.run_until_done(pipeline)
                cpu = cpu_seconds(daemon.pid) - cpu_before
                logged = api.call("GET", f"status?exec={exec_id}")["exit"]["logged"]
                if logged != total:
                    raise SystemExit(f"the engine logged {logged} of {total} bytes")
                # The finished run's log (half as large again as its output) goes before the next
                # round: kept, a few of them fill the page cache, and every later write pays for the
                # reclaim (rounds ran at half the rate and twice the CPU after ~4 GiB of logs).
                for log in glob.glob(os.path.join(tmp, "**", "execs", "*", "log.jsonl"), recursive=True):
                    os.remove(log)
                return total / took / 1e6, cpu

            got = {"cat": [], "engine": []}
            steps = [("cat", through_cat), ("engine", through_engine)]
            for r in range(rounds):
                for name, step in (steps if r % 2 == 0 else steps[::-1]):
                    got[name].append(step())
            rates = [e[0] / c[0] for c, e in zip(got["cat"], got["engine"])]
            cpus = [e[1] / max(c[1], 1e-9) for c, e in zip(got["cat"], got["engine"])]
            baseline = statistics.median(c[0] for c in got["cat"])
            engine = statistics.median(e[0] for e in got["engine"])
            cat_cpu = statistics.median(c[1] for c in got["cat"])
            daemon_cpu = statistics.median(e[1] for e in got["engine"])

            delays = []
            for _ in range(samples):
                exec_id = api.call("POST", "run", {"command": "sleep 0.3; date +%s%N; sleep 3"})["execId"]
                cursor = 0
                while True:
                    got = api.call("GET", f"tail?exec={exec_id}&since={cursor}&wait=10")
                    answered = time.time_ns()
                    cursor = got["cursor"]
                    data = [e["body"].get("data") for e in got["entries"] if "data" in e["body"]]
                    if data:
                        delays.append((answered - int(data[-1])) / 1e6)
                        break
                api.call("POST", "stop", {"exec": exec_id})
        finally:
            daemon.stop()
            standin.stop()
    print(f"{megabytes:.0f} MiB of `yes`, medians of {rounds} rounds: into cat {baseline:8.1f} MB/s   through the exec "
          f"engine {engine:8.1f} MB/s   ratio engine/cat {statistics.median(rates):.3f}   "
          f"(rounds: {', '.join(f'{x:.3f}' for x in rates)})")
    mib = total / (1 << 20)
    print(f"CPU per MiB: cat {cat_cpu * 1000 / mib:.3f} ms   the daemon {daemon_cpu * 1000 / mib:.3f} ms   "
          f"ratio daemon/cat {statistics.median(cpus):.2f}   (rounds: {', '.join(f'{x:.2f}' for x in cpus)})")
    print(f"last write to a waiting tail's answer: median {statistics.median(delays):.0f} ms, "
          f"max {max(delays):.0f} ms over {len(delays)} runs")


if __name__ == "__main__":
    main()
