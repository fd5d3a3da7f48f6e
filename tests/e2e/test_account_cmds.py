"""The account commands against the stand-in server: scoped tokens and the grants they stand for, the
workspace roster, invitations, what is shared with a person and their profile. A state directory is
logged in as u1 (a session token naming ws-1) unless a test says otherwise."""

import json
import re
import subprocess
import time

import pytest
from conftest import TARN
from tokens import unsigned_jwt

PASSKEY_REFUSAL = "minting a token needs a PASSKEY confirmation, and this credential is of type 'agent'.\n"
ROSTER_REFUSAL = "changing the roster needs a USER session, and this credential is a machine (agent) token.\n"


def log_in(tarn, standin, typ="session"):
    with open(f"{tarn.home}/credentials.json", "w") as f:
        json.dump({"server": standin.url, "token": unsigned_jwt(sub="u1", typ=typ)}, f)


def requests(standin, path=None):
    return [e for e in standin.journal() if e.get("kind") == "http" and (path is None or e["path"] == path)]


def bodies(standin, path):
    return [json.loads(e["text"]) for e in requests(standin, path)]


@pytest.fixture
def user(tarn, standin):
    log_in(tarn, standin)
    return tarn


def test_token_create_prints_only_the_secret_on_stdout(user, standin):
    r = user.run("token", "create", "--service", "a,b", "--service", ",c,", "--expires-in", "1h")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "tk-1\n"
    assert re.fullmatch(r"# token j-1 for ws-1 \(read_write\), expires \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n", r.stderr)
    # The body's members in the server's order; a lifetime that is not a number is left out.
    (text,) = [e["text"] for e in requests(standin, "/auth/tokens") if e["method"] == "POST"]
    assert text == '{"workspace_id":"ws-1","scope":{"permission":"read_write","services":["a","b","c"]}}'

    r = user.run("token", "new", "--expires-in", "-5", "--service", "", "--name", "n", "--client-id", "c",
                 "--role", "r1,r2", "-w", "ws-7", "--permission", "read")
    assert r.returncode == 0, r.stderr
    assert bodies(standin, "/auth/tokens")[-1] == {
        "workspace_id": "ws-7", "scope": {"permission": "read"}, "roles": ["r1", "r2"], "name": "n",
        "client_id": "c", "exp_seconds": -5}

    r = user.run("token", "create", "--json")
    assert r.returncode == 0 and r.stderr == ""
    assert json.loads(r.stdout)["token"] == "tk-3"


@pytest.mark.parametrize("listed,error", [
    ([{"workspace_id": "ws-1"}, {"workspace_id": "ws-2"}], "multiple workspaces — specify --workspace <id>"),
    ([], "no workspace — create one with `workspace create <name>`, or pass --workspace"),
])
def test_mint_without_one_workspace_refuses_before_minting(user, standin, listed, error):
    standin.switch(workspaces=listed)
    for args in (["token", "create"], ["permission", "grant"]):
        r = user.run(*args)
        assert r.returncode == 1 and r.stdout == ""
        assert r.stderr == f"error: {error}\n"
    assert not [e for e in requests(standin, "/auth/tokens") if e["method"] == "POST"]


