"""Turns cut off before they were answered, continued on a real daemon with the fake agent: a message
the transcript shows nobody answered, records written into the ledger of a running daemon (continued,
refused as too old or as tried too often), a ledger that cannot be trusted, and a daemon killed while
it continues twenty turns."""

import html
import json
import os
import signal
import time

import pytest

from test_codex import codex_session
from test_hibernate import has_line, starts
from test_idle_edge import ok, one_turn, started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import chat_rows, fake_stdin, lifecycle_states, new_session, rpc

CUT_OFF = "Your previous turn was cut off partway through"
# The reconciler's period in the tests that wait for its passes (30 s in the product); the test build
# marks each pass in the log, so a test counts passes rather than guessing their time.
PASSES = {"TARN_TEST_RESUME_PASS_MS": "2000"}
FIRST_DRAIN = "[tarnkit:resume] test build: first drain done"


def passes(d):
    return sum(line.startswith("[tarnkit:resume] test build: pass ") for line in d.lines())


def wait_passes(d, n, limit=180):
    """Waits for `n` more passes of the reconciler than the log shows now."""
    want = passes(d) + n
    return wait_for(lambda: passes(d) >= want, limit=limit)


def ledger_path(tarn):
    return os.path.join(tarn.home, "interrupted-turns.json")


def ledger(tarn):
    with open(ledger_path(tarn)) as f:
        return json.load(f)["sessions"]


def write_ledger(tarn, sessions):
    tmp = ledger_path(tarn) + ".test"
    with open(tmp, "w") as f:
        json.dump({"version": 0, "sessions": sessions}, f)
    os.replace(tmp, ledger_path(tarn))


def texts_given(fake_dir, sid):
    """The texts the agent was handed, with the daemon's envelope escaping undone."""
    texts = [f.get("message", {}).get("content") for f in fake_stdin(fake_dir, sid)]
    return [html.unescape(t) if isinstance(t, str) else t for t in texts]


def notices(standin, sid):
    return [json.dumps(r) for r in chat_rows(standin, sid)]


def agent_pid(fake_dir, sid):
    return starts(fake_dir, sid)[-1]["pid"]


def transcript_of(home, project, conversation):
    folder = str(project).replace("/", "-").replace(".", "-")
    return os.path.join(home, ".claude", "projects", folder, conversation + ".jsonl")


def answered_at_home(tarn, standin, daemons, tmp_path):  # noqa: F811
    """A daemon whose agents keep their transcripts under their own home, its reconciler passes marked,
    with one session whose first turn was answered: (daemon, fake dir, session, project, home)."""
    home = tmp_path / "userhome"
    home.mkdir()
    d, fake_dir = started(tarn, standin, daemons, tmp_path, HOME=str(home), **PASSES)
    sid, project = new_session(standin, tmp_path)
    one_turn(standin, sid, "hello", d=d)
    return d, fake_dir, sid, project, home


