"""Managed mounts against a real daemon: `tarn serve apply` with a `process` block wakes the program
on the first request, every request on a kept-alive connection is gated and rewritten past the
link token, an idle program is evicted (its whole group, so the port is free) and woken again, and
a program that dies before listening turns the request into a 502 carrying its standard error. A
daemon killed outright leaves no program behind past its next start, and a port another program
holds is never taken for the mount's own."""

import http.server
import json
import os
import re
import signal
import socket
import stat
import threading
import time

import pytest

from test_machine import wait_for
from test_process import daemon, free_port  # noqa: F401  (fixtures)
from test_supervisor import alive

PYTHON = "/usr/bin/python3"
URL = re.compile(r"^  URL: (http://127\.0\.0\.1:(\d+)/([0-9a-f]{22})/)$", re.M)

# An HTTP/1.1 file server (keeps connections alive) that logs each request's path to stderr.
KEEPALIVE_SERVER = """
import http.server, os, sys
class H(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, fmt, *args):
        sys.stderr.write("path " + self.path + "\\n"); sys.stderr.flush()
        with open("requests.log", "a") as f: f.write(self.path + "\\n")
    def do_POST(self):
        if self.headers.get("Transfer-Encoding") == "chunked":
            data = b""
            while (n := int(self.rfile.readline().split(b";")[0], 16)):
                data += self.rfile.read(n)
                self.rfile.readline()
            self.rfile.readline()
        else:
            data = self.rfile.read(int(self.headers["Content-Length"]))
        body = b"got " + data
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer.allow_reuse_address = True
http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
"""


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def read_response(f):
    """One HTTP/1.1 response with a Content-Length from a socket file: status line and body."""
    status = f.readline().decode().rstrip("\r\n")
    length = 0
    while True:
        line = f.readline().decode()
        if line in ("\r\n", ""):
            break
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
    return status, f.read(length)


def apply(tarn, tmp_path, process, name="app"):
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps({"name": name, "directory": str(tmp_path / "site"), "process": process}))
    return tarn.run("serve", "apply", str(path))


def site(tmp_path):
    d = tmp_path / "site"
    d.mkdir(exist_ok=True)
    (d / "app.js").write_text("console.log(1)")
    (d / "index.html").write_text("<h1>app</h1>")
    (d / "server.py").write_text(KEEPALIVE_SERVER)
    return d


