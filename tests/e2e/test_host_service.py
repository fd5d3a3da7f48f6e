"""The host service on the mesh, on a throwaway host (tests/standins/hostroot): a daemon run as root
with hosting on, logged in to a stand-in server started inside the same namespace, registers the
enrollment service; calls injected through the mesh stand-in reach the enrollment surface and the
machine's eight admin host methods, which manage tenancies whose accounts the installed helper made."""

import json
import os

import pytest

from conftest import TARN
from test_daemon import jwt
from test_host_helper import PY, STANDINS, host, wait_for  # noqa: F401 (`host` is the module's throwaway host)

TARN = os.path.abspath(TARN)
STATE = "/root/h"
WRAPPER = "/root/helper-log.sh"
HELPER_LOG = "/root/helper.log"
MACHINE = "tarnkit-machine-m-1"
ENROLL = "tarnkit-host-m-1-enroll"
ADMIN = {"user": "u1", "ws": "ws1", "roles": ["ws-role:owner"]}
ACCOUNTS = ("tarnkit-ws1-aaaaaaaa", "tarnkit-ws1-bbbbbbbb")
NOT_OFFERING = "this computer is not offering hosting (`tarn provider enable` to turn it on)"

# Reaches the stand-in's control surface from inside the namespace, where it listens.
CONTROL = r"""
import json, sys, urllib.error, urllib.request
method, url, body = sys.argv[1:4]
req = urllib.request.Request(url, data=body.encode() if body else None, method=method,
                             headers={"content-type": "application/json"})
try:
    with urllib.request.urlopen(req, timeout=90) as r:
        print(json.dumps([r.status, json.loads(r.read())]))
except urllib.error.HTTPError as e:
    print(json.dumps([e.code, None]))
"""


