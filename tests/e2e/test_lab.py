"""`tarn lab` as the built tarn prints it, from a client state directory logged in to the stand-in
as a@example.com (admin), with a fake machine `box` hosting three sessions and a served mount and a
fake machine `far` registered by a connector and a rescue (keplard) entry: the overview with its
holes, one kind, the verb table's refusals, refs resolved (a pin followed one hop), and pins written
to and withdrawn from the workspace's pinboard document, a local file through the artifact store."""

import json
import os
import urllib.request

import pytest

from conftest import logged_in_client
from test_daemon import jwt
from test_lab_gather import fakes  # noqa: F401 (a fixture)
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import fake_stdin, new_session, rpc, send_started
from test_spawn import doc_patches, sent_frames

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1", "email": "a@example.com", "permission": "admin"})
SID = "5e55a1d0-1111-4222-8333-444455556666"
BOX_ROWS = [{"sessionId": SID, "active": True, "directory": "/nonexistent/box/a",
             "metadata": {"summary": {"text": "porting the parser"}}},
            {"sessionId": "box-2", "active": False, "directory": "/nonexistent/box/b"},
            {"sessionId": "box-3", "metadata": {"handle": "tidy", "name": "tidying"}}]
DASH = {"name": "dash", "url": "http://127.0.0.1:9/dash"}
RESCUE = {"id": "tarnkit-machine-far-k", "config": {"type": "tarnkit-machine", "impl": "keplard", "machineId": "far"}}
NO_SESSION = {"TARNKIT_SESSION_ID": None}


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


@pytest.fixture
def workspace(standin, fakes):  # noqa: F811
    fakes("box", rows=BOX_ROWS, mounts=[DASH])
    fakes("far", rows=[], config={"machineId": "far"})
    standin.switch(services_extra=[RESCUE])


def lab(client, *words, code=0, env=NO_SESSION, **kw):
    r = client.run("lab", *words, env=env, **kw)
    assert r.returncode == code, (r.stdout, r.stderr)
    return r


def pinboard(standin):
    with urllib.request.urlopen(f"{standin.url}/_standin/docs/ws-1/lab-index", timeout=10) as r:
        return json.loads(r.read())["doc"]


