"""`tarn doctor` and `tarn fix` against the stand-in's roster and a real daemon: the three-valued
verdict, the JSON line, the recorded incidents with their remedies, `fix` starting a stopped daemon
and never restarting a running one, and `--explain` asking the console's incident-cause job."""

import json
import os
import time

import pytest

from conftest import SLOW_START
from test_machine_self import box, ping, read  # noqa: F401 (box is a fixture)
from test_daemon import write_credentials
from tokens import unsigned_jwt

FOUR_DAYS = 4 * 86400
PROCESS_UP_ABSENT = ("  [BROKEN] ⚠ THE PROCESS IS UP AND THE MESH DOES NOT SEE THIS MACHINE. Every local signal will "
                     "say 'running'; none of them is the question. This is the shape of both 2026-10-21 outages.")
TRAILER = "⚠ UNKNOWN is not a clean bill of health — something could not be established."


def login(box, standin):
    exp = int(time.time()) + FOUR_DAYS
    write_credentials(box.home, server=standin.url, token=unsigned_jwt(sub="u1", workspace="ws-1", exp=exp),
                      access_exp=exp, refresh_token="rt-1")


def requests_to(standin, suffix):
    return [e for e in standin.journal() if e.get("kind") == "http" and e.get("path", "").endswith(suffix)]


def doctor(box, *args, env=None):
    r = box.run("doctor", *args, env=env, timeout=300)
    return r.returncode, r.stdout, r.stderr


def until_healthy(box):
    deadline = time.time() + SLOW_START
    while True:
        code, out, err = doctor(box)
        if code == 0 or time.time() > deadline:
            assert code == 0, (out, err)
            return out.splitlines()
        time.sleep(0.3)


def write_incidents(box, entries):
    with open(os.path.join(box.home, "incidents.json"), "w") as f:
        json.dump({"incidents": entries}, f, indent=2)


def entry(cause, severity, last_ms, count=1):
    return {"cause": cause, "severity": severity, "count": count, "firstMs": last_ms - 60_000, "lastMs": last_ms,
            "lastText": f"{cause} happened"}


def test_doctor_and_fix_beside_a_running_daemon(box, standin):
    login(box, standin)
    r = box.run("daemon", "start", timeout=120)
    assert r.returncode == 0, r.stderr
    pid = int(read(box.home, "daemon.pid").strip())

    lines = until_healthy(box)
    assert lines[0] == "ok  mesh: PRESENT"
    assert "  [ok] a daemon process is running here" in lines
    assert any(line.startswith("  [ok] the access token is valid for ") for line in lines)
    assert lines[-1] == "recorded failures: none on this machine"
    code, out, _ = doctor(box, "--json")
    assert code == 0 and out.count("\n") == 1 and out.endswith("}\n")
    doc = json.loads(out)
    assert list(doc) == ["verdict", "exitCode", "headline", "summary", "findings", "incidents"]
    assert (doc["verdict"], doc["exitCode"], doc["incidents"]) == ("ok", 0, [])
    r = box.run("fix")
    assert (r.returncode, r.stdout) == (0, "ok  mesh: PRESENT\nnothing to repair.\n")

    # Two causes that both say `tarn login` and one this build has no row for.
    now = int(time.time() * 1000)
    write_incidents(box, [entry("mesh.connect.rejected", "BROKEN", now - 1000, 3),
                          entry("cred.refresh.rejected", "BROKEN", now - 2000),
                          entry("disk.gone", "warn", now - 3000)])
    r = box.run("fix")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0] == "ok  mesh: PRESENT"
    assert r.stdout.count("ALSO RECORDED — ") == 1
    assert "  mesh.connect.rejected ×3\n" in r.stdout and "cred.refresh.rejected ×" not in r.stdout
    code, out, _ = doctor(box)
    assert code == 0
    assert ("  [warn] disk.gone ×1 — last 0m ago, first seen 1m ago\n        disk.gone happened\n"
            "        ⚠ no remedy is recorded for this cause — `tarn ask` or file it\n") in out
    doc = json.loads(doctor(box, "--json")[1])
    assert [i["cause"] for i in doc["incidents"]] == ["mesh.connect.rejected", "cred.refresh.rejected", "disk.gone"]
    assert doc["incidents"][2]["remedy"] is None
    assert doc["incidents"][2]["remedyNote"] == "UNDECIDED: no remedy is recorded for this cause"
    os.remove(os.path.join(box.home, "incidents.json"))

    # The roster answers without this machine: the defect the command exists for.
    standin.switch(services_reply=[{"id": "tarnkit-machine-other", "config": {"type": "tarnkit-machine"},
                                    "presence": "PRESENT"}])
    code, out, _ = doctor(box)
    assert code == 1
    lines = out.splitlines()
    assert lines[0] == "BROKEN  mesh: ABSENT from the roster"
    assert lines[1:3] == [PROCESS_UP_ABSENT, "        → tarn login"]
    r = box.run("fix")
    assert r.returncode == 0, r.stderr
    assert ("  running   : tarn doctor\n              wait up to 60s for the daemon's own re-announce to restore the "
            "registration (#0105) — NOT a restart, which would drop every session on this computer\n"
            "              re-run `tarn doctor` in a minute to confirm.\n") in r.stdout
    assert "NEEDS YOU" not in r.stdout
    assert int(read(box.home, "daemon.pid").strip()) == pid and ping(box.home) == pid

    standin.switch(services_reply=None, services_status=500)
    code, out, _ = doctor(box)
    assert code == 2
    lines = out.splitlines()
    assert lines[0] == "UNKNOWN  mesh: UNKNOWN — the roster could not be read"
    assert lines[-3:] == ["", TRAILER, "  Exit code 2 means 'could not look', distinct from 0 (healthy) and 1 (a "
                                       "defect)."]
    code, out, _ = doctor(box, "--json")
    assert code == 2 and TRAILER not in out and json.loads(out)["exitCode"] == 2


