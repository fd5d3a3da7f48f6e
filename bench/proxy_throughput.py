#!/usr/bin/python3
"""Port proxy throughput: bytes pushed with `proxyWrite` to a loopback echo peer and read back with
`proxyRead`, the calls relayed by the mesh stand-in to a logged-in `tarn __daemon_serve`; the
baseline is the same bytes, in the same chunks, over a raw loopback TCP connection to the same
peer, in the same run.

Every chunk's echo is checked against the chunk, on all four paths (raw, relay, daemon, floor).

CPU per MiB echoed: the daemon's own over the proxied run, against a native TCP copy
(bench_tcp_relay, beside the tarn binary) relaying the same bytes between the client and the same
peer. Each echoed byte passes the daemon, and the relay, once each way. The floor
(bench_proxy_floor, beside it too) serves the same calls through the same mesh in the daemon's
place with only the wire form's own work (masked WebSocket frames, JSON, base64, 64 KiB peer
reads) on one thread with blocking I/O: what the calls cost before anything the daemon adds.

Usage: /usr/bin/python3 bench/proxy_throughput.py [path/to/tarn] [megabytes]
       (default: build/release/tarn, 16 MB)
Prints the rates in MB/s and their ratio, and the three CPU costs in ms per MiB with their ratios. The
mesh relay and the client are Python, so the rate ratio bounds the proxy's cost from above rather
than measuring it alone; the CPU ratio is the daemon's own.
"""

import asyncio
import base64
import json
import os
import socket
import subprocess
import tempfile
import time


import aiohttp

from benchkit import arg, tarn_path
from daemonrun import Daemon, jwt, serves, wait_cpu
from harness import StandinProcess
from tcp_peer import TcpPeer

SERVICE = "tarnkit-machine-m-bench"
FLOOR_SERVICE = "tarnkit-machine-m-floor"
CHUNK = 192 * 1024  # one proxyWrite: its base64 stays well under the mesh message limit


