"""`tarn session info` and `tarn session whoami` from a second state directory, with a daemon logged
in to the stand-in and fake machines beside it: a source that did not answer reads as unknown with
its cause and never fails the report, and a machine that did not answer is left out of whoami with
its warning."""

import json

from test_machine import daemons  # noqa: F401 (a fixture)
from test_send import new_session, send_started
from test_sweeps import client, fake, row  # noqa: F401 (fixtures)


def test_info_reports_each_source_on_its_own(tarn, standin, daemons, tmp_path, client, fake):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path, "alpha")
    r = client.run("session", "info", sid)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"## Session Status\n- Session ID: `{sid}`\n- Handle: `"), r.stdout
    assert "\n- Agent: claude\n- Title: alpha · set: UNKNOWN" in r.stdout
    assert "- Queued: unknown" not in r.stdout and "- Answering: " in r.stdout

    fake("b", rows=[row("b-s1", lifecycleState="running", customTitle="probe", path="/w/b")],
         script={"sessionRPC:getInbox": [{"error": "getInbox is not available"}],
                 "sessionsActivity": [{"result": {"b-s1": {"found": True, "activity": "idle", "midTurn": True}}}]})
    r = client.run("session", "info", "b-s1")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "- Queued: unknown" in lines
    detail = lines[lines.index("- Queued: unknown") + 1]
    assert detail.startswith("  - this session's mailbox could not be read, so how much mail is waiting is unknown "
                             "— this is a fact about this command, not about the session (") and \
        "getInbox is not available" in detail, detail
    assert "- Active: yes" in lines and "- Thinking: yes" in lines and "- Lifecycle: running" in lines
    assert "- Agent Status: mid-turn" in lines
    assert "- Title: probe · set: UNKNOWN (no set-time is stored for this title)" in lines
    # The fake's session has no state document: what answers it is not known, and that is said.
    assert "- Answering: not known yet" in lines

    r = client.run("session", "info", "b-s1", "--json")
    assert r.returncode == 0
    report = json.loads(r.stdout)
    assert report["mailbox"]["queued"] is None and "getInbox is not available" in report["mailbox"]["detail"]
    assert list(report)[:3] == ["sessionId", "flavor", "name"]
    assert list(report)[-3:] == ["answering", "agentStatus", "mailbox"]

    r = client.run("session", "info")
    assert r.returncode == 1 and "usage: tarn session info <session-id|handle> [--json]" in r.stderr


def test_whoami_outside_and_inside_a_session(tarn, standin, daemons, tmp_path, client, fake):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path, "alpha")
    info = {"machineId": "b", "metadata": {"displayName": "Bee", "sharing": {"owner": "owner@example.com"}}}
    fake("b", rows=[row("b-s1", active=True, projectDescription="the probe"), row("b-s2")],
         script={"getMachineInfo": [{"result": info}]})
    fake("c", rows=[row("c-s1")])  # answers no getMachineInfo

    r = client.run("session", "whoami", env={"TARNKIT_SESSION_ID": None})
    assert r.returncode == 0, r.stderr
    assert "warning: 'tarnkit-machine-c' did not answer both getMachineInfo and listSessions — it is omitted " \
           "below\n" in r.stderr
    lines = r.stdout.splitlines()
    assert lines[:4] == ["# Your environment", "Operator: op@example.com · workspace ws-1", "",
                         "_Not running inside a Tarnkit session (TARNKIT_SESSION_ID unset). Showing all reachable "
                         "sessions._"], r.stdout
    assert "## Machines (same user) — 3 sessions across 2 machines" in lines
    assert "- Bee: 2 sessions (1 active)" in lines
    assert "(this machine)" not in r.stdout
    assert "- Or `tarn session whoami --all` to list every session inline." in lines
    assert lines[-1] == "- Keep it purposeful: only initiate with a concrete reason, avoid ping-pong loops."

    r = client.run("session", "whoami", "--all", env={"TARNKIT_SESSION_ID": "b-s"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    at = lines.index("## This session")
    assert lines[at + 1] == "- id:      b-s1" and "- machine: Bee" in lines
    assert "- project: - — the probe" in lines
    bee = lines.index("- Bee (this machine): 2 sessions (1 active)")
    assert lines[bee + 1].strip().startswith("b-s2"), lines[bee + 1]
    assert "Or `tarn session whoami --all`" not in r.stdout

    r = client.run("session", "whoami", "--json", env={"TARNKIT_SESSION_ID": sid})
    out = json.loads(r.stdout)
    assert out["currentSessionId"] == sid and out["operator"] == "op@example.com" and out["totalSessions"] == 3
    assert [m["sessionCount"] for m in out["machines"]] == [1, 2]  # roster order, not the text's
    assert out["machines"][0]["isCurrent"] and out["machines"][0]["sessions"][0]["isSelf"]
