"""The daemon's listeners under hostile load. The local API answers a request it will not serve from
its head, without reading the body, and reads no more of a body than its route takes. Every
listener (the local API, a served mount, the control socket) caps its open connections, answers
the excess with 503 (the control socket with its error line) and closes connections that send no
head in time, so a flood of idle connections neither takes the daemon down nor keeps it from
serving afterwards, whatever descriptor limit it was started with."""

import json
import os
import resource
import selectors
import socket
import threading
import time

import pytest

from test_daemon import Daemon, jwt, write_credentials
from test_local_api import listening_port
from test_machine import client_of, connected, daemons, inject, wait_for  # noqa: F401  (daemons is a fixture)
from test_send import SERVICE, new_session, send_started
from test_service_cmd import edge, mesh  # noqa: F401  (fixtures)

NOT_FOUND = {"success": False, "error": "not found"}
FLOOD = 2000
# Long enough that a flood of idle connections is all open before the first of them times out, even
# on a loaded two-core machine: a connection let go early frees a slot for a later one, which is
# then taken rather than refused.
HEAD_TIMEOUT_MS = 12000


def rss_kib(pid):
    with open(f"/proc/{pid}/status", "rb") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(b"VmRSS:"))


def answer_of(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), json.loads(body)


def read_answer(sock, limit=10.0):
    """What the server sends until it closes the connection (or `limit` passes)."""
    sock.settimeout(limit)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def declare(port, target, length):
    """A request head declaring `length` body bytes, none of which are sent; the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"POST {target} HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n".encode())
        return read_answer(s)


def stream_slowly(port, out, i):
    """Declares 60 MiB without a token and streams up to 4 MiB of it slowly, reading as it goes;
    records the answer and how much had been sent when it began to arrive."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"POST /fs/write?path=big HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n")
    s.setblocking(False)
    data, sent, sent_at_answer = b"", 0, None
    piece = b"x" * 65536
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ)
    end = time.time() + 15
    while time.time() < end:
        if sel.select(0):
            try:
                chunk = s.recv(65536)
            except (BlockingIOError, ConnectionResetError):
                chunk = b""
            if sent_at_answer is None and chunk:
                sent_at_answer = sent
            if not chunk:
                break
            data += chunk
        if sent < 4 << 20:
            try:
                sent += s.send(piece)
            except BlockingIOError:
                pass
            except OSError:
                sent = 4 << 20  # the daemon has closed its side; only its answer is left to read
        time.sleep(0.02)
    s.close()
    out[i] = (data, sent_at_answer)


def test_a_body_is_read_only_after_the_token_and_only_as_far_as_its_route_takes(tarn, mesh, daemons,  # noqa: F811
                                                                                 tmp_path):
    d, _ = send_started(tarn, mesh, daemons, tmp_path)
    sid, _ = new_session(mesh, tmp_path)
    port = listening_port(d)
    client = wait_for(lambda: client_of(mesh, "ws-1"))

    def machine(method, options):
        status, reply = inject(mesh, service=SERVICE, method=method, args=[options], client=client, user="user-1",
                               ws="ws-1")
        assert status == 200 and reply.get("ok") is True, reply
        return reply["result"]

    # Twenty callers without a token, each declaring 60 MiB: each is refused on its head, and
    # nothing of what they stream is kept.
    before = rss_kib(d.proc.pid)
    out = [None] * 20
    streams = [threading.Thread(target=stream_slowly, args=(port, out, i)) for i in range(20)]
    for t in streams:
        t.start()
    peak = before
    while any(t.is_alive() for t in streams):
        peak = max(peak, rss_kib(d.proc.pid))
        time.sleep(0.05)
    for data, sent_at_answer in out:
        assert answer_of(data) == (404, NOT_FOUND), data[:200]
        assert sent_at_answer is not None and sent_at_answer < 4 << 20, sent_at_answer
    assert peak - before < 20 * 1024, (before, peak)

    # With a token, a declared length over the route's limit is answered at once, unread.
    thread = machine("chatEndpoint", {"session": sid})["token"]
    exec_token = machine("execEndpoint", {"cwd": str(tmp_path), "ttl": 60000})["token"]
    started = time.time()
    assert answer_of(declare(port, f"/{thread}/msg/send", 100 << 20)) == (
        413, {"success": False, "error": "message too large"})
    assert answer_of(declare(port, f"/{exec_token}/exec/run", 100 << 20)) == (
        413, {"success": False, "error": "control body too large"})
    assert time.time() - started < 5
    assert d.proc.poll() is None


def open_flood(connect):
    socks = []
    for _ in range(FLOOD):
        s = connect()
        s.setblocking(False)
        socks.append(s)
    return socks


