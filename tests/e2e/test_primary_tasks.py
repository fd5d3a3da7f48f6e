"""The primary workspace's own tasks against the real daemon: the boot finalize of an upgrade, the
companion record, the idle self-stop through the drain, and the replay of chat rows the log refused."""

import json
import os
import re
import stat
import subprocess
import time

from test_daemon import TARN
from test_machine import connected, daemons, login, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import chat_rows, new_session, rpc, send_started


def running_build(tarn):
    out = subprocess.run([TARN, "--version"], capture_output=True, text=True, env=tarn.env).stdout
    m = re.match(r"^tarn version: (\S+) \((\w+)\)$", out.strip())
    return m.group(1), m.group(2)


def test_upgrade_is_finalized_and_the_companion_record_written(tarn, daemons, standin):  # noqa: F811
    version, commit = running_build(tarn)
    status_path = os.path.join(tarn.home, "upgrade-status.json")
    with open(status_path, "w") as f:
        json.dump({"phase": "started", "at": 1, "from": "0.0.1", "to": version, "fromCommit": "1234567abcdef",
                   "toCommit": commit}, f)
    login(tarn, standin)
    d = daemons()
    assert d.wait_for_line(f"[tarnkit:upgrade] boot finalize: upgrade is live (running {version})")
    record = json.load(open(status_path))
    assert record["phase"] == "live" and record["detail"] == f"live on {version} ({commit})"
    assert (record["from"], record["to"], record["toCommit"]) == ("0.0.1", version, commit)

    record_path = os.path.join(tarn.home, "companion.json")
    assert wait_for(lambda: os.path.exists(record_path))
    assert stat.S_IMODE(os.stat(record_path).st_mode) == 0o600
    record = json.load(open(record_path))
    assert list(record) == ["server", "workspace", "machineId", "name", "token", "writtenAt"]
    assert (record["server"], record["workspace"], record["machineId"], record["name"]) == (
        standin.url, "ws-1", "m-1", "m-1-rescue")
    # Only the tasks this build has are started, and no line claims another.
    assert not [l for l in d.lines() if l.startswith("[idle]")]
    d.stop()

    # A final record is left alone on the next start.
    d = daemons()
    assert wait_for(lambda: connected(d, "ws-1"))
    assert not [l for l in d.lines() if "boot finalize" in l]
    d.stop()


def test_an_idle_machine_stops_itself_through_the_drain(tarn, daemons, standin):  # noqa: F811
    login(tarn, standin)
    # Looks every second rather than every 30 s, so the stop comes soon after its 5 s.
    d = daemons({"TARN_IDLE_STOP_SEC": "5", "TARN_TEST_IDLE_TICK_MS": "1000"})
    assert "[idle] this machine stops itself after 5s with no sessions and no calls" in d.lines()
    assert d.proc.wait(timeout=45) == 0
    lines = d.lines()
    stopping = "[idle] no sessions and no calls for 5s — stopping; the host will restart me on request"
    assert stopping in lines and "[daemon] stopping" in lines[lines.index(stopping):]
    marker = open(os.path.join(tarn.home, "idle-stopped")).read()
    assert re.fullmatch(r"\d{13}\n", marker) and abs(int(marker) / 1000 - time.time()) < 60
    assert not os.path.exists(os.path.join(tarn.home, "daemon.pid"))


def test_rows_the_log_refused_are_replayed_once_it_accepts(tarn, standin, daemons, tmp_path):  # noqa: F811
    # The replay sweeps every 3 s rather than every minute.
    d, _ = send_started(tarn, standin, lambda e: daemons(dict(e, TARN_TEST_REPLAY_SWEEP_MS="3000")), tmp_path)
    sid, _ = new_session(standin, tmp_path)
    spool = os.path.join(tarn.home, "sessions", sid, "unsent-chat.jsonl")
    reply = rpc(standin, sid, "sendMessage", {"content": "SLOW 1500 hello"})
    assert reply.get("ok") is True, reply
    standin.switch(logs_refuse_appends={f"ws-1/chat-{sid}": 100000})
    assert wait_for(lambda: os.path.exists(spool) and os.path.getsize(spool) > 0, limit=60), d.lines()
    held = len(open(spool).read().splitlines())
    time.sleep(2)
    standin.switch(logs_refuse_appends={})
    replayed = re.compile(r"^\[tarnkit:agent\] replayed (\d+) held chat row\(s\) from the unsent-chat spool$")
    got = wait_for(lambda: [m for m in map(replayed.match, d.lines()) if m], limit=75)
    assert got, d.lines()
    assert sum(int(m.group(1)) for m in got) >= held
    assert wait_for(lambda: any((r.get("content") or {}).get("role") == "agent" for r in chat_rows(standin, sid)))
