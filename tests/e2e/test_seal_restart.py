"""A sealed session stays sealed under its own key after the daemon restarts, when nothing of it is
left in memory: a state document stripped of its key block, one carrying a planted grant that opens
to a key the server chose, or one stripped while the seal marker is gone too (the chat log's sealed
rows still tell) gets the sender a refusal, and nothing reaches the chat log in clear or under
another key; a member's updateMetadata or updateConfig cannot clear or replace the key block."""

import base64
import json
import os
import stat

import pytest

import e2e_box
from test_daemon import device_pubkey_hex
from test_hibernate import has_line
from test_idle_edge import ok, one_turn
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_reconcile import RECONCILED, env_of, put_doc, restart, start_daemon
from test_send import chat_appends, chat_rows, fake_stdin, new_session, rpc, stored_doc

SECRET = "TOP-SECRET"


def lost_text(sid):
    return f"session {sid}: the state document has lost its sealed key — refusing to store in clear"


def marker(tarn, sid):
    return os.path.join(tarn.home, "sessions", sid, "seal-marker")


def sealed_session(tarn, standin, daemons, tmp_path):  # noqa: F811
    """A daemon with a sealed session whose first turn was answered."""
    fake_dir = tmp_path / "fake"
    env = env_of(tmp_path, fake_dir)
    d = start_daemon(tarn, standin, daemons, tmp_path, env)
    sid, _ = new_session(standin, tmp_path)
    assert "e2ee" in stored_doc(standin, f"session-{sid}")
    assert stat.S_IMODE(os.stat(marker(tarn, sid)).st_mode) == 0o600
    one_turn(standin, sid, "hello", d=d)
    return d, env, fake_dir, sid


def restarted(d, daemons, env):  # noqa: F811
    d2 = restart(d, daemons, env)
    assert wait_for(lambda: has_line(d2, RECONCILED), limit=120), d2.lines()
    return d2


def planted_grant(tarn, doc, sid):
    device = bytes.fromhex(device_pubkey_hex(tarn.home))
    grant = e2e_box.wrap(device, os.urandom(32), f"tarnkit/e2ee/session-direct/v2:{sid}")
    return dict(doc, e2ee={"v": 2, "epoch": 1, "to": {e2e_box.fingerprint(device): base64.b64encode(grant).decode()}})


def assert_nothing_leaked(standin, fake_dir, sid):
    # chat_rows opens every append with the session's own key, so none is in clear or under another.
    rows = chat_rows(standin, sid)
    assert not any(SECRET.encode() in body for _, body in chat_appends(standin, sid))
    assert not any(SECRET in json.dumps(row) for row in rows)
    assert not any(SECRET in json.dumps(line) for line in fake_stdin(fake_dir, sid))


@pytest.mark.parametrize("attack", ["stripped", "planted-grant", "stripped-without-marker"])
def test_after_a_restart_a_lost_or_replaced_key_is_refused(tarn, standin, daemons, tmp_path, attack):  # noqa: F811
    d, env, fake_dir, sid = sealed_session(tarn, standin, daemons, tmp_path)
    original = stored_doc(standin, f"session-{sid}")
    stripped = {k: v for k, v in original.items() if k != "e2ee"}
    d.kill()
    # The server serves the attack from the start: the registry's summary says plaintext too.
    registry = stored_doc(standin, "tarnkit-sessions")
    registry[sid]["s"]["e2ee"] = None
    put_doc(standin, "tarnkit-sessions", registry)
    put_doc(standin, f"session-{sid}", planted_grant(tarn, stripped, sid) if attack == "planted-grant" else stripped)
    if attack == "stripped-without-marker":
        os.remove(marker(tarn, sid))  # the chat log's sealed rows still tell
    d = restarted(d, daemons, env)

    for _ in range(2):
        reply = rpc(standin, sid, "sendMessage", {"content": SECRET})
        assert reply.get("ok") is False, reply
        assert reply["error"]["message"] == lost_text(sid), reply
    assert_nothing_leaked(standin, fake_dir, sid)
    warnings = [line for line in d.lines() if line.startswith(f"[tarnkit:e2ee] {lost_text(sid)}")]
    assert len(warnings) == 1, [line for line in d.lines() if sid in line]

    # Its own block back: the session takes messages again, sealed under its own key.
    put_doc(standin, f"session-{sid}", original)
    ok(rpc(standin, sid, "sendMessage", {"content": "after repair"}))
    assert wait_for(lambda: os.path.exists(marker(tarn, sid)))
    texts = [r["content"]["content"].get("text") for r in chat_rows(standin, sid)
             if (r.get("content") or {}).get("role") == "user"]
    assert texts == ["hello", "after repair"], texts


def test_after_a_restart_a_member_cannot_clear_or_replace_the_key_block(tarn, standin, daemons,
                                                                         tmp_path):  # noqa: F811
    d, env, fake_dir, sid = sealed_session(tarn, standin, daemons, tmp_path)
    d = restarted(d, daemons, env)
    original = stored_doc(standin, f"session-{sid}")

    reply = ok(rpc(standin, sid, "updateMetadata", {"newMetadata": {"e2ee": None, "customTitle": "renamed"}}))
    assert reply["success"] is True, reply
    planted = planted_grant(tarn, {}, sid)["e2ee"]
    reply = ok(rpc(standin, sid, "updateConfig", {"patch": {"e2ee": planted, "color": "red"}}))
    assert reply["success"] is True, reply
    doc = stored_doc(standin, f"session-{sid}")
    assert doc["e2ee"] == original["e2ee"], doc
    assert doc["customTitle"] == "renamed" and doc["color"] == "red", doc

    one_turn(standin, sid, SECRET, d=d)
    rows = chat_rows(standin, sid)  # every append opens with the session's own key
    assert any(SECRET in json.dumps(r) for r in rows if (r.get("content") or {}).get("role") == "user"), rows
    assert not any(SECRET.encode() in body for _, body in chat_appends(standin, sid))
