"""The pages a channel serves to people, used the way a person uses them: in headless Chromium
against a real daemon whose channel is pinned to a session of the fake Claude agent. The channel
page and the join page are reached through the stand-in's public channel address (which relays to
the machine's channel service), the view through the daemon's own `/c/<channel>/view`. Every case
reads the browser's console and each document's own violation reports for script errors and
content-security-policy violations, checks that every page (the mesh's sign-in page too) answers
with its security headers, and keeps a screenshot of each page's final state in the case's tmp
folder. A guarded channel's held reply reaches the page only once the owner approves it."""

import json
import os
import urllib.request

import pytest

from browser import Browser
from conftest import TARN
from test_channel_inbound import CHS, TOK, chans, result, rows, store, with_channel
from test_channel_reviews import armed
from test_channels import guardian  # noqa: F401 (a fixture)
from test_channel_pages import edit, run_cli
from test_local_api import listening_port
from test_machine import daemons, mesh_state, wait_for  # noqa: F401 (daemons is a fixture)

ANSWER = "Four. (The fake agent counted on its fingers.)"
CLOSED = "no such channel, or it is closed"
REFUSED = "the mesh did not accept that token: it is expired, revoked, or was never issued."


@pytest.fixture
def browser(request, tmp_path):
    b = Browser(str(tmp_path / "profile"), request.node.name, shots=str(tmp_path / "screenshots"))
    yield b
    b.quit()


def answered_channel(tarn, standin, daemons, tmp_path):  # noqa: F811
    """A channel pinned to a fake-Claude session that answers every channel call with ANSWER, once
    the machine's channel service is registered with the mesh."""
    env = {"FAKE_CLAUDE_CHANNEL_REPLY": ANSWER, "FAKE_CLAUDE_TARN": TARN}
    d, fake_dir, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path, agent_env=env)
    # The session runs uncontained, so its envelope tells it to answer with `tarn channel reply`.
    edit(folder, cid, lambda r: r.update({"sandbox": False}))
    assert wait_for(lambda: mesh_state(standin)["services"].get(CHS)), mesh_state(standin)
    FAKE_DIRS[sid] = fake_dir
    return d, sid, folder, cid


FAKE_DIRS = {}


def wait_answer(b, css, sid):
    """Waits for the fake agent's answer in the page; a failure also shows what the agent did."""
    try:
        b.wait_text(css, ANSWER)
    except AssertionError as e:
        path = os.path.join(str(FAKE_DIRS.get(sid, "")), sid + ".jsonl")
        agent = open(path, errors="replace").read()[-4000:] if os.path.exists(path) else "(no agent journal)"
        raise AssertionError(f"{e}\nthe fake agent's journal ends:\n{agent}") from None


def quiet(b, allowed_statuses=()):
    """The console since the last read holds no violation and no error, except the network lines of
    refusals the case provoked on purpose (a browser logs every 4xx answer to a fetch)."""
    errors, violations = b.console()
    assert not violations, violations
    assert not b.reported(), b.reported()
    expected = tuple(f"status of {s} " for s in allowed_statuses)
    unexpected = [e for e in errors if not (e.get("source") == "network" and any(x in e["message"] for x in expected))]
    assert not unexpected, unexpected


def security_headers(url):
    """The page's security headers; each is present, and its policy lets nothing in by default."""
    with urllib.request.urlopen(url, timeout=60) as r:
        h = {k.lower(): v for k, v in r.headers.items()}
    assert h.get("content-security-policy", "").startswith("default-src 'none'; "), (url, h)
    assert h.get("x-content-type-options") == "nosniff" and h.get("referrer-policy") == "no-referrer", (url, h)
    return h


def own_scripts_only(url):
    """A page the channel writes itself: only the scripts it carries run, and nobody frames it."""
    policy = security_headers(url)["content-security-policy"]
    scripts = policy.split("script-src ")[1].split(";")[0].split()
    assert scripts and all(s.startswith("'sha256-") for s in scripts), (url, policy)
    assert policy.endswith("frame-ancestors 'none'"), (url, policy)


def send(b, text, key=None):
    if key is not None:
        if not b.find("#key").is_displayed():
            b.find("details summary").click()
        field = b.find("#key")
        field.clear()
        field.send_keys(key)
    b.find("#msg").clear()
    b.find("#msg").send_keys(text)
    b.find("#send").click()


