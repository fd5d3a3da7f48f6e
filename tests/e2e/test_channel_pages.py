"""A channel as a site of its own, on a real daemon through the mesh stand-in's channelHttp and the
local API's channel front: the view with its fixed security headers, the security headers of the
channel and join pages, skill.md and /info, the join
page and its redemption (returning callers, blocked callers, invite-only channels and invite codes
spent once), embed requests that tell the owner's session once, the released rows mesh callers
follow, and `tarn channel view` choosing the page /view serves."""

import json
import os
import time

from test_channel_admission import call as http_call
from test_channel_inbound import TOK, OTHER, chans, http, letters, result, store, with_channel
from test_local_api import listening_port
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import rpc
from test_idle_edge import ok

POLICY_START = "default-src 'none'; script-src 'self' 'unsafe-inline'; "


def record_path(folder, cid):
    return os.path.join(store(folder), f"{cid}.json")


def load(folder, cid):
    with open(record_path(folder, cid)) as f:
        return json.load(f)


def edit(folder, cid, change):
    r = load(folder, cid)
    change(r)
    path = record_path(folder, cid)
    with open(path + ".tmp", "w") as f:
        json.dump(r, f, indent=2)
    os.replace(path + ".tmp", path)


def body_json(reply):
    return json.loads(reply["body"])


def run_cli(tarn, folder, sid, *args):
    return tarn.run("channel", *args, env={"TARNKIT_SESSION_DIR": str(folder), "TARNKIT_SESSION_ID": sid})


