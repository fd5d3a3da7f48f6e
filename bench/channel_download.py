#!/usr/bin/python3
"""A channel attachment download against the same file from a static loopback server, in one run.

A logged-in `tarn __daemon_serve` serves a channel in a live session's folder; a download grant
offers a 128 MiB file to the caller its call came from. Each round fetches it once from the
daemon's `/c/<channel>/download` and once from `python3 -m http.server` serving the file's folder,
alternating which goes first, over a fresh loopback connection each. The daemon hashes a file once
it has settled (its times a few seconds old) and then knows it by its stamp, so the file is written
first and the warm-up fetches, which also warm the page cache, pay for that one SHA-256 pass.

Usage: /usr/bin/python3 bench/channel_download.py [path/to/tarn] [ROUNDS]
       (default build/release/tarn, 5 rounds)
Prints the median time to first byte and total time of each and the ratios channel/static.
"""

import http.client
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time

from benchkit import arg, tarn_path
from conftest import Tarn
from daemonrun import Daemons, listening
from harness import StandinProcess
from test_channel_admission import CH, TOK, call, roster, set_grants, sha, started_channel, store_dir
from test_machine import wait_for

TARN_BIN = tarn_path()
ROUNDS = arg(2, 5)

SIZE = 128 * 1024 * 1024


def fetch(port, path, headers):
    """(seconds to the first body byte, seconds to the last) of one GET on a new connection."""
    t0 = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    assert r.status == 200, (r.status, r.read()[:200])
    first = r.read(1)
    ttfb = time.perf_counter() - t0
    got = len(first)
    while True:
        piece = r.read(1 << 20)
        if not piece:
            break
        got += len(piece)
    total = time.perf_counter() - t0
    conn.close()
    assert got == SIZE, got
    return ttfb, total


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    standin = StandinProcess()
    daemons = static = None
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="channel-download-"))
    try:
        (tmp / "home").mkdir()
        tarn = Tarn(tmp / "home")
        daemons = Daemons(TARN_BIN, tarn.home, tmp, {"TARNKIT_MACHINE_ID": "m-1"})
        served = tmp / "served"
        served.mkdir()
        data = os.urandom(1 << 20) * 128
        (served / "big.bin").write_bytes(data)
        digest = sha(data)
        del data
        d, sid, project, port = started_channel(tarn, standin, daemons, tmp)
        auth = {"authorization": f"Bearer {TOK}"}
        call(port, "GET", f"/c/{CH}/download?grant=none", auth)  # binds the caller
        cal = roster(project)[0]["caller_id"]
        with open(os.path.join(store_dir(project), f"{CH}.window.jsonl"), "a") as f:
            f.write(json.dumps({"callId": "call_b", "outcome": "delivered", "callerId": cal, "at": 1}) + "\n")
        set_grants(project, [{"id": "dl_big", "channel": CH, "call": "call_b", "index": 0, "name": "big.bin",
                              "bytes": SIZE, "media_type": "application/octet-stream", "sha256": digest,
                              "expires": int(time.time() * 1000) + 3_600_000,
                              "stored": str(served / "big.bin")}], download=True)
        sport = free_port()
        static = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(sport), "--bind", "127.0.0.1",
                                   "--directory", str(served)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: listening(sport), limit=10)
        # An attachment is approved a while before it is fetched: the daemon remembers a digest only
        # of a file whose times are a couple of seconds old.
        settle = os.stat(served / "big.bin").st_ctime + 2.5 - time.time()
        if settle > 0:
            time.sleep(settle)
        for _ in range(2):  # warm the page cache and the daemon's digest
            fetch(port, f"/c/{CH}/download?grant=dl_big", auth)
        fetch(sport, "/big.bin", {})
        rows = {"channel": [], "static": []}
        for r in range(ROUNDS):
            order = [("channel", port, f"/c/{CH}/download?grant=dl_big", auth), ("static", sport, "/big.bin", {})]
            for name, p, path, headers in (order if r % 2 == 0 else order[::-1]):
                rows[name].append(fetch(p, path, headers))
        med = {k: (sorted(t for t, _ in v)[len(v) // 2], sorted(t for _, t in v)[len(v) // 2]) for k, v in rows.items()}
        print(f"128 MiB download, {ROUNDS} rounds, medians")
        for name in ("static", "channel"):
            ttfb, total = med[name]
            print(f"{name:8} first byte {ttfb * 1000:9.1f} ms   total {total * 1000:9.1f} ms   "
                  f"{SIZE / total / 1e6:8.1f} MB/s")
        print(f"channel/static: first byte {med['channel'][0] / med['static'][0]:.1f}x, "
              f"total {med['channel'][1] / med['static'][1]:.2f}x")
    finally:
        if static:
            static.kill()
        if daemons:
            daemons.kill()
        standin.stop()
        shutil.rmtree(tmp, ignore_errors=True)  # the 128 MiB file


if __name__ == "__main__":
    main()
