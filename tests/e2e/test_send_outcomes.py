"""What `tarn session send` reports when it cannot simply say "sent": every reply lost at the relay
after the host took the turn (one stored row, one frame, no letter, and a report that it may have
arrived), and a session under an emergency stop (refused at once in the host's words, no retry, no
letter)."""

import os

from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import chat_rows, fake_stdin, new_session, send_started
from test_session_list import client  # noqa: F401 (a fixture)
from test_session_verbs import rpc_calls


def user_rows(standin, sid):
    return [r for r in chat_rows(standin, sid) if (r.get("content") or {}).get("role") == "user"]


def letters(tarn, sid):
    active = os.path.join(tarn.home, "sessions", sid, "mail", "active")
    return os.listdir(active) if os.path.isdir(active) else []


def test_replies_lost_at_the_relay_leave_one_turn_and_no_letter(tarn, standin, daemons, tmp_path,
                                                                 client):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    standin.switch(services_lose_reply=["sessionRPC:sendMessage"])

    r = client.run("session", "send", sid, "hello", timeout=90)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        f"recorded for {sid} — delivery UNKNOWN — this turn was handed to that machine and its reply never came back "
        "(HTTP 504: timeout: no reply within 60s), so it MAY have arrived and may already be answered. NO mailbox "
        "copy was made: one would arrive as a SECOND turn on top of a copy that did get through. Do NOT re-send — "
        f"check `tarn session messages {sid}` to see whether it is there.\n"), r.stdout
    assert r.stderr.count("did not land") == 3, r.stderr
    assert "NOBODY" not in r.stdout + r.stderr

    calls = rpc_calls(standin)
    assert [m for _, m, _ in calls] == ["sendMessage"] * 4, calls
    [key] = {a["idemKey"] for _, _, a in calls}
    # The host took the first copy and replayed its answer to the other three.
    assert wait_for(lambda: d.lines().count(f"[tarnkit:send] {sid}: idemKey {key} already delivered — replaying "
                                            "that ack, NOT sending again") == 3), d.lines()
    assert wait_for(lambda: any((row.get("content") or {}).get("role") == "agent" for row in chat_rows(standin, sid)))
    [row] = user_rows(standin, sid)
    assert row["content"]["content"] == {"type": "text", "text": "hello"}, row
    assert [f["message"]["content"] for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"] == ["hello"]
    assert letters(tarn, sid) == []


def test_a_latched_session_refuses_a_send_at_once_in_the_hosts_words(tarn, standin, daemons, tmp_path,
                                                                      client):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    r = client.run("session", "abort", sid, "--lock", "--reason", "halt")
    assert r.returncode == 0, r.stderr
    before = len(rpc_calls(standin))

    r = client.run("session", "send", sid, "hello")
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    host_words = (f"{sid} is under an EMERGENCY STOP and will not take this message: halt. Nothing was stored and "
                  f"nothing will run. Release it deliberately with `tarn session unlock {sid}`, then send again — the "
                  "conversation is intact.")
    assert r.stderr == f"error: {host_words}\n", r.stderr
    assert [m for _, m, _ in rpc_calls(standin)[before:]] == ["sendMessage"]
    assert user_rows(standin, sid) == []
    assert fake_stdin(fake_dir, sid) == []
    assert letters(tarn, sid) == []
