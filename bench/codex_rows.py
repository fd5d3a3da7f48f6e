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
import pathlib
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TARN_BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "tarn"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "standins"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from conftest import Tarn  # noqa: E402
from daemonrun import Daemons  # noqa: E402
from harness import StandinProcess  # noqa: E402
from test_send import chat_appends, new_session, rpc, send_started  # noqa: E402
from test_spawn import spawn  # noqa: E402
from test_machine import wait_for  # noqa: E402

ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
STANDINS = os.path.join(HERE, "..", "tests", "standins")


def append_times(standin, sid):
    path = f"/ws-1/logs/chat-{sid}"
    return [e["t"] for e in standin.journal()
            if e.get("kind") == "ws" and e.get("path") == path and e.get("dir") == "in" and "b64" in e]


def one_round(standin, sid, n, label):
    before = len(chat_appends(standin, sid))
    t0 = time.time()
    reply = rpc(standin, sid, "sendMessage", {"content": f"FLOOD {n} {label}"})
    assert reply["result"].get("delivered") is True, reply
    # The flood's rows, the closing text and the user's own message.
    target = before + n + 2
    assert wait_for(lambda: len(chat_appends(standin, sid)) >= target, limit=600), label
    time.sleep(0.5)  # the turn's end settles before the next round
    return n / (append_times(standin, sid)[target - 1] - t0)


def main():
    standin = StandinProcess()
    daemons = None
    try:
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="codex-rows-"))
        (tmp / "home").mkdir()
        tarn = Tarn(tmp / "home")
        env = {"TARN_IN_PREFLIGHT": "1", "TARNKIT_MACHINE_ID": "m-1",
               "TARNKIT_CODEX_COMMAND": os.path.join(STANDINS, "fake_codex.py"),
               "FAKE_CODEX_DIR": str(tmp / "fake")}
        daemons = Daemons(TARN_BIN, tarn.home, tmp, env)
        send_started(tarn, standin, daemons, tmp, agent=os.path.join(STANDINS, "fake_claude.py"))
        claude, _ = new_session(standin, tmp, "claude")
        (tmp / "codex").mkdir()
        codex = spawn(standin, {"directory": str(tmp / "codex"), "agent": "codex"}, user="user-1",
                      ws="ws-1")["result"]["sessionId"]
        one_round(standin, claude, 10, "warm")
        one_round(standin, codex, 10, "warm")
        rates = {"claude": [], "codex": []}
        for r in range(ROUNDS):
            order = [("claude", claude), ("codex", codex)]
            for name, sid in (order if r % 2 == 0 else order[::-1]):
                rates[name].append(one_round(standin, sid, ROWS, f"r{r}"))
        med = {k: sorted(v)[len(v) // 2] for k, v in rates.items()}
        print(f"rows per flood: {ROWS}, rounds: {ROUNDS}")
        print(f"claude (stream-json)   {med['claude']:10.0f} rows/s")
        print(f"codex  (app-server)    {med['codex']:10.0f} rows/s   {med['codex'] / med['claude']:.2f}x claude")
    finally:
        if daemons:
            daemons.kill()
        standin.stop()


if __name__ == "__main__":
    main()
