"""Rows of any length, with the real `pi` answering from the model-API stand-in: a 4 MB reply is stored
whole and read back, a 40 MB one is stored shortened past what one log entry holds, with a note that
says so, and after each the session answers three more messages (each send's duplicate scan reads the
long row back); a server that refuses an entry for its size gets the row shortened, and the session goes
on; a session whose log already holds a row past every bound of this program is still answered.

The stand-in journals long WebSocket payloads by size only (each read of a long row would add as much
again), so the rows are read from the log itself."""

import base64
import glob
import json
import os

import pytest

from real_agents import modelapi  # noqa: F401 (a fixture)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_pi import patches, pi_session
from test_real_pi import real_pi_daemon
from test_send import rpc, session_dek
from test_spawn import doc_patches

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


def clip(text, most=300):
    text = str(text)
    return text if len(text) <= most else f"{text[:most]}… ({len(text)} chars)"


def pi_file_tail(tarn, n=12):
    """The last entries of pi's own session files, each as its kind, role, stop reason and text's head."""
    out = []
    for path in sorted(glob.glob(os.path.join(tarn.home, "pi-sessions", "**", "*.jsonl"), recursive=True)):
        with open(path, errors="replace") as f:
            entries = f.read().splitlines()
        out.append(f"{path}: {len(entries)} entries")
        for line in entries[-n:]:
            try:
                e = json.loads(line)
            except ValueError:
                out.append(f"  (not JSON) {clip(line, 80)}")
                continue
            m = e.get("message") or {}
            text = "".join(b.get("text", "") for b in m.get("content") or [] if isinstance(b, dict)) \
                if isinstance(m.get("content"), list) else m.get("content")
            out.append(f"  {e.get('type')} {m.get('role', '')} {m.get('stopReason', '')} "
                       f"{m.get('errorMessage', '')} {clip(text or '', 60)!r}")
    return out


def model_requests(api, n=6):
    """The last requests pi made of the model API: each its path, size, and the last user text it carried."""
    out = []
    calls = [e for e in api.journal() if e.get("kind") == "http"]
    for e in calls[-n:]:
        body = e.get("text") or ""
        try:
            last = [m for m in json.loads(body).get("messages") or [] if m.get("role") == "user"][-1]["content"]
        except (ValueError, IndexError, KeyError, AttributeError):
            last = ""
        if isinstance(last, list):
            last = " ".join(b.get("text", "") for b in last if isinstance(b, dict))
        out.append(f"{e.get('method')} {e.get('path')} {len(body)} bytes, last user text {clip(last, 60)!r}")
    return [f"{len(calls)} model requests"] + out


