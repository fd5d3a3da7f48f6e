"""`tarn federate` between two mesh stand-ins, LOCAL and CLOUD: the start line and the session
loop, exposing a local service on the cloud and carrying its calls, the boundary guardian with its
hash-chained audit log (across a kill -9 and a failed append), and log replication."""

import base64
import hashlib
import json
import os
import subprocess
import threading
import time
import urllib.request

import pytest

from harness import PYTHON, StandinProcess

HERE = os.path.dirname(os.path.abspath(__file__))
FED_SERVICE = os.path.join(HERE, "..", "standins", "fed_service.py")
IDENTITY_REFUSAL = "identity 'c1' (user 'u-other') not authorized locally (cloud-attested, locally re-checked)"


class Connector:
    """A running `tarn federate` whose standard error is collected line by line."""

    def __init__(self, tarn, env):
        self.proc = tarn.start("federate", env=env)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, pred, timeout=30, after=0):
        end = time.time() + timeout
        while time.time() < end:
            for line in self.lines[after:]:
                if pred(line):
                    return line
            time.sleep(0.05)
        raise AssertionError(f"no such line; got:\n" + "\n".join(self.lines))

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(5)


@pytest.fixture
def meshes():
    local, cloud = StandinProcess(), StandinProcess()
    yield local, cloud
    local.stop()
    cloud.stop()