def test_channel_page_sends_and_shows_the_answer(tarn, standin, daemons, tmp_path, browser):  # noqa: F811
    d, sid, folder, cid = answered_channel(tarn, standin, daemons, tmp_path)
    base = f"{standin.url}/ch/{cid}"
    own_scripts_only(f"{base}/")
    # A key in the address is taken into the tab once and leaves the address bar.
    browser.open(f"{base}/?key={TOK}")
    assert browser.driver.title == "helpdesk · Tarnkit channel"
    assert "key=" not in browser.driver.current_url
    assert browser.driver.execute_script("return sessionStorage.getItem('chanKey')") == TOK
    header = browser.text("header")
    for badge in ("guardian off", "60 calls/hour", "32 KB max"):
        assert badge in header, header
    assert browser.find(".join").get_attribute("href") == f"{base}/join"
    quiet(browser)

    # Refusals in the page's own words, before anything is sent.
    browser.find("#send").click()
    browser.wait_text("#err", "Type a message first.")

    send(browser, "What is two and two?")
    wait_answer(browser, "#conv", sid)
    conv = browser.text("#conv")
    assert conv.index("What is two and two?") < conv.index(ANSWER), conv
    quiet(browser)
    browser.shot("answered")

    send(browser, "And three and three?", key="eyJh.never-issued.sig")
    browser.wait_text("#err", REFUSED)
    assert "And three and three?" not in browser.text("#conv")
    assert run_cli(tarn, folder, sid, "disable", cid).returncode == 0
    send(browser, "Are you still there?", key=TOK)
    browser.wait_text("#err", CLOSED)
    quiet(browser, allowed_statuses=(401, 404))
    browser.shot("closed")


def test_join_page_signs_in_and_shows_the_view(tarn, standin, daemons, tmp_path, browser):  # noqa: F811
    d, sid, folder, cid = answered_channel(tarn, standin, daemons, tmp_path)
    # A label cannot hold markup (the record refuses it); the description can, and must stay text.
    edit(folder, cid, lambda r: r.update({"description": "</script><b>bold?</b>"}))
    # The mesh asks the person to approve once (202), then approves with a token confined to the channel.
    standin.switch(login_poll_script=[{"status": 202, "json": {"error": "authorization_pending"}}, "approve"],
                   login_approval={"access_token": TOK})
    join = f"{standin.url}/ch/{cid}/join"
    own_scripts_only(join)
    browser.open(join)
    assert browser.text("main > p") == "</script><b>bold?</b>"
    assert not browser.driver.find_elements("css selector", "main b, main script")
    quiet(browser)

    browser.find("#go").click()
    # On a loopback host the page sends the person to the mesh's device page without a return address.
    browser.wait_for(lambda d: "/device?code=ABCD-EFGH" in d.current_url, "the mesh's device page")
    assert "return_to" not in browser.driver.current_url
    begun = [json.loads(e["text"]) for e in standin.journal() if e.get("path") == "/auth/device/begin"]
    assert begun == [{"hostname": "helpdesk", "client_name": "Tarnkit channel invitation", "platform": "browser",
                      "machine_id": f"chan-{cid}", "node_kind": "channel", "node_name": cid}], begun
    # The mesh's own sign-in page, under its own policy.
    browser.wait_text("h1", "Approve a sign-in")
    assert browser.text("code") == "ABCD-EFGH"
    security_headers(browser.driver.current_url)
    quiet(browser)
    browser.shot("mesh-sign-in")

    # Back on the join page the tab's flow goes on: it waits out the pending answer, then redeems.
    browser.open(join)
    browser.wait_text("#welcome", "You are on this channel’s roster, as u-caller. You can send messages")
    assert browser.driver.execute_script("return sessionStorage.getItem('chanKey')") == TOK
    assert browser.find("#open").get_attribute("href") == f"{standin.url}/ch/{cid}"
    assert f"export TARNKIT_CHANNEL_TOKEN='{TOK}'" in browser.text("#agent")
    # The token stays in the DOM in the agent block alone: the frame was sent to the view with it in
    # the fragment, so no request carried it in a URL and no attribute keeps it.
    assert browser.driver.execute_script("return document.documentElement.outerHTML").count(TOK) == 1
    frame = browser.find("#view")
    assert not frame.get_attribute("src")
    browser.driver.switch_to.frame(frame)
    browser.wait_text("#rows", "Nothing said yet")
    assert browser.driver.execute_script("return location.origin + location.pathname") == \
        f"{standin.url}/ch/{cid}/view"
    browser.driver.switch_to.default_content()
    assert not [e for e in standin.journal() if TOK in e.get("path", "") + e.get("query", "")]
    redeemed = [r for r in json.load(open(os.path.join(folder, ".tarnkit", "channels", f"{cid}.json")))["callers"]
                if r.get("subject") == "u-caller"]
    assert len(redeemed) == 1, redeemed

    browser.find("#ask").click()
    browser.wait_text("#embed", "recorded. This is a REQUEST, not a grant")
    quiet(browser)
    browser.shot("signed-in")


