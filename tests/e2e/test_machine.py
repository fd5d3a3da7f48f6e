"""The daemon's machine service on the stand-in's mesh: registration of the machine service and its
companions for every served workspace, inbound calls, the reconnect and collision rules, and
`credential_reload` recycling the links."""

import json
import os
import re
import time

import pytest

from conftest import SLOW_START
from harness import post_json
from test_daemon import Daemon, device_pubkey_hex, jwt, write_credentials

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def connected(d, ws):
    pattern = re.compile(rf"^\[tarnkit:machine\] {STAMP} connected \({re.escape(ws)}\)$")
    return any(pattern.match(line) for line in d.lines())


@pytest.fixture
def daemons(tarn, tmp_path):
    started = []

    def start(env=None):
        e = {"TARNKIT_MACHINE_ID": "m-1"}
        e.update(env or {})
        d = Daemon(tarn, tmp_path, env=e, name=f"d{len(started)}")
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


def login(tarn, standin, attached=()):
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "u1", "workspace": "ws-1"}))
    for ws in attached:
        os.makedirs(os.path.join(tarn.home, "workspaces"), exist_ok=True)
        with open(os.path.join(tarn.home, "workspaces", f"{ws}.json"), "w") as f:
            json.dump({"server": standin.url, "token": jwt({"sub": "u1", "workspace": ws})}, f)


def wait_for(cond, limit=SLOW_START):
    end = time.time() + limit
    while time.time() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    return cond()


def ws_frames(standin, path, direction="in"):
    out = []
    for e in standin.journal():
        if e.get("kind") == "ws" and e.get("path") == path and e.get("dir") == direction and "text" in e:
            try:
                out.append((e["t"], json.loads(e["text"])))
            except ValueError:
                pass
    return out


def of_type(frames, kind):
    return [(t, f) for t, f in frames if f.get("type") == kind]


def mesh_state(standin):
    return standin._control("GET", "/_standin/mesh/state")


def client_of(standin, ws):
    for c in mesh_state(standin)["clients"]:
        if c["workspace"] == ws:
            return c["client_id"]
    return None


def inject(standin, **body):
    # The stand-in holds the call for its own window (`timeout`, 10 s unless given); the HTTP request
    # outwaits that window, so that a slow answer comes back as the stand-in's time-out, not a socket's.
    return post_json(standin.url + "/_standin/mesh/call", body, timeout=body.get("timeout", 10) + 30)


def incidents(home):
    try:
        with open(os.path.join(home, "incidents.json")) as f:
            return {e["cause"]: e for e in json.load(f)["incidents"]}
    except (OSError, ValueError):
        return {}


