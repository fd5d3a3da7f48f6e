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

    assert wait_for(lambda: "agent:" in client.run("session", "messages", sid).stdout, limit=30)
    assert all(h.get("enc") == "e2e" for h, _ in chat_appends(standin, sid))
    r = client.run("session", "messages", sid)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "[1] user (unattributed): hello", lines
    assert any(re.match(r"\[\d+\] agent: ", line) for line in lines[1:]), lines
    r = client.run("session", "messages", sid, "--last", "1", "--json")
    [last] = json.loads(r.stdout)
    assert last["seq"] == int(re.match(r"\[(\d+)\]", lines[-1]).group(1)), (r.stdout, lines)

    # The daemon does not delete sessions yet: the query says where the session was left.
    r = client.run("session", "query", str(project), "2+2?", timeout=120)
    assert (r.returncode, r.stdout) == (0, "echo: 2+2?\n"), r.stderr
    assert "[query] deleted" not in r.stderr
    left = [line for line in r.stderr.splitlines() if "is left on its machine" in line]
    assert left and "sessionRPC 'deleteSession' is not available in this build" in left[0], r.stderr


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

    for reply, status in (({"delivered": False, "reason": "No Such Session"}, 1),):
        standin.reset()
        fakes("c", rows=json.dumps([row("s2")]), script={"sessionRPC:sendMessage": [ok(reply)]})
        r = client.run("session", "send", "s2", "hello")
        assert r.returncode == status
        assert "s2 cannot be reached and will not be: " in r.stderr, r.stderr
        assert [m for _, m, _ in rpc_calls(standin)] == ["sendMessage"]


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
