#!/usr/bin/python3
"""A daemon start's reconciliation of 1,000 sessions, beside a plain client reading the same documents.

The stand-in's registry holds 1,000 sessions of this machine, seeded two ways: "document path" (live
rows, each session read from its state document, repaired and its registry row rewritten) and
"adopted" (archived rows the archived index vouches for, registered without a document read). The
measure is the daemon's own figure in "reconciled N session(s) from tarnkit-sessions in <n>ms", and
the wall time from starting `tarn __daemon_serve` to that line. The baseline is a plain WebSocket
client reading the same 1,000 state documents from the same stand-in, 12 at a time (the daemon's own
bound), in the same run: the document path should cost about that plus its writes; adoption should
cost about one index page per 200 sessions.

Usage: /usr/bin/python3 bench/reconcile_start.py [path/to/tarn]   (default: build/release/tarn)
RECONCILE_BENCH_SESSIONS sets another number of sessions (a smoke run).
"""

import asyncio
import json
import os
import re
import shutil
import tempfile
import time
import urllib.request


from benchkit import tarn_path
from daemonrun import Daemon, jwt
from harness import StandinProcess
from wire_common import unframe

SESSIONS = int(os.environ.get("RECONCILE_BENCH_SESSIONS", "1000"))  # fewer for a smoke run
AT_ONCE = 12
MACHINE = "m-bench"
RECONCILED = re.compile(r"^\[tarnkit:machine\] reconciled (\d+) session\(s\) from tarnkit-sessions in (\d+)ms$")


TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})


def put(standin, path, body):
    req = urllib.request.Request(standin.url + path, data=json.dumps(body).encode(), method="PUT",
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        r.read()


def seed(standin, project, adopted):
    ids = [f"bench-{i:04d}" for i in range(SESSIONS)]
    registry, index = {}, []
    for n, sid in enumerate(ids):
        meta = {"machineId": MACHINE, "path": project, "flavor": "claude", "lifecycleState": "idle",
                "hibernated": True, "projectRoot": project, "worktreeName": None, "lastActivityAt": 1000 + n}
        if adopted:
            meta["archived"] = True
            registry[sid] = {"id": sid, "a": True}
            index.append({"session_id": sid, "archived_at": 1000 + n, "machine_id": MACHINE,
                          "summary": json.dumps(dict(meta, v=1))})
        else:
            registry[sid] = {"id": sid, "s": {"machineId": MACHINE}}
        put(standin, f"/_standin/docs/ws-1/session-{sid}", meta)
    put(standin, "/_standin/docs/ws-1/tarnkit-sessions", registry)
    put(standin, "/_standin/archived/ws-1", index)
    return ids


async def read_docs(url, ids):
    import aiohttp
    gate = asyncio.Semaphore(AT_ONCE)
    base = url.replace("http://", "ws://")

    async def one(session, sid):
        async with gate:
            async with session.ws_connect(f"{base}/ws-1/docs/session-{sid}/ws",
                                          headers={"Authorization": f"Bearer {TOKEN}"}) as ws:
                await ws.send_str(json.dumps({"type": "connect", "token": TOKEN}))
                async for msg in ws:
                    if msg.type == aiohttp.WSMsgType.TEXT and json.loads(msg.data).get("type") == "connected":
                        break
                await ws.send_str(json.dumps({"op": "get", "rid": 1}))
                async for msg in ws:
                    if msg.type == aiohttp.WSMsgType.BINARY:
                        header, body = unframe(msg.data)
                        assert header.get("type") == "doc" and json.loads(body)["machineId"] == MACHINE
                        return

    async with aiohttp.ClientSession() as session:
        await asyncio.gather(*(one(session, sid) for sid in ids))


def daemon_start(tarn, root, standin):
    """The session count and milliseconds of the daemon's reconciled line, and the time from its start
    to that line. The daemon is not waited for first: the line may come before it answers a ping."""
    d = Daemon(tarn, root, credentials={"server": standin.url, "token": TOKEN}, wait=False,
               env={"TARNKIT_MACHINE_ID": MACHINE})
    try:
        m = d.wait_for(lambda: next((m for m in map(RECONCILED.match, d.lines()) if m), None),
                       "log its reconciled line", limit=300, every=0.02)
        return int(m.group(1)), int(m.group(2)), time.perf_counter() - d.started
    finally:
        d.kill()


def main():
    tarn = tarn_path()
    print(f"{'seeding':>14} {'sessions':>8} {'daemon':>9} {'to line':>9} {'12 at a time':>13} {'daemon/plain':>12}")
    for adopted in (False, True):
        standin = StandinProcess()
        root = tempfile.mkdtemp(prefix="tarn-bench-")
        try:
            project = os.path.join(root, "project")
            os.makedirs(project)
            ids = seed(standin, project, adopted)
            t = time.perf_counter()
            asyncio.run(read_docs(standin.url, ids))
            plain = time.perf_counter() - t
            count, ms, wall = daemon_start(tarn, root, standin)
            assert count == SESSIONS, count
            label = "adopted" if adopted else "document path"
            print(f"{label:>14} {count:>8} {ms / 1000:>8.3f}s {wall:>8.3f}s {plain:>12.3f}s "
                  f"{ms / 1000 / plain:>12.2f}")
        finally:
            standin.stop()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
