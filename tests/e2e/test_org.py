"""`tarn org`: the organisations a user is in, read from the mesh stand-in with the stored login, and
the console stand-in (an address of its own) reached with its administrator token only. Every
request is read back from the stand-ins' journals, bodies byte for byte."""

import json
import os
import threading

import pytest

from conftest import logged_in_client
from harness import StandinProcess

TOKEN = "tok9"


@pytest.fixture
def mesh():
    s = StandinProcess()
    yield s
    s.stop()


@pytest.fixture
def console():
    c = StandinProcess(args=["--routes", "console"], switches={"admin_token": TOKEN})
    yield c
    c.stop()


@pytest.fixture
def client(tmp_path, mesh):
    return logged_in_client(tmp_path, mesh, "user-token")


def calls(standin, prefix):
    return [e for e in standin.journal() if e.get("kind") == "http" and e.get("path", "").startswith(prefix)]


def bearer_of(entry):
    return next((v for k, v in entry["headers"] if k.lower() == "authorization"), None)


def help_text(client):
    r = client.run("org", "help")
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_list_reads_rows_with_their_fallbacks_and_json(client, mesh):
    mesh.switch(orgs=[
        {"slug": "acme", "display_name": "Acme Corp", "role": "owner"},
        {"slug": "beta", "displayName": "Beta Labs"},
        {"slug": "gamma", "display_name": None, "displayName": "ignored", "role": "admin"},
        {"display_name": "No Slug"},
        {"slug": "a-slug-longer-than-twenty-four", "display_name": "Long"},
    ])
    r = client.run("org", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("acme                     Acme Corp  (owner)\n"
                        "beta                     Beta Labs  (member)\n"
                        "gamma                    gamma  (admin)\n"
                        "?                        No Slug  (member)\n"
                        "a-slug-longer-than-twenty-four Long  (member)\n")
    listed = calls(mesh, "/auth/orgs/list")
    assert len(listed) == 1 and listed[0]["method"] == "POST" and json.loads(listed[0]["text"]) == {}
    assert bearer_of(listed[0]) == "Bearer user-token"

    r = client.run("orgs", "list", "--json")
    assert r.returncode == 0 and r.stdout.count("\n") == 1
    assert json.loads(r.stdout)["orgs"][0] == {"slug": "acme", "display_name": "Acme Corp", "role": "owner"}
    assert "\n " not in r.stdout and r.stdout.startswith('{"orgs":[')

    mesh.switch(orgs_list={})
    r = client.run("org", "ls")
    assert r.stdout == ("you are not a member of any organization\n"
                        "an organization is created in the app, under Settings -> Organizations\n")
    assert client.run("org", "ls", "--json").stdout == '{"orgs":[]}\n'


def test_show_sends_the_slug_as_typed_and_prints_the_org(client, mesh):
    mesh.switch(org_docs={"Acme": {"slug": "acme", "provider": {"kind": "os-user"}}})
    r = client.run("org", "show", "Acme")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"slug": "acme", "provider": {"kind": "os-user"}}
    assert r.stdout.startswith('{\n  "slug"')
    assert calls(mesh, "/auth/orgs/get")[0]["text"] == '{"slug":"Acme"}'

    mesh.switch(orgs_get={"slug": "bare"})
    r = client.run("org", "get", "x", "--json")
    assert r.stdout == '{"slug":"bare"}\n'

    for words in (["show"], ["show", ""]):
        r = client.run("org", *words)
        assert r.returncode == 1 and "usage: tarn org show <slug>" in r.stderr

    mesh.switch(orgs_get={"status": 404, "json": {"error": "no such organization"}})
    r = client.run("org", "show", "nope")
    assert r.returncode == 1
    assert "`orgs/get` failed: HTTP 404: no such organization" in r.stderr


def test_logged_out_sends_nothing(tarn, mesh):
    r = tarn.run("org", "list")
    assert r.returncode == 1 and "not logged in — run `tarn login` first" in r.stderr
    assert calls(mesh, "/") == []


def test_help_refusals_and_unknown_verbs(client, mesh):
    page = help_text(client)
    assert page.startswith("tarn org — organizations, and which of them an LLM mount is reserved for\n")
    assert "  --console <url>       default https://" in page and page.endswith("explains why.\n")
    for words in ([], ["--help"], ["-h"]):
        r = client.run("org", *words)
        assert r.returncode == 0 and r.stdout == page, words
    assert client.run("orgs").stdout == page

    for verb in ("invite", "bind", "create", "remove-member"):
        r = client.run("org", verb, "someone")
        assert r.returncode == 1
        assert f"error: `tarn org {verb}` does not exist, and will not:" in r.stderr
        assert "PASSKEY STEP-UP" in r.stderr and "tarn org llm bind <mount> --org <slug>" in r.stderr

    r = client.run("org", "frob")
    assert r.returncode == 1
    assert r.stderr == f"error: unknown command `tarn org frob`.\n\n{page}\n"
    assert calls(mesh, "/") == []


