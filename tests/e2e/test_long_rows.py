"""Rows of any length, with the real `pi` answering from the model-API stand-in: a 4 MB reply is stored
whole and read back, a 40 MB one is stored shortened past what one log entry holds, with a note that
says so, and after each the session answers three more messages (each send's duplicate scan reads the
long row back); a server that refuses an entry for its size gets the row shortened, and the session goes
on; a session whose log already holds a row past every bound of this program is still answered.

The stand-in journals long WebSocket payloads by size only (each read of a long row would add as much
again), so the rows are read from the log itself."""

import base64
import json

from real_agents import modelapi  # noqa: F401 (a fixture)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_pi import pi_session, send, settle
from test_real_pi import real_pi_daemon
from test_send import session_dek

import e2e_box

MiB = 1 << 20
NOTE = "more bytes were not stored: one chat row holds at most"
# A sanitizer build moving tens of megabytes through its agent, its log and the stand-in on a loaded
# machine takes minutes, not the minute a short turn is allowed.
LONG_TURN = 300


def log_rows(standin, sid):
    """The session's chat rows as the log holds them, opened with its data key."""
    dek = session_dek(standin, sid)
    rows = []
    for e in standin._control("GET", f"/_standin/logs/ws-1/chat-{sid}")["entries"]:
        body = base64.b64decode(e["bytes"])
        rows.append(json.loads(e2e_box.open_box(dek, body, f"ws-1/chat-{sid}") if e["enc"] == "e2e" else body))
    return rows


def agent_texts(standin, sid):
    out = []
    for r in log_rows(standin, sid):
        row = r.get("content") or {}
        if row.get("role") == "agent" and (row.get("content") or {}).get("type") == "output":
            data = row["content"]["data"]
            out += [b["text"] for b in (data.get("message") or {}).get("content") or [] if b.get("type") == "text"]
    return out


def replies(standin, sid):
    return sum(t.startswith("reply to ") for t in agent_texts(standin, sid))


def answers_three_more(standin, sid, turns):
    """Three more messages, each answered; the number of turns the session has had then."""
    before = replies(standin, sid)
    for i in range(3):
        send(standin, sid, f"then {turns + i}")
        settle(standin, sid, turns + i + 1, LONG_TURN)
        assert wait_for(lambda: replies(standin, sid) == before + i + 1, LONG_TURN), \
            [t[:40] for t in agent_texts(standin, sid)]
    return turns + 3


def long_reply(standin, d, sid, n, turns):
    send(standin, sid, f"BIG {n}")
    settle(standin, sid, turns + 1, LONG_TURN)
    assert wait_for(lambda: any(t.startswith(f"big {n} ") for t in agent_texts(standin, sid)), LONG_TURN), \
        "\n".join(d.lines()[-40:])
    (text,) = [t for t in agent_texts(standin, sid) if t.startswith(f"big {n} ")]
    return text


def test_long_replies_are_stored_and_the_session_answers_on(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    standin.switch(journal_ws_most=MiB)
    d = real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid = pi_session(standin, tmp_path, "long")

    # Past a mesh frame and past what a mesh link reads: stored whole, read back by every later send.
    text = long_reply(standin, d, sid, 4_000_000, 0)
    assert len(text) == 4_000_000 and NOTE not in text
    turns = answers_three_more(standin, sid, 1)

    # Past what one log entry holds: shortened, and the row says so.
    text = long_reply(standin, d, sid, 40_000_000, turns)
    assert text.startswith("big 40000000 yyy") and NOTE in text and 30 * MiB < len(text) < 32 * MiB, len(text)
    turns = answers_three_more(standin, sid, turns + 1)

    # A server that refuses an entry for its size (it closes the socket on it): the row is offered
    # shortened, and the session goes on.
    standin.switch(logs_entry_max=2 * MiB)
    text = long_reply(standin, d, sid, 3_000_000, turns)
    assert NOTE in text and len(text) < MiB, len(text)
    answers_three_more(standin, sid, turns + 1)


def test_a_log_that_holds_a_row_past_every_bound_is_still_read(tarn, standin, daemons, tmp_path,  # noqa: F811
                                                               modelapi):
    standin.switch(journal_ws_most=MiB)
    real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid = pi_session(standin, tmp_path, "older")
    send(standin, sid, "hello")
    settle(standin, sid, 1)
    # A 40 MB row, as an earlier build of this program stored it whole.
    row = {"id": "old-row", "createdAt": 1, "content": {"role": "agent", "content": {"type": "output", "data": {
        "type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": "o" * 40_000_000}]}}}}}
    sealed = e2e_box.seal(session_dek(standin, sid), json.dumps(row).encode(), f"ws-1/chat-{sid}")
    standin._control("POST", f"/_standin/logs/ws-1/chat-{sid}",
                     {"entries": [{"body_b64": base64.b64encode(sealed).decode(), "enc": "e2e"}]})
    answers_three_more(standin, sid, 1)
