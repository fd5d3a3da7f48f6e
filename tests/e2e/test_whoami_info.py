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
