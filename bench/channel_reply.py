#!/usr/bin/python3
"""`tarn channel reply` on an unarmed channel against an `echo >> file` append, in one run.

A folder holds a channel pinned to a session with one delivered call, and an outbox already
holding N rows of that channel, all within the last hour (so every one is looked at for the next
number). Each round runs `tarn channel reply` once (a whole process: resolve the channel, find the
call, lock and read the outbox, append to the outbox, the window, the released stream and the
thread) and once `/bin/sh -c 'echo … >> file'` (one process, one append), alternating which goes
first. The outbox is put back to N rows after each reply.

Usage: /usr/bin/python3 bench/channel_reply.py [path/to/tarn] [ROUNDS]
       (default build/release/tarn, 20 rounds)
Prints, for N = 10^3 and 10^5, the median of each and the ratio reply/echo.
"""

import json
import os
import statistics
import subprocess
import tempfile
import time

from benchkit import arg, tarn_path

TARN_BIN = tarn_path()
ROUNDS = arg(2, 20)
CH = "c_0a1b2c3d4e"


def setup(folder, rows):
    store = os.path.join(folder, ".tarnkit", "channels")
    os.makedirs(store)
    rec = {"v": 2, "id": CH, "admission": "identified", "join_policy": "anyone", "label": "bench",
           "description": "", "session": "S1", "enabled": True, "discoverable": True, "created": 1700000000000,
           "guardian": {"enabled": False}, "limits": {"calls_per_hour": 60, "max_message_bytes": 32768},
           "last_calls": [], "sandbox": {"sessions": {"cal_a": "S1"}}}
    with open(os.path.join(store, CH + ".json"), "w") as f:
        json.dump(rec, f, indent=2)
    now = int(time.time() * 1000)
    with open(os.path.join(store, CH + ".window.jsonl"), "w") as f:
        f.write(json.dumps({"callId": "k1", "from": "cal_a", "outcome": "delivered", "at": now}) + "\n")
    outbox = os.path.join(store, "_outbox.jsonl")
    with open(outbox, "w") as f:
        for i in range(1, rows + 1):
            f.write(json.dumps({"seq": i, "ts": now, "to": "cal_a", "body": "an earlier answer of some length",
                                "correlationId": f"k{i}", "channelId": CH}, separators=(",", ":")) + "\n")
    return outbox


def timed(argv, env, cwd):
    t0 = time.perf_counter()
    r = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - t0
    assert r.returncode == 0, r.stderr
    return took


def run(rows):
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "proj")
        outbox = setup(folder, rows)
        size = os.path.getsize(outbox)
        target = os.path.join(tmp, "plain.jsonl")
        env = dict(os.environ, TARN_HOME=os.path.join(tmp, "home"), TARNKIT_SESSION_DIR=folder,
                   TARNKIT_SESSION_ID="S1")
        reply = [TARN_BIN, "channel", "reply", CH, "--call", "k1", "four"]
        echo = ["/bin/sh", "-c", f"echo '{{\"seq\":1,\"body\":\"four\"}}' >> {target}"]
        replies, echoes = [], []
        for i in range(ROUNDS):
            order = [(reply, replies), (echo, echoes)]
            if i % 2:
                order.reverse()
            for argv, out in order:
                out.append(timed(argv, env, folder))
                if argv is reply:
                    os.truncate(outbox, size)
        r, e = statistics.median(replies), statistics.median(echoes)
        print(f"outbox {rows:>6} rows: reply {r * 1000:8.2f} ms   echo >> file {e * 1000:6.2f} ms   "
              f"ratio {r / e:6.1f}")


def main():
    for rows in (10 ** 3, 10 ** 5):
        run(rows)


if __name__ == "__main__":
    main()
