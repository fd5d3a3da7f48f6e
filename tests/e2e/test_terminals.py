"""Terminals driven through the mesh stand-in by an interact caller: output in the terminal's log
(whole characters across reads, the size after a resize, one exit record), the stop that leaves no
shell behind, a shell that exits by itself, and a terminal sealed under the viewer's key."""

import base64
import json
import os
import re
import subprocess
import time

from test_daemon import device_pubkey_hex
from test_machine import client_of, connected, daemons, inject, login, wait_for  # noqa: F401

import e2e_box

MACHINE = "tarnkit-machine-m-1"
MEMBER = {"user": "m@x", "ws": "ws-1", "roles": ["ws-role:member"]}


def call(standin, method, args):
    client = wait_for(lambda: client_of(standin, "ws-1"))
    status, reply = inject(standin, service=MACHINE, method=method, args=[args], client=client, timeout=20, **MEMBER)
    assert status == 200, reply
    return reply


def result(reply):
    assert reply["ok"] is True, reply
    return reply["result"]


def records(standin, term):
    got = standin._control("GET", f"/_standin/logs/ws-1/{term}")["entries"]
    return [(e["enc"], base64.b64decode(e["bytes"])) for e in got]


def frames(standin, term):
    return [json.loads(b) for _, b in records(standin, term)]


def text(standin, term):
    return "".join(f.get("data", "") for f in frames(standin, term))


def shell_pid(standin, term):
    call(standin, "terminalWrite", {"sessionId": term, "data": "echo shell=$$\n"})
    m = wait_for(lambda: re.search(r"shell=(\d+)", text(standin, term)))
    return int(m.group(1))


def session_processes(sid):
    r = subprocess.run(["pgrep", "-s", str(sid)], capture_output=True, text=True)
    return r.stdout.split()


def started(tarn, standin, daemons):  # noqa: F811
    login(tarn, standin)
    d = daemons({"SHELL": "/bin/bash"})
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    return d


def test_output_resize_and_stop(tarn, standin, daemons):  # noqa: F811
    d = started(tarn, standin, daemons)
    term = result(call(standin, "terminalStart", {"cols": 80, "rows": 24}))
    assert list(term) == ["success", "sessionId"] and term["success"] is True
    term = term["sessionId"]
    assert re.fullmatch(r"term-[0-9a-f]+", term), term

    write = call(standin, "terminalWrite", {"sessionId": term, "data": "printf '\\xc3\\xa9%.0s' $(seq 5000); echo; stty size\n"})
    assert result(write) == {"success": True}
    assert wait_for(lambda: re.search("é{5000}\r?\n24 80", text(standin, term)), 120), text(standin, term)[-300:]
    assert "\ufffd" not in text(standin, term)

    assert result(call(standin, "terminalResize", {"sessionId": term, "cols": 100, "rows": 30})) == {"success": True}
    call(standin, "terminalWrite", {"sessionId": term, "data": "stty size\n"})
    assert wait_for(lambda: "30 100" in text(standin, term)), text(standin, term)[-300:]

    pid = shell_pid(standin, term)
    assert result(call(standin, "terminalStop", {"sessionId": term})) == {"success": True}
    assert wait_for(lambda: frames(standin, term)[-1] == {"exit": True})
    time.sleep(0.3)
    assert [f for f in frames(standin, term) if "exit" in f] == [{"exit": True}]
    assert frames(standin, term)[-1] == {"exit": True}
    assert wait_for(lambda: not session_processes(pid)), session_processes(pid)
    gone = call(standin, "terminalWrite", {"sessionId": term, "data": "ls\n"})
    assert gone["ok"] is False and gone["error"]["message"] == f"no such terminal '{term}'"
    assert result(call(standin, "terminalStop", {"sessionId": term})) == {"success": True}
    assert result(call(standin, "terminalReattach", {"sessionId": "term-none"})) == {
        "success": True, "sessionId": "term-none", "alive": False, "e2eGrantId": None, "e2eKeys": None}
    # A viewer below interact is refused before anything starts.
    client = client_of(standin, "ws-1")
    status, refused = inject(standin, service=MACHINE, method="terminalStart", args=[{}], client=client,
                             user="v@x", ws="ws-1", roles=["ws-role:viewer"])
    assert refused["ok"] is False and "'terminalStart' requires 'interact'" in refused["error"]["message"]
    assert d.stop() == 0


def test_a_shell_that_exits_by_itself(tarn, standin, daemons):  # noqa: F811
    d = started(tarn, standin, daemons)
    term = result(call(standin, "terminalStart", {}))["sessionId"]
    pid = shell_pid(standin, term)
    call(standin, "terminalWrite", {"sessionId": term, "data": "exit\n"})
    assert wait_for(lambda: frames(standin, term)[-1] == {"exit": True}), frames(standin, term)
    time.sleep(0.3)
    assert sum(1 for f in frames(standin, term) if "exit" in f) == 1
    # Reaped: neither running nor left as a zombie.
    assert wait_for(lambda: subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], capture_output=True).returncode != 0)
    again = result(call(standin, "terminalReattach", {"sessionId": term}))
    assert again["alive"] is True and again["e2eGrantId"] is None
    assert result(call(standin, "terminalStop", {"sessionId": term})) == {"success": True}
    assert result(call(standin, "terminalReattach", {"sessionId": term}))["alive"] is False
    assert d.stop() == 0


def test_sealed_terminal(tarn, standin, daemons):  # noqa: F811
    d = started(tarn, standin, daemons)
    pub = bytes.fromhex(wait_for(lambda: os.path.exists(os.path.join(tarn.home, "device-identity.key"))
                                 and device_pubkey_hex(tarn.home)))
    key = os.urandom(32)
    keys = {e2e_box.fingerprint(pub): base64.b64encode(
        e2e_box.wrap(pub, key, "tarnkit/e2ee/session-dek/v1:g1")).decode()}

    refused = call(standin, "terminalStart", {"e2eKeys": keys})
    assert refused["error"]["message"] == "terminalStart: e2eKeys supplied without e2eGrantId"
    empty = call(standin, "terminalStart", {"e2eKeys": {}, "e2eGrantId": "g1"})
    assert empty["error"]["message"] == "terminalStart: e2eKeys is empty or malformed."

    term = result(call(standin, "terminalStart", {"e2eKeys": keys, "e2eGrantId": "g1"}))["sessionId"]
    again = result(call(standin, "terminalReattach", {"sessionId": term}))
    assert again == {"success": True, "sessionId": term, "alive": True, "e2eGrantId": "g1", "e2eKeys": keys}
    call(standin, "terminalWrite", {"sessionId": term, "data": "echo sealed-$((6*7))\n"})

    def opened():
        out = []
        for enc, body in records(standin, term):
            assert enc == "e2e"
            try:
                json.loads(body)
                raise AssertionError("a sealed record parses as JSON")
            except ValueError:
                pass
            out.append(json.loads(e2e_box.open_box(key, body, f"ws-1/{term}")))
        return out

    assert wait_for(lambda: "sealed-42\r" in "".join(f.get("data", "") for f in opened())), opened()
    assert result(call(standin, "terminalStop", {"sessionId": term})) == {"success": True}
    assert wait_for(lambda: opened()[-1] == {"exit": True})
    assert d.stop() == 0