def test_fix_starts_a_stopped_daemon_and_still_lists_what_needs_you(box, standin):
    login(box, standin)
    standin.switch(services_reply=[])
    r = box.run("fix", "--dry-run")
    assert r.returncode == 0, r.stderr
    assert ("  would run : tarn machine start   (start the daemon, so this machine can serve and announce "
            "itself)\n") in r.stdout
    assert ping(box.home) is None and read(box.home, "supervisor.pid") is None

    r = box.run("fix", timeout=120)
    assert r.returncode == 0, r.stderr
    assert "  running   : tarn machine start\n" in r.stdout
    assert ("NEEDS YOU — these change a credential or need a browser, so `fix` will not do them:\n"
            "  the registration cannot be restored until a daemon is running here\n"
            "    → tarn machine start\n") in r.stdout
    assert ping(box.home)
    status = box.run("daemon", "status")
    assert status.stdout.startswith("daemon: running (pid "), status.stdout


def test_no_credential_and_no_daemon_is_unknown(box):
    code, out, _ = doctor(box)
    assert code == 2
    lines = out.splitlines()
    assert lines[1] == ("  [UNKNOWN] could not read the mesh roster (no credential, so the roster cannot be asked) — "
                        "this machine's registration is UNKNOWN, not fine")
    assert "  [BROKEN] there is no credential on this machine" in lines
    assert "  [BROKEN] no daemon process is running here" in lines

    # The ledger keeps texts other programs and servers wrote: shown as text, never as a sequence.
    e = entry("disk\x1b[2J", "warn", int(time.time() * 1000))
    e["lastText"] = "gone\x1b]0;x\x07"
    write_incidents(box, [e])
    code, out, _ = doctor(box)
    assert "  [warn] disk\\x1b[2J ×1 — " in out and "\n        gone\\x1b]0;x\\x07\n" in out, out
    assert "\x1b" not in out


def test_refused_flag_asks_nothing(box, standin):
    login(box, standin)
    before = len(standin.journal())
    code, out, err = doctor(box, "--jsn")
    assert (code, out) == (1, "")
    assert err.startswith("error: tarn doctor: unknown flag `--jsn`. Nothing was written.")
    assert "did you mean `--json`?" in err
    r = box.run("fix", "--force")
    assert r.returncode == 1 and "unknown flag `--force`" in r.stderr
    assert len(standin.journal()) == before


