"""`tarn ask` against a daemon whose fake agent hosts the manager session, `tarn library` against the
stand-in's artifact route, `tarn agent`'s list and refusals, and `tarn serve` and `tarn service expose`
inside a session putting their link on the session's Launch Pad."""

import json
import os

from conftest import logged_in_client
from test_daemon import device_pubkey_hex, jwt, write_credentials
from test_machine import connected, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_process import daemon, edge, mesh  # noqa: F401 (fixtures)
from test_send import FAKE
from test_session_list import client, fakes, service_posts  # noqa: F401 (fixtures)
from test_session_verbs import give_device_key
from test_spawn import spawn

MANAGER = "workspace-manager"
ANSWER = "ok: 2 sessions running"


def manager_daemon(tarn, standin, daemons, tmp_path, client, spawned=True):  # noqa: F811
    """A logged-in daemon whose fake agent answers every turn with ANSWER, the client able to open
    its sealed sessions, and (when `spawned`) the manager session created on it."""
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "user-1", "workspace": "ws-1"}))
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir()
    d = daemons({"TARNKIT_AGENT_COMMAND": FAKE, "FAKE_CLAUDE_DIR": str(fake_dir), "FAKE_CLAUDE_REPLY": ANSWER})
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    assert wait_for(lambda: os.path.exists(os.path.join(tarn.home, "device-identity.key")))
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home), give_device_key(client.home)])
    if spawned:
        project = tmp_path / "manager"
        project.mkdir()
        reply = spawn(standin, {"directory": str(project), "sessionId": MANAGER}, user="user-1", ws="ws-1")
        assert reply.get("ok") is True and reply["result"]["sessionId"] == MANAGER, reply
    return d


def sends(standin):
    return [p for p in service_posts(standin) if p["path"].endswith("/sessionRPC")]


