"""Subscription sign-in through the machine methods: Claude's paste-code flow with PKCE against the
stand-in's token endpoint, and ChatGPT's device-code login run through a fake Codex whose login
lands in the account's own Codex home."""

import base64
import hashlib
import json
import os
import time
import urllib.parse

from admin_calls import call, error_of, ok
from test_machine import connected, daemons, login, wait_for  # noqa: F401

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "fake_codex.py")


def start(tarn, standin, daemons, tmp_path):  # noqa: F811
    login(tarn, standin)
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir()
    d = daemons({"TARN_ANTHROPIC_OAUTH_BASE": standin.url, "TARNKIT_CODEX_COMMAND": FAKE,
                 "FAKE_CODEX_DIR": str(fake_dir)})
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    return d, fake_dir


def token_requests(standin):
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e.get("path") == "/v1/oauth/token"]


def test_claude_paste_code_flow(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = start(tarn, standin, daemons, tmp_path)
    assert error_of(call(standin, "startBackendOAuth", ["gemini"])) == "Unsupported OAuth vendor: gemini"
    flow = ok(call(standin, "startBackendOAuth", ["anthropic"]))
    assert list(flow) == ["vendor", "flowId", "mode", "authorizeUrl"] and flow["mode"] == "paste-code"
    query = urllib.parse.parse_qs(urllib.parse.urlparse(flow["authorizeUrl"]).query)
    assert query["code_challenge_method"] == ["S256"] and query["response_type"] == ["code"]

    assert error_of(call(standin, "completeBackendOAuth", [flow["flowId"], "  "])) == "Paste the authorization code"
    done = ok(call(standin, "completeBackendOAuth", [flow["flowId"], f" https://x/cb?code=abc&state={query['state'][0]} "]))
    sent = token_requests(standin)[-1]
    assert list(sent) == ["grant_type", "code", "redirect_uri", "client_id", "code_verifier", "state"]
    assert sent["grant_type"] == "authorization_code" and sent["code"] == "abc"
    challenge = base64.urlsafe_b64encode(hashlib.sha256(sent["code_verifier"].encode()).digest()).rstrip(b"=")
    assert [challenge.decode()] == query["code_challenge"] and [sent["state"]] == query["state"]
    account = done["account"]
    assert done["done"] is True and account["oauthConnected"] is True and account["label"] == "Claude subscription"
    assert account["method"] == "anthropic-oauth" and account["createdBy"] == "o@x"
    stored = json.load(open(os.path.join(tarn.home, "accounts.json")))["accounts"][0]
    assert stored["accessToken"] == "at-1" and stored["refreshToken"] == "rt-1"
    assert abs(stored["expiresAt"] - (time.time() * 1000 + 3600_000)) < 120_000
    assert error_of(call(standin, "completeBackendOAuth", [flow["flowId"], "abc"])) == (
        "OAuth flow expired — start again")

    # A refusal with a long multi-byte body: at most 300 bytes of whole characters; the flow stays.
    standin.switch(oauth_token_mode="error")
    other = ok(call(standin, "startBackendOAuth", ["anthropic", " mine "]))
    other_state = urllib.parse.parse_qs(urllib.parse.urlparse(other["authorizeUrl"]).query)["state"][0]
    message = error_of(call(standin, "completeBackendOAuth", [other["flowId"], f"xyz#{other_state}"]))
    prefix = "Token exchange failed (400): "
    assert message.startswith(prefix) and token_requests(standin)[-1]["code"] == "xyz"
    cut = message[len(prefix):]
    assert len(cut.encode()) <= 300 and cut == ("bad: " + "é" * 400).encode()[:len(cut.encode())].decode()
    assert len(cut.encode()) >= 299
    standin.switch(oauth_token_mode="tokens")
    again = ok(call(standin, "completeBackendOAuth", [other["flowId"], "xyz"]))
    assert again["account"]["label"] == "mine"
    assert ok(call(standin, "cancelBackendOAuth", ["no-such"])) == {"success": True}
    assert not any("at-1" in line or "rt-1" in line for line in d.lines())
    assert d.stop() == 0


def test_chatgpt_device_code_flow(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = start(tarn, standin, daemons, tmp_path)
    flow = ok(call(standin, "startBackendOAuth", ["openai"]))
    assert flow["mode"] == "device-code" and flow["verificationUrl"] == "https://auth.example.test/device"
    assert flow["userCode"] == "ABCD-1234"
    flow_dir = os.path.join(tarn.home, "oauth-flows", flow["flowId"])
    polls = []

    def finished():
        r = ok(call(standin, "completeBackendOAuth", [flow["flowId"]]))
        polls.append(r)
        return r if r["done"] else None

    done = wait_for(finished)
    assert done and polls[0] == {"done": False, "status": "pending",
                                 "verificationUrl": "https://auth.example.test/device", "userCode": "ABCD-1234"}
    account = done["account"]
    assert account["method"] == "chatgpt-oauth" and account["oauthConnected"] is True
    assert os.path.isfile(os.path.join(tarn.home, "codex-accounts", account["id"], "auth.json"))
    assert os.path.isdir(os.path.join(tarn.home, "codex-accounts", account["id"], "sessions"))
    assert not os.path.exists(flow_dir)
    started = json.loads(open(fake_dir / "login.jsonl").readline())
    assert started["argv"] == ["login", "--device-auth"] and started["pid"] == started["pgid"]

    # The login refused by the workspace: the hint; then one that never ends, cancelled.
    (fake_dir / "settings.json").write_text(json.dumps({"FAKE_CODEX_LOGIN": "disabled"}))
    failing = ok(call(standin, "startBackendOAuth", ["openai"]))
    message = wait_for(lambda: (lambda r: None if r["ok"] else r["error"]["message"])(
        call(standin, "completeBackendOAuth", [failing["flowId"]])))
    assert message == ("codex login failed — device-code login may be disabled for this ChatGPT workspace (ask an "
                       "admin to enable it).")
    (fake_dir / "settings.json").write_text(json.dumps({"FAKE_CODEX_LOGIN": "sleep"}))
    sleeping = ok(call(standin, "startBackendOAuth", ["openai"]))
    assert ok(call(standin, "cancelBackendOAuth", [sleeping["flowId"]])) == {"success": True}
    assert wait_for(lambda: "login-stopped" in open(fake_dir / "login.jsonl").read())
    assert not os.path.exists(os.path.join(tarn.home, "oauth-flows", sleeping["flowId"]))
    assert error_of(call(standin, "completeBackendOAuth", [sleeping["flowId"]])) == "OAuth flow expired — start again"
    assert error_of(call(standin, "completeBackendOAuth", ["../../x"])) == "OAuth flow expired — start again"
    assert d.stop() == 0


FAKE_CLAUDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "fake_claude.py")


def oauth_account(account_id, label, refresh, minutes_left):
    now = int(time.time() * 1000)
    return {"id": account_id, "label": label, "vendor": "anthropic", "method": "anthropic-oauth",
            "accessToken": f"old-{account_id}", "refreshToken": refresh, "expiresAt": now + minutes_left * 60_000,
            "isDefault": False, "createdAt": now, "updatedAt": now}


def write_accounts(home, accounts):
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "accounts.json"), "w") as f:
        json.dump({"version": 1, "accounts": accounts}, f)


