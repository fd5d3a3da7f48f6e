"""Supervised processes from stored specs against a real daemon: `tarn process` applying, listing,
reading, stopping and deleting them; a service process whose mesh calls reach its local HTTP port;
the re-apply after a killed daemon; tunnel processes through the edge stand-in; and the control
`expose`/`unexpose` commands."""

import fcntl
import json
import os
import random
import socket
import stat
import sys
import time
import urllib.request

import pytest

from conftest import SLOW_START
from harness import StandinProcess
from test_daemon import Daemon, jwt, started_daemons, write_credentials
from test_machine import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ECHO = os.path.join(HERE, "..", "standins", "echo_http.py")
PYTHON = "/usr/bin/python3"


_claimed = []  # the open claim files: each port stays this process's until it ends


RECENT_CLAIM = 1800


def free_port():
    # A port under the kernel's ephemeral range: one the kernel handed out to us could be handed
    # to another process's outgoing or listening socket before the program under test binds it.
    # Tests run side by side draw from the same range, so each port is also claimed with a lock
    # on a file named for it, held until this process ends: two tests never draw the same port
    # (the unit tests of managed programs take the same locks).
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    claims = os.path.join(os.environ.get("TMPDIR") or "/tmp", "tarn-test-ports")
    try:
        os.mkdir(claims)
        os.chmod(claims, 0o1777)
    except OSError:
        pass
    # A claim ends with its process, but what that process started may still come to listen on
    # the port (a program still starting when its test ended): a port claimed in the last half hour
    # is left alone, and each claim marks its file's time.
    rng = random.Random()
    while True:
        port = rng.randrange(max(1024, low - 12000), low)
        path = os.path.join(claims, str(port))
        try:
            if time.time() - os.stat(path).st_mtime < RECENT_CLAIM:
                continue
        except OSError:
            pass
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError:
            fd = None  # a folder another account made and keeps to itself: the bind check alone
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            try:
                os.utime(fd)
            except OSError:
                pass
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                if fd is not None:
                    os.close(fd)
                continue
        if fd is not None:
            _claimed.append(fd)
        return port


def service_spec(pid, port, mesh_port, **extra):
    spec = {"id": pid, "command": PYTHON, "args": [ECHO, str(port)],
            "expose": {"service": {"port": port, "server": f"ws://127.0.0.1:{mesh_port}", "workspace": "ws-1",
                                   "methods": ["echo", "add"]}}}
    spec.update(extra)
    return spec


def apply(tarn, tmp_path, *specs, name="spec.yaml", text=None):
    path = tmp_path / name
    path.write_text(text if text is not None else "\n---\n".join(json.dumps(s) for s in specs))
    return tarn.run("process", "apply", str(path))


def inject(mesh, service, method, args=None, **extra):
    body = {"service": service, "method": method, "args": args or []}
    body.update(extra)
    req = urllib.request.Request(f"{mesh.url}/_standin/mesh/call", data=json.dumps(body).encode(), method="POST",
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=20) as r:
        return json.loads(r.read())


