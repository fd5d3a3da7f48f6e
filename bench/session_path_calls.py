#!/usr/bin/python3
"""Inbound `run` calls per second while every started process gets the session PATH `tarn` first:
one logged-in daemon run from its build's own path (each call checks the copy against its record)
and one run from the copy itself, <home>/bin/tarn (each call reuses the verdict kept with the
copy's fingerprint instead of probing it); the baseline is machine_calls.py's raw WebSocket echo
through the mesh stand-in, in the same run.

Usage: /usr/bin/python3 bench/session_path_calls.py [path/to/tarn] [calls]
       (default: build/release/tarn, 300 calls)
Prints, one by one and 8 in flight, the echo rate, both daemons' `run` rates and their ratios to
the echo, and each daemon's CPU time per call.
"""

import asyncio
import os
import shutil
import tempfile

import aiohttp

from benchkit import arg, tarn_path
from daemonrun import Daemon, cpu_seconds, jwt, serves
from harness import StandinProcess
from machine_calls import CONCURRENCY, echo_rates, relayed_calls


async def measure(base_ws, daemons, count):
    async with aiohttp.ClientSession() as s:
        results = {"echo": await echo_rates(s, base_ws, count)}
        for label, (service, pid) in daemons.items():
            cpu0 = cpu_seconds(pid)
            results[label] = await relayed_calls(s, base_ws + "/ws-1/ws", service, "run",
                                                  lambda _i: [{"command": "true"}], count, need_ok=True)
            results[label + " cpu"] = (cpu_seconds(pid) - cpu0) / (2 * count)
        return results


def main():
    tarn = tarn_path()
    count = arg(2, 300)
    standin = StandinProcess()
    started = []
    with tempfile.TemporaryDirectory() as tmp:
        credentials = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": "ws-1"})}
        try:
            elsewhere = Daemon(tarn, os.path.join(tmp, "a"), name="elsewhere", credentials=credentials,
                               env={"TARNKIT_MACHINE_ID": "m-elsewhere"})
            started.append(elsewhere)
            # The second daemon's program is its own session PATH copy.
            home = os.path.join(tmp, "b", "tarn")
            os.makedirs(os.path.join(home, "bin"))
            copy = os.path.join(home, "bin", "tarn")
            shutil.copy2(tarn, copy)
            from_copy = Daemon(copy, os.path.join(tmp, "b"), name="from-copy", home=home, credentials=credentials,
                               env={"TARNKIT_MACHINE_ID": "m-copy"})
            started.append(from_copy)
            for d, service in ((elsewhere, "tarnkit-machine-m-elsewhere"), (from_copy, "tarnkit-machine-m-copy")):
                d.wait_for(lambda: serves(standin, service), "register its machine service", every=0.1)
            daemons = {"from its build": ("tarnkit-machine-m-elsewhere", elsewhere.pid),
                       "from <home>/bin/tarn": ("tarnkit-machine-m-copy", from_copy.pid)}
            results = asyncio.run(measure(standin.url.replace("http", "ws", 1), daemons, count))
        finally:
            for d in started:
                d.stop()
            standin.stop()
    for i, label in enumerate(("sequential", f"{CONCURRENCY} in flight")):
        echo = results["echo"][i]
        parts = [f"{label:12} echo {echo:8.0f}/s"]
        for name in daemons:
            parts.append(f"run {name} {results[name][i]:6.0f}/s (ratio {results[name][i] / echo:.3f})")
        print("   ".join(parts))
    for name in daemons:
        print(f"daemon CPU per call, {name}: {results[name + ' cpu'] * 1e6:.0f} µs")


if __name__ == "__main__":
    main()
