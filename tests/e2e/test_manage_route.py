"""`tarn manage route`, `broadcast` and `changes` from a logged-in client against fake machines:
proposals that send nothing, the confidence gate and --force, letters, chat turns and issues as
the machines receive them, the broadcast cap, and what moved since an instant."""

import json
import re
import time

import pytest

from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import fake_stdin, new_session, rpc, send_started
from test_session_list import TOKEN, client, fakes  # noqa: F401 (fixtures)

MIN = 60_000
HOUR = 3_600_000


def rpc_calls(standin):
    """The sessionRPC calls made, as [session id, method, payload]."""
    out = []
    for e in standin.journal():
        if e.get("kind") == "http" and e.get("method") == "POST" and e.get("path", "").endswith("/sessionRPC"):
            body = json.loads(e["text"])
            out.append(body["_args"] if isinstance(body, dict) else body)
    return out


@pytest.fixture
def pair(client, fakes, standin):
    now = int(time.time() * 1000)
    fakes("a", rows=[
        {"sessionId": "s-fix", "metadata": {"lastActivityAt": now - 30 * MIN, "customTitle": "Fix deploy script"}},
        {"sessionId": "s-docs", "metadata": {"lastActivityAt": now - 3 * HOUR, "customTitle": "Write docs"}},
        {"sessionId": "s-gone", "metadata": {"archived": True, "lastActivityAt": now, "customTitle": "Old docs"}},
    ], script={"sessionRPC:sendMessage": [{"result": {"seq": 7, "delivered": True}}],
               "sessionRPC:sendInboxMessage": [{"result": {"messageId": "m1", "delivery": "queued"}}]})
    standin.reset()
    return client


def test_route_proposes_refuses_and_forces(pair, standin):
    r = pair.run("manage", "route", "fix the deploy script")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"router heuristic · confidence strong — clear winner — [0-9.]+ ahead of the runner-up",
                        lines[0]), lines[0]
    assert lines[1].startswith("→ " + "Fix deploy script".ljust(34) + " ") and '"deploy" in title' in lines[1]
    assert lines[2].startswith("  Write docs")
    assert lines[-1] == "Nothing was sent. Add --send to deliver to the arrowed session, or --to <selector> to pick."
    assert rpc_calls(standin) == []

    r = pair.run("manage", "route", "docs script", "--send")
    assert r.returncode == 1
    assert re.search(r"^NOT SENT: router 'heuristic' is ambiguous \(.*\) — refusing to commit\. Re-run with --force "
                     r"to send to (Fix deploy script|Write docs) anyway", r.stdout, re.M), r.stdout
    assert r.stderr.startswith("error: not sent — router 'heuristic' is ambiguous"), r.stderr
    assert rpc_calls(standin) == []

    r = pair.run("manage", "route", "fix the deploy script", "--send", "--force", "--plane", "chat", "--top", "0")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == "✓ chat → Fix deploy script (seq 7)\n1 sent, 0 failed\n"
    calls = rpc_calls(standin)
    assert [c[:2] for c in calls] == [["s-fix", "sendMessage"]]
    assert calls[0][2]["content"]["content"]["text"] == "fix the deploy script"

    r = pair.run("manage", "route", "anything", "--top", "0", "--json")
    assert len(json.loads(r.stdout)["decision"]["ranked"]) == 1
    for words, err in ((["--top", "x"], "'x' is not a number"),
                       (["--router", "llm"], "unknown router 'llm' — available: heuristic"),
                       (["--to", "session:nobody"], "--to 'session:nobody' matched no session")):
        r = pair.run("manage", "route", "hi", *words)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: {err}\n"), words
    r = pair.run("manage", "route")
    assert r.stderr == 'error: usage: tarn manage route "<message>" [--send] [--plane inbox|chat|issue]\n'


