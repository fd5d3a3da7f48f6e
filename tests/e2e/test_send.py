"""Messages sent into a session through the machine service's sessionRPC: the first message stored
sealed, fed to the agent and answered; the refusals of a latched session and the stop a person's
message releases; a message that reaches no agent; an idempotency key sent twice; a second
message during a turn."""

import base64
import json
import os
import shutil
import time
import urllib.request

import e2e_box
from routes_auth import workspace_key
from test_daemon import device_pubkey_hex, jwt, write_credentials
from test_machine import client_of, connected, daemons, inject, wait_for  # noqa: F401 (daemons is a fixture)
from test_spawn import doc_patches, sent_frames, spawn

SERVICE = "tarnkit-machine-m-1"
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "fake_claude.py")


def send_started(tarn, standin, daemons, tmp_path, agent=FAKE, env=None):  # noqa: F811
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "user-1", "workspace": "ws-1"}))
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir(exist_ok=True)
    d = daemons(dict({"TARNKIT_AGENT_COMMAND": agent, "FAKE_CLAUDE_DIR": str(fake_dir)}, **(env or {})))
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    assert wait_for(lambda: os.path.exists(os.path.join(tarn.home, "device-identity.key")))
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home)])
    return d, fake_dir


def new_session(standin, tmp_path, name="project"):
    project = tmp_path / name
    project.mkdir()
    reply = spawn(standin, {"directory": str(project)}, user="user-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    return reply["result"]["sessionId"], project


def rpc(standin, sid, method, *params):
    client = wait_for(lambda: client_of(standin, "ws-1"))
    body = {"service": SERVICE, "method": "sessionRPC", "args": [sid, method, *params], "timeout": 60,
            "client": client, "user": "user-1", "ws": "ws-1"}
    status, reply = inject(standin, **body)
    assert status == 200, reply
    return reply


def chat_appends(standin, sid):
    """(header, body bytes) of every append the daemon sent to the session's chat log."""
    return sent_frames(standin, f"/ws-1/logs/chat-{sid}", "append")


def session_dek(standin, sid):
    sealed = next(p["e2ee"]["dek"] for p in doc_patches(standin, f"session-{sid}") if "e2ee" in p)
    return e2e_box.open_box(workspace_key("ws-1", 1), base64.b64decode(sealed), f"tarnkit/e2ee/session-dek/v2:{sid}")


def chat_rows(standin, sid):
    """The chat log's entries as the daemon appended them, opened with the session's data key."""
    dek = session_dek(standin, sid)
    rows = []
    for header, body in chat_appends(standin, sid):
        assert header.get("enc") == "e2e", header
        rows.append(json.loads(e2e_box.open_box(dek, body, f"ws-1/chat-{sid}")))
    return rows


def fake_stdin(fake_dir, sid):
    path = fake_dir / f"{sid}.jsonl"
    if not path.exists():
        return []
    lines = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
    return [json.loads(e["line"]) for e in lines if e.get("event") == "stdin" and e.get("line")]


def stored_doc(standin, name):
    with urllib.request.urlopen(f"{standin.url}/_standin/docs/ws-1/{name}", timeout=10) as r:
        return json.loads(r.read())["doc"]


def lifecycle_states(standin, sid):
    return [p["lifecycleState"] for p in doc_patches(standin, f"session-{sid}") if "lifecycleState" in p]


def test_the_first_message_reaches_the_agent_and_its_reply_comes_back_sealed(tarn, standin, daemons,
                                                                              tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    reply = rpc(standin, sid, "sendMessage", {"content": "hello", "localId": "L1"})
    assert reply.get("ok") is True, reply
    result = reply["result"]
    assert list(result) == ["id", "seq", "localId", "delivered", "midTurn"], result
    assert len(result["id"]) == 10 and result["id"].isalnum(), result
    assert (result["seq"], result["localId"], result["delivered"], result["midTurn"]) == (1, "L1", True, False)

    assert wait_for(lambda: {"type": "user", "message": {"role": "user", "content": "hello"}}
                    in fake_stdin(fake_dir, sid)), d.lines()
    assert wait_for(lambda: "idle" in lifecycle_states(standin, sid)[lifecycle_states(standin, sid).index("running"):]
                    if "running" in lifecycle_states(standin, sid) else False), doc_patches(standin, f"session-{sid}")
    patches = doc_patches(standin, f"session-{sid}")
    assert any(p.get("hibernated") is False for p in patches), patches
    assert any("envRevision" in p for p in patches), patches

    assert wait_for(lambda: any((r.get("content") or {}).get("role") == "agent" for r in chat_rows(standin, sid)))
    for _, body in chat_appends(standin, sid):
        assert b"hello" not in body
    rows = chat_rows(standin, sid)
    first = rows[0]
    assert first["id"] == result["id"] and first["localId"] == "L1", first
    assert first["content"] == {"role": "user", "content": {"type": "text", "text": "hello"}}, first
    replies = [r for r in rows[1:] if (r.get("content") or {}).get("role") == "agent"]
    assert replies and all(r["content"].get("answering", r.get("answering")) == 1 for r in replies), rows


def test_a_latched_session_refuses_and_a_persons_send_releases_a_stop(tarn, standin, daemons,
                                                                      tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    mail = os.path.join(tarn.home, "sessions", sid, "mail")
    os.makedirs(mail, exist_ok=True)
    with open(os.path.join(mail, ".locked"), "w") as f:
        f.write("halt")
    before = len(chat_appends(standin, sid))
    reply = rpc(standin, sid, "sendMessage", {"content": "hello"})
    assert reply.get("ok") is False, reply
    assert reply["error"]["message"] == (
        f"{sid} is under an EMERGENCY STOP and will not take this message: halt. Nothing was stored and nothing will "
        f"run. Release it deliberately with `tarn session unlock {sid}`, then send again — the conversation is "
        "intact.")
    assert len(chat_appends(standin, sid)) == before

    os.remove(os.path.join(mail, ".locked"))
    with open(os.path.join(mail, ".stopped"), "w") as f:
        f.write("stopped by the user")
    reply = rpc(standin, sid, "sendMessage", {"content": "go on"})
    assert reply.get("ok") is True, reply
    assert not os.path.exists(os.path.join(mail, ".stopped"))
    assert any("hold" in p and p["hold"] is None for p in doc_patches(standin, f"session-{sid}"))
    assert "hold" not in stored_doc(standin, f"session-{sid}")

    # A stop marker the send cannot remove (a folder with something in it) still holds the session.
    os.makedirs(os.path.join(mail, ".stopped", "kept"))
    reply = rpc(standin, sid, "sendMessage", {"content": "and on"})
    assert reply.get("ok") is True, reply
    assert stored_doc(standin, f"session-{sid}").get("hold") == {
        "code": "user_stopped", "why": "stopped by the user It will run again on your next message."}


def test_a_message_no_agent_answers_is_kept_and_reported(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path, agent="/nonexistent")
    sid, project = new_session(standin, tmp_path)
    reply = rpc(standin, sid, "sendMessage", {"content": "hello"})
    result = reply["result"]
    assert list(result) == ["id", "seq", "localId", "delivered", "stored", "final", "reason"], result
    assert (result["localId"], result["delivered"], result["stored"], result["final"]) == (None, False, True, False)
    assert result["reason"].startswith(f"the agent could not be started: spawn agent '/nonexistent' in {project}: "), \
        result
    assert wait_for(lambda: any(
        json.dumps(r).find("This message was recorded, but no agent answered it: it could not be started (") >= 0
        for r in chat_rows(standin, sid))), chat_rows(standin, sid)

    shutil.rmtree(project)
    result = rpc(standin, sid, "sendMessage", {"content": "again"})["result"]
    assert (result["delivered"], result["stored"], result["final"]) == (False, True, True), result
    assert result["reason"] == f"the session directory {project} is gone"


def test_an_idem_key_is_fed_once_and_a_message_mid_turn_says_so(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    first = rpc(standin, sid, "sendMessage", {"content": "once", "idemKey": "k1"})["result"]
    again = rpc(standin, sid, "sendMessage", {"content": "once", "idemKey": "k1"})["result"]
    assert again == dict(first, idempotentReplay=True), (first, again)
    assert wait_for(lambda: f"[tarnkit:send] {sid}: idemKey k1 already delivered — replaying that ack, NOT sending "
                            "again" in d.lines())
    assert wait_for(lambda: lifecycle_states(standin, sid)[-1:] == ["idle"])
    time.sleep(0.5)
    assert [f["message"]["content"] for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"] == ["once"]

    slow = rpc(standin, sid, "sendMessage", {"content": "SLOW 3000"})["result"]
    assert slow["delivered"] is True and slow["midTurn"] is False, slow
    during = rpc(standin, sid, "sendMessage", {"content": "meanwhile"})["result"]
    assert during["delivered"] is True and during["midTurn"] is True, during

