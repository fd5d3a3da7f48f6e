#!/usr/bin/python3
"""Static files from a served directory: requests per second and MB/s of the daemon's mount
against `python3 -m http.server` (and nginx, when it is installed) on the same directory, in one
run. Files of 4 KiB and 8 MiB; 1 and 64 connections at once. Every request is on a connection of
its own ("Connection: close"), since the mount answers one request per connection.

Usage: /usr/bin/python3 bench/serve_static.py [path/to/tarn]   (default: build/release/tarn)
BENCH_SECONDS sets how long each measurement runs (default 5). The load comes from several client
processes, so on a machine with few cores the client bounds the small-file rates of all servers
alike; compare the servers with each other, not with other machines. nginx runs twice: with
sendfile, as the mount sends file bodies, and copying them (its default); for large files the two
can differ more than any two servers do, so compare the mount with the nginx that sends alike.
"""

import asyncio
import multiprocessing
import os
import shutil
import socket
import subprocess
import tempfile
import time


from benchkit import SCRATCH, tarn_path
from daemonrun import Daemon

SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
FILES = {"4KiB": 4 * 1024, "8MiB": 8 * 1024 * 1024}
CONNECTIONS = (1, 64)
MAX_REQUESTS = 1_000_000  # per client process: the loop is bounded in count as well as time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what):
    deadline = time.time() + 30
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"{what} exited before it listened")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} did not listen")


async def client(port, path, conns, seconds, expect):
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
    done = 0
    moved = 0
    resets = 0
    stop = time.perf_counter() + seconds

    async def loop():
        nonlocal done, moved, resets
        while time.perf_counter() < stop and done < MAX_REQUESTS:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(request)
                n = 0
                first = None
                while chunk := await reader.read(1 << 20):
                    first = first or chunk[:13]
                    n += len(chunk)
                writer.close()
            except ConnectionError:
                # A server whose listen queue overflows resets connections (python's http.server
                # keeps five): such a request counts as not done, and the loop goes on.
                resets += 1
                continue
            if not first or b" 200 " not in first or n < expect:
                # Not SystemExit: that would end the pool's worker and leave the pool waiting forever.
                raise RuntimeError(f"bad answer from port {port}: {first!r}, {n} bytes")
            done += 1
            moved += n
    await asyncio.gather(*(loop() for _ in range(conns)))
    return done, moved, resets


def worker(args):
    return asyncio.run(client(*args))


def measure(pool, procs, port, path, conns, size):
    per = [conns // procs + (1 if i < conns % procs else 0) for i in range(procs)]
    jobs = [(port, path, c, SECONDS, size) for c in per if c]
    t = time.perf_counter()
    results = pool.map(worker, jobs)
    elapsed = time.perf_counter() - t
    done = sum(r[0] for r in results)
    moved = sum(r[1] for r in results)
    resets = sum(r[2] for r in results)
    return done / elapsed, moved / elapsed / 1e6, resets


def start_nginx(tmp, root, port, sendfile=True):
    nginx = shutil.which("nginx") or (os.path.exists("/usr/sbin/nginx") and "/usr/sbin/nginx")
    if not nginx:
        return None
    prefix = os.path.join(tmp, "nginx" if sendfile else "nginx-copying")
    os.makedirs(os.path.join(prefix, "logs"))
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes auto; pid {prefix}/nginx.pid; error_log {prefix}/logs/error.log;
events {{ worker_connections 1024; }}
http {{ access_log off; sendfile {"on" if sendfile else "off"}; keepalive_timeout 0;
  client_body_temp_path {prefix}/body; proxy_temp_path {prefix}/proxy; fastcgi_temp_path {prefix}/fcgi;
  uwsgi_temp_path {prefix}/uwsgi; scgi_temp_path {prefix}/scgi;
  server {{ listen 127.0.0.1:{port}; root {root}; }} }}
""")
    return subprocess.Popen([nginx, "-p", prefix, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    tarn = tarn_path()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "site")
        os.makedirs(root)
        for name, size in FILES.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(os.urandom(size))
            os.chmod(os.path.join(root, name), 0o644)
        # Run as root, nginx serves from worker processes of an unprivileged user: they must be able
        # to pass through the (otherwise owner-only) temporary folders and read the site, the
        # benchmarks' own scratch folder that holds this one among them.
        for folder in (tmp, SCRATCH):
            os.chmod(folder, 0o711)
        os.chmod(root, 0o755)
        daemon = Daemon(tarn, tmp)
        py_port = free_port()
        pyserver = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(py_port),
                                     "--directory", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        nginx_port = free_port()
        nginx = start_nginx(tmp, root, nginx_port)
        # nginx as it is set up by default, copying file bodies through its buffers: for large files
        # the receiver's side can fare differently than with sendfile (the cache the bytes come from).
        copying_port = free_port()
        copying = start_nginx(tmp, root, copying_port, sendfile=False)
        servers = []
        try:
            reply = daemon.call({"cmd": "serve_add", "name": "bench", "directory": root})
            assert reply.get("ok"), reply
            mount = reply["mount"]
            servers.append(("tarn mount", mount["port"], f"/{mount['linkToken']}/"))
            wait_listening(py_port, pyserver, "python3 -m http.server")
            servers.append(("python http.server", py_port, "/"))
            if nginx:
                wait_listening(nginx_port, nginx, "nginx")
                servers.append(("nginx", nginx_port, "/"))
                wait_listening(copying_port, copying, "nginx (sendfile off)")
                servers.append(("nginx, sendfile off", copying_port, "/"))
            procs = max(1, min(8, (os.cpu_count() or 2) // 2))
            with multiprocessing.Pool(procs) as pool:
                print(f"{'server':20} {'file':5} {'conns':>5} {'req/s':>10} {'MB/s':>10}")
                for name, size in FILES.items():
                    for conns in CONNECTIONS:
                        for label, port, prefix in servers:
                            rps, mbs, resets = measure(pool, min(procs, conns), port, prefix + name, conns, size)
                            note = f"   ({resets} reset)" if resets else ""
                            print(f"{label:20} {name:5} {conns:5} {rps:10.0f} {mbs:10.1f}{note}", flush=True)
            if not nginx:
                print("(nginx is not installed: its rows are left out)")
        finally:
            daemon.stop()
            for p in (pyserver, nginx, copying):
                if p and p.poll() is None:
                    p.terminate()
                    p.wait(timeout=10)


if __name__ == "__main__":
    main()