@pytest.fixture
def fed_service(meshes):
    p = subprocess.Popen([PYTHON, FED_SERVICE, "--url", meshes[0].url], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    assert "ready" in json.loads(p.stdout.readline())
    yield p
    p.kill()
    p.wait()


@pytest.fixture
def connectors():
    started = []
    yield started
    for c in started:
        c.kill()


def fed_env(local, cloud, **extra):
    env = {"FED_LOCAL_URL": f"ws://127.0.0.1:{local.port}", "FED_CLOUD_URL": f"ws://127.0.0.1:{cloud.port}/",
           "FED_CLOUD_WS": "ws-c", "RECONNECT_MS": "200"}
    env.update(extra)
    return env


def guarded(tarn, env, connectors):
    """A connector started with the guardian on, once it has said so."""
    c = Connector(tarn, env)
    connectors.append(c)
    c.wait_line(lambda l: l.startswith("[federation] boundary guardian ENABLED"))
    return c


def control(standin, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(standin.url + path, data=data, method=method,
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def cloud_call(cloud, method, service="svc", **extra):
    body = {"service": service, "method": method, "args": extra.pop("args", []), "from": "c1", "user": "u-other",
            "roles": [], "ws": "ws-c"}
    body.update(extra)
    return control(cloud, "POST", "/_standin/mesh/call", body)


def local_calls(local):
    """The call frames LOCAL received from the connector."""
    out = []
    for e in local.journal():
        if e.get("kind") == "ws" and e.get("dir") == "in" and e.get("type") == "text":
            frame = json.loads(e["text"])
            if frame.get("type") == "call":
                out.append(frame)
    return out


def log_bodies(standin, ws, log):
    return [base64.b64decode(e["bytes"]).decode() for e in control(standin, "GET", f"/_standin/logs/{ws}/{log}")["entries"]]


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def chain_heads(entries):
    """Checks every entry's prev_hash against the head before it; the heads, genesis first."""
    heads = [""]
    for body in entries:
        assert body["prev_hash"] == heads[-1]
        heads.append(hashlib.sha256((heads[-1] + canonical(body["record"])).encode()).hexdigest())
    return heads


def test_start_line_sessions_and_required_settings(tarn, standin, connectors):
    # Nothing listens on the default LOCAL address: every session ends at its first connect.
    env = {"FED_CLOUD_URL": f"ws://127.0.0.1:{standin.port}", "FED_CLOUD_WS": "ws-c", "RECONNECT_MS": "100",
           "FED_LOCAL_URL": None}
    c = Connector(tarn, env)
    connectors.append(c)
    c.wait_line(lambda l: l.startswith("[federation] LOCAL "))
    assert c.lines[0] == (f"[federation] LOCAL ws://127.0.0.1:8787/default -> CLOUD ws://127.0.0.1:{standin.port}/ws-c"
                          " | expose=[] replicate=[] guardian=off")
    first = c.wait_line(lambda l: l.startswith("[federation] session ended: "))
    assert first.endswith("; reconnecting")
    c.wait_line(lambda l: l.startswith("[federation] session ended: "), after=c.lines.index(first) + 1)

    for cloud_ws, message in [("", "FED_CLOUD_WS is required (the cloud ws-inst-<id>)"), (None, "FED_CLOUD_WS is required")]:
        r = tarn.run("federate", env={"FED_CLOUD_URL": "ws://127.0.0.1:1", "FED_CLOUD_WS": cloud_ws}, timeout=30)
        assert r.returncode != 0
        assert message in r.stderr
    r = tarn.run("federate", env={"FED_CLOUD_URL": "", "FED_CLOUD_WS": "x"}, timeout=30)
    assert r.returncode != 0 and "FED_CLOUD_URL is required (cloud mesh WS base)" in r.stderr


def test_exposes_local_services_and_carries_only_their_calls(tarn, meshes, fed_service, connectors):
    local, cloud = meshes
    c = Connector(tarn, fed_env(local, cloud, FED_EXPOSE=" svc,,missing "))
    connectors.append(c)
    c.wait_line(lambda l: "service(s) exposed into ws-c" in l)
    assert "[federation] exposed 'svc' UP (2 method(s))" in c.lines
    assert any(l.startswith("[federation] skip 'missing': not available on LOCAL yet (") for l in c.lines)
    assert "[federation] 1 service(s) exposed into ws-c" in c.lines
    cloud_id = c.wait_line(lambda l: l.startswith("[federation] CLOUD connected as ")).split()[4]

    registers = [json.loads(e["text"]) for e in cloud.journal()
                 if e.get("dir") == "in" and e.get("type") == "text" and '"register"' in e["text"]]
    assert len(registers) == 1
    service = registers[0]["service"]
    assert list(service) == ["id", "name", "config", "schema"]
    assert service["config"] == {"kind": "fed-test", "federated": True, "federation_peer": "default"}
    assert service["schema"] == ["echo", "secret"]

    reply = cloud_call(cloud, "echo", args=[1])
    assert reply["ok"] is True and reply["result"] == [1]
    reply = cloud_call(cloud, "nosuch")
    assert reply["ok"] is False and "unknown method" in json.dumps(reply)

    # A call delivered for a service the connector never exposed does not reach LOCAL.
    before = len(local_calls(local))
    reply = cloud_call(cloud, "echo", service="other", client=cloud_id)
    assert reply["ok"] is False
    assert reply["error"]["message"] == "federation: service 'other' is not exposed"
    assert len(local_calls(local)) == before


GUARDED = {
    "FED_EXPOSE": "svc", "FED_GUARDIAN": "1", "FED_GUARDIAN_ALLOW": "user:u-allowed",
    "FED_GUARDIAN_POLICY": '[{"phase":"post","method":"secret","decision":"redact"}]',
    "FED_GUARDIAN_REDACT": "token", "FED_GUARDIAN_AUDIT": "audit",
}


def test_guardian_checks_redacts_and_chains_its_audit_across_restarts(tarn, meshes, fed_service, connectors):
    local, cloud = meshes
    env = fed_env(local, cloud, **GUARDED)
    c = guarded(tarn, env, connectors)
    assert "[federation] audit-Log default/audit open (chain head: genesis)" in c.lines
    assert "[federation] boundary guardian ENABLED (identity allow-list: [user:u-allowed], audit-Log: audit)" in c.lines

    reply = cloud_call(cloud, "echo", args=[1])
    assert reply["ok"] is False and reply["error"]["message"] == IDENTITY_REFUSAL
    assert local_calls(local) == []
    reply = cloud_call(cloud, "secret", user="u-allowed")
    assert reply["ok"] is True and reply["result"] == {"ok": 1}

    entries = [json.loads(b) for b in log_bodies(local, "default", "audit")]
    assert [list(e) for e in entries] == [["record", "prev_hash"]] * 2
    assert [e["record"]["result_disposition"] for e in entries] == ["blocked", "redacted"]
    assert [e["record"]["decision"] for e in entries] == ["deny", "redact"]
    assert entries[1]["record"]["result_digest"] == hashlib.sha256(b'{"ok":1}').hexdigest()
    assert all(e["enc"] == "governance-audit-v1" for e in control(local, "GET", "/_standin/logs/default/audit")["entries"])
    heads = chain_heads(entries)

    # A restart after kill -9 reads the head back and continues the chain.
    c.kill()
    c = guarded(tarn, env, connectors)
    assert f"[federation] audit-Log default/audit open (chain head: …{heads[-1][-8:]})" in c.lines
    assert cloud_call(cloud, "echo", args=[2], user="u-allowed")["result"] == [2]

    # A refused append leaves the call answered and the head where it was.
    local.switch(logs_refuse_appends={"default/audit": 1})
    assert cloud_call(cloud, "echo", args=[3], user="u-allowed")["result"] == [3]
    c.wait_line(lambda l: l.startswith("[federation] audit append failed ("))
    assert cloud_call(cloud, "echo", args=[4], user="u-allowed")["result"] == [4]

    entries = [json.loads(b) for b in log_bodies(local, "default", "audit")]
    assert len(entries) == 4
    heads = chain_heads(entries)
    assert entries[3]["prev_hash"] == heads[3]
    assert [e["record"]["result_disposition"] for e in entries[2:]] == ["delivered", "delivered"]

    # The audit socket dropping ends the session like a lost link; the next one reopens the chain.
    local.switch(logs_close_on_append={"default/audit": 1})
    assert cloud_call(cloud, "echo", args=[5], user="u-allowed")["result"] == [5]
    closed = c.wait_line(lambda l: l == "[federation] session closed; reconnecting")
    c.wait_line(lambda l: l == f"[federation] audit-Log default/audit open (chain head: …{heads[-1][-8:]})",
                after=c.lines.index(closed))


@pytest.mark.parametrize("planted,why", [
    ({"body": json.dumps({"record": {"v": 1, "caller": "c9"}, "prev_hash": "0" * 64}), "enc": "governance-audit-v1"},
     "its prev_hash does not link to seq 1"),
    ({"body": "\x1b]0;garbage\x07", "enc": "governance-audit-v1"},
     "its body is not an audit entry (a record and a prev_hash)"),
])
def test_a_planted_last_audit_entry_stops_the_chain(tarn, meshes, fed_service, connectors, planted, why):
    local, cloud = meshes
    env = fed_env(local, cloud, **GUARDED)
    c = guarded(tarn, env, connectors)
    assert "[federation] audit chain of default/audit: head genesis after seq 0" in c.lines
    r = tarn.run("federate", "status")
    assert r.returncode == 0 and r.stdout.startswith("audit chain of default/audit: head genesis after seq 0 — "), r
    assert cloud_call(cloud, "echo", args=[1], user="u-allowed")["result"] == [1]
    assert len(log_bodies(local, "default", "audit")) == 1
    c.kill()

    control(local, "POST", "/_standin/logs/default/audit", {"entries": [planted]})
    c = guarded(tarn, env, connectors)
    assert (f"[federation] audit chain of default/audit is broken at seq 2 ({why}); it is not extended — the guardian "
            "enforces WITHOUT an audit trail until it is repaired") in c.lines, c.lines
    # Calls are still checked and answered; nothing is chained to the planted entry.
    assert cloud_call(cloud, "echo", args=[2], user="u-allowed")["result"] == [2]
    assert cloud_call(cloud, "echo", args=[3])["error"]["message"] == IDENTITY_REFUSAL
    assert len(log_bodies(local, "default", "audit")) == 2
    r = tarn.run("federate", "status")
    assert r.returncode == 1, r
    assert r.stdout.startswith(f"audit chain of default/audit is BROKEN at seq 2 ({why}) — not extended; found "), r


# (environment over GUARDED, method called by u-allowed, the failure or result it gets, the
# record's decision, reason and disposition, whether LOCAL saw the call)
DISPOSITIONS = [
    ({"FED_GUARDIAN_POLICY": '[{"phase":"post","method":"echo","decision":"redact"}]'}, "echo",
     {"error": "policy:redact"}, ("redact", "policy:redact", "redacted"), True),
    ({"FED_GUARDIAN_POLICY": ""}, "secret",
     {"result": {"ok": 1}}, ("allow", "no matching rule", "redacted"), True),
    ({"FED_GUARDIAN_POLICY": '[{"method":"sec*","caller":"*","decision":"require_approval"}]'}, "secret",
     {"error": "policy:require_approval"}, ("require_approval", "policy:require_approval", "pending_approval"), False),
    ({"FED_GUARDIAN_POLICY": '[{"phase":"post","decision":"deny","reason":"withheld"}]'}, "secret",
     {"error": "withheld"}, ("deny", "withheld", "redacted"), True),
    ({"FED_GUARDIAN_POLICY": "", "FED_GUARDIAN_REDACT": ""}, "secret",
     {"result": {"ok": 1, "token": "t"}}, ("allow", "no matching rule", "delivered"), True),
    ({"FED_GUARDIAN_ALLOW": ""}, "secret",
     {"error": "identity 'c1' (user 'u-allowed') not authorized locally (cloud-attested, locally re-checked)"},
     ("deny", None, "blocked"), False),
]


@pytest.mark.parametrize("extra,method,answer,record,reached", DISPOSITIONS)
def test_guardian_dispositions(tarn, meshes, fed_service, connectors, extra, method, answer, record, reached):
    local, cloud = meshes
    c = Connector(tarn, fed_env(local, cloud, **dict(GUARDED, **extra)))
    connectors.append(c)
    c.wait_line(lambda l: l.startswith("[federation] boundary guardian ENABLED"))
    reply = cloud_call(cloud, method, args=[7], user="u-allowed")
    if "error" in answer:
        assert reply["ok"] is False and reply["error"]["message"] == answer["error"]
    else:
        assert reply["ok"] is True and reply["result"] == answer["result"]
    assert bool(local_calls(local)) == reached
    [entry] = [json.loads(b)["record"] for b in log_bodies(local, "default", "audit")]
    decision, reason, disposition = record
    assert entry["decision"] == decision
    assert entry["reason"] == (reason or answer["error"])
    assert entry["result_disposition"] == disposition
    assert entry["phase"] == ("post" if reached else "pre")
    assert ("result_digest" in entry) == reached


def test_replication_copies_every_entry_once_in_order_across_a_cut(tarn, meshes, connectors):
    local, cloud = meshes
    c = Connector(tarn, fed_env(local, cloud, FED_REPLICATE="app:cloud-app"))
    connectors.append(c)
    c.wait_line(lambda l: l == "[federation] replicating 1 log(s) UP")
    control(local, "POST", "/_standin/logs/default/app", {"entries": [{"body": f"e{i}"} for i in range(50)]})
    c.wait_line(lambda l: "[ws-c/cloud-app total 50]" in l)
    cloud.switch(logs_close_on_append={"ws-c/cloud-app": 1})
    control(local, "POST", "/_standin/logs/default/app", {"entries": [{"body": f"e{i}"} for i in range(50, 100)]})
    c.wait_line(lambda l: l.startswith("[federation] replication 'app' ended: ") or
                l == "[federation] replication 'app' closed; reconnecting")
    c.wait_line(lambda l: "(resume after seq " in l and not l.endswith("(resume after seq 0)"))

    end = time.time() + 60
    while time.time() < end and len(log_bodies(cloud, "ws-c", "cloud-app")) < 100:
        time.sleep(0.1)
    time.sleep(0.5)
    assert log_bodies(cloud, "ws-c", "cloud-app") == [f"e{i}" for i in range(100)]