def echo_pids(port):
    """The live processes running echo_http on `port`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].decode().split()[0]
        except OSError:
            continue
        if state != "Z" and any(a.endswith(b"echo_http.py") for a in argv) and str(port).encode() in argv:
            found.append(int(pid))
    return found


@pytest.fixture
def mesh(standin):
    return standin


@pytest.fixture
def daemon(tarn, tmp_path):
    yield from started_daemons(tarn, tmp_path, stop_first=True)


def registered(mesh, sid):
    for e in mesh.journal():
        if e.get("kind") == "ws" and e.get("dir") == "in" and e.get("type") == "text":
            frame = json.loads(e["text"])
            if frame.get("type") == "register" and (frame.get("service") or {}).get("id") == sid:
                return frame["service"]
    return None


def bridge_up(d, sid):
    return any(line.startswith(f"[process:{sid}] registered as mesh service") for line in d.lines())


def test_service_process_bridges_mesh_calls(tarn, tmp_path, mesh, daemon):
    d = daemon()
    port = free_port()
    r = apply(tarn, tmp_path, service_spec("svc", port, mesh.port))
    assert (r.returncode, r.stdout) == (0, "applied 'svc' (service) -> ws-1/svc\n"), r.stderr
    line = f"[process:svc] registered as mesh service in ws-1 (2 method(s)) \u2192 127.0.0.1:{port}"
    assert d.wait_for_line(line), d.lines()
    assert registered(mesh, "svc") == {"id": "svc", "name": "svc",
                                       "config": {"deployed": True, "process_managed": True},
                                       "schema": [{"name": "echo"}, {"name": "add"}]}
    assert wait_for(lambda: echo_pids(port))

    def call(method, args=None, **extra):
        # The child may still be binding its port when the bridge first calls it.
        deadline = time.time() + SLOW_START
        while True:
            reply = inject(mesh, "svc", method, args, **extra)
            if reply.get("ok") or "Connection refused" not in json.dumps(reply) or time.time() > deadline:
                return reply
            time.sleep(0.1)

    ok = call("echo", [1])
    assert ok["ok"] is True and ok["result"] == {"path": "/echo", "body": {"args": [1], "kwargs": {}}}, ok
    kw = call("add", [1, 2], kwargs={"z": 3})
    assert kw["result"] == {"path": "/add", "body": {"args": [1, 2], "kwargs": {"z": 3}}}, kw
    # A method cannot climb out of its path or add a query: it travels as one encoded segment.
    odd = call("../x?y=1")
    assert odd["result"]["path"] == "/..%2Fx%3Fy%3D1", odd

    failed = call("fail")
    assert failed["ok"] is False and "local service error: HTTP 500" in json.dumps(failed), failed

    before = len(mesh.journal())
    empty = inject(mesh, "svc", "")
    assert empty["ok"] is False and "process bridge: missing method" in json.dumps(empty), empty
    assert not any(e.get("kind") == "http" for e in mesh.journal()[before:])


def flap_spec(mesh_port, port):
    return {"id": "flap", "command": "sh", "args": ["-c", "echo out; echo err >&2; exit 1"], "restart": "always",
            "expose": {"service": {"port": port, "server": f"ws://127.0.0.1:{mesh_port}", "workspace": "ws-1",
                                   "methods": ["echo"]}}}


def list_rows(tarn):
    r = tarn.run("process", "list")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["ID", "MODE", "RUNNING", "RESTARTS", "PID", "ENDPOINT"]
    return {cols[0]: cols for cols in (line.split() for line in lines[1:])}


def test_flapping_process_restarts_and_is_stopped_and_deleted(tarn, tmp_path, mesh, daemon):
    d = daemon()
    r = apply(tarn, tmp_path, flap_spec(mesh.port, free_port()))
    assert r.returncode == 0, r.stderr
    # Three restarts take 1.4 s of back-off (200, 400, 800 ms); the rest of the limit is for spawning
    # and for each `tarn process list` on a loaded machine. The back-off itself is timed in the unit test.
    rows = wait_for(lambda: (lambda rows: rows if int(rows["flap"][3]) >= 3 else None)(list_rows(tarn)),
                      limit=120)
    assert rows["flap"][1] == "service" and rows["flap"][5] == "ws-1/flap"

    def last_five():
        logs = tarn.run("process", "logs", "flap", "--lines", "5")
        assert logs.returncode == 0, logs.stderr
        lines = logs.stdout.splitlines()
        assert len(lines) == 5, lines
        return all(want in lines for want in ["[supervisor] 'flap' exited (1)", "out", "err"])
    # Each round writes four lines; the two output readers may lag the exit line a little.
    assert wait_for(last_five), tarn.run("process", "logs", "flap").stdout
    assert tarn.run("process", "logs", "flap", "--lines", "0").stdout == ""

    stopped = tarn.run("process", "stop", "flap")
    assert (stopped.returncode, stopped.stdout) == (0, "stopped 'flap'\n"), stopped.stderr
    assert list_rows(tarn)["flap"][2] == "false"
    spec_file = os.path.join(tarn.home, "processes", "flap.yaml")
    assert stat.S_IMODE(os.stat(spec_file).st_mode) == 0o600
    # Stopping again changes nothing.
    assert tarn.run("process", "stop", "flap").returncode == 0

    restarted = tarn.run("process", "restart", "flap")
    assert (restarted.returncode, restarted.stdout) == (0, "restarted 'flap' -> ws-1/flap\n"), restarted.stderr
    assert wait_for(lambda: int(list_rows(tarn)["flap"][3]) >= 1)

    deleted = tarn.run("process", "rm", "flap")
    assert (deleted.returncode, deleted.stdout) == (0, "deleted 'flap'\n"), deleted.stderr
    assert not os.path.exists(spec_file)
    again = tarn.run("process", "delete", "flap")
    assert (again.returncode, again.stderr) == (1, "error: no process named 'flap'\n")
    assert tarn.run("process", "list").stdout == "no managed processes\n"


def test_a_process_gets_no_stored_secret_its_spec_does_not_name(tarn, tmp_path, mesh, daemon):
    assert tarn.run("machine", "codex-auth", "set", "https://gw.test/v1", "sk-stored-0123456789").returncode == 0
    with open(os.path.join(tarn.home, ".env"), "a") as f:
        f.write("VEXIL_TOKEN=vt-stored\n")
    daemon()
    spec = dict(flap_spec(mesh.port, free_port()), id="envy", restart="never",
                args=["-c", 'echo "k=$TARNKIT_CODEX_API_KEY t=$VEXIL_TOKEN b=$TARNKIT_CODEX_API_BASE"; sleep 300'],
                env={"VEXIL_TOKEN": "named-by-the-mount"})
    assert apply(tarn, tmp_path, spec).returncode == 0
    want = "k= t=named-by-the-mount b=https://gw.test/v1"
    assert wait_for(lambda: want in tarn.run("process", "logs", "envy").stdout), tarn.run("process", "logs", "envy")
    assert tarn.run("process", "rm", "envy").returncode == 0


def test_killed_daemon_comes_back_with_one_child(tarn, tmp_path, mesh, daemon):
    d = daemon()
    port = free_port()
    assert apply(tarn, tmp_path, service_spec("svc", port, mesh.port)).returncode == 0
    assert wait_for(lambda: echo_pids(port))
    first = echo_pids(port)
    d.kill()
    # A temporary left by a write that never finished is not a spec.
    with open(os.path.join(tarn.home, "processes", ".svc.yaml.tmp.123"), "w") as f:
        f.write("id: [unfinished")

    d2 = daemon()
    assert d2.wait_for_line("[daemon] reconciling 1 persisted process(es)"), d2.lines()
    assert d2.wait_for_line("[daemon] reconciled process 'svc'"), d2.lines()
    assert not any("skipping unreadable spec" in line for line in d2.lines())
    assert wait_for(lambda: bridge_up(d2, "svc"))
    assert wait_for(lambda: (lambda p: p and p != first)(echo_pids(port)))

    deadline = time.time() + SLOW_START
    while True:
        reply = inject(mesh, "svc", "echo", [2])
        if reply.get("ok") or time.time() > deadline:
            break
        time.sleep(0.2)
    assert reply["result"] == {"path": "/echo", "body": {"args": [2], "kwargs": {}}}, reply
    assert len(echo_pids(port)) == 1
    d2.stop()
    assert wait_for(lambda: not echo_pids(port)), "the child outlived the daemon"


@pytest.fixture
def edge():
    s = StandinProcess(script="tunnel_edge.py")
    s.public = s.ready["public_port"]
    yield s
    s.stop()


def test_tunnel_processes_and_expose_commands(tarn, tmp_path, mesh, edge, daemon):
    d = daemon()
    port = free_port()
    web = {"id": "web", "command": PYTHON, "args": [ECHO, str(port)],
           "expose": {"tunnel": {"port": port, "tunnel_url": f"ws://127.0.0.1:{edge.port}/t/web",
                                 "token": "secret", "tunnel_host": "web.example.test"}}}
    r = apply(tarn, tmp_path, web)
    assert (r.returncode, r.stdout) == (0, "applied 'web' (tunnel) -> http://web.example.test\n"), r.stderr

    def visit():
        try:
            req = urllib.request.Request(f"http://127.0.0.1:{edge.public}/web/hello", data=b"{}", method="POST",
                                         headers={"content-type": "application/json"})
            with urllib.request.urlopen(req, timeout=5) as resp:
                return json.loads(resp.read())
        except Exception:
            return None

    assert wait_for(visit)["path"] == "/hello"

    bare = dict(web, id="web2", expose={"tunnel": {"port": free_port()}})
    r = apply(tarn, tmp_path, bare)
    assert (r.returncode, r.stderr) == (1, "error: process 'web2': tunnel exposure failed: not logged in and no "
                                           "--tunnel-url given (run `tarn login` first)\n")
    assert not os.path.exists(os.path.join(tarn.home, "processes", "web2.yaml"))
    assert "web2" not in tarn.run("process", "list").stdout

    assert d.call({"cmd": "expose", "local": "localhost"}) == {
        "ok": False, "error": "local target 'localhost' needs a port (e.g. localhost:80 or 127.0.0.1:8000)"}
    supplied = {"cmd": "expose", "local": " 3000 ", "tunnel_url": f"ws://127.0.0.1:{edge.port}/t/x", "token": "secret"}
    first = d.call(supplied)
    assert first == {"ok": True, "name": "port-3000", "local": "127.0.0.1:3000",
                     "public_url": f"http://127.0.0.1:{edge.port}", "access": "", "gated": False,
                     "owner_email": None}
    assert d.call(supplied) == {"ok": False, "error": "a tunnel named 'port-3000' is already exposed"}
    assert d.call({"cmd": "unexpose", "name": "port-3000"}) == {"ok": True, "name": "port-3000"}
    assert d.call({"cmd": "unexpose", "name": "port-3000"}) == {"ok": False, "error": "no tunnel named 'port-3000'"}
    # The process's own tunnel goes with its stop.
    assert tarn.run("process", "stop", "web").returncode == 0
    assert [t["name"] for t in d.call({"cmd": "list"})["tunnels"]] == []


def test_provisioned_tunnel_is_revoked_on_unexpose(tarn, tmp_path, mesh, daemon):
    write_credentials(tarn.home, server=mesh.url, token=jwt({"workspace": "ws-1"}))
    d = daemon()
    exposed = d.call({"cmd": "expose", "local": "8000", "name": "site", "access": "workspace"})
    assert exposed["ok"] is True and exposed["public_url"] == "http://edge.invalid" and exposed["gated"] is True
    provision = [e for e in mesh.journal() if e.get("path") == "/auth/tunnels"]
    assert len(provision) == 1 and json.loads(provision[0]["text"]) == {
        "name": "site", "access": "workspace", "gated": True, "workspace": "ws-1"}
    gone = d.call({"cmd": "unexpose", "name": "site"})
    assert gone["ok"] is True and gone["revoked"].startswith("tl-"), gone
    revokes = [e for e in mesh.journal() if e.get("path") == "/auth/tunnels/revoke"]
    assert [json.loads(e["text"]) for e in revokes] == [{"tunnel_id": gone["revoked"]}]


@pytest.mark.parametrize("text,error", [
    ("id: ../x\ncommand: sh\nexpose: {service: {port: 1}}\n", "error: process id '../x' must be alphanumeric/-/_\n"),
    ("id: a\ncommand: sh\nexpose: {service: {port: 9}}\n---\nid: [b\n---\nid: c\n", "error: parse YAML: "),
    ("---\n---\n", "error: no process specs found in input\n"),
])
def test_hostile_specs_apply_nothing(tarn, tmp_path, mesh, daemon, text, error):
    daemon()
    r = apply(tarn, tmp_path, text=text)
    assert r.returncode == 1 and r.stderr.startswith(error), r.stderr
    assert tarn.run("process", "list").stdout == "no managed processes\n"
    assert not os.listdir(os.path.join(tarn.home, "processes")) if os.path.isdir(
        os.path.join(tarn.home, "processes")) else True


def test_session_process_methods_of_the_machine_service(tarn, tmp_path, mesh):
    from test_machine import client_of, connected, wait_for
    from test_machine import inject as machine_inject
    write_credentials(tarn.home, server=mesh.url, token=jwt({"sub": "u1", "workspace": "ws-1"}))
    d = Daemon(tarn, tmp_path, env={"TARNKIT_MACHINE_ID": "m-1"}, name="machine")
    try:
        assert wait_for(lambda: connected(d, "ws-1")), d.lines()
        port = free_port()
        spec = service_spec("app", port, mesh.port, sessionId="s-1", workdir=str(tmp_path))
        spec["expose"]["service"]["workspace"] = "ws-p"
        assert apply(tarn, tmp_path, spec).returncode == 0

        def call(method, *args):
            client = wait_for(lambda: client_of(mesh, "ws-1"))
            status, reply = machine_inject(mesh, service="tarnkit-machine-m-1", method=method, args=list(args),
                                           client=client)
            assert status == 200, reply
            return reply

        listed = call("sessionProcessList", "s-1")["result"]
        assert [e["spec"]["id"] for e in listed["supervised"]] == ["app"]
        assert listed["detected"] == [] and listed["agentPid"] is None
        entry = listed["supervised"][0]
        assert entry["spec"]["workdir"] == str(tmp_path) and entry["spec"]["endpoint"] == "ws-p/app"
        assert call("sessionProcessList", {"sessionId": "s-2"})["result"]["supervised"] == []
        assert [e["spec"]["id"] for e in call("sessionProcessList")["result"]["supervised"]] == ["app"]

        assert wait_for(lambda: call("sessionProcessLogs", {"id": "app", "lines": 1})["result"]["lines"])
        assert call("sessionProcessAction", {"id": "app", "action": "bogus"})["error"]["message"] == (
            "sessionProcessAction: unknown action 'bogus' (start|stop|restart)")
        assert call("sessionProcessAction", {"action": "stop"})["error"]["message"] == (
            "sessionProcessAction requires {id}")
        assert call("sessionProcessAction", {"id": "app", "action": "stop"})["result"] == {"ok": True, "id": "app"}
        assert call("sessionProcessList", "s-1")["result"]["supervised"][0]["state"]["status"] == "stopped"
        restarted = call("sessionProcessAction", {"id": "app", "action": "start"})["result"]
        assert restarted == {"ok": True, "id": "app", "mode": "service", "endpoint": "ws-p/app"}
        assert call("sessionProcessAction", {"id": "nope", "action": "stop"})["error"]["message"] == (
            "no process named 'nope'")
    finally:
        # Stopped, not killed: the restarted child goes with the daemon instead of outliving the test.
        try:
            d.stop()
        except Exception:
            d.kill()
