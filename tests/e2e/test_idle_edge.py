"""A session settling idle on a real daemon with the fake agent: waiting letters announced as one turn
and then kept quiet, the holds that keep them back, letters the reader will not count, announcements
that keep failing and give up, an agent killed after its announcement, the summary job polled through
sessionRPC, and the automatic summary on the twelfth turn."""

import html
import os
import shutil
import signal
import time

from test_daemon import write_credentials, jwt, device_pubkey_hex
from test_machine import connected, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import FAKE, fake_stdin, lifecycle_states, new_session, rpc
from test_spawn import doc_patches


def started(tarn, standin, daemons, tmp_path, **env):  # noqa: F811
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "user-1", "workspace": "ws-1"}))
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir(exist_ok=True)
    d = daemons(dict({"TARNKIT_AGENT_COMMAND": FAKE, "FAKE_CLAUDE_DIR": str(fake_dir)}, **env))
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    assert wait_for(lambda: os.path.exists(os.path.join(tarn.home, "device-identity.key")))
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home)])
    return d, fake_dir


def ok(reply):
    assert reply.get("ok") is True, reply
    return reply["result"]


def mailbox(tarn, sid):
    return os.path.join(tarn.home, "sessions", sid, "mail")


def safe(text):
    out = "".join(c if c.isascii() and (c.isalnum() or c in "-._") else "_" for c in text).strip(".")
    return out or "_"


