"""`tarn session list` from a second state directory against a daemon logged in to the stand-in,
with fake machines beside it: the report and --json of every machine's sessions, the flag checks
that run before any request, a machine that never answers, one whose calls are lost (retries and
the quiet-machines record), and a fan-out killed while it writes that record."""

import json
import os
import re
import signal
import sys
import time

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt
from test_machine import daemons  # noqa: F401 (a fixture)
from test_send import new_session, send_started

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})
ANSI = re.compile(r"\x1b\[[0-9;]*m")


@pytest.fixture
def client(tmp_path, standin):
    """A tarn with its own state directory and credential for ws-1."""
    return logged_in_client(tmp_path, standin, TOKEN)


@pytest.fixture
def fakes(standin):
    yield from fake_machines(standin, TOKEN)


def service_posts(standin, service=None):
    return [e for e in standin.journal()
            if e.get("kind") == "http" and e.get("method") == "POST" and "/services/" in e.get("path", "")
            and (service is None or e["path"].startswith(f"/ws-1/services/{service}/"))]


def test_list_report_json_and_flag_checks(tarn, standin, daemons, tmp_path, client):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    ids = sorted(new_session(standin, tmp_path, name)[0] for name in ("alpha", "beta"))
    standin.reset()

    r = client.run("session", "list")
    assert r.returncode == 0, r.stderr
    lines = ANSI.sub("", r.stdout).splitlines()
    assert lines[0] == "2 sessions", r.stdout
    rows = lines[1:]
    assert len(rows) == 4, r.stdout
    for row, arrow in zip(rows[::2], rows[1::2]):
        sid = row.split(" · ")[0].strip()
        assert arrow == f'      →  tarn session send {sid} "…"'
    assert sorted(row.split(" · ")[0].strip() for row in rows[::2]) == ids
    posts = service_posts(standin)
    assert [(p["path"], p["text"]) for p in posts] == [("/ws-1/services/tarnkit-machine-m-1/listSessions", "[{}]")]

    r = client.run("session", "ls", "--json")
    assert r.returncode == 0, r.stderr
    assert sorted(row["sessionId"] for row in json.loads(r.stdout)) == ids
    assert r.stdout.startswith("[\n  {")

    standin.reset()
    r = client.run("session", "list", "-m", "ZZZ")
    assert r.returncode == 1
    assert "no machine in ws-1 matches 'zzz' (1 machine here — `tarn machine list` names them)" in r.stderr
    assert service_posts(standin) == []

    for words in (["session"], ["session", "--help"], ["sessions", "-h"]):
        r = client.run(*words)
        assert r.returncode == 0 and r.stdout.startswith("tarn session <subcommand>\n\n  list "), words
    standin.reset()
    r = client.run("session", "--json")
    assert r.returncode == 1 and "tarn session: unknown flag `--json`" in r.stderr and "accepted here: --help" in r.stderr
    r = client.run("session", "list", "--jsn")
    assert r.returncode == 1 and "did you mean `--json`?" in r.stderr
    r = client.run("session", "frobnicate")
    assert r.returncode == 1
    assert r.stderr.startswith("Unknown session command: frobnicate\n")
    assert r.stdout.startswith("tarn session <subcommand>")
    # The daemon's own workflow publication may land here on a loaded machine; the refused
    # commands themselves asked the server nothing.
    assert [e for e in standin.journal() if e.get("kind") == "http" and e.get("path") != "/ws-1/workflows"] == []


def test_silent_machine_is_named_not_empty(tarn, standin, daemons, tmp_path, client, fakes):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    new_session(standin, tmp_path, "alpha")
    fakes("b", script={"listSessions": ["hang"]})
    started = time.monotonic()
    r = client.run("session", "list", timeout=120)
    took = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("(b: no answer after 6s — still waiting, up to 45s total; this read has no effect, so ^C "
                          "is safe)") == 1, r.stderr
    out = ANSI.sub("", r.stdout)
    assert out.startswith("1 session\n"), out
    assert out.endswith("  warning: 1 machine did not answer, so sessions on it are missing from this list: "
                        "tarnkit-machine-b\n"), out
    assert 44 < took < 60, took


def test_lost_calls_retry_and_the_quiet_record(tarn, standin, daemons, tmp_path, client, fakes):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    new_session(standin, tmp_path, "alpha")
    fakes("b", sessions=2)
    standin.switch(services_call_status={"tarnkit-machine-b": [504] * 10})
    standin.reset()
    r = client.run("session", "list")
    assert r.returncode == 0, r.stderr
    assert "(tarnkit-machine-b: listSessions got no reply (attempt 1/3) — retrying in 1s; this read has no effect, " \
           "so a repeat is free)" in r.stderr
    assert "(tarnkit-machine-b: listSessions got no reply (attempt 2/3) — retrying in 3s;" in r.stderr
    assert "(b did not answer — its rows are missing here; TARN_VERBOSE=1 for why)" in r.stderr
    assert len(service_posts(standin, "tarnkit-machine-b")) == 3
    record_path = os.path.join(client.home, "quiet-machines.json")
    record = json.load(open(record_path))
    assert set(record["machines"]) == {"tarnkit-machine-b"}
    assert isinstance(record["machines"]["tarnkit-machine-b"]["last_failure_ms"], int)
    assert os.stat(record_path).st_mode & 0o777 == 0o600

    standin.reset()
    r = client.run("session", "list")
    assert r.returncode == 0
    assert len(service_posts(standin, "tarnkit-machine-b")) == 1, r.stderr
    assert "retrying" not in r.stderr

    with open(record_path, "w") as f:
        f.write('{"machines": 5}')
    standin.reset()
    r = client.run("session", "list")
    assert f"({record_path}: unreadable, so every machine gets the full retry budget this run — " in r.stderr
    assert len(service_posts(standin, "tarnkit-machine-b")) == 3

    # An answer restores the full budget: the stand-in stops failing b, and b's rows come back.
    standin.switch(services_call_status={})
    r = client.run("session", "list")
    assert "b-s0" in r.stdout and "b-s1" in r.stdout, r.stdout
    entry = json.load(open(record_path))["machines"]["tarnkit-machine-b"]
    assert entry["last_success_ms"] >= entry["last_failure_ms"]


def test_killed_fanout_leaves_a_whole_record(standin, client, fakes):
    names = [f"f{i:02d}" for i in range(16)]
    fakes(*names)
    standin.switch(services_call_status={f"tarnkit-machine-{n}": [504] * 100 for n in names})
    record_path = os.path.join(client.home, "quiet-machines.json")
    for delay in (1.2, 1.6, 4.3, 4.8):
        p = client.start("session", "list")
        time.sleep(delay)
        p.send_signal(signal.SIGKILL)
        p.wait()
        if os.path.exists(record_path):
            record = json.load(open(record_path))
            assert isinstance(record["machines"], dict)
