#!/usr/bin/python3
"""A channel `ask` against a bare session message to the same session, in one run.

A logged-in `tarn __daemon_serve` hosts a channel pinned to a live session (the fake Claude agent).
Each round sends one `ask` to the machine's tarnkit-channels service through the mesh stand-in and
times it to its `callId`, and one `sessionRPC sendMessage` to the same session through the machine
service and times it to its reply, alternating which goes first. The caller's token is checked once
before the rounds (the daemon keeps the verdict for 30 s per token and channel) and the pinned
session is reused, so the difference is the channel's own work: the send checks, the letter, the
call's rows, and the turn it drives.

Usage: /usr/bin/python3 bench/channel_ask.py [path/to/tarn] [ROUNDS]
       (default build/release/tarn, 20 rounds)
Prints the median of each and the ratio ask/sendMessage.
"""

import os
import pathlib
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TARN_BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "tarn"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
sys.path.insert(0, os.path.join(HERE, "..", "tests", "standins"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from conftest import Tarn  # noqa: E402
from daemonrun import Daemons  # noqa: E402
from harness import StandinProcess  # noqa: E402
from test_channel_inbound import TOK, chans, with_channel  # noqa: E402
from test_send import rpc  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    os.environ["TARN_BIN"] = TARN_BIN
    standin = StandinProcess()
    daemons = None
    try:
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="channel-ask-"))
        (tmp / "home").mkdir()
        tarn = Tarn(tmp / "home")
        daemons = Daemons(TARN_BIN, tarn.home, tmp, {"TARN_IN_PREFLIGHT": "1", "TARNKIT_MACHINE_ID": "m-1"})
        d, _, sid, _, cid = with_channel(tarn, standin, daemons, tmp, calls_per_hour=100000)

        def ask():
            reply = chans(standin, "ask", channel=cid, key=TOK, payload="bench")
            assert "callId" in reply["result"], reply
            return reply

        def send():
            reply = rpc(standin, sid, "sendMessage", {"content": "bench"})
            assert reply.get("ok") is True, reply
            return reply

        ask()  # the token's verdict is cached from here on; the agent is up
        send()
        rows = {"ask": [], "sendMessage": []}
        for r in range(ROUNDS):
            order = [("ask", ask), ("sendMessage", send)]
            for name, fn in (order if r % 2 == 0 else order[::-1]):
                rows[name].append(timed(fn)[0])
                time.sleep(0.05)
        med = {k: sorted(v)[len(v) // 2] for k, v in rows.items()}
        print(f"ask -> callId against sessionRPC sendMessage, {ROUNDS} rounds, medians")
        for name in ("sendMessage", "ask"):
            print(f"{name:12} {med[name] * 1000:8.1f} ms")
        print(f"ask/sendMessage: {med['ask'] / med['sendMessage']:.2f}x")
    finally:
        if daemons:
            daemons.kill()
        standin.stop()


if __name__ == "__main__":
    main()
