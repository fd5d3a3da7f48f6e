#!/usr/bin/python3
"""`tarn manage survey --json` over 200 fake machines of 50 sessions each, beside the same 200
`listSessions` service calls made at once straight to the stand-in.

Every machine answers after a set latency (100 to 300 ms, by machine). The survey asks every
machine at once, so it should cost about the slowest machine plus a fixed overhead (process start,
discovery, 10,000 rows parsed and printed), never the sum of the latencies. The baseline is one
process posting the 200 calls concurrently (aiohttp) and reading every answer. Also reported: the
survey's peak memory (its maximum resident set) and the most descriptors it held open at once.

Usage: /usr/bin/python3 bench/manage_survey.py [path/to/tarn] [machines] [sessions]
       (default: build/release/tarn, 200 machines, 50 sessions each)
"""

import asyncio
import json
import os
import subprocess
import tempfile
import time

import aiohttp

from benchkit import Table, arg, end_all, fake_machine, tarn_path
from daemonrun import clean_env, jwt, state_folder
from harness import StandinProcess

LATENCIES_MS = [100, 150, 200, 250, 300]
MACHINES_PER_PROCESS = 25
RUNS = 5

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})


def start_fakes(standin, count, sessions):
    """Machines in processes of MACHINES_PER_PROCESS; machine i answers after LATENCIES_MS[i % 5]."""
    groups = {}
    for i in range(count):
        key = (LATENCIES_MS[i % len(LATENCIES_MS)], i // MACHINES_PER_PROCESS)
        groups.setdefault(key, []).append(f"bench{i:03d}")
    procs = []
    for (latency, _), names in groups.items():
        args = ["--sessions", str(sessions), "--latency-ms", str(latency)]
        for n in names:
            args += ["--name", n]
        procs.append(fake_machine(standin, TOKEN, *args))
    return procs, [f"tarnkit-machine-bench{i:03d}" for i in range(count)]


def parallel_calls(url, services, sessions):
    async def run():
        headers = {"Authorization": f"Bearer {TOKEN}", "content-type": "application/json"}
        async with aiohttp.ClientSession(headers=headers, connector=aiohttp.TCPConnector(limit=0)) as s:
            async def one(service):
                async with s.post(f"{url}/ws-1/services/{service}/listSessions", data="[{}]") as r:
                    body = await r.json(content_type=None)
                    assert r.status == 200, body
                    return body
            return await asyncio.gather(*(one(x) for x in services))

    answers = asyncio.run(run())
    assert len(answers) == len(services)
    return answers


def survey(tarn, env, expected_rows):
    """Seconds, peak resident set (KiB) and most open descriptors of one survey."""
    t0 = time.perf_counter()
    out = tempfile.TemporaryFile()
    p = subprocess.Popen([tarn, "manage", "survey", "--json"], env=env, stdout=out, stderr=subprocess.PIPE)
    most_fds = 0
    while True:
        try:
            most_fds = max(most_fds, len(os.listdir(f"/proc/{p.pid}/fd")))
        except OSError:
            pass
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        time.sleep(0.002)
    seconds = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode()
    assert p.returncode == 0, err
    out.seek(0)
    report = json.loads(out.read())
    assert report["total"] == expected_rows and not report["incomplete"], (report["total"], report["warnings"])
    return seconds, usage.ru_maxrss, most_fds


def main():
    tarn = tarn_path()
    count = arg(2, 200)
    sessions = arg(3, 50)
    standin = StandinProcess()
    procs, home = [], None
    try:
        procs, services = start_fakes(standin, count, sessions)
        home = state_folder(tempfile.mkdtemp(prefix="tarn-bench-"), {"server": standin.url, "token": TOKEN})
        env = clean_env(TARN_HOME=home)
        base, ours = [], []
        for _ in range(RUNS):
            t0 = time.perf_counter()
            parallel_calls(standin.url, services, sessions)
            base.append(time.perf_counter() - t0)
            ours.append(survey(tarn, env, count * sessions))
        base_s = min(base)
        tarn_s = min(s for s, _, _ in ours)
        lat = [LATENCIES_MS[i % len(LATENCIES_MS)] for i in range(count)]
        table = Table([("machines", 8, ""), ("rows", 6, ""), ("slowest", 8, ".2f"), ("sum", 7, ".1f"),
                       ("calls s", 8, ".3f"), ("survey s", 8, ".3f"), ("ratio", 6, ".2f"), ("peak MiB", 8, ".1f"),
                       ("max fds", 7, "")])
        table.row(count, count * sessions, max(lat) / 1000, sum(lat) / 1000, base_s, tarn_s, tarn_s / base_s,
                  max(r for _, r, _ in ours) / 1024, max(f for _, _, f in ours))
    finally:
        end_all(procs, standin, [home])


if __name__ == "__main__":
    main()