def drain_all(floods, limit):
    """Reads every flooded connection until the daemon closes it; what each got, per listener,
    and whether all were closed within `limit` seconds."""
    sel = selectors.DefaultSelector()
    got = {}
    for name, socks in floods.items():
        for s in socks:
            sel.register(s, selectors.EVENT_READ, name)
            got[s] = b""
    open_ones = set(got)
    end = time.time() + limit
    while open_ones and time.time() < end:
        for key, _ in sel.select(0.5):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                chunk = b""
            if chunk:
                got[s] += chunk
            else:
                sel.unregister(s)
                open_ones.discard(s)
    per = {name: [got[s] for s in socks] for name, socks in floods.items()}
    return per, not open_ones


@pytest.mark.parametrize("limits", ["soft", "hard"])
def test_a_flood_of_idle_connections_is_refused_and_let_go(tarn, mesh, tmp_path, limits):  # noqa: F811
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 3 * FLOOD + 500:
        pytest.skip(f"the test opens {3 * FLOOD} connections; the hard descriptor limit is {hard}")
    if hard != resource.RLIM_INFINITY and hard <= 1024:
        pytest.skip("the daemon's hard descriptor limit cannot be set above 1024 here")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Started with 1,024 descriptors: the soft limit only (it raises that to the hard one), or both.
    child_limits = (1024, hard) if limits == "soft" else (1024, 1024)

    write_credentials(tarn.home, server=mesh.url, token=jwt({"sub": "user-1", "workspace": "ws-1"}))
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("hello")
    d = Daemon(tarn, tmp_path, env={"TARNKIT_MACHINE_ID": "m-1",
                                    "TARN_TEST_HEAD_TIMEOUT_MS": str(HEAD_TIMEOUT_MS)},
               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, child_limits))
    try:
        with open(f"/proc/{d.proc.pid}/limits") as f:
            row = next(line for line in f if line.startswith("Max open files")).split()
        assert int(row[3]) == (hard if limits == "soft" else 1024), row
        api = listening_port(d)
        assert tarn.run("serve", "docs", str(site)).returncode == 0
        mount = json.loads(tarn.run("serve", "list", "--json").stdout)[0]
        mport, url = mount["port"], mount["localUrl"]

        def unix():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(d.socket)
            return s
        floods = {}
        for name, connect in (("mount", lambda: socket.create_connection(("127.0.0.1", mport))),
                              ("api", lambda: socket.create_connection(("127.0.0.1", api))),
                              ("control", unix)):
            floods[name] = open_flood(connect)
        flooded = time.time()
        per, all_closed = drain_all(floods, HEAD_TIMEOUT_MS / 1000 + 20)
        assert d.proc.poll() is None, d.lines()[-20:]
        # The idle ones were let go after the head time-out, the excess at once.
        assert all_closed and time.time() - flooded < HEAD_TIMEOUT_MS / 1000 + 20
        answers = {
            "mount": lambda b: b.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"),
            "api": lambda b: b.startswith(b"HTTP/1.1 503 Service Unavailable\r\n") and b.endswith(
                b'{"success":false,"error":"too many open connections; try again shortly"}'),
            "control": lambda b: json.loads(b) == {
                "ok": False, "error": "the daemon has too many open control connections; try again shortly"},
        }
        for name, got in per.items():
            refused = [b for b in got if b]
            assert all(answers[name](b) for b in refused), (name, refused[:1])
            assert len(refused) >= FLOOD - 1024, (name, len(refused))
        # Past the mount's and the API's caps together the daemon's descriptors would be short: the
        # budget refuses the rest.
        if limits == "hard":
            assert sum(FLOOD - len([b for b in got if b]) for got in per.values()) <= 1024
        lines = d.lines()
        for prefix in (f"[tarnkit:serve] 127.0.0.1:{mport} refuses new connections with 503",
                       f"[tarnkit:files] 127.0.0.1:{api} refuses new connections with 503",
                       "[daemon] refusing control connections until some close"):
            assert any(line.startswith(prefix) for line in lines), (prefix, lines[-20:])
        for socks in floods.values():
            for s in socks:
                s.close()

        # Then each serves as before.
        with socket.create_connection(("127.0.0.1", mport), timeout=10) as s:
            s.sendall(f"GET {url[len(f'http://127.0.0.1:{mport}'):]} HTTP/1.0\r\n\r\n".encode())
            assert read_answer(s).endswith(b"\r\n\r\nhello")
        with socket.create_connection(("127.0.0.1", api), timeout=10) as s:
            s.sendall(b"GET /fs/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert answer_of(read_answer(s)) == (404, NOT_FOUND)
        assert d.call({"cmd": "ping"})["ok"] is True
        assert d.proc.poll() is None
    finally:
        d.kill()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
