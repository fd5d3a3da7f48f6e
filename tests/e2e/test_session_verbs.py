"""The session client verbs from a second state directory: spawn, send, messages and query against a
daemon logged in to the stand-in (its chat log sealed end to end), and against fake hosts that
answer the session methods from a script: a busy host whose turn becomes a letter, a session that
is gone, refused methods, hostile input, a session left out of a key rotation, and inbox notes that
must never hand git an option."""

import base64
import json
import os
import re
import subprocess
import urllib.request

import pytest

from test_daemon import device_pubkey_hex
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import chat_appends, send_started
from test_session_list import TOKEN, client, fakes, service_posts  # noqa: F401 (fixtures)

HOST = "tarnkit-machine-b"


def give_device_key(home):
    """A device identity for the client, so the stand-in can wrap the workspace key for it."""
    from cryptography.hazmat.primitives.asymmetric import ec
    scalar = ec.generate_private_key(ec.SECP256R1()).private_numbers().private_value
    path = os.path.join(home, "device-identity.key")
    with open(path, "w") as f:
        f.write(f"{scalar:064x}")
    os.chmod(path, 0o600)
    return device_pubkey_hex(home)


def rpc_calls(standin, method=None):
    """(session id, session method, argument object) of every sessionRPC the client posted."""
    calls = []
    for p in service_posts(standin):
        if p["path"].endswith("/sessionRPC"):
            sid, m, arg = json.loads(p["text"])
            if method is None or m == method:
                calls.append((sid, m, arg))
    return calls


def put_doc(standin, name, doc):
    req = urllib.request.Request(f"{standin.url}/_standin/docs/ws-1/{name}", data=json.dumps(doc).encode(),
                                 method="PUT", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()


def put_log(standin, name, entries):
    req = urllib.request.Request(f"{standin.url}/_standin/logs/ws-1/{name}",
                                 data=json.dumps({"entries": entries}).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=10).read())["seqs"]


def row(sid):
    return {"sessionId": sid, "directory": f"/w/{sid}", "metadata": {"flavor": "claude", "lifecycleState": "idle"}}


def ok(result):
    return {"result": result}


def test_spawn_send_messages_and_query_against_a_daemon(tarn, standin, daemons, tmp_path, client):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home), give_device_key(client.home)])
    project = tmp_path / "proj"
    project.mkdir()

    r = client.run("session", "spawn", "claude", "-d", str(project))
    assert r.returncode == 0, r.stderr
    m = re.fullmatch(r"spawned session (\S+)\n", r.stdout)
    assert m, r.stdout
    sid = m.group(1)

    standin.reset()
    r = client.run("session", "send", sid, "hello")
    assert (r.returncode, r.stdout) == (0, f"sent to {sid} (seq 1)\n"), r.stderr
    [(called, method, arg)] = rpc_calls(standin)
    assert (called, method, list(arg)) == (sid, "sendMessage", ["content", "idemKey"])
    assert arg["content"] == {"role": "user", "content": {"type": "text", "text": "hello"}}
    assert re.fullmatch(r"[A-Za-z0-9]{10}", arg["idemKey"]), arg

    assert wait_for(lambda: "agent:" in client.run("session", "messages", sid).stdout, limit=120)
    assert all(h.get("enc") == "e2e" for h, _ in chat_appends(standin, sid))
    r = client.run("session", "messages", sid)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "[1] user (unattributed): hello", lines
    assert any(re.match(r"\[\d+\] agent: ", line) for line in lines[1:]), lines
    r = client.run("session", "messages", sid, "--last", "1", "--json")
    [last] = json.loads(r.stdout)
    assert last["seq"] == int(re.match(r"\[(\d+)\]", lines[-1]).group(1)), (r.stdout, lines)

    # The query's session is deleted once it has answered.
    r = client.run("session", "query", str(project), "2+2?", timeout=120)
    assert (r.returncode, r.stdout) == (0, "echo: 2+2?\n"), r.stderr
    assert re.search(r"^\[query\] deleted \S+$", r.stderr, re.M), r.stderr
    assert "is left on its machine" not in r.stderr