class Hosting:
    """The stand-in server and the daemon inside the throwaway host, with the helper installed."""

    def __init__(self, host):
        self.host = host
        ready = host.ask({"op": "spawn", "id": "standin", "argv": [PY, os.path.join(STANDINS, "server.py")],
                          "user": None})
        self.url = f"http://127.0.0.1:{json.loads(ready['line'])['port']}"
        self.pid = None
        self.runs = 0

    def put(self, path, text):
        rc, out, err = self.host.run("sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1"', "sh", path, input=text)
        assert rc == 0, err

    def control(self, method, path, body=None):
        out = self.host.ok(PY, "-c", CONTROL, method, self.url + path, "" if body is None else json.dumps(body))
        status, reply = json.loads(out)
        assert status == 200, (path, status)
        return reply

    def call(self, method, args=(), service=MACHINE, **who):
        return self.control("POST", "/_standin/mesh/call",
                            {"service": service, "method": method, "args": list(args), "timeout": 60, **who})

    def ok(self, method, args=(), service=MACHINE, **who):
        reply = self.call(method, args, service, **who)
        assert reply["ok"] is True, (method, reply)
        return reply["result"]

    def error(self, method, args=(), service=MACHINE, **who):
        reply = self.call(method, args, service, **who)
        assert reply["ok"] is False, (method, reply)
        return reply["error"]["message"]

    def log(self):
        return self.host.ok("cat", self.log_path).splitlines()

    def start(self, token_claims, program=TARN, wait_line="connected (ws1)", env=None):
        if self.pid:
            # A test that failed before its stop left its daemon serving, which would turn this one away.
            self.stop(must_run=False)
        self.put(f"{STATE}/credentials.json", json.dumps({"server": self.url, "token": jwt(token_claims)}))
        self.runs += 1
        self.log_path = f"/root/daemon-{self.runs}.log"
        env = {"HOME": "/root", "TARN_HOME": STATE, "TARNKIT_MACHINE_ID": "m-1",
               "TARN_HOST_HELPER": WRAPPER, "TARN_DEPLOY_LEDGER": "", **(env or {})}
        r = self.host.ask({"op": "run", "user": None, "input": None, "env": env, "argv": [
            "sh", "-c", 'exec "$1" __daemon_serve >/dev/null 2>"$2" </dev/null & echo $!', "sh", program, self.log_path]})
        assert r["rc"] == 0, r
        self.pid = r["out"].strip()
        wait_for(lambda: any(wait_line in line for line in self.log()),
                 lambda: f"no {wait_line!r} in the log: {self.log()}")

    def stop(self, must_run=True):
        rc, _, err = self.host.run("kill", self.pid)
        assert rc == 0 or not must_run, err
        self.host.ok("sh", "-c", 'while kill -0 "$1" 2>/dev/null; do sleep 0.1; done', "sh", self.pid)
        self.pid = None

    def registrations(self):
        return [json.loads(e["text"])["service"] for e in self.control("GET", "/_standin/journal")
                if e.get("kind") == "ws" and e.get("dir") == "in" and "text" in e
                and json.loads(e["text"]).get("type") == "register"]

    def helper_verbs(self):
        rc, out, _ = self.host.run("cat", HELPER_LOG)
        return out.split() if rc == 0 else []

    def rows(self):
        return json.loads(self.host.ok("cat", f"{STATE}/host/tenants.json"))["tenants"]


@pytest.fixture(scope="module")
def hosting(host):
    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    # Every helper run the daemon makes is written down, then handed to the installed helper.
    h = Hosting(host)
    h.put(WRAPPER, f'#!/bin/sh\necho "$2" >> {HELPER_LOG}\nexec /usr/local/lib/tarn/tarn-hostd "$@"\n')
    host.ok("chmod", "0755", WRAPPER)
    for account in ACCOUNTS:
        assert host.helper("ensure-user", account)[0] == 0
        # Marked idle-stopped, the host supervisor leaves them down for the calls below to see.
        assert host.helper("write-file", account, f"/home/{account}/.tarn/idle-stopped", "600", input="1\n")[0] == 0
    yield h
    if h.pid:
        h.host.run("kill", h.pid)
    host.ask({"op": "close", "id": "standin"})


def row(workspace, account, by, state="active"):
    return {"workspace": workspace, "osUser": account, "machineId": f"m-{account}", "state": state,
            "createdAt": 1, "createdBy": by, "accountCreatedByHost": True}


def test_the_host_service_on_both_surfaces(hosting):
    h = hosting
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user"}))
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": [
        row("ws1", ACCOUNTS[0], "u2"), row("ws1", ACCOUNTS[1], "u3")]}))
    h.start({"sub": "u1", "workspace": "ws1"})
    wait_for(lambda: f"[host] offering hosting — enrollment service {ENROLL} is live" in h.log(), "no offering line")
    # The supervisor's start pass asks the helper too; the helper runs below are the calls' own.
    wait_for(lambda: "[host] supervising 2 tenant(s); restarted 0 at startup" in h.log(), "no supervising line")
    enroll = [s for s in h.registrations() if s["id"] == ENROLL]
    assert len(enroll) == 1
    assert enroll[0]["name"] == "Tarnkit Host enrollment (m-1)"
    assert enroll[0]["config"] == {"type": "tarnkit-host", "surface": "enroll", "hostId": "m-1", "label": None,
                                   "platform": "linux", "arch": enroll[0]["config"]["arch"], "wakeable": True,
                                   "visibility": "public"}
    assert enroll[0]["schema"] == ["hostInfo", "createTenant", "provisionTail", "provisionCancel", "tenantStatus",
                                   "suspendTenant", "resumeTenant", "removeTenant"]
    assert h.ok("getMachineInfo", **ADMIN)["metadata"]["hosting"]["enabled"] is True

    # The enrollment surface answers anyone, and only its own methods.
    info = h.ok("hostInfo", service=ENROLL, user="anonymous")
    assert (info["mayEnroll"], info["refusal"]) == (False, "enrollment requires an authenticated mesh identity")
    assert info["methods"] == enroll[0]["schema"]
    info = h.ok("hostInfo", service=ENROLL, user="u1")
    assert (info["mayEnroll"], info["tenantCount"], "refusal" in info) == (True, 2, False)
    assert h.error("setHostOrg", [{"org": "acme"}], service=ENROLL, user="u1") == (
        "'setHostOrg' is not available on the enrollment surface")
    assert "org" not in json.loads(h.host.ok("cat", f"{STATE}/host/config.json"))
    assert h.error("frob", service=ENROLL, user="u1") == "'frob' is not available on the enrollment surface"
    assert h.error("frob", **ADMIN).startswith("Access denied: 'frob' is not an authorized machine method")
    assert h.error("hostInfo", **ADMIN).startswith("Access denied: 'hostInfo' is not an authorized machine method")
    assert h.error("tenantStatus", [[1]], service=ENROLL, user="u1") == "tenantStatus requires {workspace}"

    # The machine surface acts as the host's owner.
    assert h.error("tenantStatus", [{"workspace": "ws1"}], **ADMIN) == (
        'workspace ws1 has several machines on this host — say whose with {user: "<mesh user>"} '
        "(listTenants shows them)")
    u2 = {"workspace": "ws1", "user": "u2"}
    status = h.ok("tenantStatus", [u2], **ADMIN)
    assert (status["osUser"], status["daemon"], status["accountCreatedByHost"]) == (ACCOUNTS[0], {"running": False}, True)
    assert h.ok("suspendTenant", [u2], **ADMIN)["state"] == "suspended"
    assert h.helper_verbs()[-1] == "stop-daemon"
    assert h.ok("removeTenant", [u2], **ADMIN) == {"removed": "ws1", "destroyed": False}
    assert [r["state"] for r in h.rows()] == ["removed", "active"]
    before = h.helper_verbs()
    assert h.error("resumeTenant", [u2], **ADMIN) == (
        "the tenancy for ws1 was removed — its account and home are retained, but it must be re-enrolled (resuming "
        "it would restore a tenancy that never re-passed this host's enrollment policy)")
    assert h.helper_verbs() == before

    # Another workspace's caller may neither see nor destroy the tenancy; nothing reaches the helper.
    assert h.error("removeTenant", [{"workspace": "ws1", "destroy": True}], service=ENROLL, user="u4",
                   ws="ws2") == "not your tenant"
    assert h.helper_verbs() == before
    assert h.host.run("getent", "passwd", ACCOUNTS[0])[0] == 0

    cleared = h.ok("setHostOrg", [{"org": "  "}], **ADMIN)
    assert (cleared["org"], cleared["admitsNobody"], cleared["existingTenants"]) == (None, True, 1)
    assert h.ok("setHostOrg", [{"org": "@Acme"}], **ADMIN)["org"] == "acme"
    assert json.loads(h.host.ok("cat", f"{STATE}/host/config.json"))["org"] == "acme"
    machine = h.ok("getMachineInfo", **ADMIN)
    assert machine["metadata"]["hosting"]["org"] == "acme"

    accounts = h.ok("listHostAccounts", **ADMIN)
    assert accounts["enumerated"] is True
    assert {"osUser": ACCOUNTS[0], "kind": "retained", "workspace": "ws1"} in accounts["accounts"]
    assert {"osUser": ACCOUNTS[1], "kind": "live"} in accounts["accounts"]
    assert h.error("destroyHostAccount", [{"osUser": ACCOUNTS[0]}], **ADMIN).startswith(
        f'"{ACCOUNTS[0]}" is a retained tombstone for workspace "ws1", not an orphan.')
    assert h.host.run("getent", "passwd", ACCOUNTS[0])[0] == 0
    h.stop()

    # Without an owner nobody administers the host, not even the machine surface's caller.
    h.start({"workspace": "ws1"})
    assert h.ok("listTenants", **ADMIN) == {"tenants": [], "admin": False}
    assert h.error("listHostAccounts", **ADMIN) == "only this host's administrator may list its accounts"
    h.stop()

    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": False, "provider": "os-user"}))
    registered = len([s for s in h.registrations() if s["id"] == ENROLL])
    h.start({"sub": "u1", "workspace": "ws1"})
    assert h.error("listTenants", **ADMIN) == NOT_OFFERING
    assert h.ok("getMachineInfo", **ADMIN)["metadata"]["hosting"]["enabled"] is False
    assert len([s for s in h.registrations() if s["id"] == ENROLL]) == registered
    assert not any("offering hosting" in line for line in h.log())
    h.stop()
