"""Turns the provider refused for their size, on a real daemon with the fake agent: the Claude
transcript repaired in place and the turn continued, a conversation that was already compacted, a
transcript this machine cannot see (or a resume id that tries to name another file), a refusal in
bytes, and an agent killed right after the repair."""

import html
import json
import os
import signal
import urllib.request

from test_ask_user import notices
from test_hibernate import has_line, starts
from test_idle_edge import one_turn, started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_resume import PASSES, ledger, texts_given, wait_passes
from test_hibernate import journal
from test_send import new_session, rpc, stored_doc

RAW = "prompt is too long: 250000 tokens > 200000 maximum"
HEADLINE = ("this session could not send its request: the conversation grew past the provider's context limit "
            "(250000 tokens against a limit of 200000)")
REPAIRED = "Repaired automatically: this conversation's history was compacted in place."
SIZE_TEXT = ("This conversation grew past the size your model provider accepts, so its last request was refused. "
             "The history has been compacted in place — nothing was deleted — and the turn is resuming now. Your "
             "previous request was refused for its SIZE before you ran, ")
ALREADY = "This conversation was ALREADY compacted and the provider still refused it,"
NOT_PERFORMED = "This session hit the provider's size limit and the automatic repair could NOT be performed: "


def send(standin, sid, text):
    reply = rpc(standin, sid, "sendMessage", {"content": text})
    assert reply.get("ok") is True, reply


def transcript(home):
    found = list((home / ".claude" / "projects").rglob("*.jsonl"))
    assert len(found) == 1, found
    return found[0]


def records(path):
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def boundaries(path):
    return [r for r in records(path) if r.get("subtype") == "compact_boundary"]


def answered_session(tarn, standin, daemons, tmp_path, **env):  # noqa: F811
    """A daemon whose agents keep their conversations under a fresh home (`env` added to its environment),
    and a session with one answered turn."""
    home = tmp_path / "userhome"
    home.mkdir()
    d, fake_dir = started(tarn, standin, daemons, tmp_path, HOME=str(home), **env)
    sid, _ = new_session(standin, tmp_path)
    one_turn(standin, sid, "hello", d=d)
    return d, fake_dir, home, sid


def index_of(items, pred):
    return next((i for i, x in enumerate(items) if pred(x)), None)


