"""A Claude session's past turns rewritten, its last reply redone and either undone, with the agent's
memory (its conversation file) following; and the conversation read back from that file. On a real
daemon whose HOME the fake agent shares, through the mesh stand-in."""

import json
import os

from test_abort import events
from test_idle_edge import ok, started
from test_lifecycle import machine_call
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import chat_rows, fake_stdin, new_session, rpc, stored_doc


def turn(standin, fake_dir, sid, text):
    """Sends `text` and waits until the agent has answered it; the message's entry id."""
    sent = ok(rpc(standin, sid, "sendMessage", {"content": text}))
    assert wait_for(lambda: any(f.get("message", {}).get("content") == text for f in fake_stdin(fake_dir, sid)))
    assert wait_for(lambda: any(r["content"].get("role") == "agent" and "echo: " + text in json.dumps(r)
                                for r in chat_rows(standin, sid)))
    return sent["id"]


def warnings(standin, sid):
    return [r for r in chat_rows(standin, sid) if r["content"].get("role") == "event"
            and "agent's own memory could not be rewound" in json.dumps(r["content"])]


def history(standin, sid):
    return ok(machine_call(standin, "sessionRecoveredHistory", sid))


def projects(d):
    return os.path.join(d.user_home, ".claude", "projects")


def transcripts(d):
    """Every conversation file under the projects folder, by name."""
    out = {}
    for root, _, files in os.walk(projects(d)):
        for f in files:
            out[f] = os.path.join(root, f)
    return out


def test_history_reads_the_agents_conversation_file(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path, "my.app")
    turn(standin, fake_dir, sid, "first")
    turn(standin, fake_dir, sid, "second")
    got = history(standin, sid)
    assert got["ok"] is True, got
    assert [(t["role"], t["text"]) for t in got["turns"]] == [
        ("user", "first"), ("agent", "echo: first"), ("user", "second"), ("agent", "echo: second")]
    assert got["summary"] == {"turns": 4, "userTurns": 2, "agentTurns": 2, "startsWithUser": True}
    # The dotted folder is found under its slug.
    assert any("-my-app" in p for p in transcripts(d).values())

    missing = machine_call(standin, "sessionRecoveredHistory", "zz")
    assert missing.get("ok") is False and missing["error"]["code"] == "not_found", missing
    blank = machine_call(standin, "sessionRecoveredHistory", "  ")
    assert blank.get("ok") is False and blank["error"]["code"] == "invalid_args", blank
    assert blank["error"]["message"] == "sessionRecoveredHistory requires [sessionId]"

    # A conversation id that would climb out of the projects folder reads nothing.
    turn(standin, fake_dir, sid, "SID ../../../x")
    assert wait_for(lambda: history(standin, sid)["ok"] is False)
    got = history(standin, sid)
    assert got == {"ok": False, "error": f"no transcript file for ../../../x under {projects(d)}"}, got


def retractions(standin, sid):
    return [r["content"]["content"] for r in chat_rows(standin, sid)
            if r["content"].get("role") == "event" and r["content"]["content"].get("type") == "retraction"]


def resume_id(standin, sid):
    return stored_doc(standin, f"session-{sid}").get("claudeResumeId")