def letter_name(sent_ms, letter_id):
    return time.strftime("%Y-%m-%dT%H%M", time.gmtime(sent_ms // 1000)) + "Z-" + safe(letter_id) + ".md"


def put_letter(tarn, sid, letter_id, sent_ms=None, urgency="normal", subject="news", name=None):
    """A letter file as the mailbox stores one; its path."""
    sent_ms = sent_ms if sent_ms is not None else int(time.time() * 1000)
    active = os.path.join(mailbox(tarn, sid), "active")
    os.makedirs(active, mode=0o700, exist_ok=True)
    path = os.path.join(active, name or letter_name(sent_ms, letter_id))
    with open(path, "w") as f:
        f.write(f"---\nid: {letter_id}\nfrom: agent:lead\nto: {sid}\nsubject: {subject}\nurgency: {urgency}\n"
                f"sent-ms: {sent_ms}\n---\n\nhello\n")
    return path


def announcements(fake_dir, sid):
    """The inbox notices the agent was handed, unwrapped from the daemon's system envelope."""
    out = []
    for frame in fake_stdin(fake_dir, sid):
        content = frame.get("message", {}).get("content") if frame.get("type") == "user" else None
        if not isinstance(content, str) or not content.startswith('<tarnkit-message from="system"'):
            continue
        body = html.unescape(content.split("\n", 1)[1]) if "\n" in content else ""
        body = body.removesuffix("\n</tarnkit-message>")
        if body.startswith("<inbox "):
            out.append(body)
    return out


def turns_ended(standin, sid):
    """Each turn's end writes the state idle once (the two writes of a turn may reach the server in either
    order when the agent answers at once)."""
    return lifecycle_states(standin, sid).count("idle")


def one_turn(standin, sid, text, turns=1, d=None):
    """Sends a person's message and waits until `turns` more turns have ended."""
    before = turns_ended(standin, sid)

    def said():
        print("lifecycle:", lifecycle_states(standin, sid))
        print("daemon:", "\n".join(d.lines()[-60:]) if d else "")

    try:
        ok(rpc(standin, sid, "sendMessage", {"content": text}))
    except AssertionError:
        said()
        raise
    if not wait_for(lambda: turns_ended(standin, sid) >= before + turns, limit=60):
        said()
        raise AssertionError(f"{turns} turn(s) after {text!r} did not end")


def read(path):
    with open(path) as f:
        return f.read()


def test_a_waiting_letter_is_announced_once_per_new_letter(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    box = mailbox(tarn, sid)
    first = put_letter(tarn, sid, "L1")
    with open(os.path.join(box, ".held"), "w") as f:
        f.write("1\n0\nmid-turn: queued behind a turn\n")

    one_turn(standin, sid, "hello", turns=2, d=d)  # the turn, then the announcement's own turn
    assert wait_for(lambda: announcements(fake_dir, sid) == ['<inbox n="1" act="0" stale="0"/>\n']), \
        fake_stdin(fake_dir, sid)
    assert any(line.startswith(f"[tarnkit:inbox] {sid}: announcing 1 unread message(s) (idle) as a COUNT and ONE "
                               "VERB — no folder, no senders, no subjects, no ids, no bodies. The mail is in ")
               for line in d.lines()), d.lines()
    assert read(os.path.join(box, ".notified")) == os.path.basename(first)
    assert os.path.exists(os.path.join(box, ".last-bell")) and not os.path.exists(os.path.join(box, ".held"))

    # The announcement's own end announced nothing; nor does a plain turn with no new letter.
    one_turn(standin, sid, "again", d=d)
    time.sleep(0.5)
    assert len(announcements(fake_dir, sid)) == 1, announcements(fake_dir, sid)

    put_letter(tarn, sid, "L2")
    one_turn(standin, sid, "more", turns=2, d=d)
    put_letter(tarn, sid, "U1", urgency="urgent", subject="now please")
    one_turn(standin, sid, "still", turns=2, d=d)
    assert wait_for(lambda: len(announcements(fake_dir, sid)) == 3), announcements(fake_dir, sid)
    assert announcements(fake_dir, sid)[1:] == [
        '<inbox n="2" act="0" stale="1"/>\n',
        '<inbox n="3" act="1" stale="2" id="U1" from="lead" kind="urgent" subj="now please"/>\n',
    ], announcements(fake_dir, sid)
    assert len(os.listdir(os.path.join(box, "active"))) == 3


def test_holds_keep_the_mail_until_a_clean_turn(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, TARNKIT_WORKFLOW_IDLE_COOLDOWN_MS="0")
    sid, _ = new_session(standin, tmp_path)
    box = mailbox(tarn, sid)
    put_letter(tarn, sid, "L1")

    one_turn(standin, sid, "ERROR boom", d=d)
    assert wait_for(lambda: any(line.startswith(f"[tarnkit:inbox] {sid}: HOLDING the mailbox (idle) — this session's "
                                                "last turn ended in an error,") and line.endswith("The error was: boom")
                                for line in d.lines())), d.lines()
    holds = [p["hold"] for p in doc_patches(standin, f"session-{sid}") if p.get("hold")]
    assert holds and holds[-1]["code"] == "turn_errored", holds
    assert announcements(fake_dir, sid) == []

    one_turn(standin, sid, "fine now", turns=2, d=d)
    assert wait_for(lambda: announcements(fake_dir, sid) == ['<inbox n="1" act="0" stale="0"/>\n']), d.lines()

    # A person stops the session during a slow turn, and a new letter waits behind the stop: both
    # written while the agent is inside that turn (a person's send would clear the stop).
    ok(rpc(standin, sid, "sendMessage", {"content": "SLOW 3000"}))
    assert wait_for(lambda: any(f.get("message", {}).get("content") == "SLOW 3000" for f in fake_stdin(fake_dir, sid)))
    put_letter(tarn, sid, "L2")
    with open(os.path.join(box, ".stopped"), "w") as f:
        f.write("Paused by Ada.")
    said = "They said: Paused by Ada. It will run again on your next message."
    assert wait_for(lambda: any(line.startswith(f"[tarnkit:inbox] {sid}: HOLDING the mailbox (idle) — a person "
                                                "stopped this session") and line.endswith(said)
                                for line in d.lines())), d.lines()
    assert any(line.startswith(f"[tarnkit:workflow] {sid}: NOT firing `on: idle` — a person stopped this session")
               and line.endswith(said) for line in d.lines()), d.lines()
    assert len(announcements(fake_dir, sid)) == 1


def test_letters_the_reader_will_not_count(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    box = mailbox(tarn, sid)
    active = os.path.join(box, "active")
    sent = int(time.time() * 1000)
    put_letter(tarn, sid, "../../x", sent_ms=sent, name="evil.md")
    bad = {"plain.md": "no front matter here\n", "noid.md": "---\nfrom: agent:lead\nsubject: s\n---\n\nb\n",
           ".x.md": "---\nid: hidden\n---\n", "a.txt": "---\nid: text\n---\n"}
    for name, text in bad.items():
        with open(os.path.join(active, name), "w") as f:
            f.write(text)

    one_turn(standin, sid, "hello", turns=2, d=d)
    assert wait_for(lambda: announcements(fake_dir, sid) == ['<inbox n="1" act="0" stale="0"/>\n']), d.lines()
    lines = d.lines()
    for name in ("plain.md", "noid.md"):
        assert f"[tarnkit:mail] {os.path.join(active, name)} has no readable frontmatter — NOT counted as mail. " \
               "Nothing this daemon writes looks like this." in lines, lines
    assert not any(".x.md" in line or "a.txt" in line for line in lines), lines
    assert read(os.path.join(box, ".notified")) == letter_name(sent, "../../x")
    assert read(os.path.join(box, ".notified")).endswith("Z-_.._x.md")
    assert sorted(os.listdir(box)) == [".last-bell", ".notified", "active"]
    assert sorted(os.listdir(active)) == sorted(["evil.md", *bad])
    named = [os.path.join(top, n) for top, dirs, files in os.walk(tmp_path) for n in dirs + files
             if n == "x" or "_.._x" in n]
    assert named == [], named


def test_failing_announcements_give_up_until_new_mail(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    box = mailbox(tarn, sid)
    put_letter(tarn, sid, "L1")
    shutil.rmtree(project)

    sends = iter(range(100))

    def send():
        reply = ok(rpc(standin, sid, "sendMessage", {"content": f"hello {next(sends)}"}))
        assert reply["delivered"] is False and reply["reason"] == f"the session directory {project} is gone", reply

    failed = f"[tarnkit:inbox] {sid}: announcing 1 queued message(s) FAILED — the session directory {project} is gone."
    for n in range(1, 4):
        send()
        assert wait_for(lambda: sum(line.startswith(failed) for line in d.lines()) == n), d.lines()
    send()
    giving_up = f"[tarnkit:inbox] {sid}: announcing this mailbox has failed 3 times — GIVING UP for now."
    assert wait_for(lambda: any(line.startswith(giving_up) for line in d.lines())), d.lines()
    assert read(os.path.join(box, ".notified")).endswith("Z-L1.md")
    send()
    time.sleep(0.5)
    assert sum(line.startswith(failed) for line in d.lines()) == 3, d.lines()

    put_letter(tarn, sid, "L2")
    send()
    again = f"[tarnkit:inbox] {sid}: announcing 2 queued message(s) FAILED — "
    assert wait_for(lambda: any(line.startswith(again) for line in d.lines())), d.lines()
    waiting = sorted(os.listdir(os.path.join(box, "active")))
    assert len(waiting) == 2 and waiting[0].endswith("Z-L1.md") and waiting[1].endswith("Z-L2.md"), waiting
    assert announcements(fake_dir, sid) == []


def test_an_agent_killed_after_its_announcement_is_not_told_again(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    letters = sorted(os.path.basename(put_letter(tarn, sid, f"L{i}", sent_ms=1_797_122_640_000 + i)) for i in range(2))
    ok(rpc(standin, sid, "sendMessage", {"content": "hello"}))
    assert wait_for(lambda: announcements(fake_dir, sid)), d.lines()
    starts = [e for e in (fake_dir / f"{sid}.jsonl").read_text().splitlines() if '"event": "start"' in e]
    pid = int(starts[0].split('"pid": ')[1].split(",")[0])
    os.kill(pid, signal.SIGKILL)

    before = len(fake_stdin(fake_dir, sid))
    ok(rpc(standin, sid, "sendMessage", {"content": "after the kill"}))
    assert wait_for(lambda: any(f.get("message", {}).get("content") == "after the kill"
                                for f in fake_stdin(fake_dir, sid)[before:])), d.lines()
    assert wait_for(lambda: lifecycle_states(standin, sid)[-1] == "idle"), lifecycle_states(standin, sid)
    time.sleep(0.5)
    assert len(announcements(fake_dir, sid)) == 1, fake_stdin(fake_dir, sid)
    assert sorted(os.listdir(os.path.join(mailbox(tarn, sid), "active"))) == letters


def test_the_summary_job_is_started_and_polled(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    failed = {"status": "failed",
              "error": f"could not summarize this session: session {sid} has no readable transcript on this machine"}
    assert ok(rpc(standin, sid, "summarizeSession", {})) == {"status": "running", "elapsedMs": 0}
    assert wait_for(lambda: ok(rpc(standin, sid, "summarizeSession", {})) == failed)
    assert ok(rpc(standin, sid, "summarizeSession", {"restart": "true"})) == failed
    assert ok(rpc(standin, sid, "summarizeSession", {"restart": True})) == {"status": "running", "elapsedMs": 0}


def test_the_twelfth_turn_starts_an_automatic_summary(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    line = f"[tarnkit:qiro] {sid}: auto-summarizing (rounds reached the served threshold)"
    for i in range(11):
        one_turn(standin, sid, f"turn {i}", d=d)
    assert line not in d.lines()
    one_turn(standin, sid, "turn 11", d=d)
    assert wait_for(lambda: line in d.lines()), d.lines()
    policy = "[tarnkit:qiro] auto-summary thresholds from the console: rounds=12 outputChars=60000 cooldownMs=900000"
    for i in range(12):
        one_turn(standin, sid, f"more {i}", d=d)
    assert d.lines().count(line) == 1, d.lines()
    assert d.lines().count(policy) == 1, d.lines()
    assert ok(rpc(standin, sid, "summarizeSession", {}))["status"] in ("running", "done")
