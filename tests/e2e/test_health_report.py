"""The machine's health report on its mesh connection: sent right after registration, not again
while nothing changes, and at once on the next connection, carrying the exec engine's counters."""

import time

from test_machine import client_of, daemons, inject, login, of_type, wait_for, ws_frames  # noqa: F401 (a fixture)
from test_machine_methods import ok
from test_issue_verify import ROOMY

MEMBER = {"user": "m@x", "ws": "ws-1", "roles": ["ws-role:member"]}


def health_frames(standin):
    return [f for _, f in of_type(ws_frames(standin, "/ws-1/ws"), "health")]


def registered(standin):
    return [f for _, f in of_type(ws_frames(standin, "/ws-1/ws"), "register")]


def test_health_is_reported_once_per_connection_while_nothing_changes(tarn, daemons, standin):
    login(tarn, standin)
    # Thresholds no box reaches: the pressure level cannot change on a busy machine, which would send
    # a report of its own inside the quiet minute below.
    d = daemons(dict(ROOMY, TARN_EXEC_LOG_TTL_SECS="7200"))
    first = wait_for(lambda: health_frames(standin))
    assert first, "no health report after registration"
    frame = first[0]
    assert list(frame) == ["type", "service_id", "health"]
    assert frame["service_id"] == "tarnkit-machine-m-1"
    h = frame["health"]
    # The exec engine runs from the start.
    assert h["serving"] is True and h["impl"] == "connector" and h["platform"] == "linux"
    # The probe reads this box: swap (none here reads as fine), RAM and free space all answer.
    assert h["pressure"] in ("CLEAR", "TIGHT", "SATURATED"), h
    assert h["pressureWhy"].startswith(h["pressure"] + " — "), h
    assert h["pressureSafeToStartHeavyWork"] is (h["pressure"] != "SATURATED")
    assert (h["liveExecs"], h["idemRecords"], h["logTTLMs"]) == (0, 0, 7_200_000), h
    assert any(f.get("service", {}).get("id") == "tarnkit-machine-m-1" for f in registered(standin))

    def call(method, options=None):
        status, reply = inject(standin, service="tarnkit-machine-m-1", method=method,
                               args=[] if options is None else [options], client=client_of(standin, "ws-1"),
                               timeout=30, **MEMBER)
        assert status == 200, reply
        return ok(reply)

    # A run with a key changes the counters, which alone send nothing.
    run = call("run", {"command": "echo hi", "idempotencyKey": "k1"})
    # The exit record is written before the exec leaves the live table.
    assert wait_for(lambda: call("execPing")["liveExecs"] == 0)
    ping = call("execPing")
    assert ping["idemRecords"] == 1, ping
    time.sleep(60)
    assert len(health_frames(standin)) == 1

    standin._control("POST", "/_standin/mesh/send", {"client": client_of(standin, "ws-1"), "drop": True})
    assert wait_for(lambda: len(health_frames(standin)) == 2, limit=120)
    h = health_frames(standin)[1]["health"]
    assert h["serving"] is True and h["pressure"] != "UNKNOWN", h
    assert {k: h[k] for k in ("liveExecs", "lastAppendMs", "idemRecords", "idemTTLMs", "logTTLMs")} == {
        k: ping[k] for k in ("liveExecs", "lastAppendMs", "idemRecords", "idemTTLMs", "logTTLMs")}, (h, ping)
    assert d.call({"cmd": "ping"})["ok"] is True
