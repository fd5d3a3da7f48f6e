"""The pages a channel serves to people, used the way a person uses them: in headless Chromium
against a real daemon whose channel is pinned to a session of the fake Claude agent. The channel
page and the join page are reached through the stand-in's public channel address (which relays to
the machine's channel service), the view through the daemon's own `/c/<channel>/view`. Every case
reads the browser's console for script errors and content-security-policy violations, and keeps a
screenshot of each page's final state in build/test/screenshots/."""

import json
import os

import pytest

from browser import Browser
from conftest import TARN
from test_channel_inbound import CHS, TOK, chans, result, with_channel
from test_channel_pages import edit, run_cli
from test_local_api import listening_port
from test_machine import daemons, mesh_state, wait_for  # noqa: F401 (daemons is a fixture)

ANSWER = "Four. (The fake agent counted on its fingers.)"
CLOSED = "no such channel, or it is closed"
REFUSED = "the mesh did not accept that token: it is expired, revoked, or was never issued."


@pytest.fixture
def browser(request, tmp_path):
    b = Browser(str(tmp_path / "profile"), request.node.name)
    yield b
    b.quit()


def answered_channel(tarn, standin, daemons, tmp_path):  # noqa: F811
    """A channel pinned to a fake-Claude session that answers every channel call with ANSWER, once
    the machine's channel service is registered with the mesh."""
    env = {"FAKE_CLAUDE_CHANNEL_REPLY": ANSWER, "FAKE_CLAUDE_TARN": TARN}
    d, _, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path, agent_env=env)
    # The session runs uncontained, so its envelope tells it to answer with `tarn channel reply`.
    edit(folder, cid, lambda r: r.update({"sandbox": False}))
    assert wait_for(lambda: mesh_state(standin)["services"].get(CHS)), mesh_state(standin)
    return d, sid, folder, cid


def quiet(b, allowed_statuses=()):
    """The console since the last read holds no violation and no error, except the network lines of
    refusals the case provoked on purpose (a browser logs every 4xx answer to a fetch)."""
    errors, violations = b.console()
    assert not violations, violations
    expected = tuple(f"status of {s} " for s in allowed_statuses)
    unexpected = [e for e in errors if not (e.get("source") == "network" and any(x in e["message"] for x in expected))]
    assert not unexpected, unexpected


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
    browser.wait_text("#conv", ANSWER)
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
    browser.driver.get_log("browser")  # the stand-in has no device page of its own: its 404 is not the page's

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
    assert not [e for e in standin.journal() if e.get("path", "").startswith("/probe")]
    assert browser.text("#ran") == "inline script ran; probe script did not"
    browser.shot("artifact")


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