class EchoPeer(TcpPeer):
    """The tests' echo peer with Nagle off: its echo of each 64 KiB read ends in a short segment
    that would otherwise wait for an acknowledgement the client delays (up to 40 ms a chunk)."""

    def _serve(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super()._serve(conn)


def run_seconds(pid):
    """The time the threads of `pid` have spent on a processor, in nanosecond steps: the 10 ms
    steps of the process's CPU time are a sixth of the daemon's cost per MiB over the default run.
    A thread that ends during the run takes its time with it; the daemon's threads outlive it."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def echoed_wrong(what):
    raise SystemExit(f"{what}: the bytes echoed back differ from the bytes sent")


def raw_rate(port, total, what="raw TCP"):
    data = os.urandom(CHUNK)
    back = bytearray(CHUNK)
    view = memoryview(back)
    with socket.create_connection(("127.0.0.1", port)) as s:
        # Each chunk's last short segment goes out at once, not after the peer's delayed ack: with
        # Nagle on, this baseline swung from 5 to 1,250 MB/s between runs.
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        t = time.perf_counter()
        sent = 0
        while sent < total:
            s.sendall(data)
            got = 0
            while got < len(data):
                n = s.recv_into(view[got:])
                if n == 0:
                    echoed_wrong(what)
                got += n
            if back != data:
                echoed_wrong(what)
            sent += len(data)
        return sent / (time.perf_counter() - t) / 1e6


async def proxied_rate(base_ws, port, total, service=SERVICE):
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(base_ws + "/ws-1/ws", max_msg_size=0) as ws:
            await ws.send_str(json.dumps({"type": "connect", "token": "bench"}))
            while json.loads((await ws.receive()).data).get("type") != "connected":
                pass
            counter = [0]

            async def call(method, arg):
                counter[0] += 1
                cid = f"p{counter[0]}"
                await ws.send_str(json.dumps({"type": "call", "cid": cid, "service_id": service, "method": method,
                                              "args": [arg]}))
                while True:
                    frame = json.loads((await ws.receive()).data)
                    if frame.get("cid") == cid:
                        if not frame.get("ok"):
                            raise SystemExit(f"{method} failed: {frame}")
                        return frame["result"]

            px = (await call("proxyOpen", {"port": port}))["proxy"]
            data = os.urandom(CHUNK)
            encoded = base64.b64encode(data).decode()
            seq = 0
            t = time.perf_counter()
            sent = 0
            while sent < total:
                await call("proxyWrite", {"proxy": px, "data": encoded})
                want = seq + len(data)
                back = bytearray()
                while seq < want:
                    r = await call("proxyRead", {"proxy": px, "since": seq, "waitMs": 5000})
                    piece = base64.b64decode(r["data"])
                    if r["seq"] != seq + len(piece):
                        echoed_wrong("proxy")
                    back += piece
                    seq = r["seq"]
                # Each chunk is written once its echo is all back, so the echo is that chunk.
                if back != data:
                    echoed_wrong("proxy")
                sent += len(data)
            rate = sent / (time.perf_counter() - t) / 1e6
            calls = counter[0] - 1  # the writes and reads
            await call("proxyClose", {"proxy": px})
            return rate, calls


def relayed(relay, port, total):
    """The raw copy through a native relay in front of the peer: its rate and the relay's CPU time."""
    proc = subprocess.Popen([relay, str(port)], stdout=subprocess.PIPE, text=True)
    try:
        relay_port = int(proc.stdout.readline())
        rate = raw_rate(relay_port, total, "native relay")
    except BaseException:
        proc.kill()
        raise
    return rate, wait_cpu(proc)


def floor_run(floor, standin, port, total):
    """The same proxied run with the floor serving the calls: its rate, its calls and its CPU time."""
    proc = subprocess.Popen([floor, str(standin.port), "/ws-1/ws", FLOOR_SERVICE], stdout=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline().strip() != "ready":
            raise SystemExit("the proxy floor did not register its service")
        cpu0 = run_seconds(proc.pid)
        rate, calls = asyncio.run(proxied_rate(standin.url.replace("http", "ws", 1), port, total, FLOOR_SERVICE))
        return rate, calls, run_seconds(proc.pid) - cpu0
    finally:
        proc.kill()
        proc.wait()


def main():
    tarn = tarn_path()
    total = int(arg(2, 16_000_000 / 1e6, float) * 1e6)
    standin = StandinProcess()
    with tempfile.TemporaryDirectory() as tmp, EchoPeer("echo") as peer:
        credentials = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": "ws-1"})}
        daemon = Daemon(tarn, tmp, credentials=credentials,
                        env={"TARNKIT_MACHINE_ID": "m-bench"})
        try:
            daemon.wait_for(lambda: serves(standin, SERVICE), "register its machine service", every=0.1)
            raw = raw_rate(peer.port, total)
            relay_rate, relay_cpu = relayed(os.path.join(os.path.dirname(tarn), "bench_tcp_relay"), peer.port, total)
            cpu0 = run_seconds(daemon.pid)
            proxied, calls = asyncio.run(proxied_rate(standin.url.replace("http", "ws", 1), peer.port, total))
            daemon_cpu = run_seconds(daemon.pid) - cpu0
            floor_rate, floor_calls, floor_cpu = floor_run(os.path.join(os.path.dirname(tarn), "bench_proxy_floor"), standin,
                                              peer.port, total)
        finally:
            daemon.stop()
            standin.stop()
    mib = total / (1 << 20)
    print(f"{total / 1e6:.1f} MB echoed in {CHUNK // 1024} KiB chunks: raw TCP {raw:8.1f} MB/s   "
          f"through a native relay {relay_rate:8.1f} MB/s   proxy over the mesh {proxied:8.1f} MB/s   "
          f"the floor over the mesh {floor_rate:8.1f} MB/s   ratio proxy/raw {proxied / raw:.3f}   "
          f"(bytes echoed identical on all four)")
    print(f"CPU per MiB echoed: native relay {relay_cpu * 1000 / mib:.3f} ms   the floor "
          f"{floor_cpu * 1000 / mib:.3f} ms   the daemon {daemon_cpu * 1000 / mib:.3f} ms   ratio floor/relay "
          f"{floor_cpu / max(relay_cpu, 1e-9):.2f}   daemon/relay {daemon_cpu / max(relay_cpu, 1e-9):.2f}   "
          f"daemon/floor {daemon_cpu / max(floor_cpu, 1e-9):.2f}")
    print(f"Calls per MiB echoed: the daemon {calls / mib:.1f}   the floor {floor_calls / mib:.1f}")


if __name__ == "__main__":
    main()