def test_an_overflow_is_repaired_in_place_and_the_turn_continued(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, home, sid = answered_session(tarn, standin, daemons, tmp_path)
    path = transcript(home)
    before = records(path)
    send(standin, sid, "OVERFLOW")

    assert wait_for(lambda: any(SIZE_TEXT in (t or "") for t in texts_given(fake_dir, sid)), limit=120), \
        "\n".join(d.lines()[-40:])
    after = records(path)
    boundary, summary = after[len(before)], after[len(before) + 1]
    assert boundary["type"] == "system" and boundary["subtype"] == "compact_boundary", boundary
    assert boundary["parentUuid"] is None and boundary["logicalParentUuid"] == before[-1]["uuid"]
    assert summary["isCompactSummary"] is True and summary["parentUuid"] == boundary["uuid"], summary
    content = summary["message"]["content"]
    assert "the last 1 of 1 turns" in content and str(path) in content and "user: hello\n" in content, content

    shown = notices(standin, sid)
    raw = index_of(shown, lambda n: n == (RAW, "error"))
    head = index_of(shown, lambda n: n == (HEADLINE, "error"))
    fixed = index_of(shown, lambda n: n[0].startswith(REPAIRED) and n[1] == "warning")
    assert None not in (raw, head, fixed) and raw < head < fixed, shown
    assert "2 records are now behind a compaction boundary and a summary of the last 1 of your turns" in shown[fixed][0]
    assert has_line(d, f"[tarnkit:resume] {sid}: resuming an interrupted turn (ContextOverflow)")
    assert len(boundaries(path)) == 1

    # A refusal in bytes names its figures in bytes.
    other, _ = new_session(standin, tmp_path, "other")
    send(standin, other, "OVERFLOW413")
    want = ("this session could not send its request: it grew past the size the provider accepts, which accumulated "
            "images and attachments are the usual cause of (35 bytes against a limit of 33554432)")
    assert wait_for(lambda: (want, "error") in notices(standin, other)), notices(standin, other)


def test_a_conversation_compacted_once_is_not_compacted_again(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, home, sid = answered_session(tarn, standin, daemons, tmp_path)
    send(standin, sid, "OVERFLOW+")
    assert wait_for(lambda: any(n[0].startswith(ALREADY) and n[1] == "error" for n in notices(standin, sid)),
                    limit=120), (notices(standin, sid), "\n".join(d.lines()[-40:]))
    # The continue message itself was refused: one repair, then the refusal to repair again.
    assert any(SIZE_TEXT in (t or "") for t in texts_given(fake_dir, sid))
    assert len(boundaries(transcript(home))) == 1
    assert sum(n[0].startswith(REPAIRED) for n in notices(standin, sid)) == 1


def preset_resume_id(standin, sid, resume_id):
    doc = stored_doc(standin, f"session-{sid}")
    doc["claudeResumeId"] = resume_id
    req = urllib.request.Request(f"{standin.url}/_standin/docs/ws-1/session-{sid}", data=json.dumps(doc).encode(),
                                 method="PUT", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200


def test_a_transcript_out_of_reach_is_reported_and_nothing_changes(tarn, standin, daemons, tmp_path):  # noqa: F811
    home = tmp_path / "userhome"
    home.mkdir()
    d, fake_dir = started(tarn, standin, daemons, tmp_path, HOME=str(home), FAKE_CLAUDE_NO_TRANSCRIPT="1")
    sid, _ = new_session(standin, tmp_path)
    send(standin, sid, "OVERFLOW")
    prefix = f"[tarnkit:session:{sid}] context overflow: could not repair — no transcript on disk for {sid} (resume id "
    assert wait_for(lambda: has_line(d, prefix), limit=120), "\n".join(d.lines()[-40:])
    resume_id = stored_doc(standin, f"session-{sid}")["claudeResumeId"]
    assert has_line(d, prefix + resume_id + ")")
    assert wait_for(lambda: any(n[0].startswith(NOT_PERFORMED + f"no transcript on disk for {sid}")
                                for n in notices(standin, sid)))
    assert sid not in (ledger(tarn) if os.path.exists(os.path.join(tarn.home, "interrupted-turns.json")) else {})

    # A resume id from the shared document that climbs out of the projects folder opens nothing.
    victim_sid, project = new_session(standin, tmp_path, "victim")
    slug = str(project).replace("/", "-").replace(".", "-")
    (home / ".claude" / "projects" / slug).mkdir(parents=True)
    victim = home / ".claude" / "victim.jsonl"
    victim.write_text(json.dumps({"type": "user", "uuid": "v-1", "message": {"role": "user", "content": "x"}}) + "\n")
    kept = victim.read_text()
    preset_resume_id(standin, victim_sid, "../../victim")
    send(standin, victim_sid, "OVERFLOW")
    # The agent is never handed such an id (it starts a conversation of its own), and the repair
    # opens nothing outside the projects folder.
    line = (f"[tarnkit:session:{victim_sid}] context overflow: could not repair — no transcript on disk for "
            f"{victim_sid} (resume id ")
    assert wait_for(lambda: any(l.startswith(line) for l in d.lines()), limit=120), "\n".join(d.lines()[-40:])
    assert wait_for(lambda: any(n[0].startswith(NOT_PERFORMED) for n in notices(standin, victim_sid)))
    assert victim.read_text() == kept


def test_an_agent_killed_after_the_repair_continues_once_in_a_fresh_agent(tarn, standin, daemons,
                                                                         tmp_path):  # noqa: F811
    d, fake_dir, home, sid = answered_session(tarn, standin, daemons, tmp_path, **PASSES)
    path = transcript(home)
    # The agent's last line is the refusal; it dies on reading the repair's continue, before any output.
    send(standin, sid, "OVERFLOW DIENEXT")
    assert wait_for(lambda: len(continues_by_process(fake_dir, sid)) >= 2 and continues_by_process(fake_dir, sid)[1],
                    limit=120), "\n".join(d.lines()[-60:])
    assert continues_by_process(fake_dir, sid)[0] == 1
    assert wait_for(lambda: has_line(d, f"[tarnkit:agent:{sid}] exited owing an answer: This message was recorded, "
                                        "but the agent process was ended by signal 9."))
    later = starts(fake_dir, sid)[1]
    assert later["argv"][later["argv"].index("--resume") + 1] == path.stem, later["argv"]
    assert len(boundaries(path)) == 1
    # The same turn, continued a second time: the SIZE text again, and its count.
    assert sum(SIZE_TEXT in (t or "") for t in texts_given(fake_dir, sid)) == 2
    assert sum(f"[tarnkit:resume] {sid}: resuming an interrupted turn (ContextOverflow)" in line
               for line in d.lines()) == 2
    # The fresh agent's answer ends the turn.
    assert wait_for(lambda: sid not in ledger(tarn)), ledger(tarn)
    # Once: no second continue arrives on the later passes of the reconciler.
    assert wait_passes(d, 3), "\n".join(d.lines()[-40:])
    assert not sum(continues_by_process(fake_dir, sid)[1:]) > 1, continues_by_process(fake_dir, sid)


def continues_by_process(fake_dir, sid):
    """For each agent process in turn, how many continue messages it was handed."""
    counts = []
    for e in journal(fake_dir, sid):
        if e.get("event") == "start":
            counts.append(0)
            continue
        if e.get("event") != "stdin" or not counts:
            continue
        frame = json.loads(e["line"])
        text = html.unescape(str(frame.get("message", {}).get("content"))) if frame.get("type") == "user" else ""
        if SIZE_TEXT in text or "resuming it now." in text:
            counts[-1] += 1
    return counts
