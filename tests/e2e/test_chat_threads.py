"""Chat threads through the daemon's control socket: the owner's replies and reads, numbering across
compactions, a log that cannot be written, a daemon killed in the middle of appends, and thread
ids that try to leave the store."""

import json
import os
import signal
import threading
import time

from test_daemon import daemons  # noqa: F401


# Thread ids as chatEndpoint opens them.
T1 = "c_00000000a1"
K1 = "c_00000000b1"


def owner(home, thread, participant="pt_owner"):
    d = os.path.join(home, "threads", thread)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "meta.json"), "w") as f:
        json.dump({"owner_session": "s1", "owner_participant": participant, "created_ms": 1}, f)
    return d


def read(path):
    with open(path) as f:
        return f.read()


def test_replies_reads_and_refusals(tarn, daemons, tmp_path):  # noqa: F811
    d = daemons()
    escape = d.call({"cmd": "chat_reply", "thread": "../../x", "message": "hi"})
    assert escape == {"ok": False, "error": "unknown thread '../../x' (not owned here, or closed)"}
    assert d.call({"cmd": "chat_recv", "thread": "nope"})["error"] == "unknown thread 'nope' (not owned here, or closed)"
    assert not os.path.exists(os.path.join(tarn.home, "x")) and not os.path.exists(tmp_path / "x")

    t = owner(tarn.home, T1)
    seqs = [d.call({"cmd": "chat_reply", "thread": T1, "message": f"m{i}"})["seq"] for i in range(1, 251)]
    assert seqs == list(range(1, 251))
    assert read(os.path.join(t, "seq")) == "250"
    lines = [json.loads(x) for x in read(os.path.join(t, "log.jsonl")).splitlines()]
    assert [x["seq"] for x in lines] == list(range(1, 251))
    assert list(lines[0]) == ["seq", "ts", "from", "body"] and lines[0]["from"] == "pt_owner"
    assert d.call({"cmd": "chat_recv", "thread": T1, "since": 0}) == {"ok": True, "entries": [], "cursor": 250}

    # A guest's line is what the owner reads back.
    with open(os.path.join(t, "log.jsonl"), "a") as f:
        f.write(json.dumps({"seq": 251, "ts": lines[-1]["ts"], "from": "pt_guest", "body": {"q": 1}}) + "\n")
    got = d.call({"cmd": "chat_recv", "thread": T1, "since": 250})
    assert got["cursor"] == 251 and [e["body"] for e in got["entries"]] == [{"q": 1}]

    # A log that cannot be written fails the reply and consumes no number.
    os.rename(os.path.join(t, "log.jsonl"), os.path.join(t, "saved"))
    os.mkdir(os.path.join(t, "log.jsonl"))
    failed = d.call({"cmd": "chat_reply", "thread": T1, "message": "lost"})
    assert failed["ok"] is False and "log.jsonl" in failed["error"], failed
    os.rmdir(os.path.join(t, "log.jsonl"))
    os.rename(os.path.join(t, "saved"), os.path.join(t, "log.jsonl"))
    # The guest's line was written behind the cache's back, so the daemon continues from its own mark.
    assert d.call({"cmd": "chat_reply", "thread": T1, "message": "back"})["seq"] == 251

    assert d.call({"cmd": "chat_close", "thread": T1}) == {"ok": True, "closed": T1}
    assert not os.path.exists(t)
    assert d.call({"cmd": "chat_close", "thread": "never"}) == {"ok": True, "closed": "never"}

    # An id only as chatEndpoint mints it names a thread: "t1", or the id with a dot that names the
    # same folder, reaches nothing and closes nothing.
    t = owner(tarn.home, T1)
    owner(tarn.home, "t1")
    for alias in ("t1", "." + T1, T1 + "."):
        assert d.call({"cmd": "chat_reply", "thread": alias, "message": "x"})["error"] == \
            f"unknown thread '{alias}' (not owned here, or closed)"
        assert d.call({"cmd": "chat_recv", "thread": alias})["ok"] is False
        assert d.call({"cmd": "chat_close", "thread": alias}) == {"ok": True, "closed": alias}
    assert os.path.exists(os.path.join(t, "meta.json"))
    assert d.call({"cmd": "chat_reply", "thread": T1, "message": "m"})["seq"] == 1
    assert d.stop() == 0


def test_numbering_survives_a_killed_daemon(tarn, daemons):  # noqa: F811
    t = owner(tarn.home, K1)
    d = daemons()
    acked = []
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            try:
                r = d.call({"cmd": "chat_reply", "thread": K1, "message": "x" * 200})
            except (OSError, ValueError):
                return
            acked.append(r["seq"])

    workers = [threading.Thread(target=writer) for _ in range(3)]
    for w in workers:
        w.start()
    # Each reply is synced to disk: on a machine whose disk other work keeps busy a sync can take a
    # second, and the kill must come after two compactions (every 200 replies).
    deadline = time.time() + 600
    while len(acked) < 450 and time.time() < deadline:
        time.sleep(0.01)
    assert len(acked) >= 450, acked[-3:]
    os.kill(d.pid, signal.SIGKILL)
    d.proc.wait()
    stop.set()
    for w in workers:
        w.join()

    if os.path.exists(os.path.join(t, "seq")):
        assert read(os.path.join(t, "seq")).isdigit()
    d2 = daemons()
    nxt = d2.call({"cmd": "chat_reply", "thread": K1, "message": "after"})["seq"]
    assert nxt > max(acked)
    lines = [json.loads(x) for x in read(os.path.join(t, "log.jsonl")).splitlines() if x.strip().endswith("}")]
    assert lines[-1]["seq"] == nxt and lines[-1]["body"] == "after"
    assert d2.stop() == 0
