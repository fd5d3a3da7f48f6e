"""Machine methods a workspace calls on a logged-in daemon through the mesh stand-in: the shell
command (`bash`) with its output cap and the mesh message limit, and the port proxy."""

import base64
import json
import os
import urllib.request

import pytest

from tcp_peer import TcpPeer, pattern
from test_machine import client_of, connected, daemons, login, wait_for  # noqa: F401
from test_supervisor import alive

MACHINE = "tarnkit-machine-m-1"
OWNER = {"user": "u1", "ws": "ws-1", "roles": ["ws-role:owner"]}


def call(standin, method, args=None, timeout=20, **caller):
    body = dict(service=MACHINE, method=method, args=args if args is not None else [],
                client=wait_for(lambda: client_of(standin, "ws-1")), timeout=timeout, **(caller or OWNER))
    req = urllib.request.Request(standin.url + "/_standin/mesh/call", data=json.dumps(body).encode(),
                                 method="POST", headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout + 10) as r:
        return json.loads(r.read())


def ok(reply):
    assert reply["ok"] is True, reply
    return reply["result"]


def error_of(reply):
    assert reply["ok"] is False, reply
    return reply["error"]["message"]


def rss_kib(pid):
    with open(f"/proc/{pid}/status", "rb") as f:
        for line in f:
            if line.startswith(b"VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def daemon(tarn, standin, daemons):  # noqa: F811
    login(tarn, standin)

    def start(env=None):
        d = daemons(env)
        assert wait_for(lambda: connected(d, "ws-1")), d.lines()
        return d
    return start


def test_bash_outcome_refusals_background_child_and_output_cap(standin, daemon):
    d = daemon({"TARN_EXEC_MAX_OUTPUT_BYTES": "524288"})
    got = ok(call(standin, "bash", ["echo hi; pwd; echo err >&2; exit 3", "/nonexistent"]))
    assert got == {"success": False, "stdout": f"hi\n{d.user_home}\n", "stderr": "err\n", "exitCode": 3}
    assert ok(call(standin, "bash", ["pwd", "/tmp"]))["stdout"] == "/tmp\n"
    for args in ([5], [], [""], [None, "/tmp"]):
        assert error_of(call(standin, "bash", args)) == "bash requires [command, cwd?]", args
    assert error_of(call(standin, "bash", ["true"], user="v@x", ws="ws-1", roles=["ws-role:viewer"])).startswith(
        "Access denied: your workspace role grants 'view'")

    # A background child that keeps the pipes open does not hold the answer: held by the child, the
    # answer would come only once it had ended (or not at all, past the call window).
    got = ok(call(standin, "bash", ["sleep 30 & echo $!"]))
    child = int(got["stdout"])
    assert alive(child)
    os.kill(child, 9)  # the background child must not outlive the test

    # 300 MB of output: the answer carries the cap and the note, the daemon's memory stays flat.
    before = rss_kib(d.pid)
    got = ok(call(standin, "bash", ["head -c 300M /dev/zero | tr '\\0' a"], timeout=120))
    assert got["stdout"] == "a" * 524288 + "\n[output cut at 524288 bytes]"
    assert got["success"] is True
    assert rss_kib(d.pid) - before < 100 * 1024


def test_bash_answer_beyond_the_mesh_limit_is_cut_to_one_message(standin, daemon):
    d = daemon({"TARN_EXEC_MAX_OUTPUT_BYTES": "1048576"})
    before = rss_kib(d.pid)
    got = ok(call(standin, "bash", ["head -c 300M /dev/zero | tr '\\0' a"], timeout=120))
    kept, _, line = got["stdout"].rpartition("\n")
    assert 900_000 < len(kept) < 1_000_000 and kept == "a" * len(kept), len(kept)
    assert line == f"[output cut at {len(kept)} bytes]" and got["success"] is True, line
    assert rss_kib(d.pid) - before < 100 * 1024
    # The connection keeps serving.
    assert ok(call(standin, "bash", ["echo still"]))["stdout"] == "still\n"


def b64(data):
    return base64.b64encode(data).decode()


def test_proxy_echo_replay_limits_and_close(standin, daemon):
    daemon()
    with TcpPeer("echo") as peer:
        opened = ok(call(standin, "proxyOpen", [{"port": peer.port}]))
        assert opened == {"proxy": "px0", "target": f"127.0.0.1:{peer.port}"}
        px = opened["proxy"]
        assert ok(call(standin, "proxyWrite", [{"proxy": px, "data": "cGluZw=="}])) == {"ok": True, "bytes": 4}
        first = ok(call(standin, "proxyRead", [{"proxy": px, "since": 0}]))
        assert first == {"seq": 4, "data": "cGluZw==", "eof": False}
        assert ok(call(standin, "proxyRead", [{"proxy": px, "since": 0}])) == first
        # Another member of the workspace, with every right on this machine, cannot use a stream it did not open.
        other = {"user": "o2@x", "ws": "ws-1", "roles": ["ws-role:owner"]}
        for method, extra in (("proxyRead", {"since": 0}), ("proxyWrite", {"data": "eA=="})):
            assert error_of(call(standin, method, [{"proxy": px, **extra}], **other)) == (
                f"no such proxy '{px}' (closed or timed out)"), method
        ok(call(standin, "proxyClose", [{"proxy": px}], **other))
        assert ok(call(standin, "proxyRead", [{"proxy": px, "since": 0}])) == first
        assert ok(call(standin, "proxyRead", [{"proxy": px, "since": 2}])) == {"seq": 4, "data": b64(b"ng"),
                                                                              "eof": False}
        assert ok(call(standin, "proxyRead", [{"proxy": px, "since": 4, "waitMs": 0}])) == {
            "seq": 4, "data": "", "eof": False}
        assert error_of(call(standin, "proxyRead", [{"proxy": px, "since": 9}])) == (
            "proxy cursor 9 is ahead of the stream (4 delivered)")
        for bad in ("cGluZw", "c!==", "cGluZw=\n"):
            assert error_of(call(standin, "proxyWrite", [{"proxy": px, "data": bad}])) == (
                "proxyWrite: data is not base64"), bad
        for args in ([{"port": 70000}], [{"port": 0}], [{"port": "80"}], [{"port": -1}], [{}], []):
            assert error_of(call(standin, "proxyOpen", args)) == "proxyOpen requires {port}", args

        # The far side's end of data reaches the reader as eof, after the bytes before it.
        assert ok(call(standin, "proxyWrite", [{"proxy": px, "data": b64(b"bye"), "eof": True}]))["bytes"] == 3
        got, seq, eof = b"", 4, False
        while not eof:
            r = ok(call(standin, "proxyRead", [{"proxy": px, "since": seq, "waitMs": 2000}]))
            got += base64.b64decode(r["data"])
            seq, eof = r["seq"], r["eof"]
        assert got == b"bye" and seq == 7

        # The limit: 32 streams at once, the 33rd refused; closing one makes room.
        ids = [ok(call(standin, "proxyOpen", [{"port": peer.port, "host": ""}]))["proxy"] for _ in range(31)]
        assert ids[0] == "px1" and ids[9] == "pxa"
        assert error_of(call(standin, "proxyOpen", [{"port": peer.port}])) == (
            "too many open proxies on this host (limit 32)")
        assert ok(call(standin, "proxyClose", [{"proxy": px}])) == {"ok": True}
        assert ok(call(standin, "proxyClose", [{"proxy": px}])) == {"ok": True}
        assert error_of(call(standin, "proxyRead", [{"proxy": px, "since": 0}])) == (
            "no such proxy 'px0' (closed or timed out)")
        assert error_of(call(standin, "proxyWrite", [{"proxy": px, "data": ""}])) == (
            "no such proxy 'px0' (closed or timed out)")
        assert ok(call(standin, "proxyOpen", [{"port": peer.port}]))["proxy"] == "px20"
        for i in ids:
            ok(call(standin, "proxyClose", [{"proxy": i}]))
        ok(call(standin, "proxyClose", [{"proxy": "px20"}]))

    # A port nobody listens on, and callers below interact.
    with TcpPeer("echo") as gone:
        port = gone.port
    assert error_of(call(standin, "proxyOpen", [{"port": port}])).startswith(f"proxyOpen: cannot reach 127.0.0.1:{port}: ")
    assert error_of(call(standin, "proxyOpen", [{"port": port}], user="v@x", ws="ws-1", roles=["ws-role:viewer"])) == (
        "Access denied: remote exec requires interact+ machine access")
    assert error_of(call(standin, "proxyOpen", [{"port": port}], user="o@y", ws="ws-9", roles=[])) == (
        "Access denied: remote exec requires machine access")


def test_proxy_carries_a_burst_whole_and_in_order(standin, daemon):
    daemon()
    n = 200_000
    with TcpPeer(("burst", n)) as peer:
        px = ok(call(standin, "proxyOpen", [{"port": peer.port}]))["proxy"]
        got, seq, eof = b"", 0, False
        while not eof:
            r = ok(call(standin, "proxyRead", [{"proxy": px, "since": seq, "waitMs": 5000}]))
            assert r["seq"] >= seq
            got += base64.b64decode(r["data"])
            seq, eof = r["seq"], r["eof"]
        assert seq == n and got == pattern(n)
        # The replay window still holds the whole stream, and the end stays the end.
        again = ok(call(standin, "proxyRead", [{"proxy": px, "since": 1000}]))
        assert base64.b64decode(again["data"]) == pattern(n)[1000:] and again["seq"] == n
        assert ok(call(standin, "proxyRead", [{"proxy": px, "since": n}])) == {"seq": n, "data": "", "eof": True}
        ok(call(standin, "proxyClose", [{"proxy": px}]))

    # Past 256 KiB the window slides: the oldest bytes can no longer be replayed, and the chunks it
    # lets go of carry later bytes unharmed.
    n = 700_000
    with TcpPeer(("burst", n)) as peer:
        px = ok(call(standin, "proxyOpen", [{"port": peer.port}]))["proxy"]
        got, seq = b"", 0
        while seq < n:
            r = ok(call(standin, "proxyRead", [{"proxy": px, "since": seq}]))
            got += base64.b64decode(r["data"])
            seq = r["seq"]
        assert got == pattern(n)
        assert error_of(call(standin, "proxyRead", [{"proxy": px, "since": 0}])) == (
            "proxy stream fell behind its replay window — reopen the connection")
        tail = ok(call(standin, "proxyRead", [{"proxy": px, "since": n - 262_144}]))
        assert base64.b64decode(tail["data"]) == pattern(n)[n - 262_144:]
        ok(call(standin, "proxyClose", [{"proxy": px}]))


def test_proxy_long_writes_arrive_whole(standin, daemon):
    daemon()
    data = os.urandom(150_000)
    with TcpPeer("echo") as peer:
        px = ok(call(standin, "proxyOpen", [{"port": peer.port}]))["proxy"]
        assert ok(call(standin, "proxyWrite", [{"proxy": px, "data": b64(data)}])) == {"ok": True, "bytes": len(data)}
        # A long text that is not base64 is refused as a short one is, and leaves the stream as it was.
        for bad in ("A" * 9999 + "!", "QUJD" * 3000 + "QQ="):
            assert error_of(call(standin, "proxyWrite", [{"proxy": px, "data": bad}])) == (
                "proxyWrite: data is not base64")
        more = os.urandom(5_000)
        assert ok(call(standin, "proxyWrite", [{"proxy": px, "data": b64(more), "eof": True}]))["bytes"] == len(more)
        got, seq, eof = b"", 0, False
        while not eof:
            r = ok(call(standin, "proxyRead", [{"proxy": px, "since": seq, "waitMs": 5000}]))
            got += base64.b64decode(r["data"])
            seq, eof = r["seq"], r["eof"]
        assert got == data + more
        ok(call(standin, "proxyClose", [{"proxy": px}]))


def test_session_processes_seen_from_another_workspace_and_steered(tarn, tmp_path, standin, daemon):
    from test_process import apply, free_port, list_rows
    daemon()
    spec = {"id": "p", "command": "sh", "args": ["-c", "seq 1 1500; exec sleep 60"], "sessionId": "s-1",
            "workdir": str(tmp_path),
            "expose": {"service": {"port": free_port(), "server": f"ws://127.0.0.1:{standin.port}",
                                   "workspace": "ws-1", "methods": ["echo"]}}}
    r = apply(tarn, tmp_path, spec)
    assert r.returncode == 0, r.stderr
    try:
        steer_session_process(tarn, standin, list_rows)
    finally:
        call(standin, "sessionProcessAction", [{"id": "p", "action": "stop"}])  # the child never outlives the test


def steer_session_process(tarn, standin, list_rows):
    guest = {"user": "v@x", "ws": "ws-9", "roles": ["grant:session:s-1:view"]}
    listed = ok(call(standin, "sessionProcessList", ["s-1"], **guest))
    (entry,) = listed["supervised"]
    assert entry["spec"]["id"] == "p"
    assert not {"workdir", "endpoint", "env"} & set(entry["spec"]), entry
    assert "workdir" in ok(call(standin, "sessionProcessList", [{"sessionId": "s-1"}]))["supervised"][0]["spec"]
    assert ok(call(standin, "sessionProcessList", ["s-2"], **{**guest, "roles": ["grant:session:s-2:view"]}))[
        "supervised"] == []

    logs = wait_for(lambda: (lambda r: r if len(r["lines"]) >= 1000 else None)(
        ok(call(standin, "sessionProcessLogs", [{"id": "p", "lines": 5000}]))))
    assert len(logs["lines"]) == 1000, len(logs["lines"])
    assert len(ok(call(standin, "sessionProcessLogs", [{"id": "p", "lines": 0}]))["lines"]) == 200
    refused = call(standin, "sessionProcessAction", [{"id": "p", "action": "Stop"}])
    assert refused["ok"] is False and refused["error"] == {
        "message": "sessionProcessAction: unknown action 'Stop' (start|stop|restart)", "code": "invalid_args"}
    assert ok(call(standin, "sessionProcessAction", [{"id": "p", "action": "stop"}])) == {"ok": True, "id": "p"}
    assert wait_for(lambda: list_rows(tarn)["p"][2] == "false"), list_rows(tarn)


def test_concurrent_readers_of_one_stream_each_get_every_byte(standin, daemon):
    import threading
    daemon()
    n = 200_000
    with TcpPeer(("burst", n)) as peer:
        px = ok(call(standin, "proxyOpen", [{"port": peer.port}]))["proxy"]
        results = {}

        def reader(k):
            got, seq, eof = b"", 0, False
            while not eof:
                r = ok(call(standin, "proxyRead", [{"proxy": px, "since": seq, "waitMs": 3000}]))
                got += base64.b64decode(r["data"])
                seq, eof = r["seq"], r["eof"]
            results[k] = got

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert sorted(results) == [0, 1, 2, 3]
        assert all(got == pattern(n) for got in results.values())
        ok(call(standin, "proxyClose", [{"proxy": px}]))
