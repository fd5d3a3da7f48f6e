"""The console's QIRO jobs on a real daemon: the summary job over a long sealed-log transcript, the
policy falling back to the built-in thresholds, and the intent job run once per person's message."""

import json

from test_idle_edge import ok, one_turn, started
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import lifecycle_states, new_session, rpc, stored_doc
from test_session_verbs import put_log


def posts(standin, path):
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e.get("path") == path and e.get("method") == "POST"]


def test_summary_of_a_long_transcript_is_bounded_and_written_back(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    standin.switch(wk_status=500)  # a plaintext session, so the stand-in can hold its log
    sid, _ = new_session(standin, tmp_path)
    rows = [{"body": json.dumps({"content": {"message": {"role": "user" if i % 2 else "assistant"}},
                                 "text": f"message {i}"})} for i in range(25000)]
    put_log(standin, f"chat-{sid}", rows)
    assert ok(rpc(standin, sid, "summarizeSession", {"locale": "de"})) == {"status": "running", "elapsedMs": 0}
    # The walk of 20,000 rows takes about 25 s alone under the sanitizers and several times that on a
    # busy machine; the bound is for a job that never ends.
    done = wait_for(lambda: (lambda r: r if r["status"] != "running" else None)(
        ok(rpc(standin, sid, "summarizeSession", {}))), 240)
    assert done["status"] == "done", done
    assert done["summary"]["messagesTotal"] == 20000 and done["summary"]["topic"] == "Parser work"
    (body,) = posts(standin, "/qiro/session-summary")
    assert list(body) == ["messages", "total", "locale"] and body["total"] == 20000 and body["locale"] == "de"
    assert len(body["messages"]) == 2000
    assert body["messages"][-1] == {"role": "user", "text": "message 19999"}
    assert (f"[tarnkit:qiro] {sid}: transcript walk stopped at 20000 messages — the total the summarizer is told "
            "is a FLOOR, not the real count") in d.lines()
    assert f"[tarnkit:qiro] {sid}: asking the console (console) to summarize 2000 message(s)" in d.lines()
    doc = wait_for(lambda: (lambda doc: doc if "qiroSummary" in doc else None)(stored_doc(standin, f"session-{sid}")),
                   60)
    assert doc["summary"]["text"] == "Parser work"
    assert list(doc["qiroSummary"]) == ["text", "html", "updatedAt", "planSource", "model", "messagesRead",
                                        "messagesTotal", "markerMissing"]
    assert doc["qiroSummary"]["messagesRead"] == 2000

    # Refusals end the job with their reason and write nothing.
    for answer, reason in [({"error": "quota spent", "text": "x"}, "the console refused the session summary: quota spent"),
                           (["t", None, None, "console", None, 1, 2, False], None),
                           ({"text": " ", "topic": "T", "planSource": "c", "messagesRead": 1, "messagesTotal": 1},
                            f"the console at {standin.url}/qiro/session-summary answered with an EMPTY summary — "
                            "nothing was written back")]:
        standin.switch(qiro_summary=answer)
        ok(rpc(standin, sid, "summarizeSession", {"restart": True}))
        r = wait_for(lambda: (lambda r: r if r["status"] != "running" else None)(
            ok(rpc(standin, sid, "summarizeSession", {}))), 240)
        if reason is None:
            assert r["status"] == "done" and r["summary"]["text"] == "t", r
        else:
            assert r == {"status": "failed", "error": "could not summarize this session: " + reason}


def test_a_summary_written_back_while_a_turn_ends_leaves_the_session_idle(tarn, standin, daemons,  # noqa: F811
                                                                          tmp_path):
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    one_turn(standin, sid, "hello", d=d)
    standin.switch(qiro_summary_hold=True)
    assert ok(rpc(standin, sid, "summarizeSession", {}))["status"] == "running"
    assert wait_for(lambda: posts(standin, "/qiro/session-summary"))

    # The next turn's end reaches the document server and waits there unanswered, so the session's
    # live state still shows the turn when the summary comes back and is written.
    standin.switch(docs_park_patches={f"ws-1/session-{sid}": '"idle"'})
    ok(rpc(standin, sid, "sendMessage", {"content": "and now"}))
    assert wait_for(lambda: lifecycle_states(standin, sid)[-2:] == ["running", "idle"]), lifecycle_states(standin, sid)
    standin.switch(qiro_summary_hold=False)
    assert wait_for(lambda: f"[tarnkit:qiro] {sid}: writing back summary, qiroSummary" in d.lines()), d.lines()
    standin.switch(docs_park_patches={})

    doc = wait_for(lambda: (lambda doc: doc if "qiroSummary" in doc else None)(stored_doc(standin, f"session-{sid}")))
    assert doc["lifecycleState"] == "idle", lifecycle_states(standin, sid)
    assert ok(rpc(standin, sid, "summarizeSession", {}))["status"] == "done"


def test_a_policy_that_cannot_be_fetched_is_the_built_in_one(tarn, standin, daemons, tmp_path):  # noqa: F811
    standin.switch(qiro_plan_status=500)
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    one_turn(standin, sid, "hi", d=d)
    line = (f"[tarnkit:qiro] auto-summary thresholds: using the built-in policy ({standin.url}/qiro/summary-plan: "
            "HTTP 500: qiro_plan failed) — rounds=12 outputChars=60000 cooldownMs=900000")
    assert wait_for(lambda: line in d.lines()), d.lines()


def test_the_intent_job_runs_once_per_message(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    one_turn(standin, sid, "hello", d=d)
    doc = wait_for(lambda: (lambda doc: doc if "qiroIntent" in doc else None)(stored_doc(standin, f"session-{sid}")))
    intent = doc["qiroIntent"]
    assert list(intent) == ["text", "fromDigest", "updatedAt", "planSource"]
    assert intent["text"] == "They want the build fixed." and intent["fromDigest"] == "a430d84680aabd0b"
    assert intent["planSource"] == "console"
    assert f"[tarnkit:intent] {sid}: 26 chars, from a430d846 (console)" in d.lines()
    one_turn(standin, sid, "hello", d=d)
    jobs = posts(standin, "/qiro/job")
    assert jobs == [{"session": sid, "job": "intent", "inputs": {"goal": "", "requests": "hello"}}]

    # A refused job leaves a line and the earlier statement.
    standin.switch(qiro_job={"error": "no model"})
    one_turn(standin, sid, "something else", d=d)
    assert wait_for(lambda: f"[tarnkit:intent] {sid}: no intent statement — the console refused the intent job: "
                            "no model" in d.lines()), d.lines()
    assert stored_doc(standin, f"session-{sid}")["qiroIntent"]["fromDigest"] == "a430d84680aabd0b"

    # The jobs of later messages read the policy fetched within its lifetime: one fetch serves them
    # all, beside the one of the automatic-summary thresholds.
    one_turn(standin, sid, "and one more thing", d=d)
    assert wait_for(lambda: len(posts(standin, "/qiro/job")) == 3)
    plans = [e for e in standin.journal() if e.get("kind") == "http" and e.get("path") == "/qiro/summary-plan"]
    assert len(plans) <= 2, plans