def test_broadcast_inbox_needs_a_sender(pair, standin):
    r = pair.run("manage", "broadcast", "hi", "--to", "match:docs", "--send", env={"TARNKIT_SESSION_ID": "s-me"})
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == "✓ inbox → Write docs (message m1 (queued))\n1 sent, 0 failed\n"
    (sid, method, args), = rpc_calls(standin)  # the archived "Old docs" is not asked
    letter = args["message"]
    assert (sid, method, letter["to"], letter["body"]) == ("s-docs", "sendInboxMessage", "s-docs", "hi")
    assert (letter["from"], letter["fromSession"]) == ("agent:s-me", "s-me")
    assert re.fullmatch(r"[A-Za-z0-9]{10}", letter["messageId"])

    standin.reset()
    r = pair.run("manage", "tell", "hi", "--to", "match:docs", "--send")
    assert r.returncode == 1
    assert r.stdout == ("✗ inbox → Write docs — the inbox plane needs a sending session (it stamps `from: "
                        "agent:<id>`), and TARNKIT_SESSION_ID is not set. Run this inside a session, or use --plane "
                        "chat.\n0 sent, 1 failed\n")
    assert r.stderr == "error: 1 of 1 deliveries failed\n"
    assert rpc_calls(standin) == []

    r = pair.run("manage", "broadcast", "hi", "--to", "project:none", "--send", "--json")
    assert r.returncode == 1 and r.stderr == "error: not sent — the selector matched no sessions\n"
    report = json.loads(r.stdout)
    assert (report["mode"], report["sent"], report["blocked"]) == ("propose", False, "the selector matched no sessions")
    assert report["decision"]["router"] == "selector:project:none"

    r = pair.run("manage", "broadcast", "hi")
    assert r.returncode == 1 and r.stderr.startswith(
        "error: broadcast needs an explicit --to selector; there is deliberately no default.\n\n"), r.stderr
    r = pair.run("manage", "broadcast", "hi", "--to", "all")
    assert r.returncode == 1 and r.stderr.startswith("error: unknown selector term 'all'")


def test_a_real_daemon_takes_the_turn_and_the_letter(tarn, standin, daemons, tmp_path, client):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    fix, _ = new_session(standin, tmp_path, "fix-deploy-script")
    docs, _ = new_session(standin, tmp_path, "write-docs")
    standin.reset()

    r = client.run("manage", "route", "fix the deploy script")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert re.match(r"→ [\w-]+ · fix-deploy-script ", r.stdout.splitlines()[1]), r.stdout
    assert rpc_calls(standin) == []

    r = client.run("manage", "route", "docs script", "--send")
    assert r.returncode == 1 and "\nNOT SENT: router 'heuristic' is ambiguous (" in r.stdout, r.stdout
    r = client.run("manage", "route", "docs script", "--send", "--force", "--plane", "chat")
    assert r.returncode == 0, r.stderr
    sent = re.fullmatch(r"✓ chat → [\w-]+ · (fix-deploy-script|write-docs) \(seq \d+\)\n1 sent, 0 failed\n", r.stdout)
    assert sent, r.stdout
    target = fix if sent.group(1) == "fix-deploy-script" else docs
    assert wait_for(lambda: any("docs script" in json.dumps(f) for f in fake_stdin(fake_dir, target))), d.lines()

    r = client.run("manage", "broadcast", "hi", "--to", "match:docs", "--send", env={"TARNKIT_SESSION_ID": fix})
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert re.fullmatch(r"✓ inbox → [\w-]+ · write-docs \(message [A-Za-z0-9]{10} \(\w+\)\)\n1 sent, 0 failed\n", r.stdout)
    inbox = rpc(standin, docs, "getInbox", {})["result"]
    assert [(m.get("from"), m.get("subject")) for m in inbox["messages"]] == [(f"agent:{fix}", "hi")], inbox