def seed_pinboard(standin, doc):
    req = urllib.request.Request(f"{standin.url}/_standin/docs/ws-1/lab-index", data=json.dumps(doc).encode(),
                                 method="PUT", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()


def test_the_overview_lists_every_kind_with_its_ref(client, standin, workspace):
    text = lab(client).stdout
    lines = text.splitlines()
    host = standin.url.split("://", 1)[1]
    assert lines[:3] == ["# Workspace ws-1", f"you: a@example.com · admin · {host}",
                         "2 nodes · 3 sessions (1 active) · 0 services · 1 mount · 0 artifacts · 0 pins"]
    assert "  @node/far                      machine  PRESENT   exec agent files serve" in lines
    part_lines = [line for line in lines if line.startswith("      ")]
    assert part_lines[0].startswith("      ├ connector  PRESENT   tarnkit-machine-far ")
    assert part_lines[1].startswith("      └ keplard    -         tarnkit-machine-far-k ")
    assert f"  @session/{SID:<22} ● active  box          porting the parser" in lines
    assert "  @session/tidy                   ○ idle    box          tidying" in lines
    assert "  @mount/dash                     box          http://127.0.0.1:9/dash" in lines
    assert "## Services (0)\n  (none)\n" in text and "## Artifacts (0)\n  (none)\n" in text
    assert "  (none) — `tarn lab pin <file> --as <name>` puts the first one here" in lines
    assert "## Not answered" not in text
    assert lines[-1] == "Refs are addresses, not secrets — paste one to a peer. Resolve with `tarn lab get <ref>`."
    # The bare command, its word aliases and a bare ls print the same.
    for words in (["info"], ["ls"], ["overview"]):
        assert lab(client, *words).stdout == text, words

    board = json.loads(lab(client, "--json", "--bogus").stdout)
    assert list(board) == ["workspace", "operator", "permission", "server", "currentSession", "nodes", "sessions",
                           "services", "mounts", "artifacts", "pins", "warnings", "failed"]
    assert (board["operator"], board["permission"], board["failed"]) == ("a@example.com", "admin", [])
    assert [p["impl"] for p in board["nodes"][1]["parts"]] == ["connector", "keplard"]

    # One kind: its section as the overview shows it, nothing else.
    assert lab(client, "ls", "Machines").stdout == text.split("\n\n")[1] + "\n"
    assert [n["ref"] for n in json.loads(lab(client, "ls", "--json", "node").stdout)] == ["@node/box", "@node/far"]


def test_the_verb_table_refuses_in_its_own_words(client, tarn):
    help_text = lab(client, "help").stdout
    assert help_text.startswith("tarn lab — the shared workspace: what is in it, and how to address it.\n")
    assert help_text.endswith("  --out <path>  write resolved bytes to a file instead of stdout\n")
    for words in (["-h"], ["get", "--help"], ["frobnicate", "--h"]):
        assert lab(client, *words).stdout == help_text, words
    r = lab(client, "frobnicate", code=1)
    assert (r.stdout, r.stderr) == ("", f"error: unknown: tarn lab frobnicate\n\n{help_text}\n")
    for words, message in [(["ls", "widgets"], "unknown kind 'widgets' — one of node, session, service, mount, art, pin"),
                           (["get"], "usage: tarn lab get <@kind/name[:path]>"),
                           (["get", "https://x/y"], "'https://x/y' is a URL, not a workspace ref — refs look like "
                                                    "@pin/<name> or @art/<alias>:<path>"),
                           (["pin"], 'usage: tarn lab pin <path|@ref> --as <name> [--note "…"]'),
                           (["rm"], "usage: tarn lab rm <pin-name>")]:
        r = lab(client, *words, code=1)
        assert (r.stdout, r.stderr) == ("", f"error: {message}\n"), words
    # Without a login nothing is printed, and a pin asks for the login before it looks at its argument.
    for words in (["ls", "node"], ["pin", "pin/x"], ["rm", "x"]):
        r = lab(tarn, *words, code=1)
        assert (r.stdout, r.stderr) == ("", "error: not logged in — run `tarn login` first\n"), words


def test_pins_are_written_followed_one_hop_and_withdrawn(client, standin, workspace, tmp_path):
    r = lab(client, "pin", f"@session/{SID}", "--as", "demo", "--note", "hi", env={"TARNKIT_SESSION_ID": "s9"})
    assert r.stdout == f"✓ pinned @pin/demo → @session/{SID}\n  peers reach it with: tarn lab get @pin/demo\n"
    demo = pinboard(standin)["demo"]
    assert list(demo) == ["ref", "kind", "note", "by", "at"]
    assert (demo["ref"], demo["kind"], demo["note"], demo["by"]) == (f"@session/{SID}", "session", "hi", "session:s9")
    assert len(demo["at"]) == 20 and demo["at"].endswith("Z")
    # Written as a merge patch without a version, so other writers' pins stay.
    assert [h for h, _ in sent_frames(standin, "/ws-1/docs/lab-index/ws", "patch") if "ifVersion" in h] == []
    # Outside a session, and with an empty note: neither member.
    lab(client, "pin", "@node/far", "--note", "")
    assert list(pinboard(standin)["far"]) == ["ref", "kind", "at"]

    patches = len(doc_patches(standin, "lab-index"))
    r = lab(client, "pin", "pin/x", code=1)
    assert r.stderr == ("error: 'pin/x' is already a pin — pin its TARGET instead (`tarn lab get pin/x` shows it). "
                        "A pin forwards one hop, so a pin to a pin is unusable.\n")
    for path in ("./nowhere.pdf", str(tmp_path)):
        r = lab(client, "pin", path, code=1)
        assert r.stderr == f"error: '{path}' is neither a workspace ref nor a readable file\n"
    assert len(doc_patches(standin, "lab-index")) == patches
    standin.switch(docs_conflict_patches={"ws-1/lab-index": 1})
    r = lab(client, "pin", "@node/box", "--as", "late", code=1)
    assert r.stderr == "error: pinboard write conflicted — retry\n" and "late" not in pinboard(standin)

    r = lab(client, "get", "@pin/demo")
    assert r.stderr == f"@pin/demo → @session/{SID}\n(transcript: tarn session messages {SID})\n"
    assert json.loads(r.stdout) == dict(BOX_ROWS[0], node="box")
    r = lab(client, "get", f"@session/{SID[:8]}")
    assert json.loads(r.stdout)["sessionId"] == SID
    assert json.loads(lab(client, "cat", "session/tidy").stdout)["sessionId"] == "box-3"
    r = lab(client, "get", "@mount/dash")
    assert (r.stdout, r.stderr) == ("http://127.0.0.1:9/dash\n", "(served by box)\n")
    assert json.loads(lab(client, "get", "@node/tarnkit-machine-far").stdout)["name"] == "far"
    for ref, message in [("@pin/nope", "no pin 'nope' — `tarn lab ls pin` to see them"),
                         ("@session/zzz", "no session 'zzz'"), ("@mount/nope", "no served mount 'nope'"),
                         ("@node/nope", "no node 'nope'"), ("@service/nope", "no service 'nope' in ws-1")]:
        r = lab(client, "get", ref, code=1)
        assert (r.stdout, r.stderr) == ("", f"error: {message}\n"), ref

    # A pin to a pin (written by another hand) is refused when followed, with nothing on stdout.
    seed_pinboard(standin, dict(pinboard(standin), demo2={"ref": "@pin/x", "kind": "pin"}))
    r = lab(client, "get", "@pin/demo2", code=1)
    assert (r.stdout, r.stderr) == ("", "error: @pin/demo2 forwards to another pin — refusing\n")

    r = lab(client, "rm", "@pin/demo")
    assert r.stdout == "✓ unpinned @pin/demo (any uploaded bytes remain in lab-pins)\n"
    assert doc_patches(standin, "lab-index")[-1] == {"demo": None}
    assert "demo" not in pinboard(standin)
    # Withdrawing a name nobody pinned says the same.
    assert lab(client, "unpin", "never").stdout == "✓ unpinned @pin/never (any uploaded bytes remain in lab-pins)\n"


def artifact_calls(standin):
    return [(e["method"], e["path"]) for e in standin.journal()
            if e.get("kind") == "http" and "/artifacts/" in e.get("path", "")]


def test_a_file_is_uploaded_then_pinned(client, standin, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "report.pdf").write_bytes(b"%PDF quarterly")
    r = lab(client, "pin", "./out/report.pdf", cwd=tmp_path)
    assert r.stdout.endswith("✓ pinned @pin/report.pdf → @art/lab-pins:report.pdf/report.pdf\n"
                             "  peers reach it with: tarn lab get @pin/report.pdf\n"), r.stdout
    calls = artifact_calls(standin)
    assert calls[0] == ("POST", "/ws-1/artifacts/create")
    assert ("PUT", "/ws-1/artifacts/lab-pins/files/report.pdf/report.pdf") in calls
    pin = pinboard(standin)["report.pdf"]
    assert (pin["ref"], pin["kind"]) == ("@art/lab-pins:report.pdf/report.pdf", "art")

    r = lab(client, "get", "@pin/report.pdf", "--out", "r", cwd=tmp_path)
    assert r.stderr.startswith("@pin/report.pdf → @art/lab-pins:report.pdf/report.pdf\n"), r.stderr
    assert (tmp_path / "r").read_bytes() == b"%PDF quarterly"
    # An empty --out is no file: the bytes come to standard output.
    r = lab(client, "get", "@art/lab-pins:report.pdf/report.pdf", "--out", "", cwd=tmp_path)
    assert r.stdout == "%PDF quarterly"

    # A refused upload is the command's error and pins nothing.
    patches = len(doc_patches(standin, "lab-index"))
    standin.switch(artifacts_fail={"file_put": {"status": 403, "body": {"error": "no write grant"}}})
    r = lab(client, "pin", str(out / "report.pdf"), "--as", "q3", code=1)
    assert "no write grant" in r.stderr, r.stderr
    assert len(doc_patches(standin, "lab-index")) == patches and "q3" not in (pinboard(standin) or {})


def test_a_refused_credential_is_not_an_empty_workspace(client, standin, workspace):
    standin.switch(services_status=[401, "invalid_grant"])
    lines = lab(client).stdout.splitlines()
    host = standin.url.split("://", 1)[1]
    assert lines[2:6] == ["", f"!! NOTHING ANSWERED — {host} refused this credential. This is NOT an empty workspace.",
                          "   Run `tarn login` on this machine; restarting the daemon will not help.",
                          "? nodes · 0 sessions (0 active) · ? services · 0 mounts · 0 artifacts · 0 pins"]
    assert "  (could not tell — its source did not answer; see \"Not answered\" below)" in lines
    assert "  ! service roster unavailable: HTTP 401: invalid_grant" in lines


def test_a_node_past_its_limit_leaves_a_question_mark(client, standin, fakes):  # noqa: F811
    fakes("quick", rows=[{"sessionId": "q-1", "active": True, "directory": "/nonexistent/q"}])
    fakes("slow", script={"listSessions": [{"delay_ms": 41000, "result": {"sessions": []}}]})
    text = lab(client, timeout=120).stdout
    assert "\n1 node" not in text and " · ? sessions (? active) · " in text
    assert "## Sessions (1)\n  @session/q-1 " in text
    assert text.endswith("\n\n## Not answered\n  ! slow: listSessions timed out after 40s\n\n"
                         "Refs are addresses, not secrets — paste one to a peer. Resolve with `tarn lab get <ref>`.\n")


def test_a_real_daemons_sessions_and_mount_resolve(tarn, standin, daemons, tmp_path, client):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path, env={"HOSTNAME": "box"})
    sids = [new_session(standin, tmp_path, f"p{i}")[0] for i in range(3)]
    assert rpc(standin, sids[0], "sendMessage", {"content": "hello", "localId": "L1"}).get("ok") is True
    assert wait_for(lambda: any(m.get("type") == "user" for m in fake_stdin(fake_dir, sids[0]))), d.lines()
    site = tmp_path / "site"
    site.mkdir()
    assert tarn.run("serve", "dash", str(site)).returncode == 0

    assert " · 3 sessions (1 active) · " in lab(client).stdout
    mount = json.loads(lab(client, "ls", "--json", "mount").stdout)[0]["mount"]
    # The tunnel's connect token is the serving node's credential: the lab never shows it.
    assert mount["name"] == "dash" and "token" not in mount["tunnel"]
    r = lab(client, "get", "@mount/dash")
    assert (r.stdout, r.stderr) == (mount["url"] + "\n", "(served by Tarnkit Machine (box))\n")
    # Ids are word pairs with a random tail, so two of three can share a first word: resolve by the
    # shortest prefix (eight characters at least) that no other session's id starts with.
    prefix = next(sids[0][:n] for n in range(8, len(sids[0]) + 1)
                  if not any(o.startswith(sids[0][:n]) for o in sids[1:]))
    r = lab(client, "get", f"@session/{prefix}")
    session = json.loads(r.stdout)
    assert (session["sessionId"], session["active"], session["node"]) == (sids[0], True, "Tarnkit Machine (box)")
