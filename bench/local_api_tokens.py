#!/usr/bin/python3
"""Token-checked requests per second on the daemon's local API against nginx answering 404 on
loopback, in one run: a valid thread token on a cheap route (`msg/recv` of an empty thread), a
forged token (the router's 404) and nginx's 404 for a missing file, each with wrk on kept-alive
connections.

Usage: /usr/bin/python3 bench/local_api_tokens.py [path/to/tarn]   (default: build/release/tarn)
BENCH_SECONDS sets how long each measurement runs (default 5); BENCH_CONNECTIONS how many
connections wrk keeps open (default 16, on 2 threads). Needs wrk and nginx (`scripts/setup bench`).
The daemon is logged in to the mesh stand-in with its tunnel edge and a fake agent, since a thread
token is minted for a live session.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time


from benchkit import STANDINS, tarn_path
from daemonrun import Daemon, jwt, listening, serves
from harness import StandinProcess, post_json

SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
CONNECTIONS = int(os.environ.get("BENCH_CONNECTIONS", "16"))
SERVICE = "tarnkit-machine-m-bench"
FAKE = os.path.join(STANDINS, "fake_claude.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait(cond, what, limit=60):
    deadline = time.time() + limit
    while time.time() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(0.1)
    raise SystemExit(f"timed out waiting for {what}")


def device_pubkey_hex(home):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    with open(os.path.join(home, "device-identity.key")) as f:
        key = ec.derive_private_key(int(f.read().strip(), 16), ec.SECP256R1())
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint).hex()


def machine_call(standin, method, options):
    state = standin._control("GET", "/_standin/mesh/state")
    client = next(c["client_id"] for c in state["clients"] if c["workspace"] == "ws-1")
    status, reply = post_json(standin.url + "/_standin/mesh/call",
                              {"service": SERVICE, "method": method, "args": [options], "timeout": 60,
                               "client": client, "user": "user-1", "ws": "ws-1"})
    if status != 200 or not reply.get("ok"):
        raise SystemExit(f"{method} failed: {status} {reply}")
    return reply["result"]


def start_nginx(tmp, port):
    nginx = shutil.which("nginx") or (os.path.exists("/usr/sbin/nginx") and "/usr/sbin/nginx")
    if not nginx:
        raise SystemExit("nginx is not installed (scripts/setup bench)")
    prefix = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(prefix, "logs"))
    os.makedirs(os.path.join(prefix, "root"))
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 1; pid {prefix}/nginx.pid; error_log {prefix}/logs/error.log crit;
events {{ worker_connections 1024; }}
http {{ access_log off; log_not_found off; keepalive_requests 1000000;
  client_body_temp_path {prefix}/body; proxy_temp_path {prefix}/proxy; fastcgi_temp_path {prefix}/fcgi;
  uwsgi_temp_path {prefix}/uwsgi; scgi_temp_path {prefix}/scgi;
  server {{ listen 127.0.0.1:{port}; root {prefix}/root; }} }}
""")
    return subprocess.Popen([nginx, "-p", prefix, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wrk(url, expect_ok):
    """Requests per second wrk reaches on `url`; every answer must be a 200 (`expect_ok`) or none."""
    out = subprocess.run(["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{SECONDS}s", url],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    failed = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    failed = int(failed.group(1)) if failed else 0
    if "Socket errors" in out or failed != (0 if expect_ok else total):
        raise SystemExit(f"unexpected answers from {url}:\n{out}")
    return rate


def main():
    tarn = tarn_path()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (scripts/setup bench)")
    edge = StandinProcess(script="tunnel_edge.py")
    mesh = StandinProcess(switches={"auth_tunnel_host": f"127.0.0.1:{edge.port}"})
    nginx = None
    with tempfile.TemporaryDirectory() as tmp:
        project = os.path.join(tmp, "project")
        fake_dir = os.path.join(tmp, "fake")
        for d in (project, fake_dir):
            os.makedirs(d)
        credentials = {"server": mesh.url, "token": jwt({"sub": "user-1", "workspace": "ws-1"})}
        daemon = Daemon(tarn, tmp, credentials=credentials,
                        env={"TARNKIT_MACHINE_ID": "m-bench", "TARNKIT_AGENT_COMMAND": FAKE,
                             "FAKE_CLAUDE_DIR": fake_dir})
        try:
            daemon.wait_for(lambda: serves(mesh, SERVICE), "register its machine service", limit=60, every=0.1)
            daemon.wait_for(lambda: os.path.exists(os.path.join(daemon.home, "device-identity.key")),
                            "write its device key", limit=60, every=0.1)
            mesh.switch(wk_devices=[device_pubkey_hex(daemon.home)])
            sid = machine_call(mesh, "spawnSession", {"directory": project})["sessionId"]
            token = machine_call(mesh, "chatEndpoint", {"session": sid})["token"]
            api = daemon.wait_for(daemon.file_service_port, "open the local API listener", limit=60, every=0.1)
            forged = token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
            nginx_port = free_port()
            nginx = start_nginx(tmp, nginx_port)
            wait(lambda: listening(nginx_port), "nginx")

            rows = [
                ("valid token, msg/recv", wrk(f"http://127.0.0.1:{api}/{token}/msg/recv?since=0", True)),
                ("forged token, 404", wrk(f"http://127.0.0.1:{api}/{forged}/msg/recv", False)),
                ("nginx 404", wrk(f"http://127.0.0.1:{nginx_port}/{token}/msg/recv", False)),
            ]
        finally:
            daemon.stop()
            if nginx and nginx.poll() is None:
                nginx.terminate()
                nginx.wait(timeout=10)
            mesh.stop()
            edge.stop()
    base = rows[-1][1]
    print(f"{'what':24} {'req/s':>10} {'vs nginx 404':>13}   ({CONNECTIONS} connections, {SECONDS} s each)")
    for label, rate in rows:
        print(f"{label:24} {rate:10.0f} {rate / base:13.2f}")


if __name__ == "__main__":
    main()