@pytest.mark.parametrize("no_agents", [False, True])
def test_registration_calls_and_credential_reload(tarn, standin, daemons, no_agents):
    login(tarn, standin, attached=["ws-2"] if not no_agents else [])
    d = daemons({"TARN_NO_AGENTS": "1"} if no_agents else None)
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    assert "[tarnkit] machine service supervisor started (workspace ws-1)" in d.lines()
    registers = wait_for(lambda: (lambda r: r if len(r) >= 3 else None)(of_type(ws_frames(standin, "/ws-1/ws"),
                                                                                  "register")))
    services = [f["service"] for _, f in registers]
    assert [s["id"] for s in services] == ["tarnkit-machine-m-1", "tarnkit-channels-m-1", "project-tools-m-1"]
    machine = services[0]
    assert list(machine) == ["id", "name", "config", "schema"]
    planes = machine["config"]["planes"]
    assert len(planes) == (9 if no_agents else 10) and (planes[-1] == "agent") != no_agents
    assert len(machine["schema"]) == 77
    assert machine["config"]["devicePubkey"] == device_pubkey_hex(tarn.home)
    if no_agents:
        assert d.stop() == 0
        return

    assert wait_for(lambda: connected(d, "ws-2")), d.lines()
    assert "[tarnkit:machine] serving attached workspace ws-2 (agents + commands)" in d.lines()
    assert of_type(ws_frames(standin, "/ws-2/ws"), "connect")

    client = wait_for(lambda: client_of(standin, "ws-1"))
    cases = [
        ("tarnkit-machine-m-1", "frob", "Access denied: 'frob' is not an authorized machine method"),
        ("tarnkit-machine-m-1", "send", "channels 'send' is retired (#0400). It belonged to the v1 channel plane"),
        ("no-such-service", "frob", "Access denied: 'frob' is not an authorized machine method"),
        ("project-tools-m-1", "gitLog", "gitLog: 'session' is required"),
    ]
    for service, method, error in cases:
        status, reply = inject(standin, service=service, method=method, args=[], client=client, user="u1")
        assert status == 200 and reply["ok"] is False and reply["error"]["message"].startswith(error), reply

    before = {ws: len(of_type(ws_frames(standin, f"/{ws}/ws"), "connect")) for ws in ("ws-1", "ws-2")}
    reload_at = time.time()
    assert d.call({"cmd": "credential_reload"}) == {"ok": True, "cycled": ["ws-1", "ws-2"]}
    for ws in ("ws-1", "ws-2"):
        again = wait_for(lambda: (lambda c: c if len(c) > before[ws] else None)(
            of_type(ws_frames(standin, f"/{ws}/ws"), "connect")))
        assert again, ws
        # The link waits its 2 s step before dialling again; how late a loaded machine gets round to
        # the dial is not the daemon's to promise.
        assert 1.5 <= again[-1][0] - reload_at < 60, ws
    assert incidents(tarn.home)["mesh.link.dropped"]["count"] >= 2
    assert d.call({"cmd": "ping"})["ok"] is True
    assert d.stop() == 0


