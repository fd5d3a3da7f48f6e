#!/usr/bin/python3
"""`tarn proxy` end to end: a logged-in `tarn __daemon_serve` (the host) behind the mesh stand-in,
and a client state folder of the same account running `tarn proxy <host> <port>` against loopback
peers. Measured in one run:

- upward: N MiB from the command's standard input into a sink peer, against the same bytes sent
  straight over a loopback TCP connection to the same kind of peer;
- downward: N MiB from a source peer to the command's standard output, against a straight read;
- echo: the host-side benchmark's direct machine calls (proxy_throughput.proxied_rate, the same
  bytes echoed in 192 KiB calls by a Python mesh client), for what the command adds on top of them;
- a 1-byte echo round trip through the command, against raw loopback TCP and against one direct
  proxyWrite + proxyRead pair.

Usage: /usr/bin/python3 bench/proxy_cli.py [path/to/tarn] [mebibytes]   (default: build/release/tarn, 64)
The relay and the direct client are Python, so the ratios bound the command's cost from above.
"""

import asyncio
import base64
import json
import os
import resource
import socket
import statistics
import subprocess
import tempfile
import threading
import time

import aiohttp

from benchkit import arg, tarn_path
from daemonrun import Daemon, clean_env, jwt, serves, state_folder
from harness import StandinProcess
from proxy_throughput import EchoPeer, proxied_rate

HOST = "m-bench"
SERVICE = f"tarnkit-machine-{HOST}"
ROUNDS = 50
BLOCK = 1 << 20


class OneWayPeer:
    """A loopback listener serving one direction per connection: with `send` bytes it sends them and
    shuts its side, else it reads until the other side's end and then closes."""

    def __init__(self, send=0):
        self.block = os.urandom(BLOCK)
        self.send = send
        self.received = []  # bytes each connection delivered, in the order they ended
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        # A sink keeps its side open until it has read everything: a peer that ends its own side
        # first is taken by the proxy as the end of the stream, and what was still on its way up
        # would not be measured.
        with conn:
            try:
                left = self.send
                while left > 0:
                    conn.sendall(self.block[:min(left, BLOCK)])
                    left -= min(left, BLOCK)
                if self.send:
                    conn.shutdown(socket.SHUT_WR)
                got = 0
                while data := conn.recv(1 << 16):
                    got += len(data)
                self.received.append(got)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def raw_up(port, path):
    with open(path, "rb") as f, socket.create_connection(("127.0.0.1", port)) as s:
        t = time.perf_counter()
        while chunk := f.read(BLOCK):
            s.sendall(chunk)
        s.shutdown(socket.SHUT_WR)
        while s.recv(1 << 16):
            pass
        return time.perf_counter() - t


