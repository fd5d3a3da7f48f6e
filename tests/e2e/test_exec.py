"""Running commands on a logged-in daemon: the exec machine methods called through the mesh stand-in,
the local API's exec routes for an exec capability, and what a killed daemon leaves for the next
one to answer from."""

import glob
import json
import os
import subprocess
import time

from conftest import SLOW_START
from test_local_api import listening_port, request
from test_machine_methods import error_of, ok
from test_machine import client_of, connected, daemons, inject, login, wait_for  # noqa: F401
from test_service_cmd import edge, mesh  # noqa: F401  (fixtures)

MEMBER = {"user": "m@x", "ws": "ws-1", "roles": ["ws-role:member"]}


def start(tarn, mesh, daemons, env=None):
    d = daemons(env)
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()

    def call(method, options=None, caller=MEMBER):
        client = wait_for(lambda: client_of(mesh, "ws-1"))
        args = [] if options is None else [options]
        status, reply = inject(mesh, service="tarnkit-machine-m-1", method=method, args=args, client=client,
                               timeout=30, **caller)
        assert status == 200, reply
        return reply
    return d, call


def finished(call, exec_id, limit=SLOW_START):
    status = wait_for(lambda: (lambda s: s if s["done"] and not s["running"] else None)(
        ok(call("execStatus", {"exec": exec_id}))), limit)
    assert status, ok(call("execStatus", {"exec": exec_id}))
    return status


def group_alive(pgid):
    return subprocess.run(["pgrep", "-g", str(pgid)], capture_output=True).returncode == 0


def test_exec_methods_run_follow_stop_and_gate(tarn, mesh, daemons):
    login(tarn, mesh)
    # Machine grants count only where sharing is on.
    with open(os.path.join(tarn.home, "machine-metadata.json"), "w") as f:
        json.dump({"sharing": {"enabled": True}}, f)
    d, call = start(tarn, mesh, daemons, {"TARN_EXEC_MAX_OUTPUT_BYTES": "10"})

    # The output cap: the first 10 bytes logged, the rest counted.
    run = ok(call("run", {"command": "printf abcdefghijklmnopqrstuvwxy"}))
    assert list(run) == ["execId", "log", "idempotent", "done"] and run["log"] == "exec-" + run["execId"]
    exit = finished(call, run["execId"])["exit"]
    assert {k: exit[k] for k in ("code", "logged", "truncated", "dropped", "cap")} == {
        "code": 0, "logged": 10, "truncated": True, "dropped": 15, "cap": 10}
    tail = ok(call("execTail", {"exec": run["execId"], "since": "1"}))  # a string reads from 0
    assert [e["body"] for e in tail["entries"]][0] == {"stream": "stdout", "data": "abcdefghij"}
    assert tail["cursor"] == 2 and tail["more"] is False
    ping = ok(call("execPing"))
    assert (ping["maxOutputBytes"], ping["shell"], ping["platform"], ping["impl"]) == (10, "sh", "linux", "connector")

    # A time-out ends the command's whole group, background children included.
    run = ok(call("run", {"command": "echo $$; sleep 300 & sleep 300", "maxSecs": 1}))
    status = finished(call, run["execId"])
    assert (status["exit"]["timedOut"], status["exit"]["code"]) == (True, 1)
    pgid = int(ok(call("execTail", {"exec": run["execId"]}))["entries"][0]["body"]["data"])
    assert wait_for(lambda: not group_alive(pgid))

    run = ok(call("run", {"command": "sleep 30"}))
    assert ok(call("execStop", {"exec": run["execId"]})) == {"ok": True, "stopped": run["execId"]}
    assert finished(call, run["execId"])["exit"]["killed"] is True

    # Refusals.
    nope = call("execStop", {"exec": "nope"})
    assert error_of(nope) == "execStop: no exec 'nope' on this machine"
    assert nope["error"]["code"] == "not_found", nope
    assert error_of(call("execTail", {})) == "execTail: 'exec' is required"
    assert error_of(call("run", {"command": "   "})) == "run requires {command}"
    assert error_of(call("run", {"command": "ls", "allow": [1, "echo", True]})) == (
        "command not permitted by this capability's allow-list")
    granted = {"user": "g@x", "ws": "ws-1", "roles": ["ws-role:viewer", "grant:machine:m-1:interact"]}
    for method in ("run", "execTail", "execPing", "execStatus", "execList", "execStop"):
        assert error_of(call(method, {"exec": "x", "command": "true"}, caller=granted)) == (
            "Access denied: remote exec requires interact+ machine access"), method

    # The ledger keeps the newest 200 runs.
    for i in range(201):
        ok(call("run", {"command": "true"}))
    listed = ok(call("execList", {"limit": 1000}))
    assert (len(listed["execs"]), listed["truncated"], listed["cap"]) == (200, True, 200)
    assert list(listed["execs"][0]) == ["execId", "command", "cwd", "by", "startedAt", "endedAt", "exitCode",
                                        "running"]
    assert listed["execs"][0]["by"] == "m@x"
    assert len(ok(call("execList", {"limit": 0}))["execs"]) == 50


