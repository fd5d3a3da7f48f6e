"""What keeps a message to its session and to one feed: a session answers only on its own
workspace's connection, and copies of one message sent at the same moment (one localId, or one
idemKey) are stored once and reach the agent once, with the stored text."""

import concurrent.futures
import json
import os

from test_machine import client_of, connected, daemons, inject, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import SERVICE, chat_appends, chat_rows, fake_stdin, new_session, rpc, send_started
from test_spawn import sent_frames


def user_frames(fake_dir, sid):
    return [f["message"]["content"] for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"]


def all_at_once(standin, sid, params_list):
    with concurrent.futures.ThreadPoolExecutor(len(params_list)) as pool:
        return list(pool.map(lambda p: rpc(standin, sid, "sendMessage", p), params_list))


def attach_ws2(tarn, standin):
    from test_daemon import jwt
    os.makedirs(os.path.join(tarn.home, "workspaces"), exist_ok=True)
    with open(os.path.join(tarn.home, "workspaces", "ws-2.json"), "w") as f:
        json.dump({"server": standin.url, "token": jwt({"sub": "user-2", "workspace": "ws-2"})}, f)


def test_a_session_answers_only_on_its_own_workspaces_connection(tarn, standin, daemons, tmp_path):  # noqa: F811
    attach_ws2(tarn, standin)
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    assert wait_for(lambda: connected(d, "ws-2")), d.lines()
    sid, _ = new_session(standin, tmp_path)

    client = wait_for(lambda: client_of(standin, "ws-2"))
    for caller in ({"user": "user-2", "ws": "ws-2", "roles": ["ws-role:member"]}, {"user": "user-2", "ws": "ws-2"}):
        status, reply = inject(standin, service=SERVICE, method="sessionRPC",
                               args=[sid, "sendMessage", {"content": "X"}], timeout=60, client=client, **caller)
        assert status == 200, reply
        assert reply.get("ok") is False, reply
        assert reply["error"]["message"] == f"no such session '{sid}'", reply
        assert "code" not in reply["error"], reply
    assert sent_frames(standin, f"/ws-2/logs/chat-{sid}", "append") == []
    assert chat_appends(standin, sid) == []
    assert user_frames(fake_dir, sid) == []

    # On its own connection the same session takes the message.
    reply = rpc(standin, sid, "sendMessage", {"content": "X"})
    assert reply["result"]["delivered"] is True, reply
    assert wait_for(lambda: user_frames(fake_dir, sid) == ["X"]), fake_stdin(fake_dir, sid)


def test_copies_sent_at_once_are_stored_once_and_fed_once(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)

    # One localId, one text: one entry, one frame, and seven duplicates of its seq.
    sid, _ = new_session(standin, tmp_path, "same")
    replies = all_at_once(standin, sid, [{"content": "hello", "localId": "L1"}] * 8)
    results = [r["result"] for r in replies]
    fed = [r for r in results if r.get("delivered") is True and "duplicateOf" not in r]
    assert len(fed) == 1, results
    seq = fed[0]["seq"]
    dupes = [r for r in results if r is not fed[0]]
    assert all(r["duplicateOf"] == seq for r in dupes), results
    assert wait_for(lambda: user_frames(fake_dir, sid) == ["hello"]), fake_stdin(fake_dir, sid)
    rows = [r for r in chat_rows(standin, sid) if r.get("localId") == "L1"]
    assert len(rows) == 1 and rows[0]["id"] == fed[0]["id"], rows

    # One localId, eight texts: only the stored one reaches the agent.
    sid, _ = new_session(standin, tmp_path, "texts")
    replies = all_at_once(standin, sid, [{"content": f"text-{i}", "localId": "L2"} for i in range(8)])
    results = [r["result"] for r in replies]
    rows = [r for r in chat_rows(standin, sid) if r.get("localId") == "L2"]
    assert len(rows) == 1, rows
    stored = rows[0]["content"]["content"]["text"]
    assert wait_for(lambda: user_frames(fake_dir, sid) == [stored]), fake_stdin(fake_dir, sid)
    assert all(r["delivered"] is True and r["seq"] == results[0]["seq"] for r in results), results
    assert sum("duplicateOf" in r for r in results) == 7, results

    # One idemKey: one append, one feed; the other copies are told it is in flight.
    sid, _ = new_session(standin, tmp_path, "idem")
    replies = all_at_once(standin, sid, [{"content": "once", "idemKey": "K1"}] * 8)
    results = [r["result"] for r in replies]
    assert sum(r.get("inFlight") is True for r in results) + sum(r.get("idempotentReplay") is True
                                                                for r in results) == 7, results
    assert wait_for(lambda: user_frames(fake_dir, sid) == ["once"]), fake_stdin(fake_dir, sid)
    assert len([r for r in chat_rows(standin, sid) if (r.get("content") or {}).get("role") == "user"]) == 1


def test_content_no_utf8_can_hold_is_answered_not_dropped(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    # A high half alone, a low half alone, and a high half followed by a plain character.
    for content in ("\ud800", "a\udc00b", {"type": "text", "text": "\ud83dx"}):
        reply = rpc(standin, sid, "sendMessage", {"content": content})
        assert reply.get("ok") is False, reply
        assert reply["error"]["message"] == "content is not valid UTF-8 text", reply
    assert chat_appends(standin, sid) == [] and user_frames(fake_dir, sid) == []
    # A pair of halves is one character, and the message goes through.
    reply = rpc(standin, sid, "sendMessage", {"content": "\ud83d\ude00"})
    assert reply["result"]["delivered"] is True, reply
    assert wait_for(lambda: user_frames(fake_dir, sid) == ["\U0001F600"]), user_frames(fake_dir, sid)