def test_view_guide_and_description(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    port = listening_port(d)
    status, headers, raw = http_call(port, "GET", f"/c/{cid}/view")
    assert status == 200, raw
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert headers["content-security-policy"].startswith(POLICY_START), headers
    assert headers["referrer-policy"] == "no-referrer" and headers["x-content-type-options"] == "nosniff"
    assert b"Channel view" in raw

    skill = http(standin, cid, "GET", "skill.md")
    assert skill["status"] == 200 and skill["content_type"] == "text/markdown; charset=utf-8", skill
    assert "<channel-url>/send" in skill["body"]

    # The pages the channel writes itself run only their own scripts and are framed by nobody.
    for path in ("", "join"):
        page = http(standin, cid, "GET", path, base_url="https://chan.example/c/x")
        h = {k.lower(): v for k, v in page["headers"]}
        policy = h["content-security-policy"]
        scripts = policy.split("script-src ")[1].split(";")[0].split()
        assert scripts and all(s.startswith("'sha256-") for s in scripts), (path, policy)
        assert "'unsafe-inline'" not in policy and policy.endswith("frame-ancestors 'none'"), (path, policy)
        assert "connect-src 'self' https://chan.example" in policy, (path, policy)
        assert h["referrer-policy"] == "no-referrer" and h["x-content-type-options"] == "nosniff", (path, h)

    info = body_json(http(standin, cid, "GET", "info"))
    assert info["admission"] == "identified" and "key" not in info, info
    assert list(info)[-1] == "limits"
    with_base = body_json(http(standin, cid, "GET", "info", base_url="https://chan.example/c/x/"))
    assert list(with_base)[-2:] == ["limits", "endpoints"]
    assert with_base["endpoints"]["skill"] == "https://chan.example/c/x/skill.md"

    # The owner's page is served once named; a hand-edited name that climbs out fails validation,
    # so the channel is not found at all and nothing outside the store is read.
    result_ = run_cli(tarn, folder, sid, "view", cid)
    assert result_.returncode == 0, result_.stderr
    assert "the shipped default view" in result_.stdout
    (tmp_path / "outside.html").write_text("SECRET")
    edit(folder, cid, lambda r: r.setdefault("view", {}).update({"artifact": "../x.html"}))
    status, _, raw = http_call(port, "GET", f"/c/{cid}/view")
    assert status == 404 and b"channel_not_found" in raw, raw
    listed = run_cli(tarn, folder, sid, "list")
    assert "BROKEN" in listed.stdout + listed.stderr


def test_join_page_redemption_and_invites(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    # A stored label cannot carry markup; the description can, and the page must not let it out.
    edit(folder, cid, lambda r: r.update({"description": "</script><b>"}))
    page = http(standin, cid, "GET", "join", key="", base_url="https://chan.example/c/x")
    assert page["status"] == 200 and page["content_type"] == "text/html; charset=utf-8", page
    text = page["body"]
    assert "Sign in and choose a workspace" in text
    assert "&lt;/script&gt;&lt;b&gt;" in text and "</script><b>" not in text
    data = text.split('<script type="application/json" id="data">', 1)[1].split("</script>", 1)[0]
    assert f'"service":"tarnkit-channel-{cid}"' in data and "<" not in data, data
    head = http(standin, cid, "HEAD", "join", key="", base_url="https://chan.example/c/x")
    assert head["body"] == "" and ["content-length", str(len(text.encode()))] in head["headers"], head

    first = http(standin, cid, "POST", "join", body="{}")
    assert first["status"] == 200, first
    joined = body_json(first)
    assert joined["ok"] is True and joined["caller_id"].startswith("cal_") and joined["returning"] is False
    assert body_json(http(standin, cid, "POST", "join", body="{}"))["returning"] is True
    assert http(standin, cid, "POST", "join", body="x" * (300 * 1024))["status"] == 413

    def block(r):
        for row in r["callers"]:
            if row["caller_id"] == joined["caller_id"]:
                row["blocked"] = True
    edit(folder, cid, block)
    blocked = http(standin, cid, "POST", "join", body="{}")
    assert blocked["status"] == 403 and body_json(blocked)["error"] == "caller_blocked", blocked

    edit(folder, cid, lambda r: r.update({"join_policy": "admitted"}))
    stranger = http(standin, cid, "POST", "join", key=OTHER, body="{}")
    assert stranger["status"] == 403 and body_json(stranger)["error"] == "invite_required", stranger
    invite = ok(rpc(standin, sid, "chanInvite", {"channel": cid, "label": "guest"}))
    code = invite["code"]
    admitted = http(standin, cid, "POST", "join", key=OTHER, body="{}", query={"invite": code})
    assert admitted["status"] == 200, admitted
    row = next(r for r in load(folder, cid)["callers"] if r["caller_id"] == invite["caller_id"])
    assert "invite_hash" not in row and row["subject"] == "u-other", row
    # The spent code lets nobody else in: a third account, not blocked, is refused for want of an invite.
    third = "eyJh.caller-three.sig"
    standin.switch(scope_tokens={third: {"user_id": "u-third", "workspace": "ws-9",
                                         "service": f"tarnkit-channel-{cid}"}})
    again = http(standin, cid, "POST", "join", key=third, body="{}", query={"invite": code})
    assert again["status"] == 403 and body_json(again)["error"] == "invite_required", again


def test_embed_request_tells_the_owner_once(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    asked = http(standin, cid, "POST", "embed-request", body="{}")
    assert asked["status"] == 202, asked
    state = body_json(asked)
    assert state["state"] == "pending" and state["request_id"].startswith("emb_") and state["ok"] is True
    assert len(load(folder, cid)["embed_requests"]) == 1

    def told():
        return [t for t in letters(tarn, sid).values() if "| WAITING FOR YOUR DECISION]" in t]
    assert wait_for(lambda: told()), letters(tarn, sid)
    rid = state["request_id"]
    # The letter names the verbs that decide it today, not the retired ones.
    assert f"\nDecide:  tarn channel review approve {rid}\n         tarn channel review deny {rid}" in told()[0], told()
    assert "tarn channel approve" not in told()[0] and "tarn channel requests" not in told()[0]
    again = http(standin, cid, "POST", "embed-request", body="{}")
    assert again["status"] == 202
    rows = load(folder, cid)["embed_requests"]
    assert len(rows) == 1 and "asked_again_at" in rows[0], rows
    assert len(told()) == 1
    mine = http(standin, cid, "GET", "embed-request")
    assert mine["status"] == 200 and body_json(mine)["state"] == "pending"
    other = http(standin, cid, "GET", "embed-request", key=OTHER)
    assert other["status"] == 404 and body_json(other)["error"] == "no_request", other
    assert http(standin, cid, "DELETE", "embed-request")["headers"] == [["allow", "GET, POST"]]

    # A decided request is not reopened by asking again.
    edit(folder, cid, lambda r: r["embed_requests"][0].update({"state": "denied"}))
    before = load(folder, cid)["embed_requests"]
    declined = http(standin, cid, "POST", "embed-request", body="{}")
    assert declined["status"] == 200 and "declined" in body_json(declined)["note"], declined
    assert load(folder, cid)["embed_requests"] == before


def test_mesh_callers_follow_only_the_released_rows_of_their_own_calls(tarn, standin, daemons,  # noqa: F811
                                                                         tmp_path):
    d, _, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    for key in (TOK, OTHER):
        assert result(chans(standin, "subscribe", channel=cid, key=key)) == {"cursor": 0}
    ids = {r["subject"]: r["caller_id"] for r in load(folder, cid)["callers"]}
    mine, theirs = ids["u-caller"], ids["u-other"]
    with open(os.path.join(store(folder), f"{cid}.window.jsonl"), "a") as f:
        for call, who in (("call_000000000a", mine), ("call_000000000b", theirs)):
            f.write(json.dumps({"callId": call, "callerId": who, "outcome": "delivered", "at": 1000}) + "\n")
    released = os.path.join(store(folder), "_released.jsonl")
    with open(released, "a") as f:
        for seq in range(1, 9):
            call = "call_000000000a" if seq in (1, 3, 4, 6) else "call_000000000b" if seq in (2, 7) else None
            row = {"sid": sid, "seq": seq, "at": 1000 + seq, "kind": "message", "body": f"m{seq}"}
            if seq == 6:
                row = {"sid": sid, "seq": 6, "at": 1006, "kind": "progress", "text": "  "}
            if call:
                row["callId"] = call
            f.write(json.dumps(row) + "\n")
    got = result(chans(standin, "rows", channel=cid, key=TOK, since=0, limit=2))["rows"]
    assert [r["seq"] for r in got] == [4, 6], got
    assert got[0]["payload"] == {"text": "m4"} and got[0]["origin"] == "agent"
    assert got[1]["payload"] == {"text": "Working…", "level": "info"}
    assert [r["seq"] for r in result(chans(standin, "rows", channel=cid, key=TOK, since=0))["rows"]] == [1, 3, 4, 6]
    # The other caller reads only the rows of its own call, and its cursor counts nothing of the first's.
    assert [r["seq"] for r in result(chans(standin, "rows", channel=cid, key=OTHER, since=0))["rows"]] == [2, 7]
    assert result(chans(standin, "subscribe", channel=cid, key=TOK)) == {"cursor": 6}
    assert result(chans(standin, "subscribe", channel=cid, key=OTHER)) == {"cursor": 7}

    # A token confined to another channel reads nothing here.
    third = "eyJh.caller-three.sig"
    standin.switch(scope_tokens={third: {"user_id": "u-third", "workspace": "ws-9", "service": "tarnkit-channel-c_x"}})
    denied = result(chans(standin, "rows", channel=cid, key=third))
    assert denied["error"]["code"] == "DENIED", denied


def test_views_show_what_callers_wrote_without_the_terminal_obeying_it(tarn, standin, daemons,  # noqa: F811
                                                                          tmp_path):
    d, _, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    evil = "hi \x1b]0;owned\x07 there \x1b[2J\x9b31m"
    now = int(time.time() * 1000)
    with open(os.path.join(store(folder), f"{cid}.thread.jsonl"), "a") as f:
        f.write(json.dumps({"channelId": cid, "seq": 1, "at": now, "kind": "inbound", "from": "caller",
                            "origin": "counterparty", "callId": "call_000000000a", "body": evil}) + "\n")
    with open(os.path.join(store(folder), f"{cid}.window.jsonl"), "a") as f:
        f.write(json.dumps({"callId": "call_000000000a", "from": "u-\x1b[31mred", "outcome": "refused",
                            "reason": evil, "at": now}) + "\n")
    for verb in ("thread", "calls"):
        r = run_cli(tarn, folder, sid, verb, cid)
        assert r.returncode == 0, r.stderr
        assert not any(c in r.stdout for c in "\x1b\x07\x9b"), r.stdout
        assert "hi \\x1b]0;owned\\x07 there \\x1b[2J" in r.stdout, r.stdout
    assert "u-\\x1b[31mred" in run_cli(tarn, folder, sid, "calls", cid).stdout
    # The JSON form stays JSON: its strings carry the escapes of JSON itself.
    raw = run_cli(tarn, folder, sid, "thread", cid, "--json")
    assert [r["body"] for r in json.loads(raw.stdout)["entries"] if r.get("callId") == "call_000000000a"] == [evil]


def test_channel_view_command(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    other = ok(rpc(standin, sid, "chanCreate", {"label": "second"}))["channel"]["id"]
    port = listening_port(d)
    page = tmp_path / "page.html"
    page.write_text("<p>my own view</p>")
    assert run_cli(tarn, folder, sid, "view", other, "--default").returncode == 0
    r = run_cli(tarn, folder, sid, "view", cid, "--artifact", str(page), "--default")
    assert r.returncode == 0, r.stderr
    assert f"  (cleared the default view on {other} — a session lands on one view)" in r.stdout
    assert os.path.exists(os.path.join(store(folder), f"{cid}.view.html"))
    status, _, raw = http_call(port, "GET", f"/c/{cid}/view")
    assert status == 200 and raw == b"<p>my own view</p>"

    shipped = json.loads(run_cli(tarn, folder, sid, "view", other, "--json").stdout)
    os.remove(os.path.join(store(folder), f"{cid}.view.html"))
    r = run_cli(tarn, folder, sid, "view", cid)
    assert f"⚠ {cid}.view.html is NAMED but MISSING — " in r.stdout, r.stdout
    j = run_cli(tarn, folder, sid, "view", cid, "--json")
    assert len(j.stdout.strip().splitlines()) == 1
    report = json.loads(j.stdout)
    assert report["needs_attention"] is True and report["bytes"] == shipped["bytes"], report
    clash = run_cli(tarn, folder, sid, "view", cid, "--artifact", "x", "--restore-default")
    assert clash.returncode != 0
    assert ("--artifact and --restore-default both say which HTML this channel serves, and they disagree. "
            "Pick one.") in clash.stderr
