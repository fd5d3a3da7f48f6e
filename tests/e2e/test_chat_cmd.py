"""`tarn chat` from state directories logged in to the stand-in: `new` asks the machine hosting the
session for a thread and its guest address and keeps the channel owner-only; a guest home joins with
the blob and talks to the stand-in's guest routes; the owner's verbs go through a real daemon's
control endpoint; blobs that are not base64url JSON with a url and a token are refused."""

import base64
import json
import os
import stat

from test_chat_threads import T1, owner
from test_daemon import daemons  # noqa: F401 (a fixture)
from test_machine_remote import client, fake  # noqa: F401 (fixtures)


def blob_of(obj):
    return base64.urlsafe_b64encode(json.dumps(obj, separators=(",", ":")).encode()).decode().rstrip("=")


def guest_requests(standin):
    return [(e["method"], e["path"], e.get("text")) for e in standin.journal()
            if e.get("kind") == "http" and e.get("path", "").startswith("/chatguest/")]


def test_new_join_send_recv_close(client, standin, fake, tmp_path):  # noqa: F811
    url = standin.url + "/chatguest"
    fake("a")
    fake("host", script={
        "listSessions": [{"result": {"sessions": [{"sessionId": "s1", "metadata": {}}]}}],
        "chatEndpoint": [{"result": {"thread": "th1"}}, {"result": {"url": url, "token": "tok1"}}]})
    r = client.run("chat", "new", "--ttl", "0", env={"TARNKIT_SESSION_ID": "s1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Mutual channel ready (thread th1).\n\nGive this to the other agent")
    blob = blob_of({"u": url, "t": "tok1", "th": "th1"})
    assert f"\n  tarn chat join {blob}\n" in r.stdout and r.stdout.endswith('tarn chat reply th1 "your message"\n')
    calls = [json.loads(e["text"]) for e in standin.journal()
             if e.get("kind") == "http" and e.get("path", "").endswith("/tarnkit-machine-host/chatEndpoint")]
    assert calls == [[{"session": "s1", "ttl": 0}], [{"session": "s1", "ttl": 0, "thread": "th1"}]]
    state = os.path.join(client.home, "chat", "current.json")
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o600
    assert json.load(open(state)) == {"blob": blob, "role": "owner", "thread": "th1"}
    assert [n for n in os.listdir(os.path.dirname(state)) if n != "current.json"] == []

    from conftest import Tarn
    guest_home = tmp_path / "guest"
    guest_home.mkdir()
    guest = Tarn(guest_home)
    standin.switch(chatguest_seed={"tok1": [{"from": "pt_owner", "body": {"message": "welcome"}},
                                            {"body": [1, 2]}]})
    r = guest.run("chat", "join", blob)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Joined mutual channel (thread th1) at {url}.\nSend with:  tarn chat send \"your message\"\n"
                        "Watch with: tarn chat watch\npt_owner: welcome\n?: [1,2]\n")
    standin.reset()
    r = guest.run("chat", "send", "hi", "there")
    assert r.returncode == 0 and r.stdout == "sent (seq 3)\n", r.stderr
    assert guest_requests(standin) == [("POST", "/chatguest/tok1/msg/send", '{"message":"hi there"}')]
    r = guest.run("chat", "recv", "--since", "+2")
    assert r.returncode == 0 and r.stdout == "guest: hi there\n(cursor 3)\n", r.stderr
    r = guest.run("chat", "send", "  ")
    assert r.returncode == 1 and "usage: tarn chat send <message…>" in r.stderr
    r = guest.run("chat", "close")
    assert r.returncode == 0 and r.stdout == "closed thread th1\n"
    assert not os.path.exists(guest_home / "chat" / "current.json")
    r = guest.run("chat", "recv")
    assert r.returncode == 1 and "no current channel — `tarn chat new` or `tarn chat join <blob>` first" in r.stderr


def test_blob_refusals_and_verbs(client):  # noqa: F811
    good = blob_of({"u": "http://127.0.0.1:9", "t": "x", "th": "t"})
    cases = [
        (["join", good + "="], "invalid channel blob (not base64url)"),
        (["join", "a*b"], "invalid channel blob (not base64url)"),
        (["join", base64.urlsafe_b64encode(b"nope").decode().rstrip("=")], "invalid channel blob (not JSON)"),
        (["join", blob_of({"u": 5, "t": "x"})], "channel blob missing url/token"),
        (["join"], "usage: tarn chat join <blob>"),
        (["reply", "t"], "usage: tarn chat reply <thread> <message…>"),
        (["recieve"], "unknown chat command 'recieve'"),
        (["new"], "no session — run inside a Tarnkit session or pass --session <sid>"),
    ]
    for args, text in cases:
        r = client.run("chat", *args, env={"TARNKIT_SESSION_ID": None})
        assert r.returncode == 1 and text in r.stderr, (args, r.stderr)
    r = client.run("chat")
    assert r.returncode == 0 and r.stdout.startswith("tarn chat — disposable MUTUAL channels")
    r = client.run("chat", "send", "x", "--help")
    assert r.returncode == 0 and r.stdout.startswith("tarn chat — disposable")
    # A guest close with nobody answering still forgets the channel.
    r = client.run("chat", "close", "--channel", good)
    assert r.returncode == 0 and r.stdout == "closed thread t\n"


def test_owner_verbs_go_through_the_daemon(tarn, daemons):  # noqa: F811
    daemons()
    owner(tarn.home, T1)
    os.makedirs(os.path.join(tarn.home, "chat"), exist_ok=True)
    with open(os.path.join(tarn.home, "chat", "current.json"), "w") as f:
        json.dump({"blob": "", "role": "owner", "thread": T1}, f)
    r = tarn.run("chat", "send", "hello", "guest")
    assert r.returncode == 0 and r.stdout == "sent (seq 1)\n", r.stderr
    r = tarn.run("chat", "recv", "--wait", "30")
    assert r.returncode == 0 and r.stdout == "(cursor 1)\n", r.stderr
    r = tarn.run("chat", "reply", T1, "again")
    assert r.returncode == 0 and r.stdout == f"replied on {T1} (seq 2)\n", r.stderr
    r = tarn.run("chat", "reply", "nope", "x")
    assert r.returncode == 1 and "unknown thread 'nope' (not owned here, or closed)" in r.stderr
    r = tarn.run("chat", "close")
    assert r.returncode == 0 and r.stdout == f"closed thread {T1}\n", r.stderr
    assert not os.path.exists(os.path.join(tarn.home, "chat", "current.json"))
    assert not os.path.exists(os.path.join(tarn.home, "threads", T1))