def raw_down(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        t = time.perf_counter()
        got = 0
        while data := s.recv(1 << 20):
            got += len(data)
        return time.perf_counter() - t, got


def run_proxy(tarn, env, port, stdin):
    """The command's wall time, the bytes it wrote and its own CPU seconds (user + system)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    r = subprocess.run([tarn, "proxy", HOST, str(port)], env=env, stdin=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise SystemExit(f"tarn proxy failed: {r.stderr.decode()}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, len(r.stdout), cpu


def proxy_round_trips(tarn, env, port):
    p = subprocess.Popen([tarn, "proxy", HOST, str(port)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
    times = []
    try:
        for _ in range(ROUNDS + 1):
            t = time.perf_counter()
            p.stdin.write(b"x")
            if p.stdout.read(1) != b"x":
                raise SystemExit("tarn proxy lost the echo")
            times.append(time.perf_counter() - t)
    finally:
        p.stdin.close()
        p.wait(timeout=60)
    return statistics.median(times[1:])


def raw_round_trips(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        times = []
        for _ in range(ROUNDS + 1):
            t = time.perf_counter()
            s.sendall(b"x")
            s.recv(1)
            times.append(time.perf_counter() - t)
    return statistics.median(times[1:])


async def direct_round_trips(base_ws, port):
    """One proxyWrite of a byte and the proxyRead that brings it back, as direct mesh calls."""
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(base_ws + "/ws-1/ws", max_msg_size=0) as ws:
            await ws.send_str(json.dumps({"type": "connect", "token": "bench"}))
            while json.loads((await ws.receive()).data).get("type") != "connected":
                pass
            n = 0

            async def machine(method, body):
                nonlocal n
                n += 1
                await ws.send_str(json.dumps({"type": "call", "cid": f"rt{n}", "service_id": SERVICE,
                                              "method": method, "args": [body]}))
                while (frame := json.loads((await ws.receive()).data)).get("cid") != f"rt{n}":
                    pass
                if not frame.get("ok"):
                    raise SystemExit(f"{method} failed: {frame}")
                return frame["result"]

            px = (await machine("proxyOpen", {"port": port}))["proxy"]
            one = base64.b64encode(b"x").decode()
            seq, times = 0, []
            for _ in range(ROUNDS + 1):
                t = time.perf_counter()
                await machine("proxyWrite", {"proxy": px, "data": one})
                while (r := await machine("proxyRead", {"proxy": px, "since": seq, "waitMs": 15000}))["seq"] == seq:
                    pass
                seq = r["seq"]
                times.append(time.perf_counter() - t)
            await machine("proxyClose", {"proxy": px})
            return statistics.median(times[1:])


def main():
    tarn = tarn_path()
    total = int(arg(2, 64, float) * (1 << 20))
    standin = StandinProcess()
    credentials = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": "ws-1"})}
    sink, source = OneWayPeer(), OneWayPeer(send=total)
    with tempfile.TemporaryDirectory() as tmp, EchoPeer("echo") as echo:
        env = clean_env(TARN_HOME=state_folder(os.path.join(tmp, "client"), credentials))
        daemon = Daemon(tarn, tmp, credentials=credentials,
                        env={"TARNKIT_MACHINE_ID": HOST})
        try:
            daemon.wait_for(lambda: serves(standin, SERVICE), "register its machine service", every=0.1)
            payload = os.path.join(tmp, "payload")
            with open(payload, "wb") as f:
                for _ in range(0, total, BLOCK):
                    f.write(os.urandom(BLOCK))
            up_raw = raw_up(sink.port, payload)
            with open(payload, "rb") as f:
                up_proxy, _, up_cpu = run_proxy(tarn, env, sink.port, f)
            if sink.received != [total, total]:
                raise SystemExit(f"upward: the sink got {sink.received} bytes, raw then proxy, of {total}")
            down_raw, got_raw = raw_down(source.port)
            down_proxy, got_proxy, down_cpu = run_proxy(tarn, env, source.port, subprocess.DEVNULL)
            if got_proxy != total or got_raw != total:
                raise SystemExit(f"downward: {got_proxy} through the proxy, {got_raw} raw, of {total}")
            base_ws = standin.url.replace("http", "ws", 1)
            direct_echo, _ = asyncio.run(proxied_rate(base_ws, echo.port, total))
            rt_proxy = proxy_round_trips(tarn, env, echo.port)
            rt_raw = raw_round_trips(echo.port)
            rt_direct = asyncio.run(direct_round_trips(base_ws, echo.port))
        finally:
            daemon.stop()
            standin.stop()
            sink.close()
            source.close()
    mb = total / 1e6
    print(f"upward   {mb:.1f} MB: raw TCP {mb / up_raw:8.1f} MB/s   tarn proxy {mb / up_proxy:8.1f} MB/s   "
          f"ratio proxy/raw {up_raw / up_proxy:.3f}")
    print(f"downward {mb:.1f} MB: raw TCP {mb / down_raw:8.1f} MB/s   tarn proxy {mb / down_proxy:8.1f} MB/s   "
          f"ratio proxy/raw {down_raw / down_proxy:.3f}")
    mib = total / (1 << 20)
    print(f"tarn proxy client CPU per MiB: upward {up_cpu * 1000 / mib:.2f} ms   downward {down_cpu * 1000 / mib:.2f} ms")
    print(f"direct machine calls (echo, host-side benchmark): {direct_echo:8.1f} MB/s   "
          f"tarn proxy upward/direct {mb / up_proxy / direct_echo:.2f}   downward/direct "
          f"{mb / down_proxy / direct_echo:.2f}")
    print(f"1-byte echo round trip (median of {ROUNDS}): raw TCP {rt_raw * 1e3:.3f} ms   direct calls "
          f"{rt_direct * 1e3:.3f} ms   tarn proxy {rt_proxy * 1e3:.3f} ms   ratio proxy/direct "
          f"{rt_proxy / rt_direct:.2f}   proxy/raw {rt_proxy / rt_raw:.0f}")


if __name__ == "__main__":
    main()
