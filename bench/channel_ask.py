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

from benchkit import arg, medians, mesh_daemons, tarn_path
from test_channel_inbound import TOK, chans, with_channel
from test_send import rpc

TARN_BIN = tarn_path()
ROUNDS = arg(2, 20)


def main():
    os.environ["TARN_BIN"] = TARN_BIN
    with mesh_daemons(TARN_BIN, "channel-ask-") as (standin, tarn, daemons, tmp):
        d, _, sid, _, cid = with_channel(tarn, standin, daemons, tmp, calls_per_hour=100000)

        def ask():
            reply = chans(standin, "ask", channel=cid, key=TOK, payload="bench")
            assert "callId" in reply["result"], reply
            return reply

        def send():
            reply = rpc(standin, sid, "sendMessage", {"content": "bench"})
            assert reply.get("ok") is True, reply
            return reply

        # The first ask caches the token's verdict and brings the agent up.
        med = medians({"ask": ask, "sendMessage": send}, ROUNDS, pause=0.05, warmup=1)
        print(f"ask -> callId against sessionRPC sendMessage, {ROUNDS} rounds, medians")
        for name in ("sendMessage", "ask"):
            print(f"{name:12} {med[name] * 1000:8.1f} ms")
        print(f"ask/sendMessage: {med['ask'] / med['sendMessage']:.2f}x")


if __name__ == "__main__":
    main()
