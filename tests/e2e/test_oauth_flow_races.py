"""Completing sign-in flows that are raced or tampered with: two polls of one finished ChatGPT
login make one account, and a pasted Claude code whose state is not the flow's is refused."""

import json
import os
import threading

from admin_calls import call, error_of, ok
from test_machine import daemons, wait_for  # noqa: F401
from test_oauth import start, token_requests


def test_two_polls_of_a_finished_device_login_make_one_account(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = start(tarn, standin, daemons, tmp_path)
    flow = ok(call(standin, "startBackendOAuth", ["openai"]))
    # The fake login writes its credential half a second after the prompt, then exits; the flow is
    # finished once the daemon has reaped it, and both polls must find it so.
    assert wait_for(lambda: any(os.path.isfile(os.path.join(root, "auth.json"))
                                for root, _, _ in os.walk(os.path.join(tarn.home, "oauth-flows", flow["flowId"]))))
    with open(fake_dir / "login.jsonl") as f:
        (login,) = [json.loads(line) for line in f]
    assert wait_for(lambda: not os.path.exists(f"/proc/{login['pid']}")), login
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(call(standin, "completeBackendOAuth", [flow["flowId"]])))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done = [r for r in replies if r["ok"]]
    assert len(done) == 1 and done[0]["result"]["done"] is True, replies
    assert [error_of(r) for r in replies if not r["ok"]] == ["OAuth flow expired — start again"]
    accounts = json.load(open(os.path.join(tarn.home, "accounts.json")))["accounts"]
    assert [a["id"] for a in accounts] == [done[0]["result"]["account"]["id"]]
    assert os.listdir(os.path.join(tarn.home, "codex-accounts")) == [accounts[0]["id"]]
    assert os.path.isfile(os.path.join(tarn.home, "codex-accounts", accounts[0]["id"], "auth.json"))
    assert d.stop() == 0


def test_a_pasted_code_with_another_state_is_refused(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = start(tarn, standin, daemons, tmp_path)
    flow = ok(call(standin, "startBackendOAuth", ["anthropic"]))
    for pasted in ["abc#forged", "https://x/cb?code=abc&state=forged"]:
        assert error_of(call(standin, "completeBackendOAuth", [flow["flowId"], pasted])) == (
            "OAuth state mismatch — start again")
    assert token_requests(standin) == []
    assert not os.path.exists(os.path.join(tarn.home, "accounts.json"))
    # The flow is still there for the right paste.
    assert ok(call(standin, "completeBackendOAuth", [flow["flowId"], "abc"]))["done"] is True
    assert d.stop() == 0
