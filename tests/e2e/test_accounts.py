"""Backend accounts through the machine methods, called by the workspace's owner over the mesh
stand-in: stored owner-only without leaking the secret, ids that would leave the state directory
refused, one default per vendor, and key probes judged by the vendor's answer."""

import json
import os
import stat

from admin_calls import call, error_of, ok
from test_machine import connected, daemons, login, wait_for  # noqa: F401

SECRET = "sk-test-123456789"


def revision(home):
    try:
        with open(os.path.join(home, "env.json")) as f:
            return json.load(f)["revision"]
    except OSError:
        return 0


def start(tarn, standin, daemons, env=None):  # noqa: F811
    login(tarn, standin)
    d = daemons(dict({"TARN_ANTHROPIC_API_BASE": standin.url + "/vendor"}, **(env or {})))
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    return d


def test_accounts_are_stored_listed_and_never_shown(tarn, standin, daemons):  # noqa: F811
    d = start(tarn, standin, daemons)
    path = os.path.join(tarn.home, "accounts.json")
    assert ok(call(standin, "listBackendAccounts", [])) == {"accounts": [],
                                                            "defaults": {"anthropic": None, "openai": None}}
    before = revision(tarn.home)
    gw = ok(call(standin, "setBackendAccount", [{"vendor": "openai", "method": "openai-gateway", "label": " gw ",
                                                 "secret": SECRET, "baseUrl": standin.url + "/oa"}]))
    assert gw["success"] is True
    view = gw["account"]
    assert view["label"] == "gw" and view["isDefault"] is True and view["secretPreview"] == "sk-t…6789"
    assert view["createdBy"] == "o@x" and "secret" not in view
    assert list(view) == ["id", "label", "vendor", "method", "createdAt", "updatedAt", "baseUrl", "isDefault",
                          "createdBy", "secretPreview"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert revision(tarn.home) == before + 1

    # An id that would name a Codex home outside the state directory is refused; nothing is made.
    outside = os.path.join(os.path.dirname(os.path.dirname(tarn.home)), "x")
    assert error_of(call(standin, "setBackendAccount", [{"id": "../../x", "vendor": "openai",
                                                         "method": "chatgpt-oauth", "label": "c"}])).startswith(
        "'../../x' is not a usable account id")
    assert not os.path.exists(outside) and not os.path.exists(os.path.join(tarn.home, "codex-accounts"))
    assert error_of(call(standin, "setBackendAccount", ["text"])) == "Invalid account vendor: "

    second = ok(call(standin, "setBackendAccount", [{"vendor": "openai", "method": "openai-api-key", "label": "k2",
                                                     "secret": "sk-other-000000", "isDefault": True}]))["account"]
    listed = ok(call(standin, "listBackendAccounts", []))
    assert listed["defaults"] == {"anthropic": None, "openai": second["id"]}
    assert [a["isDefault"] for a in listed["accounts"]] == [False, True]
    assert error_of(call(standin, "setDefaultBackendAccount", ["anthropic", view["id"]])) == (
        f"No anthropic account with id {view['id']}")
    assert ok(call(standin, "setDefaultBackendAccount", ["openai", view["id"]])) == {"success": True}
    assert ok(call(standin, "deleteBackendAccount", [view["id"]])) == {"success": True}
    listed = ok(call(standin, "listBackendAccounts", []))
    assert listed["defaults"]["openai"] == second["id"] and len(listed["accounts"]) == 1
    assert ok(call(standin, "deleteBackendAccount", ["no-such"])) == {"success": True}

    # A damaged file is refused by every writer and left as it was; listings show nothing.
    with open(path, "w") as f:
        f.write('{"version": 1, "accounts": [')
    assert "refusing to treat it as an empty store" in error_of(
        call(standin, "setBackendAccount", [{"vendor": "openai", "method": "chatgpt-oauth", "label": "c"}]))
    assert open(path).read() == '{"version": 1, "accounts": ['
    assert ok(call(standin, "listBackendAccounts", []))["accounts"] == []

    frames = [e for e in standin.journal() if e.get("kind") == "ws" and e.get("dir") == "in"]
    assert SECRET not in json.dumps(frames)
    assert not any(SECRET in line for line in d.lines())
    assert d.stop() == 0


def test_probes_report_what_the_vendor_answered(tarn, standin, daemons):  # noqa: F811
    standin.switch(account_key_status={"k-403": 403, "k-500": 500, "o-401": 401},
                   account_key_delay_ms={"k-late": 20000})
    d = start(tarn, standin, daemons)

    def account(**fields):
        return ok(call(standin, "setBackendAccount", [dict({"vendor": "anthropic", "label": "a"}, **fields)]))[
            "account"]["id"]

    cases = [
        (account(method="anthropic-api-key", secret="k-403"), {"ok": False, "detail": "Auth rejected"}),
        (account(method="anthropic-api-key", secret="k-500"), {"ok": True, "detail": "Reachable (HTTP 500)"}),
        (account(method="anthropic-gateway", secret="k-200", baseUrl=standin.url + "/gw/"),
         {"ok": True, "detail": "Reachable (HTTP 200)"}),
        (account(method="anthropic-gateway", secret="k-200", baseUrl=standin.url + "/gw/v1/"),
         {"ok": False, "detail": "Misconfigured: Base URL must not end in /v1 — the SDK appends it (double /v1/v1)"}),
        (account(vendor="openai", method="openai-gateway", secret="o-401", baseUrl=standin.url + "/oa"),
         {"ok": False, "detail": "Auth rejected"}),
        (account(method="claude-oauth-token", id="tok-1"), {"ok": False, "detail": "No token stored"}),
        (account(method="anthropic-oauth"), {"ok": False, "detail": "Not signed in — start the OAuth flow"}),
        ("missing", {"ok": False, "detail": "Account not found"}),
        (account(method="anthropic-api-key", secret="k-late"), {"ok": False, "detail": "Unreachable: timeout"}),
    ]
    for account_id, expected in cases:
        assert ok(call(standin, "testBackendAccount", [account_id])) == expected, (account_id, expected)
    probes = [e for e in standin.journal() if e.get("kind") == "http" and e.get("path", "").endswith("/v1/messages")]
    assert {e["path"] for e in probes} == {"/vendor/v1/messages", "/gw/v1/messages"}
    sent = json.loads(probes[0]["text"])
    assert sent == {"model": "claude-3-5-haiku-20241022", "max_tokens": 1,
                    "messages": [{"role": "user", "content": "hi"}]}
    assert d.stop() == 0
