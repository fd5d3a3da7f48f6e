"""The daemon's start-up housekeeping against the real binary: the logs kept bounded, the build's
arrival in the deploy ledger, and the account's provider list copied to the state directory."""

import json
import os
import re
import time

from test_machine import daemons, login, wait_for  # noqa: F401 (daemons is a fixture)

SESSION_VARS = {"TARNKIT_SESSION_ID": None, "QUARN_SESSION_ID": None, "QUARN_SESSION_HANDLE": None}


def quiet(env=None):
    """The environment of a daemon started from a terminal, not from an agent session."""
    return {**SESSION_VARS, **(env or {})}


def age(path, days):
    t = time.time() - days * 86400
    os.utime(path, (t, t))


def test_retention_bounds_rotated_and_live_logs(tarn, daemons):
    home = tarn.home
    for i in range(12):
        p = os.path.join(home, f"daemon-x{i}.log")
        open(p, "w").write("rotated\n")
        age(p, i / 1000)
    old = os.path.join(home, "daemon-old.log")
    open(old, "w").write("old\n")
    age(old, 15)
    kept_name = os.path.join(home, "daemon.log.1")
    open(kept_name, "w").write("keep\n")
    age(kept_name, 40)
    line = b"y" * 999 + b"\n"
    sup = os.path.join(home, "daemon-supervised.log")
    with open(sup, "wb") as f:
        for _ in range(70 * 1024 * 1024 // len(line) + 1):
            f.write(line)
    old_size = os.path.getsize(sup)

    d = daemons(quiet())
    summary = [l for l in d.lines() if l.startswith("[tarnkit:logs]")]
    new_size = os.path.getsize(sup)
    reclaimed = 8 + 8 + 4 + (old_size - new_size)  # the deleted rotated logs, then the cut
    assert summary == [f"[tarnkit:logs] retention: deleted 3 old log(s), truncated 1, "
                       f"reclaimed {reclaimed // 1048576} MB"]
    assert new_size <= 16 * 1024 * 1024 and new_size > 16 * 1024 * 1024 - len(line)
    with open(sup, "rb") as f:
        assert f.read(len(line)) == line  # begins after a line break
    assert sorted(n for n in os.listdir(home) if n.startswith("daemon-x")) == sorted(
        f"daemon-x{i}.log" for i in range(10))
    assert not os.path.exists(old) and open(kept_name).read() == "keep\n"
    d.stop()

    # A count of 0 deletes every rotated log; a count that is no number keeps ten.
    for i in range(12):
        open(os.path.join(home, f"daemon-r{i}.log"), "w").write("r\n")
    d = daemons(quiet({"TARNKIT_LOG_KEEP_FILES": "x"}))
    assert len([n for n in os.listdir(home) if re.match(r"daemon-[rx]\d+\.log$", n)]) == 10
    d.stop()
    d = daemons(quiet({"TARNKIT_LOG_KEEP_FILES": "0"}))
    assert [n for n in os.listdir(home) if re.match(r"daemon-[rx]\d+\.log$", n)] == []
    assert any(l.startswith("[tarnkit:logs] retention: deleted 10 old log(s), truncated 0, reclaimed 0 MB")
               for l in d.lines())
    assert os.path.exists(kept_name)
    d.stop()


def test_ledger_records_a_builds_arrival_once(tarn, daemons, tmp_path):
    ledger = str(tmp_path / "l" / "l.log")
    env = {"TARN_DEPLOY_LEDGER": ledger, "USER": "a\tb"}
    d = daemons(quiet(env))
    d.stop()
    rows = [l.split("\t") for l in open(ledger).read().splitlines()]
    assert len(rows) == 2 and all(len(r) == 6 for r in rows)
    epoch, arrived = rows
    stamp = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
    assert stamp.match(epoch[0]) and epoch[1:4] == ["a b", "", "ledger-epoch"] and epoch[5] == ""
    assert epoch[4].startswith("daemon rolls are recorded on this box from here; ABSENCE OF A ROW BELOW")
    assert stamp.match(arrived[0]) and arrived[1] == "a b" and arrived[3] == "daemon-arrived" and arrived[5] == ""
    assert len(arrived[2]) == 7 or arrived[2] == "unknown"
    assert arrived[4].startswith("from=unknown dir=unchecked(self-report at daemon start) attrib=unattributed | "
                                 "no updater recorded this build; exe=")
    before = open(ledger).read()
    d = daemons(quiet(env))
    d.stop()
    assert open(ledger).read() == before

    # A place that cannot hold the ledger is one warning; the daemon serves all the same.
    blocker = tmp_path / "file"
    blocker.write_text("x")
    d = daemons(quiet({"TARN_DEPLOY_LEDGER": str(blocker / "l.log")}))
    assert any(l.startswith(f"[tarnkit:ledger] could not record this build's arrival in {blocker / 'l.log'} (")
               and l.endswith("started running here") for l in d.lines())
    assert d.call({"cmd": "ping"}).get("ok") is True
    d.stop()


def test_provider_list_is_copied_once_per_change(tarn, daemons, standin):
    login(tarn, standin)
    path = os.path.join(tarn.home, "providers.json")
    synced = "[tarnkit:providers] synced 2 provider(s) from the account"
    manifest = {"manifest": {"providers": [{"id": "a"}, {"id": "b"}]}}
    standin.switch(artifacts_read={"tarnkit-app-config": manifest})
    d = daemons(quiet())
    assert d.wait_for_line(synced)
    assert json.load(open(path)) == {"providers": [{"id": "a"}, {"id": "b"}]}
    stat_before = os.stat(path)
    d.stop()

    reads = lambda: sum(1 for e in standin.journal() if "/artifacts/read" in e.get("path", ""))
    before = reads()
    d = daemons(quiet())
    assert wait_for(lambda: reads() > before)
    # Stopped, the daemon has either finished the sync or never will: nothing may have been said or written.
    d.stop()
    assert not [l for l in d.lines() if l.startswith("[tarnkit:providers]")]
    assert os.stat(path).st_mtime_ns == stat_before.st_mtime_ns

    standin.switch(artifacts_read={"tarnkit-app-config": {"manifest": {"providers": "x"}}})
    d = daemons(quiet())
    assert d.wait_for_line(
        "[tarnkit:providers] not synced (the tarnkit-app-config manifest has a 'providers' field that is not an array "
        "(got a string)) — the existing list on this machine is untouched")
    assert json.load(open(path)) == {"providers": [{"id": "a"}, {"id": "b"}]}
    d.stop()

    standin.switch(artifacts_read=None)
    d = daemons(quiet())
    assert d.wait_for_line("[tarnkit:providers] synced 0 provider(s) from the account")
    assert json.load(open(path)) == {"providers": []}
    d.stop()
