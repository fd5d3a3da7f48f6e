"""Idle agents evicted on a real daemon with the fake agent: the idle limit, the cap on resident agents
made room for at start, mail held behind a busy session, and a hibernated session woken by a letter."""

import json
import os
import time

from test_idle_edge import announcements, mailbox, ok, one_turn, put_letter, started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import fake_stdin, new_session, rpc
from test_spawn import doc_patches


def journal(fake_dir, sid):
    path = fake_dir / f"{sid}.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()] if path.exists() else []


def starts(fake_dir, sid):
    return [e for e in journal(fake_dir, sid) if e.get("event") == "start"]


def exits(fake_dir, sid):
    return [e for e in journal(fake_dir, sid) if e.get("event") == "exit"]


def hibernated_marks(standin, sid):
    return [p["hibernated"] for p in doc_patches(standin, f"session-{sid}") if "hibernated" in p]


def has_line(d, text):
    return any(text in line for line in d.lines())


def test_idle_agents_are_evicted_resumed_and_woken_by_mail(tarn, standin, daemons, tmp_path):  # noqa: F811
    # Sweeps every 10 s rather than the product's 60: still well past the 2 s idle limit, so a woken
    # agent is not evicted again before the test has seen it start.
    d, fake_dir = started(tarn, standin, daemons, tmp_path, TARNKIT_SESSION_IDLE_HIBERNATE_SEC="2",
                          TARN_TEST_HIBERNATE_SWEEP_MS="10000")
    assert wait_for(lambda: has_line(d, "[tarnkit:hibernate] at most 12 resident agent(s); evicting after 2s idle"))
    a, _ = new_session(standin, tmp_path, "a")
    b, _ = new_session(standin, tmp_path, "b")
    one_turn(standin, a, "hello", d=d)
    one_turn(standin, b, "hello", d=d)

    # The agent answers at once; its turn still settles idle, so the next sweep evicts it.
    for sid in (a, b):
        assert wait_for(lambda: has_line(d, f"[tarnkit:hibernate] {sid}: agent evicted (idle)"), limit=80), \
            d.lines()[-40:]
        assert wait_for(lambda: len(exits(fake_dir, sid)) == 1)
        assert wait_for(lambda: hibernated_marks(standin, sid)[-1:] == [True]), hibernated_marks(standin, sid)

    # The next message starts a fresh agent on the same conversation.
    first_argv = starts(fake_dir, a)[0]["argv"]
    assert "--resume" not in first_argv
    one_turn(standin, a, "back again", d=d)
    assert len(starts(fake_dir, a)) == 2
    argv = starts(fake_dir, a)[1]["argv"]
    assert "--resume" in argv and argv[argv.index("--resume") + 1], argv
    assert wait_for(lambda: hibernated_marks(standin, a)[-1:] == [False]), hibernated_marks(standin, a)

    # A letter for the hibernated idle session wakes it at the next sweep; one for a session inside a
    # long turn is held, and the hold is written down.
    put_letter(tarn, b, "L1")
    c, _ = new_session(standin, tmp_path, "c")
    ok(rpc(standin, c, "sendMessage", {"content": "SLOW 90000"}))
    assert wait_for(lambda: any(f.get("message", {}).get("content") == "SLOW 90000" for f in fake_stdin(fake_dir, c)))
    put_letter(tarn, c, "L2")
    held = os.path.join(mailbox(tarn, c), ".held")
    assert wait_for(lambda: len(starts(fake_dir, b)) == 2, limit=80), d.lines()[-40:]
    assert wait_for(lambda: announcements(fake_dir, b) == ['<inbox n="1" act="0" stale="0"/>\n']), \
        fake_stdin(fake_dir, b)
    assert wait_for(lambda: os.path.exists(held))
    since, level, reason = open(held).read().split("\n", 2)
    assert abs(int(since) - time.time() * 1000) < 120_000 and level == "0", (since, level)
    assert reason.startswith("mid-turn: queued behind a turn the session is in the middle of"), reason
    assert not has_line(d, f"[tarnkit:hibernate] {c}: agent evicted")


def test_a_start_makes_room_under_the_cap_but_never_evicts_a_live_turn(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, TARNKIT_MAX_ACTIVE_SESSIONS="1")
    assert wait_for(lambda: has_line(d, "[tarnkit:hibernate] at most 1 resident agent(s); evicting after 900s idle"))
    a, _ = new_session(standin, tmp_path, "a")
    b, _ = new_session(standin, tmp_path, "b")
    one_turn(standin, a, "hello", d=d)
    one_turn(standin, b, "hello", d=d)
    assert has_line(d, f"[tarnkit:hibernate] {a}: agent evicted (making room)"), "\n".join(d.lines())
    assert has_line(d, f"[tarnkit:hibernate] spawning {b} evicted 1 idle agent(s) to stay within 1 resident")
    assert wait_for(lambda: len(exits(fake_dir, a)) == 1)
    assert wait_for(lambda: hibernated_marks(standin, a)[-1:] == [True])

    # A back inside a slow turn (B made room for it): B's next start must leave A's turn alone.
    ok(rpc(standin, a, "sendMessage", {"content": "SLOW 5000"}))
    assert wait_for(lambda: any(f.get("message", {}).get("content") == "SLOW 5000" for f in fake_stdin(fake_dir, a)))
    assert wait_for(lambda: len(exits(fake_dir, b)) == 1)
    evictions = sum("agent evicted" in line for line in d.lines())
    one_turn(standin, b, "while A works", d=d)
    assert sum("agent evicted" in line for line in d.lines()) == evictions, d.lines()[-30:]
    assert len(exits(fake_dir, a)) == 1


def test_both_limits_zero_turns_hibernation_off(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path, TARNKIT_MAX_ACTIVE_SESSIONS="0",
                   TARNKIT_SESSION_IDLE_HIBERNATE_SEC=" 0 ")
    assert wait_for(lambda: has_line(d, "[tarnkit:hibernate] disabled (TARNKIT_MAX_ACTIVE_SESSIONS=0 and "
                                        "TARNKIT_SESSION_IDLE_HIBERNATE_SEC=0) — agents stay resident"))
    sid, _ = new_session(standin, tmp_path)
    one_turn(standin, sid, "hello", d=d)
    time.sleep(1)
    assert not has_line(d, "agent evicted") and not has_line(d, "at most")