def test_broadcast_cap_planes_and_issues(client, fakes, standin):  # noqa: F811
    now = int(time.time() * 1000)
    rows = [{"sessionId": f"w{i:02}", "active": True, "metadata": {"lastActivityAt": now - i * MIN,
                                                                    "customTitle": f"job {i}"}} for i in range(11)]
    fakes("a", rows=rows, script={"sessionRPC:issue": [{"result": {"id": "42"}}, {"result": {"error": "backlog full"}},
                                                       {"result": {}}]})
    standin.reset()

    r = client.run("manage", "broadcast", "hi", "--to", "working", "--send")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (
        "error: refusing to send to 11 sessions — `working` is too broad (cap is 10).\n\nEvery recipient wakes an "
        "agent and spends a turn, so a wide selector is a token storm, not a message. Narrow it (add project:, dir:, "
        "machine: or a state term) and re-run.\n\nDrop --send to see the full match list first; proposing is never "
        "capped.\n")
    assert rpc_calls(standin) == []

    r = client.run("manage", "broadcast", "hi", "--to", "working")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "router selector:working · confidence strong — 11 session(s) match `working`"
    assert [line[2:8] for line in lines[1:12]] == [f"job {i}".ljust(6) for i in range(11)]
    assert lines[1].startswith("→ ") and lines[1].endswith("0  matches `working` — working")

    r = client.run("manage", "broadcast", "hi", "--to", "working", "--plane", "Chat")
    assert (r.returncode, r.stderr) == (1, "error: unknown --plane 'Chat' — one of inbox (default), chat, issue\n")

    r = client.run("manage", "broadcast", "hi", "--to", "session:w00 session:w01 session:w02", "--send",
                   "--plane", "issue", "--subject", "T")
    assert r.returncode == 1
    assert r.stdout == ("✓ issue → job 0 (issue #42)\n✗ issue → job 1 — backlog full\n✓ issue → job 2 (issue #?)\n"
                        "2 sent, 1 failed\n")
    assert r.stderr == "error: 1 of 3 deliveries failed\n"
    calls = rpc_calls(standin)
    assert [c[0] for c in calls] == ["w00", "w01", "w02"]  # one after another, in survey order
    assert json.dumps(calls[0][2], separators=(",", ":")) == \
        '{"op":"add","body":"hi","session":"w00","rekick":true,"title":"T"}'


def test_changes(pair, standin, fakes):
    fakes("c", script={"listSessions": [{"error": "the machine is on fire"}]})
    standin.reset()
    for value, err in (("1700000000", "'1700000000' looks like epoch SECONDS, not millis — pass 1700000000000, or a "
                                      "duration like 2h"),
                       ("2024-13-01", "'2024-13-01' is not a duration — try 90m, 2h, 3d")):
        r = pair.run("manage", "changes", "--since", value)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: {err}\n")
    r = pair.run("manage", "since")
    assert r.stderr == "error: usage: tarn manage changes --since <2h|90m|3d|<epoch-ms>|YYYY-MM-DD>\n"
    assert [e for e in standin.journal() if e.get("kind") == "http"] == []  # refused before any request

    r = pair.run("manage", "changes", "--since", "2h")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"# Changes in ws-1 since \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(2h\)", lines[0]), lines[0]
    assert re.fullmatch(r"  s-fix {30}3[01]m {7}idle {9}Fix deploy script", lines[5]), lines[5]
    assert lines[1:5] + lines[6:] == [
        "!! 1 machine(s) did not answer — \"unchanged\" below includes sessions nobody could ask about:",
        "   ! tarnkit-machine-c: listSessions failed (tarnkit-machine-c: listSessions refused — the machine is on fire)",
        "",
        "## Moved (1)",
        "",
        "## Unchanged (1) — nothing in this window",  # the archived row is in neither
    ], r.stdout

    r = pair.run("manage", "diff", "--since", "2024-05-01T10:30Z", "--json")
    report = json.loads(r.stdout)
    assert report["since"] == 1714559400000 and report["incomplete"] is True
    assert [m["sessionId"] for m in report["moved"]] == ["s-fix", "s-docs"] and report["unchanged"] == 0
    r = pair.run("manage", "changes", "--since", "2024-05-01T10:30Z")
    assert r.stdout.startswith("# Changes in ws-1 since 2024-05-01T10:30:00Z (")


def test_a_session_listed_twice_is_sent_to_once(client, fakes, standin):  # noqa: F811
    now = int(time.time() * 1000)
    row = {"sessionId": "s-twice", "active": True, "metadata": {"lastActivityAt": now, "customTitle": "twice"}}
    others = [{"sessionId": f"w{i}", "active": True, "metadata": {"lastActivityAt": now - (i + 1) * MIN,
                                                                   "customTitle": f"job {i}"}} for i in range(9)]
    fakes("a", rows=[row, row, *others], script={"sessionRPC:sendMessage": [{"result": {"seq": 1}}]})
    standin.reset()
    # Ten sessions in eleven rows: within the cap, and each gets one message.
    r = client.run("manage", "broadcast", "hi", "--to", "working", "--send", "--plane", "chat")
    assert r.returncode == 0, r.stdout + r.stderr
    sent = [c[0] for c in rpc_calls(standin)]
    assert sorted(sent) == sorted(["s-twice"] + [f"w{i}" for i in range(9)]), sent
    assert r.stdout.endswith("10 sent, 0 failed\n")
