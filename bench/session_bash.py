#!/usr/bin/python3
"""The session method `bash` through the mesh stand-in, beside the same command run directly.

A logged-in `tarn __daemon_serve` serves one session (fake Claude agent). Measured:
  - `true`: the median round trip of ROUNDS `bash` calls, against `sh -c true` run here directly;
  - 50 MB of output (`head -c 50000000 /dev/zero | tr '\\0' a`): the time of one call, against the
    same line run directly with its output read, and the daemon's peak RSS (VmHWM) before and after.
A reply that large does not fit one mesh message: the answer carries what fits, ending with the
"[output cut at N bytes]" line, and the daemon holds no more than that while the rest is drained
(the peak RSS shows whether it does).

Usage: /usr/bin/python3 bench/session_bash.py [path/to/tarn] [ROUNDS] [MB]
       (default build/release/tarn, 50 rounds, 50 MB)
"""

import json
import statistics
import subprocess
import urllib.request

from benchkit import arg, mesh_daemons, tarn_path, timed
from test_machine import client_of, wait_for
from test_send import SERVICE, new_session, rpc, send_started

TARN_BIN = tarn_path()
ROUNDS = arg(2, 50)
MB = arg(3, 50)
BIG = f"head -c {MB}000000 /dev/zero | tr '\\0' a"


def slow_rpc(standin, sid, method, params, limit=600):
    """rpc() without the stand-in client's 10 s HTTP limit."""
    client = wait_for(lambda: client_of(standin, "ws-1"))
    body = {"service": SERVICE, "method": "sessionRPC", "args": [sid, method, params], "timeout": limit,
            "client": client, "user": "user-1", "ws": "ws-1"}
    req = urllib.request.Request(standin.url + "/_standin/mesh/call", data=json.dumps(body).encode(), method="POST",
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=limit + 10) as r:
        return json.loads(r.read())


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    with mesh_daemons(TARN_BIN, "session-bash-") as (standin, tarn, daemons, tmp):
        d, _ = send_started(tarn, standin, daemons, tmp)
        sid, project = new_session(standin, tmp)
        rpc(standin, sid, "bash", {"command": "true"})  # warm

        via = [timed(lambda: rpc(standin, sid, "bash", {"command": "true"}))[0] for _ in range(ROUNDS)]
        direct = [timed(lambda: subprocess.run(["sh", "-c", "true"], cwd=project))[0] for _ in range(ROUNDS)]
        print(f"bash true, {ROUNDS} rounds (median)")
        print(f"  through the stand-in  {statistics.median(via) * 1000:8.2f} ms")
        print(f"  sh -c directly        {statistics.median(direct) * 1000:8.2f} ms")

        before = peak_rss_kib(d.pid)
        t_via, reply = timed(lambda: slow_rpc(standin, sid, "bash", {"command": BIG}))
        after = peak_rss_kib(d.pid)
        t_direct, _ = timed(lambda: subprocess.run(["sh", "-c", BIG], cwd=project, capture_output=True))
        answer = reply.get("error", {}).get("message", "?")[:60]
        if reply.get("ok"):
            out = (reply.get("result") or {}).get("stdout", "")
            answer = out[out.rfind("[output cut at "):] if "[output cut at " in out else f"ok, {len(out)} bytes"
        print(f"{MB} MB of output")
        print(f"  through the stand-in  {t_via * 1000:8.0f} ms   ({answer})")
        print(f"  sh -c directly        {t_direct * 1000:8.0f} ms")
        print(f"  daemon peak RSS       {before:8d} KiB before, {after} KiB after")

if __name__ == "__main__":
    main()