def test_ask_the_manager_and_wait_or_not(tarn, standin, daemons, tmp_path, client):  # noqa: F811
    manager_daemon(tarn, standin, daemons, tmp_path, client)

    r = client.run("ask", "what", "is", "running right now?", "--timeout", "0", timeout=120)
    assert (r.returncode, r.stdout) == (0, ANSWER + "\n"), r.stderr
    [sent] = sends(standin)
    [sid, method, args] = json.loads(sent["text"])
    assert (sid, method) == (MANAGER, "sendMessage")
    assert args["content"]["content"] == {"type": "text", "text": "what is running right now?"}, args

    r = client.run("ask", "--no-wait", "--json", "and now?", timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert r.stdout == json.dumps({"sessionId": MANAGER, "seq": out["seq"], "reply": None},
                                  separators=(",", ":")) + "\n"
    assert isinstance(out["seq"], int) and out["seq"] > 0

    r = client.run("ask", "--json", "once more", timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["reply"] == ANSWER


def test_ask_without_a_manager_or_a_question(tarn, standin, daemons, tmp_path, client, fakes):  # noqa: F811
    manager_daemon(tarn, standin, daemons, tmp_path, client, spawned=False)
    # With one machine the lookup names it without asking; a second makes it ask both.
    fakes("b", rows="[]")

    r = client.run("ask", "anyone there?", timeout=120)
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    assert r.stderr.startswith("error: this workspace has no manager agent yet ("), r.stderr
    assert r.stderr.endswith(").\nIt is created automatically by the cloud host, usually within a minute of the "
                             "workspace first being used — try again shortly. If it never appears, `tarn fleet` shows "
                             "whether the cloud host is reachable at all.\n"), r.stderr

    standin.reset()
    r = client.run("ask", "   ", " ")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", 'error: usage: tarn ask "<anything>"\n')
    assert asked(standin) == []

    r = client.run("ask")
    assert r.returncode == 1
    assert r.stdout.startswith('tarn ask "<anything>" — put it to this workspace\'s manager agent, and print the '
                               "answer.\n"), r.stdout
    assert r.stderr == 'error: usage: tarn ask "<anything>"\n'
    r = client.run("ask", "x", "-h")
    assert (r.returncode, r.stderr) == (0, "") and r.stdout.startswith('tarn ask "<anything>"')
    assert asked(standin) == []


def asked(standin):
    """What commands asked of the server: the daemon's own mesh frames may land in the journal meanwhile."""
    return [e for e in standin.journal() if e.get("kind") != "ws"]


def library_reads(standin):
    return [e for e in standin.journal() if e.get("kind") == "http" and e.get("path", "").endswith("/artifacts/read")]


def test_library_status_and_the_publish_guard(tmp_path, standin):
    member = logged_in_client(tmp_path, standin, jwt({"sub": "u", "workspace": "ws-lib"}))
    lib = {"VEXIL_SKILLS_WORKSPACE": "ws-lib"}

    r = member.run("library", "status", env=lib)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Library\n"
                        "  workspace   ws-lib  (VEXIL_SKILLS_WORKSPACE)\n"
                        "  collection  library\n"
                        f"  server      {standin.url}\n"
                        "  read        NOT FOUND — the library collection does not exist yet\n"
                        "              A maintainer creates it with the first `tarn library publish`.\n"
                        "  write       yes (member of ws-lib)\n"), r.stdout
    [read] = library_reads(standin)
    assert (read["path"], read["query"]) == ("/ws-lib/artifacts/read", "artifact_id=library")
    assert not any(k.lower() == "authorization" for k, _ in read["headers"]), read["headers"]

    standin.switch(artifacts_read={"my lib": {"artifact": {}}})
    r = member.run("library", "status", env={"VEXIL_SKILLS_WORKSPACE": "  ", "VEXIL_SKILLS_COLLECTION": "my lib"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[1] == "  workspace   ws-tarnkit-library" and lines[2] == "  collection  my lib", r.stdout
    assert lines[4:] == ["  read        ok (anonymous — the collection is public)",
                         "  write       no (your credential is scoped to ws-lib, not ws-tarnkit-library)"], r.stdout

    r = member.run("library", "status", env=dict(lib, VEXIL_SKILLS_SERVER="https://nohost.invalid"), timeout=90)
    assert r.returncode == 0, r.stderr
    assert '  read        NO SUCH WORKSPACE — "ws-lib" does not exist on this server\n              (' in r.stdout, \
        r.stdout

    (tmp_path / "o").mkdir()
    outsider = logged_in_client(tmp_path / "o", standin, jwt({"sub": "u", "workspace": "ws-1"}))
    skill = tmp_path / "skill"
    skill.mkdir()
    standin.reset()
    r = outsider.run("library", "publish", str(skill), "--version", "2", env=lib)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ('error: Cannot publish to the library: your credential is scoped to workspace "ws-1", and the '
                        'library lives in "ws-lib".\nThe library is curated by tarnkit maintainers. To share a skill '
                        "publicly instead, see `tarn skills publish` for the destinations.\nRun `tarn library status` "
                        "to see what this credential can do.\n"), r.stderr
    assert library_reads(standin) == []

    for args in (["publish", "--version", "2"], ["add"]):
        r = member.run("library", *args, env=lib)
        assert (r.returncode, r.stderr) == (1, "error: Usage: tarn library publish <path> [--version <tag>]\n"), args
    r = member.run("library", "publish", str(skill), "--version", env=lib)
    assert (r.returncode, r.stderr) == (1, f"error: No SKILL.md found in {skill.resolve()}\nA valid skill must contain a "
                                           "SKILL.md file with name and description frontmatter.\n"), r.stderr

    r = member.run("library", "lst")
    assert r.returncode == 1 and r.stdout.startswith("Usage: tarn library <subcommand>\n"), r.stdout
    assert r.stderr.startswith("Unknown library command: lst\n") and \
        r.stderr.endswith("error: unknown library command: lst\n"), r.stderr


def test_agent_list_and_refusals(tarn):
    r = tarn.run("agent")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("tarn agent — start a local agent session (no daemon needed)\n")
    assert tarn.run("agent", "codex", "--help").stdout == r.stdout

    r = tarn.run("agent", "list")
    assert r.returncode == 0
    assert r.stdout.splitlines()[:3] == ["Known agents:", "  codex        codex mcp-server  (MCP)",
                                         "  pi           pi --mode rpc  (native RPC)"]

    r = tarn.run("agent", "codex", "--json")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("error: `tarn agent codex` would start an INTERACTIVE local MCP agent session "
                               "(`codex mcp-server --json`), but"), r.stderr
    r = tarn.run("agent", "--")
    assert (r.returncode, r.stderr) == (1, 'error: Missing command after "--". Usage: tarn agent -- <command> '
                                           "[args]\n")


def test_serve_inside_a_session_adds_its_link(tarn, tmp_path, daemon):  # noqa: F811
    daemon()
    (tmp_path / "site").mkdir()
    session_dir = tmp_path / "sess"
    config = session_dir / ".tarnkit" / "s-1" / "config.json"
    config.parent.mkdir(parents=True)
    config.write_text(json.dumps({"title": "t", "session_links": [{"id": "k", "label": "x", "url": "https://a.io"}]}))
    inside = {"TARNKIT_SESSION_ID": "s-1", "TARNKIT_SESSION_DIR": str(session_dir)}

    r = tarn.run("serve", "docs", "./site", cwd=str(tmp_path), env=inside)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    url = next(line[len("  URL: "):] for line in lines if line.startswith("  URL: "))
    assert lines[lines.index(f"  URL: {url}") + 1] == "  added to Launch Pad (session link)", r.stdout
    links = json.loads(config.read_text())["session_links"]
    assert links[0]["id"] == "k"
    assert {k: links[1][k] for k in ("label", "url", "owns")} == {"label": "docs", "url": url,
                                                                  "owns": {"kind": "serve", "name": "docs"}}

    # Outside a session nothing is offered.
    r = tarn.run("serve", "more", "./site", cwd=str(tmp_path))
    assert r.returncode == 0 and "Launch Pad" not in r.stdout, r.stdout


def test_service_expose_inside_a_session_adds_its_public_link(tarn, tmp_path, mesh, edge, daemon):  # noqa: F811
    write_credentials(tarn.home, server=mesh.url, token=jwt({"sub": "u1", "workspace": "ws-1"}))
    daemon()
    inside = {"TARNKIT_SESSION_ID": "s-2", "TARNKIT_SESSION_DIR": str(tmp_path)}

    r = tarn.run("service", "expose", "api", "--port", "8000", env=inside)
    assert r.returncode == 0, r.stderr
    public = r.stdout.split("  public: ", 1)[1].split("\n", 1)[0]
    assert (r.returncode, r.stdout) == (0, "Tunnel 'api' registered with daemon \u2014 supervised + restart-persistent.\n"
                                           f"  public: {public}\n  added to Launch Pad (session link)\n"
                                           "To stop: tarn service delete api\n"), r.stderr
    [link] = json.loads((tmp_path / ".tarnkit" / "s-2" / "config.json").read_text())["session_links"]
    assert (link["label"], link["url"], link["owns"]) == ("api", public, {"kind": "service", "name": "api"})