def console_env(console, token=TOKEN):
    # Trailing slashes on the base name the same URLs as without them.
    return {"CONSOLE_ADMIN_TOKEN": token, "TARN_CONSOLE_URL": console.url + "//"}


def test_llm_list_asks_the_console_with_its_own_token(client, mesh, console):
    r = client.run("org", "llm", "list", env={"CONSOLE_ADMIN_TOKEN": None, "TARN_CONSOLE_URL": console.url})
    assert r.returncode == 1
    assert "no console admin credential: set CONSOLE_ADMIN_TOKEN (or pass --admin-token)." in r.stderr
    assert calls(console, "/") == []

    console.switch(mounts=[
        {"mount": "m1", "label": "Claude (team)"},
        {"mount": "a-mount-name-over-twenty", "access": "acme only", "command": "tarn x", "org": "acme"},
        {"label": "no name", "access": "anyone", "command": ""},
    ])
    r = client.run("org", "llm", env=console_env(console))
    assert r.returncode == 0, r.stderr
    pad = " " * 21
    assert r.stdout == (
        "m1                   Claude (team)\n"
        f"{pad}(this console said nothing about who may use it)\n"
        "a-mount-name-over-twenty a-mount-name-over-twenty\n"
        f"{pad}acme only\n"
        f"{pad}$ tarn x\n"
        "?                    no name\n"
        f"{pad}anyone\n")
    (got,) = calls(console, "/llm-mounts")
    assert got["method"] == "GET" and bearer_of(got) == "Bearer tok9" and got["path"] == "/llm-mounts"
    assert calls(mesh, "/") == [], "the console's token never goes to the mesh"

    r = client.run("org", "llm", "ls", "--json", "--admin-token", "", env=console_env(console))
    assert r.returncode == 0 and r.stdout.startswith('{"mounts":[{"mount":"m1"') and r.stdout.count("\n") == 1

    r = client.run("org", "llm", "list", "--admin-token", "wrong", "--console", console.url, env={"CONSOLE_ADMIN_TOKEN": None})
    assert r.returncode == 1
    assert f"error: GET {console.url}/llm-mounts failed: HTTP 403: forbidden: operator surface" in r.stderr
    assert "wrong" not in r.stderr

    r = client.run("org", "llm", "frob", env=console_env(console))
    assert r.returncode == 1 and "unknown command `tarn org llm frob` — expected list, bind or unbind" in r.stderr