def stored(home):
    with open(os.path.join(home, "accounts.json")) as f:
        return {a["id"]: a for a in json.load(f)["accounts"]}


def test_the_refresh_task_refreshes_due_tokens_and_stores_them_first(tarn, standin, daemons):  # noqa: F811
    write_accounts(tarn.home, [oauth_account("due", "Due one", "r-due", 9),
                               oauth_account("later", "Later one", "r-later", 11),
                               {**oauth_account("nokey", "No refresh", "x", 1), "refreshToken": None}])
    accounts = json.load(open(os.path.join(tarn.home, "accounts.json")))
    accounts["accounts"][2].pop("refreshToken")
    json.dump(accounts, open(os.path.join(tarn.home, "accounts.json"), "w"))
    login(tarn, standin)
    d = daemons({"TARN_ANTHROPIC_OAUTH_BASE": standin.url})
    assert wait_for(lambda: "[oauth] refreshed anthropic-oauth account Due one" in d.lines()), d.lines()
    assert [r["refresh_token"] for r in token_requests(standin)] == ["r-due"]
    sent = token_requests(standin)[0]
    assert list(sent) == ["grant_type", "refresh_token", "client_id"] and sent["grant_type"] == "refresh_token"
    now = stored(tarn.home)
    assert (now["due"]["accessToken"], now["due"]["refreshToken"]) == ("at-1", "rt-1")
    assert now["later"]["accessToken"] == "old-later" and now["nokey"]["accessToken"] == "old-nokey"
    assert not any("rt-1" in line or "at-1" in line for line in d.lines())
    assert d.stop() == 0


