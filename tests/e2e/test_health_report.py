"""The machine's health report on its mesh connection: sent right after registration, not again
while nothing changes, and at once on the next connection."""

import time

from test_machine import client_of, daemons, login, of_type, wait_for, ws_frames  # noqa: F401 (a fixture)


def health_frames(standin):
    return [f for _, f in of_type(ws_frames(standin, "/ws-1/ws"), "health")]


def registered(standin):
    return [f for _, f in of_type(ws_frames(standin, "/ws-1/ws"), "register")]


def test_health_is_reported_once_per_connection_while_nothing_changes(tarn, daemons, standin):
    login(tarn, standin)
    d = daemons()
    first = wait_for(lambda: health_frames(standin))
    assert first, "no health report after registration"
    frame = first[0]
    assert list(frame) == ["type", "service_id", "health"]
    assert frame["service_id"] == "tarnkit-machine-m-1"
    h = frame["health"]
    assert h["serving"] is False and h["impl"] == "connector" and h["platform"] == "linux"
    assert h["pressure"] == "UNKNOWN"
    assert h["pressureWhy"] == "memory-pressure probe is not available in this build"
    assert h["pressureSafeToStartHeavyWork"] is False
    assert all(h[k] == 0 for k in ("liveExecs", "lastAppendMs", "idemRecords", "idemTTLMs", "logTTLMs"))
    assert any(f.get("service", {}).get("id") == "tarnkit-machine-m-1" for f in registered(standin))

    time.sleep(60)
    assert len(health_frames(standin)) == 1

    standin._control("POST", "/_standin/mesh/send", {"client": client_of(standin, "ws-1"), "drop": True})
    assert wait_for(lambda: len(health_frames(standin)) == 2, limit=30)
    assert d.call({"cmd": "ping"})["ok"] is True