def test_llm_bind_and_unbind_bodies(client, console):
    env = console_env(console)
    r = client.run("org", "llm", "bind", "m1", "--org", "Acme", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("`m1` is now reserved for the `Acme` organization\n"
                        "every caller outside it is refused by the proxy, with a sentence naming the org\n")
    for verb in ("unbind", "open"):
        r = client.run("org", "llm", verb, "m1", "--org", "acme", "--by", "me", env=env)
        assert r.returncode == 0, r.stderr
        assert r.stdout == ("⚠ `m1` is now OPEN TO EVERYONE — it is bound to no organization, so any caller\n"
                            "  this console authorises can use it.\n")
    bodies = [e["text"] for e in calls(console, "/llm-mounts")]
    assert bodies == ['{"mount":"m1","org":"Acme"}', '{"mount":"m1","org":null}', '{"mount":"m1","org":null}']

    for words, message in ((["bind", "m1"], "which organization? pass --org <slug>"),
                           (["bind"], "usage: tarn org llm bind <mount> --org <slug>"),
                           (["unbind"], "usage: tarn org llm unbind <mount>")):
        r = client.run("org", "llm", *words, env=env)
        assert r.returncode == 1 and message in r.stderr, words
    assert len(calls(console, "/llm-mounts")) == 3

    r = client.run("org", "llm", "bind", "nope", "--org", "acme", env=env)
    assert r.returncode == 1 and "failed: HTTP 404: no such mount" in r.stderr


def test_admin_token_leaves_the_process_arguments_while_the_request_waits(client, console):
    console.switch(hold=True)
    p = client.start("org", "llm", "list", "--admin-token", TOKEN, "--console", console.url)
    arrived = {}

    def wait_for_arrival():
        arrived["line"] = console.proc.stdout.readline()

    t = threading.Thread(target=wait_for_arrival, daemon=True)
    t.start()
    t.join(120)
    try:
        assert json.loads(arrived["line"]) == {"held": "/llm-mounts"}
        with open(f"/proc/{p.pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
        assert TOKEN.encode() not in b"\0".join(words)
        assert words[words.index(b"--admin-token") + 1] == b"x" * len(TOKEN)
        (held,) = calls(console, "/llm-mounts")
        assert bearer_of(held) == "Bearer tok9", "the request still carries the token"
    finally:
        console._control("POST", "/_standin/console/release", {})
        out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert out.startswith("m1 ")


def policy_bodies(console):
    return [e["text"] for e in calls(console, "/org-policy") if e["method"] == "POST"]


def test_policy_changes_send_their_members_in_order(client, console):
    env = console_env(console)
    cases = [
        (["set-default", "--org", " Acme ", "--runtime", "Codex", "--mount", "m1", "--by", " "],
         '{"org":"acme","runtime":"Codex","mount":"m1"}',
         "a member of `acme` running `Codex` is now served `m1` by default\n"),
        (["clear-default", "--org", "acme", "--runtime", " pi ", "--mount", "ignored", "--by", " ops "],
         '{"org":"acme","runtime":"pi","mount":null,"by":"ops"}', "`acme` no longer defaults `pi` to any source\n"),
        (["set-guardian", "--org", "ACME", "--backend", "g1"], '{"org":"acme","backend":"g1"}',
         "guarded channels in `acme` are now decided by `g1`\n"),
        (["clear-guardian", "--org", "acme", "--backend", "g1"], '{"org":"acme","backend":null}',
         "`acme` selects no guardian backend of its own any more\n"),
        (["clear-prefix", "--org", "acme"], '{"org":"acme","prefix":null}',
         "`acme` imposes NO organization-wide clause any more\n"),
    ]
    for words, body, first_line in cases:
        console.reset()
        r = client.run("org", "policy", *words, env=env)
        assert r.returncode == 0, (words, r.stderr)
        assert r.stdout.startswith(first_line), words
        assert policy_bodies(console) == [body], words

    console.switch(policy_refuse="mount m9 is not one acme may use")
    r = client.run("org", "policy", "set-default", "--org", "acme", "--runtime", "codex", "--mount", "m9", env=env)
    assert r.returncode == 1 and r.stdout == ""
    assert (f"error: POST {console.url}/org-policy failed: HTTP 409: mount m9 is not one acme may use"
            in r.stderr)


def test_policy_missing_values_fail_first_in_order_and_send_nothing(client, console):
    env = console_env(console)
    cases = [
        (["set-default"], "which organization? pass --org <slug>"),
        (["set-default", "--org", "   ", "--runtime", "codex"], "which organization?"),
        (["set-default", "--org", "acme"], "which agent runtime? pass --runtime <claude|codex|gemini|pi>"),
        (["set-default", "--org", "acme", "--runtime", "codex"], "which LLM source? pass --mount <mount>"),
        (["set-guardian", "--org", "acme"], "which guardian backend? pass --backend <id>."),
        (["set-prefix", "--org", "acme"], "where is the clause? pass --file <path>"),
        (["set-prefix", "--org", "acme", "--file", "/nonexistent/clause"], "could not read `/nonexistent/clause`:"),
    ]
    for words, message in cases:
        r = client.run("org", "policy", *words, env=env)
        assert r.returncode == 1 and message in r.stderr, (words, r.stderr)
    for clause in ("", "\n\n  \n"):
        r = client.run("org", "policy", "set-prefix", "--org", "acme", "--file", "-", env=env, input=clause)
        assert r.returncode == 1
        assert r.stderr == ("error: `-` is empty, so there is no clause to impose. An empty prefix is not the same as "
                            "no prefix: it would render as a policy that is in force. Use `tarn org policy "
                            "clear-prefix --org acme` to remove the clause instead.\n")
    assert calls(console, "/") == []


def test_policy_set_prefix_sends_the_clause_as_read(client, console, tmp_path):
    env = console_env(console)
    clause = tmp_path / "clause.txt"
    clause.write_text("abc\n")
    r = client.run("org", "policy", "set-prefix", "--org", "acme", "--file", str(clause), env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"every contract compiled for a guarded channel in `acme` is now prepended with 4 characters from `{clause}`\n"
    assert policy_bodies(console) == ['{"org":"acme","prefix":"abc\\n"}']

    console.switch(prefix_validated=False, prefix_note="no compiler on this console")
    r = client.run("org", "policy", "set-prefix", "--org", "acme", "--file", "-", env=env, input="é ok")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("every contract compiled for a guarded channel in `acme` is now prepended with 4 characters from `-`\n"
                        "⚠ nothing checked that it compiles — it is stored, and unverified\n"
                        "  no compiler on this console\n")

    # A FIFO is not a clause file: it is refused instead of waiting for a writer.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    r = client.run("org", "policy", "set-prefix", "--org", "acme", "--file", str(fifo), env=env)
    assert r.returncode == 1 and f"could not read `{fifo}`:" in r.stderr


def test_policy_list_help_and_unknown(client, console):
    env = console_env(console)
    console.switch(policies=[
        {"org": "acme", "defaults": [{"runtime": "codex", "sentence": "m1 serves codex", "command": "tarn a"},
                                     {"sentence": 3}],
         "guardianCommand": "shown only under a sentence", "prefixSentence": "a clause is set",
         "prefixCommand": "", "updatedBy": "ops"},
        {"org": "beta", "guardianSentence": "g1 decides", "guardianCommand": "tarn g", "updatedAt": 5},
        {"org": "gamma"},
    ])
    r = client.run("org", "policy", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("acme\n"
                        "  codex      m1 serves codex\n"
                        "             $ tarn a\n"
                        "  ?          (this console said nothing)\n"
                        "  clause     a clause is set\n"
                        "             last changed by ops\n"
                        "\n"
                        "beta\n"
                        "  guardian   g1 decides\n"
                        "             $ tarn g\n"
                        "             nobody is recorded as having changed this\n"
                        "\n"
                        "gamma\n"
                        "\n")
    console.reset()
    r = client.run("org", "policy", "show", "--org", " Acme Corp ", "--json", env=env)
    assert r.returncode == 0 and r.stdout == '{"orgs":[]}\n'
    assert console._control("GET", "/_standin/console/asked")[-1] == "/org-policy?org=acme%20corp"
    r = client.run("org", "policy", "ls", "--org", "acme", env=env)
    assert r.stdout.startswith("acme\n  codex")

    page = client.run("org", "policy", "help").stdout
    assert page.startswith("tarn org policy — what an ORGANIZATION decides for its own members (asks the CONSOLE)\n")
    assert page.endswith("this command reports its answer verbatim.\n")
    assert client.run("org", "policy", "--help").stdout == page
    r = client.run("org", "policy", "-h")
    assert r.returncode == 1 and r.stderr == f"error: unknown command `tarn org policy -h`.\n\n{page}\n"


def mount_help(client):
    r = client.run("org", "mount", "help")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("tarn org mount — what an ORGANIZATION holds (docs/design/org-mounts.md)\n")
    assert r.stdout.endswith("Both spellings reach the same route.\n")
    return r.stdout


def test_mount_doors_reach_the_same_console_routes(client, console):
    env = console_env(console)
    page = mount_help(client)
    r = client.run("org", "mount", env=env)
    assert r.returncode == 1 and r.stdout == page and r.stderr == "error: which kind? see the list above\n"

    cases = [
        (["mount", "guardian", "g2", "--org", "acme", "--backend", "g1"], "/org-policy", '{"org":"acme","backend":"g2"}'),
        (["unmount", "guardian", "ignored", "--org", "acme"], "/org-policy", '{"org":"acme","backend":null}'),
        (["mount", "llm", "m1", "--org", "Acme"], "/llm-mounts", '{"mount":"m1","org":"Acme"}'),
        (["unmount", "llm", "m1"], "/llm-mounts", '{"mount":"m1","org":null}'),
    ]
    for words, path, body in cases:
        console.reset()
        r = client.run("org", *words, env=env)
        assert r.returncode == 0, (words, r.stderr)
        assert [e["text"] for e in calls(console, path)] == [body], words

    console.reset()
    refusals = [
        (["unmount", "guardian"], "error: which organization? pass --org <slug>"),
        (["unmount", "llm"], "error: usage: tarn org unmount llm <mount> --org <slug>   (`tarn org llm list` shows the mounts)"),
        (["mount", "guardian"], "error: usage: tarn org mount guardian <backend> --org <slug>"),
        (["mount", "machine", "x"], "error: `tarn org mount host` does not exist, and the reason is a decision rather than a gap."),
        (["unmount", "provider"], "error: `tarn org unmount host` does not exist"),
        (["mount", "skill"], "error: usage: tarn org mount collection <slug>   (`tarn collection list` shows yours)"),
        (["mount", "idp", "x"], "error: `tarn org mount sso` does not exist: SSO is DESIGNED and deliberately not built"),
    ]
    for words, start in refusals:
        r = client.run("org", *words, env=env)
        assert r.returncode == 1 and r.stderr.startswith(start), (words, r.stderr)

    r = client.run("org", "unmount", "collection", "notes", env=env)
    assert r.returncode == 1
    assert r.stderr.startswith("error: `tarn org unmount collection notes` is deliberately not a thing")
    # The title, the three audiences and the read-first hint each name it.
    assert r.stderr.count("notes") == 5 and "tarn collection visibility notes public" in r.stderr

    r = client.run("org", "mount", "disk", "x", env=env)
    assert r.returncode == 1 and r.stderr == f"error: unknown kind `disk`.\n\n{page}\n"
    assert calls(console, "/") == []


def test_mount_collection_is_the_collection_visibility_command(tarn):
    # Logged out, so the collection command's own refusal is what comes back, unchanged.
    direct = tarn.run("collection", "visibility", "lab-notes", "org")
    r = tarn.run("org", "mount", "collection", "lab-notes")
    assert (r.returncode, r.stdout, r.stderr) == (direct.returncode, direct.stdout, direct.stderr)


def test_mounts_view_keeps_a_source_that_could_not_be_asked(client, mesh, console):
    mesh.switch(org_docs={"acme": {"slug": "acme", "provider": {"host": "box-1"}}})
    r = client.run("org", "mounts", "--org", " ACME ", env={"CONSOLE_ADMIN_TOKEN": None, "TARN_CONSOLE_URL": console.url})
    assert r.returncode == 0, r.stderr
    missing = ("⚠ could not ask the console — no console admin credential: set CONSOLE_ADMIN_TOKEN (or pass "
               "--admin-token). This is the console's own ADMIN_TOKEN, not your mesh login — `/llm-mounts` is an "
               "operator surface and answers 403 to anything else.")
    assert r.stdout == ("acme\n"
                        '  provider    {"host":"box-1"}\n'
                        f"  llm         {missing}\n"
                        f"  guardian    {missing}\n"
                        "  not asked   host · collection · sso are not asked here — `tarn org mount --help` says why\n")
    assert calls(console, "/") == []
    assert calls(mesh, "/auth/orgs/get")[0]["text"] == '{"slug":"acme"}'

    r = client.run("org", "mounts", "--org", "acme", "--json", env={"CONSOLE_ADMIN_TOKEN": None})
    assert r.returncode == 0 and r.stdout.count("\n") == 1
    assert r.stdout.startswith('{"org":"acme","mesh":{"org":{"slug":"acme","provider":{"host":"box-1"}}},"llm":{"error":')
    got = json.loads(r.stdout)
    assert list(got) == ["org", "mesh", "llm", "policy"] and list(got["policy"]) == ["error"]

    # The mesh down, the console answering: a reserved mount matched without regard to case.
    mesh.switch(orgs_get={"status": 503, "json": {"error": "mesh is resting"}})
    console.switch(mounts=[{"mount": "m1", "label": "Claude", "org": "ACME"}, {"mount": "m2", "org": "beta"}],
                   policies=[{"org": "acme", "guardianSentence": "g1 decides"}])
    env = console_env(console)
    r = client.run("org", "mounts", "--org", "acme", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1:5] == [
        "  provider    ⚠ could not ask the mesh — `orgs/get` failed: HTTP 503: mesh is resting",
        "  llm         m1  (Claude)",
        "  guardian    g1 decides",
        "  clause      ⚠ the console said nothing about this",
    ]
    got = json.loads(client.run("org", "mounts", "--org", "acme", "--json", env=env).stdout)
    assert got["mesh"] == {"error": "`orgs/get` failed: HTTP 503: mesh is resting"}
    assert got["llm"]["mounts"][0]["mount"] == "m1" and got["policy"]["orgs"][0]["org"] == "acme"

    console.switch(policies=[])
    r = client.run("org", "mounts", "--org", "gamma", env=env)
    assert r.stdout.splitlines()[2:5] == [
        "  llm         no inference account is reserved for this organization",
        "              $ tarn org mount llm <mount> --org gamma",
        "  guardian    ⚠ the console answered without a row for this organization",
    ]

    r = client.run("org", "mounts", "acme", env=env)
    assert r.returncode == 1 and "which organization? pass --org <slug>" in r.stderr
