"""A sealed session stays sealed whatever the server's copy of its state document says: a copy
stripped of its sealed key, or one whose block opens to a key the server chose (a planted device
grant), gets the sender a refusal and nothing reaches the chat log; the session's own block opens
again; a session created plaintext keeps working in clear."""

import base64
import json
import os
import urllib.request

import e2e_box
from test_daemon import device_pubkey_hex
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import chat_appends, chat_rows, fake_stdin, new_session, rpc, send_started, stored_doc


def replace_doc(standin, name, doc):
    req = urllib.request.Request(f"{standin.url}/_standin/docs/ws-1/{name}", data=json.dumps(doc).encode(),
                                 method="PUT", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200


def lost_text(sid):
    return f"session {sid}: the state document has lost its sealed key — refusing to store in clear"


def test_a_stripped_or_replanted_key_is_refused_and_nothing_is_stored(tarn, standin, daemons,
                                                                      tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    reply = rpc(standin, sid, "sendMessage", {"content": "hello"})
    assert reply.get("ok") is True, reply
    assert wait_for(lambda: any((r.get("content") or {}).get("role") == "agent" for r in chat_rows(standin, sid)))
    original = stored_doc(standin, f"session-{sid}")
    assert "e2ee" in original, original

    stripped = {k: v for k, v in original.items() if k != "e2ee"}
    device = bytes.fromhex(device_pubkey_hex(tarn.home))
    chosen_key = os.urandom(32)
    grant = e2e_box.wrap(device, chosen_key, f"tarnkit/e2ee/session-direct/v2:{sid}")
    planted = dict(stripped, e2ee={"v": 2, "epoch": 1,
                                   "to": {e2e_box.fingerprint(device): base64.b64encode(grant).decode()}})
    for served in (stripped, planted):
        replace_doc(standin, f"session-{sid}", served)
        for _ in range(2):
            reply = rpc(standin, sid, "sendMessage", {"content": "TOP-SECRET"})
            assert reply.get("ok") is False, reply
            assert reply["error"]["message"] == lost_text(sid), reply
    # Every append still opens with the session's own key (chat_rows checks), and none holds the text.
    assert not any(b"TOP-SECRET" in body for _, body in chat_appends(standin, sid))
    assert not any("TOP-SECRET" in json.dumps(row) for row in chat_rows(standin, sid))
    assert not any("TOP-SECRET" in json.dumps(line) for line in fake_stdin(fake_dir, sid))
    warnings = [line for line in d.lines() if line.startswith(f"[tarnkit:e2ee] {lost_text(sid)}")]
    assert len(warnings) == 1, [line for line in d.lines() if sid in line]

    # Its own block back: the session takes messages again, sealed under its own key.
    replace_doc(standin, f"session-{sid}", original)
    reply = rpc(standin, sid, "sendMessage", {"content": "after repair"})
    assert reply.get("ok") is True, reply
    texts = [r["content"]["content"].get("text") for r in chat_rows(standin, sid)
             if (r.get("content") or {}).get("role") == "user"]
    assert texts == ["hello", "after repair"], texts


def test_a_session_created_plaintext_still_stores_in_clear(tarn, standin, daemons, tmp_path):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    standin.switch(wk_status=500)  # no keyring at creation: the session is plaintext
    sid, _ = new_session(standin, tmp_path)
    assert "e2ee" not in stored_doc(standin, f"session-{sid}")
    reply = rpc(standin, sid, "sendMessage", {"content": "plain hello"})
    assert reply.get("ok") is True, reply
    [(header, body)] = chat_appends(standin, sid)[:1]
    assert header.get("enc") is None and b"plain hello" in body, header
