"""A query whose turn writes more rows than one page of the chat log still prints the turn's last
reply, not one from the middle of the turn."""

import json

from test_session_list import client, fakes  # noqa: F401 (fixtures)
from test_session_verbs import ok, put_doc, put_log, row


def agent_row(i, text):
    return {"body": json.dumps({"id": f"a{i}", "createdAt": i, "content": {"role": "agent", "content": {
        "type": "output", "data": {"type": "assistant", "message": {
            "role": "assistant", "content": [{"type": "text", "text": text}]}}}}})}


def test_the_reply_after_more_than_a_page_of_rows_is_the_one_printed(standin, client, fakes):  # noqa: F811
    fakes("b", rows=json.dumps([row("s1")]), script={
        "spawnSession": [ok({"sessionId": "q1"})],
        "sessionRPC:sendMessage": [ok({"seq": 1, "delivered": True})],
        "sessionRPC:deleteSession": [ok({"deleted": True})]})
    put_doc(standin, "session-q1", {"lifecycleState": "idle"})
    user = {"body": json.dumps({"id": "u", "createdAt": 0, "content": {"role": "user", "content": "go"}})}
    put_log(standin, "chat-q1", [user] + [agent_row(i, f"step {i}") for i in range(1, 1200)]
            + [agent_row(1200, "done")])
    r = client.run("session", "query", "/w", "go", timeout=120)
    assert (r.returncode, r.stdout) == (0, "done\n"), r.stderr
