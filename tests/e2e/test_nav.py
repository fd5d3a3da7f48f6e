"""`tarn nav` from a client state directory logged in to the stand-in, with browsers registered by the
fake machine: the browser listing and the default browser, choosing a browser and refusing one that is
not there, each verb's request and output, and a browser that stops answering mid-session."""

import base64
import json
import os
import stat

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1", "email": "op@example.com"})
CHROME = "tarnkit-browser-chrome"
DBG = "tarnkit-browser-dbg"
INSTALL = "https://vexil.dev/navigator"


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, TOKEN, browser=True)


def calls(standin, service, method):
    """The positional arguments of every call of the browser's method, in order."""
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e.get("method") == "POST"
            and e.get("path", "").endswith(f"/services/{service}/{method}")]


def test_listing_default_and_choice(client, standin, fake):
    r = client.run("nav", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("no browser attached to this workspace\n"
                        f"  install tarn-navigator and connect it: {INSTALL}\n"
                        "  …or attach the tarnkit page itself: Workspace → Browsers → \"Debug this page\"\n")
    assert client.run("nav", "list", "--json").stdout == "[]\n"
    r = client.run("nav", "pages")
    assert r.returncode == 1
    assert f"no browser attached to this workspace — install tarn-navigator and connect it ({INSTALL})" in r.stderr

    fake("chrome")
    fake("dbg", surface="page")
    standin.switch(services_presence={DBG: ""})
    r = client.run("nav", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("  chrome  ·  PRESENT    →  tarn nav pages -b chrome\n"
                        "  dbg (this tarnkit page)  ·  unreachable    →  tarn nav read dbg p1\n")
    listed = json.loads(client.run("nav", "list", "--json").stdout)
    assert [list(b) for b in listed] == [["name", "presence", "serviceId", "surface"]] * 2
    assert [(b["name"], b["presence"], b["serviceId"], b["surface"]) for b in listed] == [
        ("chrome", "PRESENT", CHROME, "extension"), ("dbg", "", DBG, "page")]

    standin.reset()
    r = client.run("nav", "pages")
    assert r.returncode == 1
    assert ("2 browsers attached (chrome, dbg) — pick one with -b <name>, or set a default with "
            "`tarn nav use <name>`") in r.stderr
    assert calls(standin, CHROME, "pages") == []

    # A partial name is stored as the full one, owner-only, and later calls go to it.
    r = client.run("nav", "use", "chr")
    assert (r.returncode, r.stdout) == (0, "default browser: chrome\n"), r.stderr
    path = os.path.join(client.home, "nav-default")
    assert open(path).read() == "chrome\n"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert client.run("nav", "use").stdout == "chrome\n"
    assert "  chrome (default)  ·  PRESENT" in client.run("nav", "list").stdout
    client.run("nav", "pages")
    assert calls(standin, CHROME, "pages") == [[{}]]

    # -b overrides the default; a page inspector that is not present is refused before any call.
    r = client.run("nav", "pages", "-b", "dbg")
    assert r.returncode == 1
    assert ("error: page inspector 'dbg' is unreachable — the tarnkit page it lives in is closed or reloading."
            + " " * 18 + "Open it and check that \"Debug this page\" is still on (Workspace → Browsers).\n") in r.stderr
    assert calls(standin, DBG, "pages") == []

    # A default whose browser left the workspace names what is there instead.
    with open(path, "w") as f:
        f.write("  gone\n")
    r = client.run("nav", "pages")
    assert r.returncode == 1
    assert "no node named 'gone' — have: chrome (browser), dbg (browser)" in r.stderr


PNG = bytes([0x89]) + b"PNG\r\n\x1a\n" + bytes(range(256))


def test_verbs_send_their_requests_and_print_replies(client, standin, fake, tmp_path):
    fake("chrome", script={
        "open": [{"result": {"page": "p7", "ready": True}}, {"result": {"page": "p8", "ready": False}}],
        "read": [{"result": {"text": "Hello\x1b[2J", "refs": [
            {"ref": "r1", "role": "button", "name": "Send", "enabled": False},
            {"ref": "r12", "role": "textbox", "name": "Message"}], "more": {"cursor": 40}}}],
        "act": [{"result": {"ok": True}}],
        "shot": [{"result": {"png": base64.b64encode(PNG).decode(), "activated": True}},
                 {"result": {"png": "not base64!"}}],
        "pages": [{"result": {"pages": [{"page": "p1", "url": "https://e.x/", "title": "E", "active": True},
                                        {"page": "p2", "url": "about:blank"}]}},
                  {"error": "callee-gone"}],
        "skillSet": [{"result": {"saved": True}}],
    })

    r = client.run("nav", "open", "--id", "https://e.x")
    assert (r.returncode, r.stdout) == (0, "p7\n"), r.stderr
    assert calls(standin, CHROME, "open") == [[{"url": "https://e.x", "background": False, "window": False}]]
    r = client.run("nav", "open", "https://e.x", "--background")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"page": "p8", "ready": False}
    assert "error: tarn nav open: the page did not become ready\n" in r.stderr
    assert calls(standin, CHROME, "open")[-1] == [{"url": "https://e.x", "background": True, "window": False}]

    # Refusals come before any call.
    standin.reset()
    for words, text in [
        (["read", "p1", "--mode", "pdf"], "unknown --mode 'pdf' (have: text, md, outline, html)"),
        (["act", "p1", "press", "r1"], "unknown action 'press' (have: click, type, select, scroll, key, hover)"),
        (["skill"], "usage: tarn nav skill <get|set|rm> <name> (got '')"),
        (["eval", "p1", "@" + str(tmp_path / "missing.js")],
         f"cannot read {tmp_path / 'missing.js'}: No such file or directory"),
        (["frob"], "unknown nav command 'frob' (try `tarn nav --help`)"),
    ]:
        r = client.run("nav", *words)
        assert (r.returncode, r.stderr) == (1, f"error: {text}\n"), words
    assert [e for e in standin.journal() if "/services/" in e.get("path", "")] == []

    r = client.run("nav", "read", "p1", "--mode", "html", "--selector", "main", "--cursor", "x")
    assert r.returncode == 0, r.stderr
    assert calls(standin, CHROME, "read") == [[{"page": "p1", "mode": "html", "selector": "main"}]]
    assert r.stdout == ("Hello\\x1b[2J\n\n--- elements (2) ---\n"
                        "  r1     button     Send  [disabled]\n"
                        "  r12    textbox    Message\n\n(more: tarn nav read p1 --cursor 40)\n")

    r = client.run("nav", "act", "p1", "type", "r12", "hello", "world")
    assert r.returncode == 0, r.stderr
    [[sent]] = calls(standin, CHROME, "act")
    assert json.dumps(sent, separators=(",", ":")) == '{"page":"p1","action":"type","ref":"r12","value":"hello world"}'

    r = client.run("nav", "shot", "p1", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "p1.png").read_bytes() == PNG
    assert r.stdout == f"{len(PNG)} bytes → p1.png\n"
    assert "(the tab was briefly brought to the front to capture it)" in r.stderr
    r = client.run("nav", "shot", "p1", "-o", str(tmp_path / "bad.png"), "--full")
    assert r.returncode == 1 and "bad image data" in r.stderr and r.stdout == ""
    assert not (tmp_path / "bad.png").exists()
    assert calls(standin, CHROME, "shot")[-1] == [{"page": "p1", "full": True}]

    note = tmp_path / "note.md"
    note.write_text("log in first\n")
    assert client.run("nav", "skill", "set", "login", "@" + str(note)).returncode == 0
    assert calls(standin, CHROME, "skillSet") == [[{"name": "login", "origin": None, "body": "log in first\n"}]]

    r = client.run("nav", "pages")
    assert (r.returncode, r.stdout) == (0, "  p1 *  https://e.x/\n        E\n  p2  about:blank\n"), r.stderr

    # The browser goes away: a gone callee, then a relay time-out, both read as "stopped responding".
    stopped = ("error: browser 'chrome' stopped responding (it was reachable a moment ago). Chrome may have quit, "
               "slept, or the tarn navigator extension may have been disabled — check `tarn nav list`, then the "
               "extension's toolbar icon. [")
    r = client.run("nav", "pages")
    assert r.returncode == 1 and r.stderr.startswith(stopped) and "callee-gone]" in r.stderr, r.stderr
    standin.switch(services_call_status={CHROME: [504]})
    r = client.run("nav", "info")
    assert r.returncode == 1 and r.stderr.startswith(stopped) and "504" in r.stderr, r.stderr
    # Any other failure is passed through as it came.
    r = client.run("nav", "info")
    assert r.returncode == 1 and "unknown method getInfo" in r.stderr and "stopped responding" not in r.stderr


def test_help(client):
    for words in (["nav"], ["navigator", "help"], ["nav", "read", "--help"]):
        r = client.run(*words)
        assert r.returncode == 0, words
        assert r.stdout.startswith("tarn nav — drive a browser attached to this workspace (tarn-navigator)\n")
        assert r.stdout.endswith(f"token to copy, only the name. Attach one at {INSTALL}\n")