def test_agent_credential_cannot_mint_but_its_grant_is_sent(tarn, standin):
    log_in(tarn, standin, typ="agent")
    r = tarn.run("token", "create", "-w", "ws-1")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("error: " + PASSKEY_REFUSAL)
    assert r.stderr.endswith("  • what this computer serves:   tarn workspaces\n")
    assert not requests(standin, "/auth/tokens")

    r = tarn.run("permission", "grant", "--scope", "advisor-7", "-w", "ws-1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "tk-1\n"
    assert r.stderr == (
        "# granted read_write on ws-1 (services: *all, data scope: advisor-7) -> token j-1\n"
        "# NOTE: this credential can touch ONLY objects whose config.scope is one of: advisor-7.\n"
        "#       An object with no config.scope is refused, not allowed — label your data first.\n")


def test_grant_shows_an_empty_service_list_as_sent(user, standin):
    standin.switch(token_mint={"scope": {"permission": "read", "services": []}})
    r = user.run("perm", "add", "--service", "x")
    assert r.returncode == 0, r.stderr
    # No data scope: no NOTE; the list shows the same token's services as "*all".
    assert r.stderr == "# granted read on ws-1 (services: , data scope: *all) -> token j-1\n"
    r = user.run("perm", "view")
    assert r.stdout.splitlines()[1].split()[2] == "*all"


def test_listings_derive_status_and_scope_cells(user, standin):
    now = int(time.time())
    standin.switch(tokens=[
        {"jti": "j-r", "workspace_id": "ws-1", "scope": {"permission": "admin", "services": ["s"]},
         "revoked": True, "exp": now - 100, "name": "old"},
        {"jti": "j-e", "workspace_id": "ws-1", "scope": {"scopes": ["l1", "l2"]}, "roles": ["a", "b"], "exp": now},
        {"jti": "j-a", "workspace_id": "ws-2"},
    ])
    r = user.run("token", "list")
    assert r.returncode == 0, r.stderr
    rows = [line.split() for line in r.stdout.splitlines()]
    assert rows[0] == ["JTI", "WORKSPACE", "PERM", "SERVICES", "ROLES", "STATUS", "NAME"]
    assert rows[1:] == [["j-r", "ws-1", "admin", "s", "-", "revoked", "old"],
                        ["j-e", "ws-1", "read_write", "*all", "a,b", "expired", "-"],
                        ["j-a", "ws-2", "read_write", "*all", "-", "active", "-"]]

    r = user.run("permission", "list", "--json", "--workspace", "ws-2")
    assert json.loads(r.stdout) == [{"jti": "j-a", "workspace": "ws-2", "permission": "read_write",
                                     "services": "*all", "scopes": "*all", "roles": [], "status": "active",
                                     "name": None}]
    r = user.run("perm", "ls")
    assert r.stdout.splitlines()[2].split() == ["ws-1", "read_write", "*all", "l1,l2", "a,b", "expired", "j-e", "-"]

    for args, out in [(["token", "list", "--workspace", "nope"], "no tokens\n"),
                      (["token", "list", "--workspace", "nope", "--json"], "[]\n"),
                      (["perm", "list", "-w", "nope"], "no grants (permissions are expressed as token scopes — "
                                                       "grant one with `permission grant`)\n")]:
        r = user.run(*args)
        assert (r.returncode, r.stdout) == (0, out)


def test_revoke_and_verb_errors(user, standin):
    r = user.run("token", "revoke", "j-9")
    assert (r.returncode, r.stdout) == (0, "revoked j-9\n")
    r = user.run("perm", "rm", "--jti", "j-8")
    assert (r.returncode, r.stdout) == (0, "revoked grant j-8\n")
    assert bodies(standin, "/auth/tokens/revoke") == [{"jti": "j-9"}, {"jti": "j-8"}]
    for args, error in [
        (["token", "Create"], "usage: tarn token <create|list|revoke> (got 'Create')"),
        (["token", "revoke"], "usage: tarn token revoke <jti>"),
        (["permission", "revoke"], "usage: tarn permission revoke <jti>"),
        (["permission", "show"], "usage: tarn permission <list|grant|revoke> (got 'show')"),
    ]:
        r = user.run(*args)
        assert (r.returncode, r.stderr) == (1, f"error: {error}\n")
    assert len(requests(standin)) == 2


def test_members_add_and_the_roster(user, standin):
    r = user.run("workspace", "members", "add", "@nobody-here")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "added @nobody-here to ws-1 as member\n"
    (text,) = [e["text"] for e in requests(standin, "/auth/members/add")]
    assert text == '{"workspace_id":"ws-1","handle":"nobody-here","role":"member"}'

    r = user.run("ws", "member", "invite", " b@example.com ", "--role", "viewer")
    assert r.stdout == "invited b@example.com as viewer — they join ws-1 once they accept\n"
    assert bodies(standin, "/auth/members/add")[-1] == {"workspace_id": "ws-1", "email": "b@example.com",
                                                        "role": "viewer"}
    r = user.run("workspace", "members", "role", "nobody-here@example.com", "wizard")
    assert r.stdout == "nobody-here@example.com is now wizard in ws-1\n"
    r = user.run("workspace", "members", "ls")
    assert r.stdout == ("EMAIL                    ROLE    STATUS\n"
                        "u1@example.com           owner   member\n"
                        "nobody-here@example.com  wizard  member\n"
                        "b@example.com            viewer  invited\n")
    r = user.run("workspace", "members", "rm", "--email", "b@example.com")
    assert r.stdout == "withdrew the invite for b@example.com in ws-1\n"
    r = user.run("workspace", "members", "leave", "u1@example.com")
    assert r.stdout == "removed u1@example.com from ws-1 — their tokens are revoked and live connections closed\n"
    r = user.run("workspace", "members", "list", "-w", "ws-empty", "--json")
    assert json.loads(r.stdout)["invites"] == []


def test_members_refusals(user, standin, tarn):
    standin.switch(members_add="no_handle")
    r = user.run("workspace", "members", "add", "@nobody-here")
    assert (r.returncode, r.stderr) == (1, "error: no account with handle @nobody-here\n")
    standin.switch(members_add={"status": 500, "json": {"error": "roster 404 overflow"}})
    r = user.run("workspace", "members", "add", "@nobody-here")
    assert r.stderr == "error: HTTP 500: roster 404 overflow\n"

    standin.switch(members_step_up=True)
    r = user.run("ws", "members", "remove", "x@example.com")
    assert r.stderr == ("error: this session is too old to change the roster — sign in again and retry.\n"
                        "Changing who is in a workspace grants authority, so it needs a recent human login "
                        "(reading the roster does not).\n")
    sent = len(requests(standin))
    for args, error in [
        (["workspace", "members", "add"], "an email is required"),
        (["workspace", "members", "role", "x@example.com"],
         "usage: tarn workspace members role <email> <owner|admin|member|viewer>"),
        (["workspace", "members", "kick"], "usage: tarn workspace members <list|add|role|remove> (got 'kick')"),
        (["workspace", "archive"], "usage: tarn workspace archive <workspace-id>"),
    ]:
        r = user.run(*args)
        assert (r.returncode, r.stderr) == (1, f"error: {error}\n")
    assert len(requests(standin)) == sent

    log_in(tarn, standin, typ="agent")
    r = tarn.run("workspace", "members", "add", "@x")
    assert r.returncode == 1 and r.stderr.startswith("error: " + ROSTER_REFUSAL)
    assert len(requests(standin)) == sent
    # Reading the roster works with any credential.
    r = tarn.run("workspace", "members", "list")
    assert r.returncode == 0, r.stderr


def test_profile_and_its_refusals(user, standin):
    r = user.run("profile")
    assert r.stdout == "Handle:  (none — set one with `tarn profile set-handle <handle>`)\nName:    User One\n"
    r = user.run("profile", "set-handle", "u-one")
    assert r.stdout.startswith("Handle:  @u-one\n")
    standin.switch(profile_bare=True)
    r = user.run("profile", "clear-handle")
    assert r.returncode == 0 and r.stdout.startswith("Handle:  (none")
    assert [e["text"] for e in requests(standin, "/auth/profile") if e["method"] == "POST"] == [
        '{"handle":"u-one"}', '{"handle":null}']

    standin.switch(profile_set="taken")
    r = user.run("profile", "set-handle", "taken")
    assert (r.returncode, r.stderr) == (1, "error: that handle is already taken — pick another\n")
    # A server failure that merely mentions the digits keeps its own words.
    standin.switch(profile_set={"status": 500, "json": {"error": "body over 4096 bytes"}})
    r = user.run("profile", "set-name", "Someone")
    assert r.stderr == "error: HTTP 500: body over 4096 bytes\n"

    r = user.run("profile", "set-name")
    assert r.stderr == 'error: usage: tarn profile set-name "<display name>"\n'
    r = user.run("profile", "rename")
    assert r.stderr == "error: usage: tarn profile <show|set-handle|set-name|clear-handle> (got 'rename')\n"


def test_invitations(user, standin):
    r = user.run("invite", "yes", "ws-9")
    assert (r.returncode, r.stdout) == (0, "joined ws-9 as member\n")
    r = user.run("invitation", "no", "--workspace", "ws-8")
    assert r.stdout == "declined ws-8\n"
    assert bodies(standin, "/auth/invitations/respond") == [{"workspace_id": "ws-9", "accept": True},
                                                             {"workspace_id": "ws-8", "accept": False}]
    standin.switch(invitation_respond="missing")
    r = user.run("invite", "yes", "ws-9")
    assert r.stderr == "error: no invitation to ws-9 for your account (it may have expired or been withdrawn)\n"
    standin.switch(invitation_respond={"status": 500, "json": {"error": "queue 404 overflow"}})
    r = user.run("invite", "accept", "ws-9")
    assert r.stderr == "error: HTTP 500: queue 404 overflow\n"
    for args, error in [(["invitation", "maybe", "ws-1"],
                         "usage: tarn invitation <accept|decline> <workspace-id> (got 'maybe')"),
                        (["invitation", "accept"], "usage: tarn invitation <accept|decline> <workspace-id>")]:
        r = user.run(*args)
        assert (r.returncode, r.stderr) == (1, f"error: {error}\n")


def test_shared(user, standin, tarn):
    r = user.run("shared")
    assert (r.returncode, r.stdout) == (0, "nothing shared with you yet\n")
    standin.switch(shared={
        "invitations": [{"name": "Lab", "workspace_id": "ws-9", "role": "viewer"}],
        "workspaces": [{"workspace_id": "ws-1", "name": "Lab One"}],
        "hosts": [{"id": "h1", "role": "none", "capabilities": {"canCreateMachine": True}},
                  {"id": "h2", "role": "none", "label": "box", "shared_by": "ann", "workspace": "ws-3"},
                  {"id": "h3", "role": "viewer", "capabilities": {"canCreateMachine": True}},
                  {"id": "h4", "capabilities": {"canCreateMachine": "yes"}}]})
    r = user.run("shared")
    assert r.stdout == (
        "Invitations — awaiting your reply:\n"
        "  Lab  (ws-9)  as viewer  from someone\n"
        "  -> tarn invitation accept <workspace-id>   |   tarn invitation decline <workspace-id>\n\n"
        "Workspaces you belong to:\n"
        "WORKSPACE  NAME     ROLE\n"
        "ws-1       Lab One  -\n"
        "\nComputers you may build on:\n"
        "ID  LABEL  YOU CAN                           FROM  WORKSPACE\n"
        "h1  -      create your own machine here      -     -\n"
        "h2  box    nothing (grant is empty)          ann   ws-3\n"
        "h3  -      viewer + create your own machine  -     -\n"
        "h4  -      -                                 -     -\n")

    # Names come from other people and error bodies from the server: a title-setting sequence in
    # one is printed as text, and no raw escape byte reaches the terminal.
    standin.switch(shared={"invitations": [{"name": "Lab", "workspace_id": "ws-9", "role": "viewer",
                                            "invited_by": "eve\x1b]0;x\x07"}]})
    r = user.run("shared")
    assert "  Lab  (ws-9)  as viewer  from eve\\x1b]0;x\\x07\n" in r.stdout and "\x1b" not in r.stdout, r.stdout
    standin.switch(invitation_respond={"status": 500, "json": {"error": "no\x1b]0;x\x07"}})
    r = user.run("invite", "accept", "ws-9")
    assert r.stderr == "error: HTTP 500: no\\x1b]0;x\\x07\n"

    log_in(tarn, standin, typ="agent")
    sent = len(requests(standin))
    r = tarn.run("shared")
    assert r.stderr == ("error: `tarn shared` needs a USER session — this credential is a machine (agent) token. "
                        "Run `tarn login`.\n")
    r = tarn.run("profile", "show")
    assert r.stderr.startswith("error: " + ROSTER_REFUSAL)
    r = tarn.run("invite", "yes", "ws-9")
    assert r.stderr.startswith("error: " + ROSTER_REFUSAL)
    assert len(requests(standin)) == sent


def test_without_a_login(tarn, standin):
    for args, first in [(["profile", "--help"], "tarn profile — your @handle in the user directory"),
                        (["invitation"], "tarn invitation — respond to a workspace invitation"),
                        (["token"], "tarn token — manage scoped agent tokens"),
                        (["perm", "help"], "tarn permission — view/grant/revoke authority"),
                        (["ws"], "tarn workspace — manage workspaces")]:
        r = tarn.run(*args)
        assert (r.returncode, r.stdout.split("\n")[0]) == (0, first), args
    for args in (["token", "list"], ["token", "revoke"], ["profile", "bogus"], ["shared"]):
        r = tarn.run(*args, "--server", standin.url)
        assert (r.returncode, r.stderr) == (1, "error: not logged in — run `tarn login` first\n")
    assert requests(standin) == []


# Run in a private network namespace: an HTTP server on every address of it, 192.0.2.7 (a
# documentation address, here on the namespace's own loopback device) among them; `tarn token
# list` against that address over plain http, then against 127.0.0.1. Prints what each run gave
# and the paths the server was asked for.
IN_NAMESPACE = r"""
import http.server, json, subprocess, sys, threading
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", "192.0.2.7/32", "dev", "lo"], check=True)
asked = []
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        asked.append(self.path)
        body = b'{"tokens": []}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *_):
        pass
server = http.server.ThreadingHTTPServer(("0.0.0.0", 0), Answer)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]
runs = []
for host in ("192.0.2.7", "127.0.0.1"):
    r = subprocess.run([sys.argv[1], "token", "list", "--server", f"http://{host}:{port}"],
                       capture_output=True, text=True, timeout=60)
    runs.append({"code": r.returncode, "out": r.stdout, "err": r.stderr, "asked": list(asked)})
print(json.dumps({"port": port, "runs": runs}))
"""


def test_the_credential_goes_over_plain_http_only_to_loopback(user):
    if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        pytest.skip("private network namespaces are not available here")
    r = subprocess.run(["unshare", "-rn", "/usr/bin/python3", "-c", IN_NAMESPACE, TARN], env=user.env,
                       capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    far, near = got["runs"]
    url = f"http://192.0.2.7:{got['port']}/auth/tokens"
    assert (far["code"], far["out"], far["asked"]) == (1, "", []), far
    assert far["err"] == (f"error: refusing to send this machine's credential to the account server over plain "
                          f"http:// ({url}): use https://, or a loopback address for a local service\n"), far
    assert (near["code"], near["out"], near["asked"]) == (0, "no tokens\n", ["/auth/tokens"]), near
