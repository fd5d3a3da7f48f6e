#!/usr/bin/python3
"""Codex output to the sealed chat log, in rows per second, against Claude's in the same run.

A logged-in `tarn __daemon_serve` serves one Claude session (tests/standins/fake_claude.py) and one
Codex session (tests/standins/fake_codex.py as the app-server). Each round sends "FLOOD n" to both,
in alternating order: the fake Claude prints n assistant lines, the fake Codex n completed
agentMessage items; each becomes one sealed chat-log append. A round's time runs from the send to
the mesh stand-in's receipt of the last append (its own clock), so polling costs nothing.

Usage: /usr/bin/python3 bench/codex_rows.py [path/to/tarn] [ROWS] [ROUNDS]
       (default build/release/tarn, 2000 rows, 5 rounds)
Prints the median rows per second of each and the ratio codex/claude.
"""

import os
import time

from benchkit import STANDINS, arg, mesh_daemons, tarn_path
from test_machine import wait_for
from test_send import chat_appends, new_session, rpc, send_started
from test_spawn import spawn

ROWS = arg(2, 2000)
ROUNDS = arg(3, 5)


def append_times(standin, sid):
    path = f"/ws-1/logs/chat-{sid}"
    return [e["t"] for e in standin.journal()
            if e.get("kind") == "ws" and e.get("path") == path and e.get("dir") == "in" and "b64" in e]


def one_round(standin, sid, n, label, closing):
    before = len(chat_appends(standin, sid))
    t0 = time.time()
    reply = rpc(standin, sid, "sendMessage", {"content": f"FLOOD {n} {label}"})
    assert reply["result"].get("delivered") is True, reply
    # The flood's rows, the user's own message and the agent's closing text (`closing` rows of it).
    target = before + n + 1 + closing
    assert wait_for(lambda: len(chat_appends(standin, sid)) >= target, limit=600), label
    time.sleep(0.5)  # the turn's end settles before the next round
    return n / (append_times(standin, sid)[target - 1] - t0)


def flood_against_claude(agent, command_var, fake, closing, how):
    """Rows per second of `agent` (its command in `command_var`, the stand-in `fake`) against
    Claude's, printed; `closing` is how many closing-text rows the agent adds to a flood."""
    def env(tmp):
        return {command_var: os.path.join(STANDINS, fake), f"FAKE_{agent.upper()}_DIR": str(tmp / "fake")}

    with mesh_daemons(tarn_path(), f"{agent}-rows-", env) as (standin, tarn, daemons, tmp):
        send_started(tarn, standin, daemons, tmp, agent=os.path.join(STANDINS, "fake_claude.py"))
        claude, _ = new_session(standin, tmp, "claude")
        (tmp / agent).mkdir()
        other = spawn(standin, {"directory": str(tmp / agent), "agent": agent}, user="user-1",
                      ws="ws-1")["result"]["sessionId"]
        closing_of = {"claude": 1, agent: closing}
        one_round(standin, claude, 10, "warm", 1)
        one_round(standin, other, 10, "warm", closing)
        rates = {"claude": [], agent: []}
        for r in range(ROUNDS):
            order = [("claude", claude), (agent, other)]
            for name, sid in (order if r % 2 == 0 else order[::-1]):
                rates[name].append(one_round(standin, sid, ROWS, f"r{r}", closing_of[name]))
        med = {k: sorted(v)[len(v) // 2] for k, v in rates.items()}
        print(f"rows per flood: {ROWS}, rounds: {ROUNDS}")
        print(f"claude (stream-json)   {med['claude']:10.0f} rows/s")
        print(f"{agent:6} ({how}){' ' * (14 - len(how))}{med[agent]:10.0f} rows/s   "
              f"{med[agent] / med['claude']:.2f}x claude")


if __name__ == "__main__":
    flood_against_claude("codex", "TARNKIT_CODEX_COMMAND", "fake_codex.py", 1, "app-server")