class Session:
    """The long-rows session and what explains a wait that ran out: the lifecycle states its document
    went through, the daemon's last lines, what it logged of pi, pi's own session file and the model
    requests pi made. pytest.fail carries it whole (an assertion's text is cut to a few lines)."""

    def __init__(self, tarn, standin, d, api, sid):
        self.tarn, self.standin, self.d, self.api, self.sid = tarn, standin, d, api, sid

    def why(self, what):
        def section(title, lines):
            try:
                return [f"--- {title}"] + list(lines())
            except Exception as e:  # noqa: BLE001 (what could not be read must not hide the failure)
                return [f"--- {title}: could not be read ({e!r})"]

        def states():
            # Each patch of the session's document as its members, the lifecycle state's value among them.
            written = [",".join(f"{k}={p[k]}" if k == "lifecycleState" else k for k in p)
                       for p in doc_patches(self.standin, f"session-{self.sid}")]
            return [f"lifecycleState: {patches(self.standin, self.sid, 'lifecycleState')}",
                    f"the last 40 of {len(written)} patches:"] + [f"  {clip(w)}" for w in written[-40:]]

        lines = self.d.lines()
        parts = [what] + section("the session's document", states)
        parts += section("the daemon's last 60 lines", lambda: [clip(ln) for ln in lines[-60:]])
        parts += section("what the daemon logged of pi", lambda: [clip(ln) for ln in lines if ":pi" in ln][-20:])
        parts += section("pi's session file", lambda: pi_file_tail(self.tarn))
        parts += section("the model API", lambda: model_requests(self.api))
        return "\n".join(parts)

    def wait(self, cond, what, limit=LONG_TURN):
        if not wait_for(cond, limit):
            pytest.fail(self.why(f"{what}: not within {limit}s"), pytrace=False)

    def send(self, content):
        reply = rpc(self.standin, self.sid, "sendMessage", {"content": content})
        if not (reply.get("ok") is True and reply["result"]["delivered"] is True):
            pytest.fail(self.why(f"{content!r} was not delivered: {clip(reply, 600)}"), pytrace=False)

    def settle(self, turns):
        """Waits until the session has gone running -> idle `turns` times."""
        def idle():
            states = patches(self.standin, self.sid, "lifecycleState")
            return states.count("running") >= turns and states[-1] == "idle"
        self.wait(idle, f"turn {turns} settling")

    def answers_three_more(self, turns):
        """Three more messages, each answered; the number of turns the session has had then."""
        before = replies(self.standin, self.sid)
        for i in range(3):
            self.send(f"then {turns + i}")
            self.settle(turns + i + 1)
            self.wait(lambda: replies(self.standin, self.sid) == before + i + 1, f"the answer to 'then {turns + i}'")
        return turns + 3

    def long_reply(self, n, turns):
        self.send(f"BIG {n}")
        self.settle(turns + 1)
        self.wait(lambda: any(t.startswith(f"big {n} ") for t in agent_texts(self.standin, self.sid)),
                  f"the row of the {n}-byte reply")
        (text,) = [t for t in agent_texts(self.standin, self.sid) if t.startswith(f"big {n} ")]
        return text


def test_long_replies_are_stored_and_the_session_answers_on(tarn, standin, daemons, tmp_path, modelapi):  # noqa: F811
    standin.switch(journal_ws_most=MiB)
    d = real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi)
    s = Session(tarn, standin, d, modelapi, pi_session(standin, tmp_path, "long"))

    # Past a mesh frame and past what a mesh link reads: stored whole, read back by every later send.
    text = s.long_reply(4_000_000, 0)
    assert len(text) == 4_000_000 and NOTE not in text
    turns = s.answers_three_more(1)

    # Past what one log entry holds: shortened, and the row says so.
    text = s.long_reply(40_000_000, turns)
    assert text.startswith("big 40000000 yyy") and NOTE in text and 30 * MiB < len(text) < 32 * MiB, len(text)
    turns = s.answers_three_more(turns + 1)

    # A server that refuses an entry for its size (it closes the socket on it): the row is offered
    # shortened, and the session goes on.
    standin.switch(logs_entry_max=2 * MiB)
    text = s.long_reply(3_000_000, turns)
    assert NOTE in text and len(text) < MiB, len(text)
    s.answers_three_more(turns + 1)


def test_a_log_that_holds_a_row_past_every_bound_is_still_read(tarn, standin, daemons, tmp_path,  # noqa: F811
                                                               modelapi):
    standin.switch(journal_ws_most=MiB)
    d = real_pi_daemon(tarn, standin, daemons, tmp_path, modelapi)
    sid = pi_session(standin, tmp_path, "older")
    s = Session(tarn, standin, d, modelapi, sid)
    s.send("hello")
    s.settle(1)
    # A 40 MB row, as an earlier build of this program stored it whole.
    row = {"id": "old-row", "createdAt": 1, "content": {"role": "agent", "content": {"type": "output", "data": {
        "type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": "o" * 40_000_000}]}}}}}
    sealed = e2e_box.seal(session_dek(standin, sid), json.dumps(row).encode(), f"ws-1/chat-{sid}")
    standin._control("POST", f"/_standin/logs/ws-1/chat-{sid}",
                     {"entries": [{"body_b64": base64.b64encode(sealed).decode(), "enc": "e2e"}]})
    s.answers_three_more(1)