def big_log(path):
    filler = "".join(f"[tarn:clock] line {i} of an ordinary day\n" for i in range(6000))
    with open(path, "w") as f:
        f.write(filler[: 200 * 1024 - 200])
        f.write("\nrequest failed: Authorization: Bearer abc.def.ghi while writing /var/data\n")
        f.write('login answered {"user":"u1","token":"s1-tok","auth":{"password":"s2-pw"}}\n')
        f.write("disk full\n")


@pytest.mark.parametrize("job,status,want", [
    ({"text": "Disk"}, 200, 'could not ask: the job proposed "Disk", which is not a cause name (two to four dotted '
                            'lowercase segments). Nothing was recorded and nothing was run.'),
    ({"error": "no model today"}, 200, "could not ask: the console refused the incidentCause job: no model today"),
    ({"text": "   "}, 200, "could not ask: the console at {url}/qiro/job reported the incidentCause job done with "
                          "no text"),
    (None, 500, "could not ask: the console refused the incidentCause job (HTTP 500): "),
])
def test_explain_that_could_not_ask_is_unknown(box, standin, job, status, want):
    login(box, standin)
    box.daemon()
    until_healthy(box)
    big_log(os.path.join(box.home, "daemon.log"))
    standin.switch(qiro_job=job, qiro_job_status=status)
    code, out, _ = doctor(box, "--explain", env={"TARNKIT_QIRO_PLAN_URL": standin.url + "/qiro/summary-plan"})
    assert code == 2, out
    assert out.splitlines()[0] == "asking the console's QIRO job to name a fault not already covered…"
    assert want.format(url=standin.url) in out
    assert TRAILER in out


def test_explain_proposes_a_cause_from_the_redacted_log_tail(box, standin):
    login(box, standin)
    box.daemon()
    until_healthy(box)
    log = os.path.join(box.home, "daemon.log")
    big_log(log)
    env = {"TARNKIT_QIRO_PLAN_URL": standin.url + "/qiro/summary-plan"}
    standin.switch(qiro_job={"text": "INCIDENT-CAUSE: disk.full_root: / at 100%\nmore words"})
    code, out, _ = doctor(box, "--explain", env=env)
    assert code == 0, out
    assert "\nPROPOSED CAUSE  disk.full_root\n  evidence      / at 100%\n\n⚠ A PROPOSAL" in out
    (body,) = [json.loads(e["text"]) for e in requests_to(standin, "/qiro/job")]
    assert list(body) == ["session", "job", "inputs"]
    assert (body["session"], body["job"]) == ("m-1", "incidentCause")
    marker, tail = body["inputs"]["log"].split("\n", 1)
    assert marker.startswith("[… ") and marker.endswith(" earlier characters not shown …]")
    assert len(tail) == 6000 and tail.endswith("disk full\n")
    assert "abc.def.ghi" not in json.dumps(body) and "Bearer <redacted>" in tail
    assert "s1-tok" not in tail and "s2-pw" not in tail
    assert '{"user":"u1","token":"<redacted>","auth":{"password":"<redacted>"}}' in tail
    assert body["inputs"]["known"].splitlines()[0] == "mesh.link.dropped (not seen here)"

    doc = json.loads(doctor(box, "--json", "--explain", env=env)[1])
    assert doc["explain"] == {"outcome": "proposed", "cause": "disk.full_root", "evidence": "/ at 100%"}

    # A console reached over plain http on another computer never gets the token.
    code, out, _ = doctor(box, "--explain", env={"TARNKIT_QIRO_PLAN_URL": "http://192.0.2.1/qiro/summary-plan"})
    assert code == 2 and "could not ask: " in out
    open(log, "w").close()
    code, out, _ = doctor(box, "--explain", env=env)
    assert code == 0, out
    assert f"nothing to explain: {log} is empty or unreadable.\n" in out
    assert len(requests_to(standin, "/qiro/job")) == 2