def test_a_refused_turn_becomes_a_letter_and_a_gone_session_is_not_retried(standin, client, fakes):  # noqa: F811
    fakes("b", rows=json.dumps([row("s1")]), script={
        "sessionRPC:sendMessage": [ok({"delivered": False, "final": False, "reason": "busy"})],
        "sessionRPC:sendInboxMessage": [ok({"messageId": "L1", "delivery": "queued", "queued": 1})]})
    r = client.run("session", "send", "s1", "hello", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("QUEUED for s1 — not delivered yet."), r.stdout
    calls = rpc_calls(standin)
    assert [m for _, m, _ in calls] == ["sendMessage"] * 4 + ["sendInboxMessage"], calls
    assert len({a["idemKey"] for _, m, a in calls if m == "sendMessage"}) == 1
    letter = calls[-1][2]["message"]
    assert (letter["to"], letter["body"], letter["subject"]) == ("s1", "hello", "Message that could not be delivered as a turn")
    assert r.stderr.count("did not land") == 3

    refused = {"error": "sessionRPC 'sendInboxMessage' is not available in this build"}
    cases = [  # (the turn's answer, the mailbox's answer, the line, the methods called)
        ({"delivered": False, "reason": "No Such Session"}, refused,
         "s2 cannot be reached and will not be: session s2: the message was NOT delivered to an agent — No Such "
         "Session. Nothing will answer it; see the session transcript for the error entry. Nothing will answer it.",
         ["sendMessage"]),
        ({"delivered": False, "final": False, "reason": "busy"}, refused,
         "s3 did not take this turn and its mailbox did not take it either, so NOBODY has it: session s3: ",
         ["sendMessage"] * 4 + ["sendInboxMessage"]),
    ]
    for i, (turn, mailbox, line, methods) in enumerate(cases):
        standin.reset()
        fakes(f"c{i}", rows=json.dumps([row(f"s{i + 2}")]),
              script={"sessionRPC:sendMessage": [ok(turn)], "sessionRPC:sendInboxMessage": [mailbox]})
        r = client.run("session", "send", f"s{i + 2}", "hello", timeout=60)
        assert r.returncode == 1 and r.stdout == ""
        assert line in r.stderr, r.stderr
        assert [m for _, m, _ in rpc_calls(standin)] == methods


def test_refused_methods_and_checks_that_need_no_connection(standin, client, fakes):  # noqa: F811
    fakes("b", rows=json.dumps([row("s1")]),
          script={"sessionRPC:getInbox": [{"error": "sessionRPC 'getInbox' is not available in this build"}]})
    r = client.run("session", "inbox", "list", "s1")
    assert r.returncode == 1 and r.stdout == ""
    assert f"{HOST}: sessionRPC refused — sessionRPC 'getInbox' is not available in this build" in r.stderr, r.stderr

    standin.reset()
    cases = [
        (["session", "prompt", "set", "s1", "hi"], {"TARNKIT_SESSION_ID": "s1"},
         "refusing: s1 is the session you are RUNNING IN. "),
        (["session", "notify", "hi"], {},
         "TARNKIT_SESSION_ID not set — this command must run inside a Tarnkit session"),
        (["session", "messages", "s1", "--last", "0"], {}, "--last must be at least 1"),
        (["session", "messages", "s1", "--last", "x"], {}, '--last takes a positive number (got "x")'),
        (["session", "send", "s1", "--body-file", "-"], {},
         "refusing: --body-file - is empty (or only whitespace). Nothing was sent — "),
        (["session", "send", "s1", "   "], {}, "tarn session send: the message is empty."),
        (["session", "send", "s1", "--subject", "x", "hi"], {}, "`--subject` has nothing to label here."),
        (["session", "spawn", "--image", "x", "--cpus", "2"], {}, "`--image` only means something with `--sandbox`."),
    ]
    for words, env, text in cases:
        r = client.run(*words, env=env, input="  \n")
        assert r.returncode == 1 and text in r.stderr, (words, r.stderr)
        assert r.stdout == "", words
    # None of them reached a machine, and the spawn refusal came before anything was created.
    assert [p["path"].rsplit("/", 1)[1] for p in service_posts(standin)] == []


def test_a_session_left_out_of_a_rotation_is_refused(standin, client):  # noqa: F811
    key = give_device_key(client.home)
    standin.switch(wk_epoch=4, wk_epochs=[3, 4], wk_devices=[key])
    put_doc(standin, "session-s9", {"e2ee": {"v": 2, "epoch": 5, "dek": "AAAA"}})
    put_log(standin, "chat-s9", [{"body_b64": base64.b64encode(b"\0" * 40).decode(), "enc": "e2e"}])
    r = client.run("session", "messages", "s9")
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith(
        "this session was sealed under workspace-key epoch 5, and this machine holds [3, 4] — it was left out of a "
        "rotation"), r.stderr


def test_messages_of_a_plain_log_keep_the_newest_with_last(standin, client):  # noqa: F811
    entries = [{"body": json.dumps({"id": f"m{i}", "createdAt": i, "content": {
        "role": "user" if i % 2 else "agent", "content": {"type": "text", "text": f"line {i}"}}})}
        for i in range(1, 206)]
    entries.insert(3, {"body": "not json"})
    put_log(standin, "chat-p1", entries)
    r = client.run("session", "messages", "p1")
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and len(lines) == 199, r.stderr  # the first 200 rows, the broken one skipped
    assert lines[0] == "[1] user (unattributed): line 1" and lines[3] == "[5] agent: line 4"
    r = client.run("session", "messages", "p1", "--last", "2")
    assert r.stdout.splitlines() == ["[205] agent: line 204", "[206] user (unattributed): line 205"], r.stdout


def test_inbox_notes_never_hand_git_an_option(standin, client, fakes, tmp_path):  # noqa: F811
    repo = tmp_path / "repo"
    repo.mkdir()
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    target = repo / "x"
    body = '<merge-request branch="--output=x"> kill -9 4194305 pid 1'
    letters = [{"messageId": "abcdef123456", "body": body, "read": False, "from": "agent:s2",
                "subject": "Message that could not be delivered as a turn", "replyTo": "  0123456789  "}]
    fakes("b", rows=json.dumps([row("s1")]), script={"sessionRPC:getInbox": [ok({"messages": letters})]})
    r = client.run("session", "inbox", "list", "s1", cwd=str(repo))
    assert r.returncode == 0, r.stderr
    assert not target.exists()
    assert r.stdout == ("● abcdef12    ? from agent:s2 — Message that could not be delivered as a turn"
                        ": [delivery unknown: the turn may already be in your chat] [pids here: 1 live?]"
                        f" [answers 01234567] {body}\n"), r.stdout
    [(_, _, arg)] = rpc_calls(standin, "getInbox")
    assert arg == {"opts": {}}


def mesh_published(standin):
    with urllib.request.urlopen(f"{standin.url}/_standin/mesh/state", timeout=10) as r:
        return json.loads(r.read())["published"]


def test_query_prompt_parent_notify_and_inbox_against_a_scripted_host(standin, client, fakes):  # noqa: F811
    rows = [row("s1"), row("s2"), row("s3")]
    rows[1]["metadata"]["parentSessionId"] = "s1"
    letters = [{"messageId": "m1aaaaaaaa", "body": "hi", "from": "agent:s2", "fromSession": "s2", "subject": "Hey",
                "threadId": "t1", "read": False},
               {"messageId": "m1bbbbbbbb", "body": "yo", "from": "agent:s3", "read": True}]
    fakes("b", rows=json.dumps(rows), script={
        "spawnSession": [ok({"sessionId": "q1"})],
        "sessionRPC:sendMessage": [ok({"seq": 1, "delivered": True})],
        "sessionRPC:deleteSession": [ok({"deleted": True})],
        "sessionRPC:getSystemPrompt": [ok({"success": True, "prompt": "BASE\n\nMINE", "layers": {
            "builtin": "BASE", "session": "MINE"}, "workspaceRevision": 2, "stale": False})],
        "sessionRPC:applySystemPrompt": [ok({"success": False})],
        "sessionRPC:updateMetadata": [ok({"success": True})],
        "sessionRPC:getInbox": [ok({"messages": letters, "total": 2, "folder": "active"})],
        "sessionRPC:readInboxMessage": [ok({"success": True, "messageId": "m1aaaaaaaa", "body": "hi", "archived": True})],
        "sessionRPC:clearInbox": [ok({"success": True, "removed": 0, "remaining": 2})],
        "sessionRPC:sendInboxMessage": [ok({"messageId": "r1xxxxxxxxx", "delivery": "queued", "queued": 3})]})

    put_doc(standin, "session-q1", {"lifecycleState": "idle"})
    put_log(standin, "chat-q1", [
        {"body": json.dumps({"id": "u", "createdAt": 1, "content": {"role": "user", "content": "2+2?"}})},
        {"body": json.dumps({"id": "a", "createdAt": 2, "content": {"role": "agent", "content": {
            "type": "output", "data": {"type": "assistant", "message": {
                "role": "assistant", "content": [{"type": "text", "text": "4"}]}}}}})}])
    r = client.run("session", "query", "/w", "2+2?", timeout=60)
    assert (r.returncode, r.stdout) == (0, "4\n"), r.stderr
    assert r.stderr.splitlines() == ["[query] spawned q1; sending prompt…", "[query] deleted q1"], r.stderr

    r = client.run("session", "prompt", "s1")
    assert (r.returncode, r.stdout) == (0, "BASE\n\nMINE\n"), r.stderr
    assert r.stderr.startswith(f"# composed system prompt for s1 (on {HOST})\n#   built-in        4 chars   ")
    r = client.run("session", "prompt", "set", "s1", "be", "brief")
    assert r.returncode == 1 and "s1: the prompt was STORED but the agent did not restart" in r.stderr
    assert rpc_calls(standin, "applySystemPrompt")[-1][2] == {"prompt": "be brief"}
    r = client.run("session", "prompt", env={"TARNKIT_SESSION_ID": None})
    assert r.returncode == 0 and "<session-id>" in r.stdout and r.stderr.startswith("note: not running inside")

    r = client.run("session", "parent", "s1")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[1:3] == ["  parent:   none — this is a top-level session", "  children: 1"], lines
    assert lines[3].startswith("    ") and lines[3].split()[0] == "s2"
    r = client.run("session", "parent", "set", "s1", "s2")
    assert r.returncode == 1 and "refusing: s1 is already above s2 (s1 > s2)" in r.stderr, r.stderr
    r = client.run("session", "parent", "set", "s2", "s3", "--json")
    assert json.loads(r.stdout) == {"sessionId": "s2", "machine": HOST, "parentSessionId": "s3"}, r.stderr
    r = client.run("session", "parent", "clear", "s2")
    assert r.stdout.startswith("s2 is now a top-level session\n"), r.stderr
    assert [c[2] for c in rpc_calls(standin, "updateMetadata")] == [
        {"newMetadata": {"parentSessionId": "s3"}}, {"newMetadata": {"parentSessionId": None}}]

    inside = {"TARNKIT_SESSION_ID": "s1"}
    r = client.run("session", "notify", "done", "--level", "loud", env=inside)
    assert (r.returncode, r.stdout) == (0, "Notification sent [loud]: done\n"), r.stderr
    [event] = mesh_published(standin)
    assert event["topic"] == "event:broadcast" and event["data"]["type"] == "tarnkit:session-notify"
    assert list(event["data"]["data"]) == ["sessionId", "message", "level", "timestamp"]
    r = client.run("session", "broadcast", "toast", "hi", env={"TARNKIT_SESSION_ID": "nobody"})
    assert r.returncode == 1 and "session 'nobody' is not visible in the mesh" in r.stderr
    assert len(mesh_published(standin)) == 1

    r = client.run("session", "inbox", "read", "m1a", env=inside)
    assert (r.returncode, r.stdout) == (0, "From: agent:s2\nSubject: Hey\nhi\n"), r.stderr
    assert rpc_calls(standin, "readInboxMessage")[-1][2] == {"messageId": "m1aaaaaaaa", "retire": True}
    r = client.run("session", "inbox", "peek", "s1", "m1", env=inside)
    assert r.returncode == 1 and "Message id `m1` is ambiguous — 2 messages" in r.stderr
    r = client.run("session", "inbox", "clear", "s1")
    assert r.stdout.startswith("Cleared 0 message(s); 2 remaining. Nothing was removed:"), r.stderr
    r = client.run("session", "inbox", "clear", "m1bbb", env=inside)
    assert r.returncode == 1 and r.stderr.startswith("error: `m1bbb` is a MESSAGE id, not a session id — it names a "
                                                     "message sitting in this inbox (m1bbbbbbbb)."), r.stderr
    r = client.run("session", "inbox", "reply", "m1a", "thanks", env=inside)
    assert r.stdout == "Stored for s2 (id: r1xxxxxx) — NOT yet read. The session is working or asleep; it is " \
                       "delivered at its next idle (3 message(s) now waiting for it).\n", r.stderr
    reply = rpc_calls(standin, "sendInboxMessage")[-1]
    assert reply[0] == "s2" and {k: reply[2]["message"][k] for k in ("fromSession", "to", "subject", "replyTo",
                                                                      "threadId")} == {
        "fromSession": "s1", "to": "s2", "subject": "Re: Hey", "replyTo": "m1aaaaaaaa", "threadId": "t1"}
    r = client.run("session", "send", "s2", "--subject", "Look", "hello", env=inside)
    assert r.stdout.startswith("filed to s2's inbox as a letter (5 chars, queued)"), r.stderr
    assert rpc_calls(standin, "sendInboxMessage")[-1][2]["message"]["subject"] == "Look"
    assert rpc_calls(standin, "sendMessage") == [("q1", "sendMessage", rpc_calls(standin, "sendMessage")[0][2])]
    r = client.run("session", "inbox")
    assert r.returncode == 0 and len(r.stdout.encode()) == 753


def test_a_spawn_reply_without_an_id_sends_no_first_message(standin, client, fakes):  # noqa: F811
    fakes("d", rows=json.dumps([row("p1")]), script={"spawnSession": [ok({})]})
    r = client.run("session", "spawn", "pi", "-m", "d", "--message", "hi", "--parent", "p1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "spawned session \n  under: p1   (top-level instead: --parent none)\n"
    assert "  WARNING: the session spawned but the initial message was not delivered: spawnSession returned no " \
           "sessionId" in r.stderr
    assert "cannot tell whether 'tarnkit-machine-d' is this machine" in r.stderr  # no machine-id file here
    [spawn] = [p for p in service_posts(standin) if p["path"].endswith("/spawnSession")]
    assert list(json.loads(spawn["text"])[0]) == ["agent", "directory", "parentSessionId"]
    assert rpc_calls(standin) == []
    r = client.run("session", "spawn", "--parent", "nobody", "-m", "d")
    assert r.returncode == 1 and "cannot use `nobody` as a parent: " in r.stderr and "No session was spawned." in r.stderr
    assert len([p for p in service_posts(standin) if p["path"].endswith("/spawnSession")]) == 1