def test_edit_realigns_the_agents_memory_and_undo_moves_it_back(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    turn(standin, fake_dir, sid, "first")
    second = turn(standin, fake_dir, sid, "second")
    conv = resume_id(standin, sid)
    original = transcripts(d)[f"{conv}.jsonl"]
    with open(original, "rb") as f:
        before = f.read()

    not_own = next(r["id"] for r in chat_rows(standin, sid) if r["content"].get("role") == "agent")
    for params, message in [
            ({"newText": "x"}, "editMessage requires 'messageId'"),
            ({"messageId": second, "newText": "  "}, "editMessage requires a non-empty 'newText'"),
            ({"messageId": "nope", "newText": "x"},
             "no message 'nope' in this session's readable history \u2014 it may have been compacted away by retention"),
            ({"messageId": not_own, "newText": "x"},
             f"message '{not_own}' is not one of your own turns; only a message you sent can be edited "
             "(use 'refine' to redo the agent's last reply)")]:
        assert ok(rpc(standin, sid, "editMessage", params)) == {"success": False, "message": message}

    rows_before = chat_rows(standin, sid)
    at = next(i for i, r in enumerate(rows_before) if r["id"] == second)
    edit = ok(rpc(standin, sid, "editMessage", {"messageId": second, "newText": "second, fixed"}))
    assert edit["success"] is True and edit["agentMemoryRealigned"] is True, edit
    assert list(edit) == ["success", "retracted", "retractionId", "agentMemoryRealigned", "ack"]
    assert edit["ack"]["delivered"] is True, edit
    event = retractions(standin, sid)[-1]
    copy_id = event["transcript"]["to"]
    assert event == {"type": "retraction", "op": "retract", "ids": [r["id"] for r in rows_before[at:]],
                     "reason": "edit", "transcript": {"from": conv, "to": copy_id}}, event
    assert next(r["id"] for r in chat_rows(standin, sid) if r["content"].get("content") == event) == \
        edit["retractionId"]
    assert edit["retracted"] == len(event["ids"])

    # The copy beside the original holds what came before "second", under its own id.
    copy = os.path.join(os.path.dirname(original), f"{copy_id}.jsonl")
    with open(original, "rb") as f:
        assert f.read() == before
    kept = [json.loads(line) for line in before.decode().splitlines()]
    cut = next(i for i, r in enumerate(kept) if r["type"] == "user" and r["message"]["content"] == "second")
    with open(copy) as f:
        copied = [json.loads(line) for line in f.read().splitlines()]
    # (The resumed agent goes on writing to the copy.)
    assert copied[:cut] == [dict(r, sessionId=copy_id) for r in kept[:cut]]
    assert all(r["message"]["content"] != "second" for r in copied), copied
    assert oct(os.stat(copy).st_mode & 0o777) == "0o600"

    assert wait_for(lambda: resume_id(standin, sid) == copy_id)
    assert wait_for(lambda: any(s["argv"][s["argv"].index("--resume") + 1] == copy_id
                                for s in events(fake_dir, sid, "start") if "--resume" in s["argv"]))
    assert wait_for(lambda: any(f.get("message", {}).get("content") == "second, fixed"
                                for f in fake_stdin(fake_dir, sid)))

    undo = ok(rpc(standin, sid, "undoLastEdit"))
    assert undo["undoes"] == edit["retractionId"] and undo["agentMemoryRestored"] is True, undo
    assert undo["restored"] == len(event["ids"])
    assert retractions(standin, sid)[-1] == {"type": "retraction", "op": "restore", "ids": event["ids"],
                                             "reason": "undo", "undoes": edit["retractionId"],
                                             "transcript": {"from": None, "to": conv}}
    assert wait_for(lambda: resume_id(standin, sid) == conv)
    assert ok(rpc(standin, sid, "undoLastEdit")) == {"success": False,
                                                     "message": "there is no edit left to undo in this session"}


def test_refine_and_edits_whose_memory_cannot_move(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    assert ok(rpc(standin, sid, "refineLastReply", {"instruction": "shorter"})) == {
        "success": False, "message": "this session has no agent reply yet \u2014 there is nothing to refine"}
    first = turn(standin, fake_dir, sid, "first")
    turn(standin, fake_dir, sid, "second")

    refine = ok(rpc(standin, sid, "refineLastReply", {"instruction": "shorter please"}))
    assert refine["success"] is True and refine["agentMemoryRealigned"] is True, refine
    event = retractions(standin, sid)[-1]
    assert event["reason"] == "refine" and event["transcript"]["to"] != event["transcript"]["from"]
    assert wait_for(lambda: any(f.get("message", {}).get("content") == "shorter please"
                                for f in fake_stdin(fake_dir, sid)))

    # The first turn has nothing before it to line up with: the edit applies, the agent is warned of.
    edit = ok(rpc(standin, sid, "editMessage", {"messageId": first, "newText": "first again"}))
    assert edit["success"] is True and edit["agentMemoryRealigned"] is False, edit
    assert "transcript" not in retractions(standin, sid)[-1]
    assert wait_for(lambda: warnings(standin, sid))

    # A conversation id that names a path moves nothing and writes nothing outside the projects.
    sneaky = turn(standin, fake_dir, sid, "SID ../../../x")
    assert wait_for(lambda: resume_id(standin, sid) == "../../../x")
    outside = set(os.listdir(d.user_home))
    edit = ok(rpc(standin, sid, "editMessage", {"messageId": sneaky, "newText": "plain"}))
    assert edit["success"] is True and edit["agentMemoryRealigned"] is False, edit
    assert wait_for(lambda: len(warnings(standin, sid)) == 2)
    assert set(os.listdir(d.user_home)) == outside and not os.path.exists(os.path.join(tmp_path, "x.jsonl"))
    assert all(p.startswith(projects(d)) for p in transcripts(d).values())

    # Two undos cancel the newest retractions first.
    undos = [ok(rpc(standin, sid, "undoLastEdit")) for _ in range(3)]
    ids = [r["id"] for r in chat_rows(standin, sid)
           if r["content"].get("role") == "event" and r["content"]["content"].get("op") == "retract"]
    assert [u.get("undoes") for u in undos] == [ids[2], ids[1], ids[0]], (undos, ids)
