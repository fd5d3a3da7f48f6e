#!/usr/bin/python3
"""A managed mount in front of a web program: how long the first request takes when it has to wake
the program, and requests per second through the mount against the same program reached directly.
The program is Python's threading HTTP/1.1 file server; requests reuse their connection
(keep-alive), so the proxy's per-request framing is what is measured, not connection set-up.

Usage: /usr/bin/python3 bench/managed_wake.py [path/to/tarn]   (default: build/release/tarn)
BENCH_SECONDS sets how long each throughput measurement runs (default 5); BENCH_WAKES how many
cold wakes are timed (default 3).

At one connection the rate is bound by the latency of each hop, so the same requests also go through
the native copy relay (bench_tcp_relay, beside the tarn binary, when it is built): the floor of any
proxy in front of the program on this machine, beside which the mount's own cost shows.
"""

import asyncio
import os
import socket
import statistics
import subprocess
import tempfile
import time


from benchkit import tarn_path
from daemonrun import Daemon

SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
WAKES = int(os.environ.get("BENCH_WAKES", "3"))
CONNECTIONS = (1, 16)
SERVER = """
import http.server, os
class H(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer.allow_reuse_address = True
http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def read_response(reader):
    status = await reader.readline()
    length = 0
    while (line := await reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        if name.lower() == "content-length":
            length = int(value)
    body = await reader.readexactly(length)
    if b" 200 " not in status:
        raise SystemExit(f"bad answer: {status!r}")
    return body


async def one_request(port, path):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    await read_response(reader)
    writer.close()


async def throughput(port, path, conns, seconds):
    request = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    stop = time.perf_counter() + seconds
    done = 0

    async def loop():
        nonlocal done
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        while time.perf_counter() < stop:
            writer.write(request)
            await read_response(reader)
            done += 1
        writer.close()
    t = time.perf_counter()
    await asyncio.gather(*(loop() for _ in range(conns)))
    return done / (time.perf_counter() - t)


def relayed(relay, child):
    """The one-connection rate through the native copy relay, printed as a row of its own."""
    if not os.access(relay, os.X_OK):
        return
    proc = subprocess.Popen([relay, str(child)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        rps = asyncio.run(throughput(port, "/page.html", 1, SECONDS))
        print(f"{'relay':10} {1:5} {rps:10.0f}   (native copy relay: the floor of a hop)", flush=True)
    finally:
        proc.kill()
        proc.wait()


def control(daemon, request):
    reply = daemon.call(request)
    if not reply.get("ok"):
        raise SystemExit(f"control: {reply}")
    return reply


def main():
    tarn = tarn_path()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "site")
        os.makedirs(root)
        with open(os.path.join(root, "page.html"), "wb") as f:
            f.write(os.urandom(4096))
        with open(os.path.join(root, "server.py"), "w") as f:
            f.write(SERVER)
        daemon = Daemon(tarn, tmp)
        try:
            child = free_port()
            add = {"cmd": "serve_add", "name": "bench", "directory": root,
                   "process": {"command": "/usr/bin/python3 server.py", "port": child, "wakeOnRequest": True}}
            wakes = []
            for _ in range(WAKES):
                mount = control(daemon, add)["mount"]
                port, path = mount["port"], f"/{mount['linkToken']}/page.html"
                t = time.perf_counter()
                asyncio.run(one_request(port, path))
                wakes.append((time.perf_counter() - t) * 1000)
                control(daemon, {"cmd": "serve_remove", "name": "bench"})
            print(f"first request with a wake: median {statistics.median(wakes):.0f} ms "
                  f"(min {min(wakes):.0f}, max {max(wakes):.0f}, {WAKES} wakes)")

            mount = control(daemon, add)["mount"]
            port, path = mount["port"], f"/{mount['linkToken']}/page.html"
            asyncio.run(one_request(port, path))
            print(f"{'route':10} {'conns':>5} {'req/s':>10}")
            for conns in CONNECTIONS:
                for label, p, target in (("mount", port, path), ("direct", child, "/page.html")):
                    rps = asyncio.run(throughput(p, target, conns, SECONDS))
                    print(f"{label:10} {conns:5} {rps:10.0f}", flush=True)
                if conns == 1:
                    relayed(os.path.join(os.path.dirname(tarn), "bench_tcp_relay"), child)
        finally:
            daemon.stop(timeout=30)


if __name__ == "__main__":
    main()