def exec_token(call, options):
    return ok(call("execEndpoint", options))["token"]


def test_exec_routes_for_a_capability(tarn, mesh, edge, daemons):
    login(tarn, mesh)
    assert tarn.run("machine", "codex-auth", "set", "https://gw.test/v1", "sk-stored-0123456789").returncode == 0
    with open(os.path.join(tarn.home, ".env"), "a") as f:
        f.write("VEXIL_TOKEN=vt-stored\n")
    d, call = start(tarn, mesh, daemons)
    url = f"http://127.0.0.1:{listening_port(d)}"
    grant = {"allow": ["echo"], "maxSecs": 5}
    token = exec_token(call, grant)

    def api(method, path, token=token, body=None):
        status, _, raw = request(f"{url}/exec/{path}", method, {"x-tarn-token": token},
                                 None if body is None else json.dumps(body))
        return status, json.loads(raw)

    # The daemon imported `.env` with the login's token and the Codex key; a command run for a
    # capability gets the rest of that environment (the gateway's base) but neither secret.
    status, run = api("POST", "run", body={"command": "echo x$TARNKIT_CODEX_API_KEY$VEXIL_TOKEN $TARNKIT_CODEX_API_BASE"})
    assert status == 200, run
    tail = api("GET", f"tail?exec={run['execId']}&since=0&wait=5")[1]
    assert tail["entries"][0]["body"] == {"stream": "stdout", "data": "x https://gw.test/v1\n"}, tail

    # Only the id as the engine minted it names the exec: "<id>." reaches neither its status nor its stop.
    anything = exec_token(call, {})
    status, sleeper = api("POST", "run", token=anything, body={"command": "sleep 30"})
    assert status == 200, sleeper
    sid = sleeper["execId"]
    for alias in (sid + ".", "." + sid, sid.upper()):
        assert api("GET", f"status?exec={alias}", token=anything) == (404, {"success": False, "error": "no such exec"})
        assert api("POST", "stop", token=anything, body={"exec": alias})[0] == 404
        assert error_of(call("execStop", {"exec": alias})) == f"execStop: no exec '{alias}' on this machine"
    assert api("GET", f"status?exec={sid}", token=anything)[1]["running"] is True
    assert api("POST", "stop", token=anything, body={"exec": sid})[1] == {"ok": True, "stopped": sid}

    assert api("POST", "run", body={"command": "echo hi; echo e >&2", "idempotencyKey": "k1"}) == (
        403, {"success": False, "error": "command not permitted by this capability's allow-list"})
    status, first = api("POST", "run", body={"command": "echo hi", "idempotencyKey": "k1"})
    assert status == 200 and list(first) == ["execId", "log", "idempotent", "done", "ok"], first
    assert (first["idempotent"], first["done"], first["ok"]) == (False, False, True)
    status, again = api("POST", "run", body={"command": "echo hi", "idempotencyKey": "k1"})
    assert (again["execId"], again["idempotent"]) == (first["execId"], True)
    exec_id = first["execId"]
    assert [r["execId"] for r in ok(call("execList"))["execs"]].count(exec_id) == 1

    status, tail = api("GET", f"tail?exec={exec_id}&since=0&wait=5")
    assert status == 200 and list(tail) == ["entries", "cursor", "more"]
    bodies = [e["body"] for e in tail["entries"]]
    if len(bodies) < 2:  # the exit record may come after the first answer
        bodies += [e["body"] for e in api("GET", f"tail?exec={exec_id}&since={tail['cursor']}&wait=5")[1]["entries"]]
    assert bodies[0] == {"stream": "stdout", "data": "hi\n"}
    assert {k: bodies[1][k] for k in ("exit", "code", "killed", "timedOut")} == {
        "exit": True, "code": 0, "killed": False, "timedOut": False}
    logdir = os.path.join(tarn.home, "execs", "exec-" + exec_id)
    with open(os.path.join(logdir, "log.jsonl"), "rb") as f:
        lines = f.read().count(b"\n")
    assert os.path.getsize(os.path.join(logdir, "index.bin")) == 8 * lines == 16
    assert oct(os.stat(logdir).st_mode & 0o777) == "0o700"

    # The same grant minted again reaches the exec; other constraints do not.
    fresh = exec_token(call, dict(grant, ttl=600))
    assert fresh != token
    assert api("GET", f"status?exec={exec_id}", token=fresh)[1]["done"] is True
    other = exec_token(call, {"allow": ["echo"], "maxSecs": 6})
    for path in (f"tail?exec={exec_id}&since=0", f"status?exec={exec_id}"):
        assert api("GET", path, token=other) == (404, {"success": False, "error": "no such exec"}), path
    assert api("POST", "stop", token=other, body={"exec": exec_id})[0] == 404
    # An exec started through the mesh is nobody's capability's.
    mesh_run = ok(call("run", {"command": "true"}))["execId"]
    assert api("GET", f"status?exec={mesh_run}")[0] == 404

    # Request shapes.
    assert api("POST", "run", body={"command": "  "}) == (400, {"success": False, "error": "missing command"})
    assert api("GET", "tail") == (400, {"success": False, "error": "missing exec id"})
    assert api("GET", "stop") == (404, {"success": False, "error": "not found"})
    status, stop = api("DELETE", "stop", body={"exec": exec_id})
    assert (status, stop["note"]) == (200, "not running (already finished?)")
    status, _, raw = request(f"{url}/exec/run", "POST", {"x-tarn-token": token}, "x" * 65_537)
    assert (status, json.loads(raw)["error"]) == (413, "control body too large")
    began = time.time()
    status, empty = api("GET", f"tail?exec={exec_id}&since=2&wait=1")
    assert (status, empty["entries"], empty["cursor"]) == (200, [], 2) and time.time() - began >= 0.9