def test_view_pages_render_the_conversation_under_their_policy(tarn, standin, daemons, tmp_path,  # noqa: F811
                                                              browser):
    d, sid, folder, cid = answered_channel(tarn, standin, daemons, tmp_path)
    call_id = result(chans(standin, "ask", channel=cid, key=TOK, payload="What is two and two?"))["callId"]
    port = listening_port(d)
    view = f"http://127.0.0.1:{port}/c/{cid}/view"
    security_headers(view)

    # Without a credential the page stops at once; a refused one shows the channel's answer.
    for fragment, title, said in (("", "No credential in the URL", "#k=<token>"),
                                  ("#k=eyJh.never-issued.sig", "This credential is not accepted", REFUSED[:40])):
        browser.open(view + fragment)
        browser.wait_text("#rows", title)
        assert said in browser.text("#rows")
    browser.console()

    # The shipped page: the caller's stream, then one call followed to its answer.
    browser.open(f"{view}#k={TOK}")
    browser.wait_text("#rows", ANSWER)
    assert "k=" not in browser.driver.current_url
    browser.open(f"{view}?call={call_id}#k={TOK}")
    browser.wait_text("#rows", ANSWER)
    browser.wait_for(lambda d: browser.text("#status") == "", "the answered call to stop quietly")
    assert browser.driver.current_url.endswith(f"/view?call={call_id}")
    quiet(browser)
    browser.shot("shipped")

    # The owner's page may run its own inline script and read the channel, but reaches no other origin.
    probe = standin.url
    page = tmp_path / "artifact.html"
    page.write_text(ARTIFACT.replace("PROBE", probe))
    r = run_cli(tarn, folder, sid, "view", cid, "--artifact", str(page))
    assert r.returncode == 0, r.stderr
    browser.open(f"{view}#k={TOK}")
    browser.wait_text("#said", ANSWER)
    violations = []  # each read drains the log, so the reports gather across polls
    browser.wait_for(lambda d: violations.extend(browser.console()[1]) or len(violations) >= 2,
                     "the policy to report the script and the image")
    blocked = " ".join(v["message"] for v in violations)
    assert f"{probe}/probe.js" in blocked and f"{probe}/probe.png" in blocked, violations
    # The document's own reports say the same, so a page that reports none really had none.
    assert any(f"{probe}/probe.js" in v for v in browser.reported()), browser.reported()
    assert not [e for e in standin.journal() if e.get("path", "").startswith("/probe")]
    assert browser.text("#ran") == "inline script ran; probe script did not"
    browser.shot("artifact")


HELD = "Four. HOLDME: a second pair of eyes before this goes out."


def test_a_held_reply_reaches_the_page_once_the_owner_approves_it(tarn, standin, daemons, tmp_path,  # noqa: F811
                                                                  browser, guardian):  # noqa: F811
    d, _, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path)
    edit(folder, cid, lambda r: r.update({"guardian": armed(guardian.url)}))
    assert wait_for(lambda: mesh_state(standin)["services"].get(CHS)), mesh_state(standin)
    base = f"{standin.url}/ch/{cid}"
    own_scripts_only(f"{base}/")
    browser.open(f"{base}/?key={TOK}")
    assert "guardian on" in browser.text("header")
    send(browser, "What is two and two?")
    browser.wait_text("#wait", "waiting for the session")

    # The session's answer is held by the guardian: the caller sees nothing of it.
    delivered = lambda: [r["callId"] for r in rows(folder, cid, "window") if r.get("outcome") == "delivered"]  # noqa: E731
    assert wait_for(delivered), rows(folder, cid, "window")
    r = run_cli(tarn, folder, sid, "reply", cid, "--call", delivered()[0], HELD)
    assert r.returncode != 0 and "held for the channel owner to review" in r.stderr, r.stderr
    [name] = os.listdir(os.path.join(store(folder), "reviews"))
    with open(os.path.join(store(folder), "reviews", name)) as f:
        rid = json.load(f)["reviewId"]
    assert "HOLDME" not in browser.text("#conv")
    quiet(browser)
    browser.shot("held")

    # The owner's terminal approves it; the page shows exactly the held text.
    r = tarn.run("channel", "review", "approve", rid, "--as", "owner",
                 env={"TARNKIT_SESSION_DIR": str(folder), "TARNKIT_SESSION_ID": ""})
    assert (r.returncode, r.stdout) == (0, f"approved {rid} (delivered)\n"), r.stdout + r.stderr
    browser.wait_text("#conv", HELD)
    conv = browser.text("#conv")
    assert conv.index("What is two and two?") < conv.index(HELD) and conv.count(HELD) == 1, conv
    quiet(browser)
    browser.shot("released")


# An owner's view: its inline script draws the caller's stream; the script and the image it names
# on another origin must never be fetched.
ARTIFACT = """<!doctype html>
<html><head><meta charset="utf-8"><title>Our own view</title>
<script src="PROBE/probe.js"></script>
<style>body { font: 16px system-ui; margin: 24px; } h1 { color: #1f6feb; }</style></head>
<body><h1>Our own view</h1><img src="PROBE/probe.png" alt="">
<p id="ran"></p><div id="said"></div>
<script>
var token = new URLSearchParams(location.hash.slice(1)).get("k");
document.getElementById("ran").textContent = "inline script ran; probe script " + (window.probed ? "ran" : "did not");
function poll() {
  fetch("stream?cursor=0", { headers: { authorization: "Bearer " + token } }).then(function (r) { return r.json(); })
    .then(function (j) {
      (j.stream || []).forEach(function (row) {
        var p = document.createElement("p"); p.textContent = row.body; document.getElementById("said").appendChild(p);
      });
      if (!(j.stream || []).length) setTimeout(poll, 1000);
    });
}
poll();
</script></body></html>
"""