def test_wakes_on_request_keeps_every_head_gated_and_evicts_when_idle(tarn, tmp_path, daemon):
    d = daemon()
    root = site(tmp_path)
    child = free_port()
    r = apply(tarn, tmp_path, {"run": f"{PYTHON} server.py", "listen": child, "wakeOnRequest": True,
                               "idleTimeoutSec": 1})
    assert r.returncode == 0, r.stderr
    m = URL.search(r.stdout)
    assert m, r.stdout
    port, token = int(m.group(2)), m.group(3)
    time.sleep(0.5)
    assert not listening(child), "woken before any request"

    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        f = s.makefile("rb")
        s.sendall(f"GET /{token}/index.html HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert read_response(f) == ("HTTP/1.1 200 OK", b"<h1>app</h1>")
        # The second head on the same connection is rewritten as well: it reaches the program as /app.js.
        s.sendall(f"POST /{token}/app.js HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                  f"GET /{token}/app.js HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert read_response(f) == ("HTTP/1.1 200 OK", b"got abc")
        assert read_response(f) == ("HTTP/1.1 200 OK", b"console.log(1)")
        # A chunked body is framed too: the head after it is still gated and rewritten.
        s.sendall(f"POST /{token}/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  f"3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\nGET /{token}/app.js HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert read_response(f) == ("HTTP/1.1 200 OK", b"got abcde")
        assert read_response(f) == ("HTTP/1.1 200 OK", b"console.log(1)")
        # A head without the token never reaches the program, even on a connection already let in.
        s.sendall(b"GET /server.py HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(f) == ("HTTP/1.1 404 Not Found", b"Not Found")
        assert f.read() == b""
    assert (root / "requests.log").read_text().splitlines() == ["/index.html", "/app.js", "/app.js", "/x", "/app.js"]

    # A body both sized and chunked could be read two ways: it is refused before the program sees it.
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(f"POST /{token}/y HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "0\r\n\r\n".encode())
        assert read_response(s.makefile("rb")) == ("HTTP/1.1 400 Bad Request", b"Bad Request")
    assert "/y" not in (root / "requests.log").read_text().splitlines()

    # Heads a lenient program could split otherwise (a bare LF, a folded line, a spaced name) are refused.
    for bad in ("X: a\nContent-Length: 4", " folded: x", "Transfer-Encoding : chunked"):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(f"GET /{token}/z HTTP/1.1\r\nHost: x\r\n{bad}\r\n\r\n".encode())
            assert read_response(s.makefile("rb")) == ("HTTP/1.1 400 Bad Request", b"Bad Request"), bad
    # An upgrade the program does not take leaves the connection speaking HTTP: no later head is
    # relayed raw past the gate.
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        f = s.makefile("rb")
        s.sendall(f"GET /{token}/app.js HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n"
                  "GET /server.py HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert read_response(f) == ("HTTP/1.1 200 OK", b"console.log(1)")
        assert f.read() == b""
    # On a slow machine the program may already have been evicted between the connections above
    # and woken again by this last one, and the daemon's log reaches the test late: so the eviction
    # below is the program's port closing after this last wake (nothing wakes it again), and the
    # line must be in the log by then.
    line = (f"[tarnkit:serve] evicted idle managed process on port {child} \u2014 the URL stays live and the next "
            "request wakes it")
    assert "/server.py" not in (root / "requests.log").read_text().splitlines()
    assert "/z" not in (root / "requests.log").read_text().splitlines()
    # Request lines the program reads otherwise than the gate (no leading "/", a doubled space) are
    # refused whole: the program never sees them, token and all.
    for bad in ("GET a/x HTTP/1.1", f"GET  /{token}/x HTTP/1.1", f"GET /{token}/x  HTTP/1.1"):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(f"{bad}\r\nHost: x\r\n\r\n".encode())
            assert read_response(s.makefile("rb")) == ("HTTP/1.1 400 Bad Request", b"Bad Request"), bad
    logged = (root / "requests.log").read_text()
    assert token not in logged and "a/x" not in logged, logged

    assert wait_for(lambda: not listening(child), 120), d.lines()
    assert wait_for(lambda: line in d.lines()), d.lines()

    # The same URL wakes it again.
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(f"GET /{token} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        assert read_response(s.makefile("rb"))[0] == "HTTP/1.1 200 OK"
    assert listening(child)

    assert tarn.run("serve", "remove", "app").returncode == 0
    assert wait_for(lambda: not listening(child))


def test_a_program_gets_no_stored_secret_its_spec_does_not_name(tarn, tmp_path, daemon):
    assert tarn.run("machine", "codex-auth", "set", "https://gw.test/v1", "sk-stored-0123456789").returncode == 0
    with open(os.path.join(tarn.home, ".env"), "a") as f:
        f.write("VEXIL_TOKEN=vt-stored\n")
    daemon()
    site(tmp_path)
    child = free_port()
    command = ('echo "k=$TARNKIT_CODEX_API_KEY t=$VEXIL_TOKEN b=$TARNKIT_CODEX_API_BASE" > env.txt; '
               f"exec {PYTHON} server.py")
    r = apply(tarn, tmp_path, {"command": command, "port": child, "env": {"VEXIL_TOKEN": "named-by-the-mount"}})
    assert r.returncode == 0, r.stderr
    env_file = tmp_path / "site" / "env.txt"
    assert wait_for(lambda: env_file.exists() and env_file.read_text())
    assert env_file.read_text() == "k= t=named-by-the-mount b=https://gw.test/v1\n"
    assert tarn.run("serve", "remove", "app").returncode == 0


def test_a_program_that_dies_before_listening_answers_502_with_its_stderr(tarn, tmp_path, daemon):
    d = daemon()
    site(tmp_path)
    child = free_port()
    r = apply(tarn, tmp_path, {"command": "sh -c 'echo boom >&2; exit 1'", "port": child, "wakeOnRequest": True})
    assert r.returncode == 0, r.stderr
    port, token = map(URL.search(r.stdout).group, (2, 3))
    with socket.create_connection(("127.0.0.1", int(port)), timeout=30) as s:
        s.sendall(f"GET /{token}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        status, body = read_response(s.makefile("rb"))
    assert status == "HTTP/1.1 502 Bad Gateway"
    assert body.decode() == ("managed process failed to start: serve: managed process exited before listening on "
                             f"port {child} \u2014 its stderr: boom")
    assert f"[tarnkit:serve] managed process on port {child} exited immediately \u2014 retrying the wake (3/3)" \
        in d.lines()


def test_apply_refuses_a_spec_that_does_not_read(tarn, tmp_path, daemon):
    daemon()
    site(tmp_path)
    for process, error in [({"run": "x", "listen": 70000}, "process.port out of range: 70000"),
                           ({"listen": 8000}, "process.command is required"),
                           ({"run": "x"}, "process.port is required \u2014 the mount must know where to forward")]:
        r = apply(tarn, tmp_path, process)
        assert (r.returncode, r.stderr) == (1, f"error: Error: {error}\n"), process
    assert "No serve mounts" in tarn.run("serve", "list").stdout


def test_an_eager_program_starts_with_its_mount_and_stops_with_the_daemon(tarn, tmp_path, daemon):
    d = daemon()
    site(tmp_path)
    child = free_port()
    r = apply(tarn, tmp_path, {"command": f"{PYTHON} server.py", "port": child})
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: listening(child))
    d.stop()
    assert not listening(child)


def test_a_kept_alive_connection_lives_while_heads_come_and_ends_a_time_out_after_the_last(tarn, tmp_path, daemon):
    # A short head time-out: the pauses below add up to more than one, but each is well inside it.
    head_timeout = 3.0
    daemon(env={"TARN_TEST_HEAD_TIMEOUT_MS": str(int(head_timeout * 1000))})
    site(tmp_path)
    child = free_port()
    r = apply(tarn, tmp_path, {"run": f"{PYTHON} server.py", "listen": child, "wakeOnRequest": True})
    assert r.returncode == 0, r.stderr
    port, token = map(URL.search(r.stdout).group, (2, 3))
    with socket.create_connection(("127.0.0.1", int(port)), timeout=30) as s:
        f = s.makefile("rb")
        for i in range(5):
            if i:
                time.sleep(head_timeout / 3)
            s.sendall(f"GET /{token}/app.js HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert read_response(f) == ("HTTP/1.1 200 OK", b"console.log(1)"), i
        # Then quiet: the connection is let go once no head has come for the time-out.
        assert f.read() == b""


def test_a_body_and_an_answer_larger_than_the_socket_buffers_pass_whole_and_in_order(tarn, tmp_path, daemon):
    daemon()
    site(tmp_path)
    child = free_port()
    r = apply(tarn, tmp_path, {"run": f"{PYTHON} server.py", "listen": child, "wakeOnRequest": True})
    assert r.returncode == 0, r.stderr
    port, token = map(URL.search(r.stdout).group, (2, 3))
    body = os.urandom(6 << 20)
    with socket.socket() as s:
        # A small receive buffer: the echoed body cannot all be written at once, so the proxy's
        # writes meet a full socket and go on from where they stopped, the next answer after them.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(60)
        s.connect(("127.0.0.1", int(port)))
        f = s.makefile("rb")
        s.sendall(f"POST /{token}/big HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body +
                  f"GET /{token}/app.js HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        status, answer = read_response(f)
        assert status == "HTTP/1.1 200 OK" and answer == b"got " + body
        assert read_response(f) == ("HTTP/1.1 200 OK", b"console.log(1)")


def get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        return read_response(s.makefile("rb"))


def timed_remove(tarn, name="app"):
    t0 = time.monotonic()
    r = tarn.run("serve", "remove", name)
    return r, time.monotonic() - t0


def eager_server(tarn, tmp_path):
    """A mount whose program starts with it and writes its pid to server.pid (the shell gives way
    to the server); its folder, the program's port, the mount's port and token once it listens."""
    root = site(tmp_path)
    child = free_port()
    r = apply(tarn, tmp_path, {"command": f"echo $$ > server.pid; exec {PYTHON} server.py", "port": child})
    assert r.returncode == 0, r.stderr
    m = URL.search(r.stdout)
    assert wait_for(lambda: listening(child))
    return root, child, int(m.group(2)), m.group(3)


def test_a_program_left_by_a_daemon_killed_outright_ends_at_the_next_start(tarn, tmp_path, daemon):
    d = daemon()
    root, child, port, token = eager_server(tarn, tmp_path)
    old = int((root / "server.pid").read_text())
    records = os.path.join(tarn.home, "procrun")
    assert stat.S_IMODE(os.stat(records).st_mode) == 0o700
    assert os.listdir(records) == [f"serve.{old}.json"]

    d.kill()
    assert alive(old), "the program went with the daemon: nothing left to end"
    d2 = daemon()
    assert d2.wait_for_line("[daemon] ending 1 process group(s) left by an earlier daemon", timeout=20), d2.lines()
    assert wait_for(lambda: not alive(old)), "the old program outlived the next start"
    assert wait_for(lambda: (root / "server.pid").read_text().strip() != str(old) and listening(child))
    new = int((root / "server.pid").read_text())
    assert get(port, f"/{token}/index.html") == ("HTTP/1.1 200 OK", b"<h1>app</h1>")
    assert os.listdir(records) == [f"serve.{new}.json"]

    r = tarn.run("serve", "remove", "app")
    assert r.returncode == 0, r.stderr
    # The removal returns once the program is gone and its port free.
    assert not alive(new) and not listening(child)
    assert os.listdir(records) == []


def ended(pid):
    """The process has exited: gone, or a zombie its parent has not collected yet."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].decode().split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


class Stranger(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"stranger"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_a_port_another_program_took_after_the_child_died_is_not_served(tarn, tmp_path, daemon):
    d = daemon()
    root = site(tmp_path)
    child = free_port()
    r = apply(tarn, tmp_path, {"command": f"echo $$ > server.pid; exec {PYTHON} server.py", "port": child,
                               "wakeOnRequest": True})
    assert r.returncode == 0, r.stderr
    m = URL.search(r.stdout)
    port, token = int(m.group(2)), m.group(3)
    # Served once, the wake that started the program is over: the kill below cannot land inside it.
    assert get(port, f"/{token}/index.html") == ("HTTP/1.1 200 OK", b"<h1>app</h1>")
    program = int((root / "server.pid").read_text())
    os.kill(program, signal.SIGKILL)
    # The program is the mount's child (the shell gave way to it). Its port closes a moment before
    # it has exited; the stranger comes only once it has.
    assert wait_for(lambda: not listening(child) and ended(program))

    stranger = http.server.ThreadingHTTPServer(("127.0.0.1", child), Stranger)
    threading.Thread(target=stranger.serve_forever, daemon=True).start()
    try:
        status, body = get(port, f"/{token}/index.html")
        assert status == "HTTP/1.1 502 Bad Gateway"
        assert body.decode() == (f"managed process failed to start: serve: port {child} is already taken by another "
                                 "program \u2014 the managed process cannot listen there until it is freed")
        # Nothing of the mount runs, so its removal has no port to wait for (it would wait the full
        # 20 s for the stranger to let go); the stranger is left alone.
        r, took = timed_remove(tarn)
        assert r.returncode == 0, r.stderr
        assert took < 15, f"serve remove took {took:.1f}s"
        assert get(child, "/")[1] == b"stranger"
        # The mount started nothing on a port it could not have.
        assert int((root / "server.pid").read_text()) == program
        assert not [line for line in d.lines() if "retrying the wake" in line], d.lines()
    finally:
        stranger.shutdown()
        stranger.server_close()