def test_a_killed_daemon_leaves_whole_lines_and_records(tarn, mesh, daemons):
    login(tarn, mesh)
    d, call = start(tarn, mesh, daemons)
    run = ok(call("run", {"command": "i=0; while :; do echo line $i; i=$((i+1)); done", "idempotencyKey": "busy"}))
    exec_id = run["execId"]
    assert wait_for(lambda: ok(call("execStatus", {"exec": exec_id}))["cursor"] >= 5)
    d.kill()

    d2, call = start(tarn, mesh, daemons)
    status = ok(call("execStatus", {"exec": exec_id}))
    assert (status["running"], status["done"], status["exit"]) == (False, False, None)
    cursor = status["cursor"]
    assert cursor >= 5
    logdir = os.path.join(tarn.home, "execs", "exec-" + exec_id)
    with open(os.path.join(logdir, "log.jsonl"), "rb") as f:
        whole = f.read().split(b"\n")[:-1]  # a piece after the last newline is no line
    assert os.path.getsize(os.path.join(logdir, "index.bin")) // 8 == cursor <= len(whole)
    entries, since = [], 0
    while True:
        tail = ok(call("execTail", {"exec": exec_id, "since": since}))
        entries += tail["entries"]
        since = tail["cursor"]
        if not tail["more"]:
            break
    assert [e["seq"] for e in entries] == list(range(1, len(entries) + 1))
    assert len(entries) >= cursor and len(entries) == len(whole)
    assert all(e["body"]["stream"] == "stdout" for e in entries)
    for path in glob.glob(os.path.join(tarn.home, "execidem", "*")):
        with open(path) as f:
            json.loads(f.read())
    # The key's first run answers its repeat; another key runs.
    assert ok(call("run", {"command": "true", "idempotencyKey": "busy"}))["execId"] == exec_id
    fresh = ok(call("run", {"command": "echo again", "idempotencyKey": "next"}))
    assert finished(call, fresh["execId"])["exit"]["code"] == 0