def test_refusals_back_off_and_a_companion_recovers(tarn, standin, daemons):
    login(tarn, standin)
    standin.switch(mesh_connect_script=[{"refuse": "token expired"}, {"refuse": "token expired"}, "cut",
                                        {"refuse": "token expired"}, "accept"],
                   mesh_register_fail={"prefix": "project-tools-", "times": 1})
    d = daemons()
    assert wait_for(lambda: connected(d, "ws-1"), 120), d.lines()
    times = [t for t, _ in of_type(ws_frames(standin, "/ws-1/ws"), "connect")]
    assert len(times) == 5
    gaps = [b - a for a, b in zip(times, times[1:])]
    # The waits the daemon chose, as it logged them: doubling over refusals, back to the first step
    # after a cut. Each dial came no sooner than its wait; how much later a loaded machine got round
    # to it is the machine's, so wall time bounds it only generously.
    retry = re.compile(r"^\[tarnkit:machine\] \S+ connect failed: .*; retrying in (\d+)s$")
    chosen = [int(m.group(1)) for m in map(retry.match, d.lines()) if m]
    assert chosen == [2, 4, 2, 8], d.lines()
    for gap, want in zip(gaps, chosen):
        assert want - 0.2 <= gap < want + 60, gaps
    found = incidents(tarn.home)
    assert found["mesh.connect.rejected"]["count"] == 3 and found["mesh.connect.rejected"]["severity"] == "BROKEN"
    assert found["mesh.connect.failed"]["count"] == 1
    assert any(re.match(r"^\[tarnkit:machine\] \S+ connect failed: connect rejected: token expired; retrying in 8s$",
                        line) for line in d.lines())

    recovered = ("[tarnkit:project-tools] register RECOVERED on retry 1 — project tools unavailable this connection "
                 "no longer applies")
    assert wait_for(lambda: recovered in d.lines()), d.lines()
    assert any(line.startswith("[tarnkit:project-tools] register failed: ") and
               line.endswith("; project tools unavailable this connection") for line in d.lines())
    assert incidents(tarn.home)["service.register.failed"]["count"] == 1
    assert d.stop() == 0


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status", "rb") as f:
        for line in f:
            if line.startswith(field.encode() + b":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def test_a_relay_message_past_any_mesh_frame_drops_the_link_unread(tarn, standin, daemons):
    login(tarn, standin)
    d = daemons({"TARN_NO_AGENTS": "1"})
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    client = wait_for(lambda: client_of(standin, "ws-1"))
    assert wait_for(lambda: of_type(ws_frames(standin, "/ws-1/ws"), "register"))
    connects = len(of_type(ws_frames(standin, "/ws-1/ws"), "connect"))
    idle = memory_kib(d.pid, "VmRSS")
    # The peak from here on is what the message costs.
    with open(f"/proc/{d.pid}/clear_refs", "w") as f:
        f.write("5")

    size = 64 << 20
    standin._control("POST", "/_standin/mesh/send", {"client": client, "big": size})
    refused = f"inbound message of {size} bytes exceeds the "
    assert wait_for(lambda: any(refused in line for line in d.lines())), d.lines()[-10:]
    # Dropped like any other lost link, and made again.
    assert wait_for(lambda: len(of_type(ws_frames(standin, "/ws-1/ws"), "connect")) > connects), d.lines()[-10:]
    assert wait_for(lambda: client_of(standin, "ws-1") not in (None, client))
    peak = memory_kib(d.pid, "VmHWM")
    assert peak - idle < 16 * 1024, (idle, peak)
    assert d.call({"cmd": "ping"})["ok"] is True


def test_a_daemon_started_after_one_killed_outright_registers_on_its_first_link(tarn, standin, daemons, tmp_path):
    # With a session whose agent is in a turn, as a user's daemon is when it is killed.
    from test_pi import pi_daemon, pi_session, send
    d, _ = pi_daemon(tarn, standin, daemons, tmp_path)
    sid = pi_session(standin, tmp_path, "killed")
    send(standin, sid, "SLOW")
    machine = "tarnkit-machine-m-1"
    assert wait_for(lambda: (mesh_state(standin)["services"].get(machine) or {}).get("presence") == "PRESENT")
    old = client_of(standin, "ws-1")
    d.proc.kill()
    d.proc.wait()
    # The server lets go of the dead link as its socket closes.
    assert wait_for(lambda: machine not in mesh_state(standin)["services"]), mesh_state(standin)["services"]
    connects = len(of_type(ws_frames(standin, "/ws-1/ws"), "connect"))
    d2, _ = pi_daemon(tarn, standin, daemons, tmp_path)
    # Nothing the killed daemon left (a lock, a claim, its agent, its socket) holds the next one back:
    # its first link registers the machine service, with no back-off and no second try.
    assert wait_for(lambda: (mesh_state(standin)["services"].get(machine) or {}).get("presence") == "PRESENT"), \
        d2.lines()[-20:]
    assert client_of(standin, "ws-1") != old
    assert len(of_type(ws_frames(standin, "/ws-1/ws"), "connect")) == connects + 1, d2.lines()
    assert not any("reconnecting" in line or "retrying in" in line for line in d2.lines()), d2.lines()

    # A server that reaps the dead link late drops the new registration with it: the first audit,
    # soon after the registration, finds it gone and announces it again on the same link.
    standin.switch(mesh_late_reap_ms=1500)
    d2.proc.kill()
    d2.proc.wait()
    d3, _ = pi_daemon(tarn, standin, daemons, tmp_path)
    assert wait_for(lambda: any(f"re-announced '{machine}'" in line for line in d3.lines()), 40), d3.lines()[-20:]
    assert wait_for(lambda: (mesh_state(standin)["services"].get(machine) or {}).get("presence") == "PRESENT")
    assert len(of_type(ws_frames(standin, "/ws-1/ws"), "connect")) == connects + 2, d3.lines()