def test_a_refused_refresh_is_logged_and_stores_nothing(tarn, standin, daemons):  # noqa: F811
    write_accounts(tarn.home, [oauth_account("due", "Due one", "r-due", 2)])
    before = open(os.path.join(tarn.home, "accounts.json")).read()
    standin.switch(oauth_token_mode="error")
    login(tarn, standin)
    d = daemons({"TARN_ANTHROPIC_OAUTH_BASE": standin.url})
    prefix = "[oauth] refresh failed for account Due one: Token refresh failed (400): bad: "
    assert wait_for(lambda: any(line.startswith(prefix) for line in d.lines())), d.lines()
    assert not any(line.startswith("[oauth] refreshed") for line in d.lines())
    assert open(os.path.join(tarn.home, "accounts.json")).read() == before
    assert d.stop() == 0


def test_a_session_runs_its_agent_with_its_account_refreshed_once(tarn, standin, daemons, tmp_path):  # noqa: F811
    from test_daemon import device_pubkey_hex
    from test_send import fake_stdin, rpc
    write_accounts(tarn.home, [oauth_account("sub", "My sub", "r-sub", 4)])
    # The task's refresh is still on its way when the session's agent starts.
    standin.switch(oauth_token_delay_ms=6000)
    login(tarn, standin)
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir()
    d = daemons({"TARN_ANTHROPIC_OAUTH_BASE": standin.url, "TARNKIT_AGENT_COMMAND": FAKE_CLAUDE,
                 "FAKE_CLAUDE_DIR": str(fake_dir), "ANTHROPIC_API_KEY": "sk-daemon-own"})
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    assert wait_for(lambda: os.path.exists(os.path.join(tarn.home, "device-identity.key")))
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home)])
    project = tmp_path / "project"
    project.mkdir()
    from test_spawn import spawn
    reply = spawn(standin, {"directory": str(project), "accountId": "sub"}, user="u1", ws="ws-1")
    assert reply.get("ok") is True, reply
    sid = reply["result"]["sessionId"]
    assert rpc(standin, sid, "sendMessage", {"content": "hello"}).get("ok") is True
    assert wait_for(lambda: fake_stdin(fake_dir, sid), 120), d.lines()
    start = json.loads((fake_dir / f"{sid}.jsonl").read_text().splitlines()[0])
    assert start["env"]["CLAUDE_CODE_OAUTH_TOKEN"] == "at-1"
    assert "ANTHROPIC_API_KEY" not in start["env"]
    assert f"[tarnkit:agent:{sid}] Claude auth (account): claude subscription oauth (My sub)" in d.lines()
    assert len(token_requests(standin)) == 1
    assert stored(tarn.home)["sub"]["refreshToken"] == "rt-1"
    assert d.stop() == 0
