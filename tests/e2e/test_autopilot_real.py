"""`tarn session autopilot` on the session client's own operations, against a fake host and the
steering stand-in: the session located, waited on through `sessionsActivity`, its transcript read
from the chat log, each decision asked for with the stored token and its text delivered as a user
turn; the stops that end it; and a steering address that would carry the token in the clear."""

import json
import os

import pytest

from holding import STOP_IDS, STOPS, Held

from test_session_list import TOKEN, client, fakes, service_posts  # noqa: F401 (fixtures)
from test_session_verbs import ok, put_log, row, rpc_calls

IDLE = ok({"s1": {"found": True, "activity": "idle", "idleMs": 5, "midTurn": False}})
TAKEN = ok({"id": "x", "seq": 3, "delivered": True, "midTurn": False})


def agent_row(text):
    return {"id": f"r-{text}", "createdAt": 1, "content": {"role": "agent", "content": {"type": "output", "data": {
        "message": {"role": "assistant", "content": [{"type": "text", "text": text}]}}}}}


def decide_requests(standin):
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e.get("method") == "POST" and e.get("path") == "/v1/decide"]


def steer(client, standin, *args, url=None):  # noqa: F811
    return client.run("session", "autopilot", "s1", "--goal", "finish the parser", *args,
                      env={"TARNKIT_STEER_URL": url or standin.url}, timeout=90)


def test_rounds_wait_read_decide_and_send_until_the_goal_is_met(standin, client, fakes):  # noqa: F811
    fakes("b", rows=json.dumps([row("s1")]), script={"sessionsActivity": [IDLE], "sessionRPC:sendMessage": [TAKEN]})
    put_log(standin, "chat-s1", [{"body": json.dumps({"id": "u", "content": {
        "role": "user", "content": {"type": "text", "text": "start"}}})}, {"body": json.dumps(agent_row("part one done"))}])
    standin.switch(steer_decisions=[{"action": "continue", "send": "next", "note": "keep on"},
                                    {"action": "stop", "stopReason": "goal_met", "note": "done"}])
    r = steer(client, standin)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("steering s1 on tarnkit-machine-b (smart, max 20) — autonomous: "), r.stdout
    assert "── round 1/20 ── 0 option(s) offered\n   continue — keep on\n   sent: next\n" in r.stdout
    assert r.stdout.endswith("\nstopped: goal_met — done\n"), r.stdout

    requests = decide_requests(standin)
    assert len(requests) == 2, requests
    assert (requests[0]["lastReply"], requests[0]["round"], requests[1]["round"]) == ("part one done", 1, 2)
    sends = rpc_calls(standin, "sendMessage")
    assert [(sid, a["content"]["content"]["text"]) for sid, _, a in sends] == [("s1", "next")], sends
    activity = [json.loads(p["text"]) for p in service_posts(standin) if p["path"].endswith("/sessionsActivity")]
    assert activity == [[["s1"]], [["s1"]]], activity


def test_stops_that_end_the_command(standin, client, fakes):  # noqa: F811
    busy = ok({"s1": {"found": True, "activity": "working"}})
    unseen = ok({"s2": {"found": True, "activity": "idle"}})
    refused = {"error": "sessionRPC 'sendMessage' is not available in this build"}
    cases = [  # (activity answers, decisions, sendMessage answers, --timeout, the error)
        ([busy], [], [TAKEN], "0",
         "steer s1: round 1 gave up waiting — the session is still `working` after 0s. Nothing was sent."),
        ([unseen], [], [TAKEN], "5", "session s1: not visible on tarnkit-machine-b — check the id with "
                                     "`tarn session list`"),
        ([IDLE], [{"action": "stop", "stopReason": "no_progress", "note": "stuck"}], [TAKEN], "5",
         "autopilot s1: no_progress — stuck"),
        ([IDLE], [{"action": "continue", "send": "go"}], [refused], "5",
         "autopilot s1: round 1 is not being run by an agent — "),
    ]
    for n, (activity, decisions, sends, timeout, error) in enumerate(cases):
        # A host of its own for each case, so no earlier host's registration can answer.
        name = f"h{n}"
        p = fakes(name, rows=json.dumps([row("s1")]),
                  script={"sessionsActivity": activity, "sessionRPC:sendMessage": sends})
        error = error.replace("tarnkit-machine-b", f"tarnkit-machine-{name}")
        standin.switch(steer_decisions=decisions)
        standin.reset()
        r = steer(client, standin, "--timeout", timeout)
        assert r.returncode == 1 and error in r.stderr, (error, r.stderr)
        if "gave up" in error or "not visible" in error:
            assert decide_requests(standin) == [] and rpc_calls(standin, "sendMessage") == []
        p.kill()
        p.wait()


def test_a_plain_http_steering_address_elsewhere_is_refused_before_anything(standin, client, fakes):  # noqa: F811
    fakes("b", rows=json.dumps([row("s1")]), script={"sessionsActivity": [IDLE], "sessionRPC:sendMessage": [TAKEN]})
    standin.reset()
    r = steer(client, standin, url="http://192.0.2.1")
    assert r.returncode == 1
    assert r.stderr == ("error: refusing to send this machine's credential to the steering service over plain "
                        "http:// (http://192.0.2.1/v1/decide): use https://, or a loopback address for a local "
                        "service\n"), r.stderr
    assert service_posts(standin) == [] and decide_requests(standin) == []


# The check runs on this machine under the autopilot: however the autopilot is stopped, the check's
# whole tree ends with it.
@pytest.mark.parametrize("stop,status", STOPS, ids=STOP_IDS)
def test_a_stopped_autopilot_ends_its_check(standin, client, fakes, tmp_path, stop, status):  # noqa: F811
    fakes("b", rows=json.dumps([row("s1")]), script={"sessionsActivity": [IDLE]})
    put_log(standin, "chat-s1", [{"body": json.dumps(agent_row("part one done"))}])
    with open(os.path.join(client.home, "machine-id"), "w") as f:
        f.write("b\n")
    held = Held(tmp_path / "held")
    proc = client.start("session", "autopilot", "s1", "--goal", "finish the parser", "--oracle", held.command,
                        env={"TARNKIT_STEER_URL": standin.url})
    held.stop_and_wait(proc, stop, status)
    assert decide_requests(standin) == []