def test_an_unanswered_message_in_the_transcript_is_filed_and_continued(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, sid, project, home = answered_at_home(tarn, standin, daemons, tmp_path)
    found = [p for p in (home / ".claude" / "projects").rglob("*.jsonl")]
    assert len(found) == 1, found
    records = [json.loads(line) for line in found[0].read_text().splitlines()]
    assert [r["type"] for r in records] == ["user", "assistant"], records
    assert records[1]["parentUuid"] == records[0]["uuid"] and records[0]["cwd"] == str(project)
    with open(found[0], "a") as f:
        f.write(json.dumps({"type": "user", "uuid": "u-2", "parentUuid": records[1]["uuid"],
                            "message": {"role": "user", "content": "are you there?"}}) + "\n")
    os.kill(agent_pid(fake_dir, sid), signal.SIGKILL)

    assert wait_for(lambda: len(starts(fake_dir, sid)) == 2, limit=60), "\n".join(d.lines()[-40:])
    assert any(line.startswith("[tarnkit:resume] filed 1 owed turn(s) nothing had recorded, from ")
               for line in d.lines()), "\n".join(d.lines()[-40:])
    assert has_line(d, f"[tarnkit:resume] {sid}: resuming an interrupted turn (UnansweredTurn)")
    argv = starts(fake_dir, sid)[1]["argv"]
    assert argv[argv.index("--resume") + 1] == found[0].stem, argv
    want = "This session had a message waiting that no agent ever answered — resuming it now. " + CUT_OFF
    assert wait_for(lambda: any(t and want in t for t in texts_given(fake_dir, sid))), texts_given(fake_dir, sid)
    assert wait_for(lambda: has_line(d, f"[tarnkit:resume] {sid}: continued"))
    # Its answer ends the turn: nothing stays owed.
    assert wait_for(lambda: sid not in ledger(tarn)), ledger(tarn)


# Two ways a turn is left owed: a message the transcript shows unanswered after the agent's last
# turn ended (found by the owed-turn scan), and an agent killed while it works on a turn (recorded
# by its exit, with the transcript turn it cut off).
@pytest.mark.parametrize("cut", ["unanswered", "mid-turn"])
def test_a_turn_no_agent_can_start_for_is_continued_twice_then_refused_once(tarn, standin, daemons, tmp_path,
                                                                            cut):  # noqa: F811
    home = tmp_path / "userhome"
    home.mkdir()
    broken = tmp_path / "broken"
    d, fake_dir = started(tarn, standin, daemons, tmp_path, HOME=str(home), FAKE_CLAUDE_FAIL_START=str(broken),
                          **PASSES)
    sid, _ = new_session(standin, tmp_path)
    one_turn(standin, sid, "hello", d=d)
    if cut == "unanswered":
        found = list((home / ".claude" / "projects").rglob("*.jsonl"))
        last = json.loads(found[0].read_text().splitlines()[-1])
        with open(found[0], "a") as f:
            f.write(json.dumps({"type": "user", "uuid": "u-2", "parentUuid": last["uuid"],
                                "message": {"role": "user", "content": "are you there?"}}) + "\n")
    else:
        ok(rpc(standin, sid, "sendMessage", {"content": "work SLOW 60000"}))
        assert wait_for(lambda: "work SLOW 60000" in texts_given(fake_dir, sid))
    broken.write_text("")
    os.kill(agent_pid(fake_dir, sid), signal.SIGKILL)

    def tries():
        return (sum(f"[tarnkit:resume] {sid}: resuming an interrupted turn" in line for line in d.lines()),
                sum(f"[tarnkit:resume] {sid}: NOT resuming — already attempted 2 times" in line for line in d.lines()))

    # Each continue's agent dies before it does anything, which spends one of the turn's two
    # attempts: the third time the turn comes up it is refused, and the user told, once.
    assert wait_for(lambda: tries()[1] >= 1, limit=120), "\n".join(d.lines()[-60:])
    assert wait_passes(d, 3), "\n".join(d.lines()[-40:])
    started_agents = len(starts(fake_dir, sid))
    assert wait_passes(d, 3), "\n".join(d.lines()[-40:])
    assert tries() == (2, 1) and len(starts(fake_dir, sid)) == started_agents, "\n".join(d.lines()[-80:])


def test_ledger_records_are_continued_or_refused(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, HOME=str(tmp_path))
    fresh, _ = new_session(standin, tmp_path, "fresh")
    cold, _ = new_session(standin, tmp_path, "cold")
    again, _ = new_session(standin, tmp_path, "again")
    spent, _ = new_session(standin, tmp_path, "spent")
    now = int(time.time() * 1000)
    write_ledger(tarn, {
        fresh: {"cause": "daemon-stop", "at_ms": now},
        cold: {"cause": "process-gone", "at_ms": now - 25 * 3_600_000},
        again: {"cause": "process-gone", "at_ms": now, "attempts": 1},
        spent: {"cause": "process-gone", "at_ms": now, "attempts": 2},
    })

    want = ("This machine's agent runtime restarted while the agent was working — resuming it now. " + CUT_OFF)
    assert wait_for(lambda: any(t and want in t for t in texts_given(fake_dir, fresh)), limit=60), \
        "\n".join(d.lines()[-40:])
    assert has_line(d, f"[tarnkit:resume] {fresh}: resuming an interrupted turn (DaemonStop)")
    assert wait_for(lambda: has_line(d, f"[tarnkit:resume] {spent}: NOT resuming"))
    assert has_line(d, f"[tarnkit:resume] {cold}: NOT resuming — interrupted 25h ago, past the 24h resume window — "
                       "the conversation has gone cold")
    assert has_line(d, f"[tarnkit:resume] {spent}: NOT resuming — already attempted 2 times — leaving it for a human "
                       "rather than looping")
    assert wait_for(lambda: any("will not be continued automatically: interrupted 25h ago" in n
                                for n in notices(standin, cold)))
    assert lifecycle_states(standin, cold)[-1] == "idle"
    assert wait_for(lambda: has_line(d, f"[tarnkit:resume] {again}: continued"))
    # A refused record is cleared after its notice and settle are written, and a continued one once
    # the agent has answered it.
    assert wait_for(lambda: ledger(tarn) == {}), ledger(tarn)
    assert starts(fake_dir, cold) == [] and starts(fake_dir, spent) == []


def test_a_ledger_it_cannot_trust_resumes_nothing(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, HOME=str(tmp_path), FAKE_CLAUDE_NO_TRANSCRIPT="1",
                          **PASSES)
    sid, _ = new_session(standin, tmp_path)
    other, _ = new_session(standin, tmp_path, "other")
    now = int(time.time() * 1000)
    write_ledger(tarn, {sid: {"cause": "exploded", "at_ms": now}, other: {"cause": "daemon-stop", "at_ms": now}})
    # The first drain and two passes of the reconciler: nothing is continued from a ledger it cannot trust.
    assert wait_for(lambda: has_line(d, FIRST_DRAIN), limit=60), "\n".join(d.lines()[-40:])
    assert wait_passes(d, 2), "\n".join(d.lines()[-40:])
    assert not has_line(d, "resuming an interrupted turn"), "\n".join(d.lines()[-40:])
    assert starts(fake_dir, other) == []
    with open(ledger_path(tarn), "w") as f:
        f.write("{not json")
    assert wait_passes(d, 1), "\n".join(d.lines()[-40:])
    assert not has_line(d, "resuming an interrupted turn")


def test_a_daemon_killed_while_it_drains_leaves_every_record_readable(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, HOME=str(tmp_path), FAKE_CLAUDE_NO_TRANSCRIPT="1")
    sids = [new_session(standin, tmp_path, f"p{i}")[0] for i in range(20)]
    now = int(time.time() * 1000)
    write_ledger(tarn, {sid: {"cause": "daemon-stop", "at_ms": now + i} for i, sid in enumerate(sids)})
    assert wait_for(lambda: has_line(d, "[tarnkit:resume] 20 session(s) were interrupted mid-turn"), limit=70), \
        "\n".join(d.lines()[-40:])
    assert wait_for(lambda: sum(f"{sid}: continued" in line for line in d.lines() for sid in sids) >= 2)
    d.proc.kill()
    d.proc.wait()
    entries = ledger(tarn)
    continued = [sid for sid in sids if has_line(d, f"[tarnkit:resume] {sid}: continued")]
    assert 2 <= len(continued) < 20, continued
    # Every turn not yet continued is still owed (the one being continued when the kill came with its
    # count raised); a continued one until its answer came.
    waiting = [sid for sid in sids if sid not in continued]
    assert all(entries[sid]["cause"] == "daemon-stop" for sid in waiting), entries
    assert sum(entries[sid]["attempts"] for sid in waiting) <= 1, entries
    assert all(entries[sid]["attempts"] == 1 for sid in continued if sid in entries), entries
    assert not [n for n in os.listdir(tarn.home) if n.startswith("interrupted-turns.json.")]


def test_a_healthy_daemon_raises_no_alarm_about_the_scan(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, sid, _, _ = answered_at_home(tarn, standin, daemons, tmp_path)
    codex_session(standin, tmp_path, "codex")
    # Its claude session has its agent resident and the other is a Codex one: the scan has nothing
    # to judge, which is no defect.
    assert wait_passes(d, 3), "\n".join(d.lines()[-40:])
    assert len(starts(fake_dir, sid)) == 1
    assert not any("defect in the scan" in line for line in d.lines()), "\n".join(d.lines()[-40:])
