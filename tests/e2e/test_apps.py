"""`tarn apps` from a client state directory logged in to the stand-in, against a fake machine that
hosts session s1 and answers the app session methods through `sessionRPC`: the request each verb
sends to the session's machine, how replies print, the capability-link warning, a reply that carries
an error, and the refusals made before anything is called."""

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt
from test_nav import calls

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1", "email": "op@example.com"})
HOST = "tarnkit-machine-m1"
USAGE_TAIL = " <session-id> (the argument is optional only inside a session, where TARNKIT_SESSION_ID is set)"


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, TOKEN)


def test_verbs_call_the_sessions_machine(client, standin, fake):
    fake("m1", rows=[{"sessionId": "s1", "directory": "/w/s1", "metadata": {"flavor": "claude"}}], script={
        "sessionRPC:appList": [
            {"result": {"apps": [{"name": "main", "visibility": "public", "url": "https://s1.e.x/"},
                                 {"name": "blog\x1b]0;x\x07"}]}},
            {"result": {"apps": []}}],
        "sessionRPC:appStatus": [
            {"result": {"app": "blog", "ok": True, "outputBytes": 123, "visibility": "private", "buildsToday": 4}},
            {"result": {"visibility": "public"}},
            {"result": {"error": "no app"}}],
        "sessionRPC:appLink": [
            {"result": {"url": "https://s1.e.x/blog?cap=t0k", "visibility": "private"}},
            {"result": {"url": "https://s1.e.x/", "visibility": "public"}},
            {"result": {"message": "the app has not built yet"}}],
        "sessionRPC:appVisibility": [{"result": {"app": "blog"}}, {"result": {}}],
    })

    r = client.run("apps", "list", "s1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("main             public   https://s1.e.x/\n"
                        "blog\\x1b]0;x\\x07 private  \n")
    r = client.run("apps", "ls", "s1", "--app", "blog")
    assert r.stdout == "no apps yet — write src/index.ts, or apps/<name>/src/index.ts for a second one\n"

    r = client.run("apps", "status", "--app", "blog", env={"TARNKIT_SESSION_ID": "s1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("app:        blog\n"
                        "build:      ok (123 bytes)\n"
                        "visibility: private  (404 without a capability link — `tarn apps open` mints one)\n"
                        "builds today: 4\n")
    r = client.run("apps", "status", "s1")
    assert r.stdout == ("app:        main\n"
                        "build:      FAILED in unknown\n"
                        "            no detail\n"
                        "visibility: public  (anyone with the URL)\n")
    r = client.run("apps", "status", "s1")
    assert (r.returncode, r.stderr) == (1, "error: apps appStatus: no app\n")

    r = client.run("apps", "open", "s1", "--app", "blog")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "https://s1.e.x/blog?cap=t0k\n"
    assert r.stderr == ("\nThis app is PRIVATE. The URL carries a capability token that expires in 7 days —\n"
                        "treat it as a secret. `tarn apps publish` makes it reachable without one.\n")
    r = client.run("apps", "url", "s1")
    assert (r.stdout, r.stderr) == ("https://s1.e.x/\n", "")
    r = client.run("apps", "link", "s1")
    assert (r.returncode, r.stderr) == (1, "error: no link available: the app has not built yet\n")

    r = client.run("apps", "publish", "s1", "--app", "blog")
    assert r.stdout == ("s1 (blog): PUBLIC — anyone with the URL can open it (`tarn apps open` prints it). Its link "
                        "is in the session's Launch Pad; removing it there unpublishes the app.\n"), r.stderr
    r = client.run("apps", "private", "s1", "--app", "")
    assert r.stdout == ("s1 (main): PRIVATE — the plain URL now 404s and the Launch Pad link is gone. Capability "
                        "links minted earlier keep working until they expire.\n"), r.stderr

    # --app travels with every verb but list, and an empty one not at all.
    # Every call went to the session's machine as [session, method, params].
    assert calls(standin, HOST, "sessionRPC") == [
        ["s1", "appList", {}], ["s1", "appList", {}],
        ["s1", "appStatus", {"app": "blog"}], ["s1", "appStatus", {}], ["s1", "appStatus", {}],
        ["s1", "appLink", {"app": "blog"}], ["s1", "appLink", {}], ["s1", "appLink", {}],
        ["s1", "appVisibility", {"app": "blog", "visibility": "public"}],
        ["s1", "appVisibility", {"visibility": "private"}]]


def test_refusals_and_help_before_any_call(client, standin):
    for words, text in [
        (["ls"], "usage: tarn apps list" + USAGE_TAIL),
        (["status"], "usage: tarn apps status" + USAGE_TAIL),
        (["private"], "usage: tarn apps unpublish" + USAGE_TAIL),
        (["link"], "usage: tarn apps open" + USAGE_TAIL),
        # ls and list are both one edit from lst; the shorter wins.
        (["lst", "s1"], "unknown apps command 'lst' — did you mean `tarn apps ls`?  (`tarn apps --help` for all)"),
        (["pubish", "s1"], "unknown apps command 'pubish' — did you mean `tarn apps publish`?  (`tarn apps --help` for all)"),
    ]:
        r = client.run("apps", *words, env={"TARNKIT_SESSION_ID": ""})
        assert (r.returncode, r.stderr) == (1, f"error: {text}\n"), words
    for words in ([], ["--json"], ["help"], ["status", "s1", "-h"]):
        r = client.run("apps", *words)
        assert r.returncode == 0, words
        assert r.stdout.startswith("tarn apps — inspect and share a session's web app\n\nUsage:\n")
        assert r.stdout.endswith("unpublishes.\n\n<session> is optional inside a session (TARNKIT_SESSION_ID).\n")
    assert [e for e in standin.journal() if "/services/" in e.get("path", "")] == []
