"""`tarn artifact` against the stand-in's artifact service: help and refusals, the context, and the
catalogue verbs (create, list, get, inspect, delete, commit, discard, files, quota)."""

import json

import pytest

from conftest import logged_in_client
from tokens import unsigned_jwt

USAGE = ("error: usage: tarn artifact <create|list|get|inspect|delete|edit|commit|discard|files|upload|download|"
         "rm-file|presign|quota|zip|perm> (got 'frob')\n")
NOT_LOGGED_IN = "error: not logged in — run `tarn login` first, or pass --token\n"


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, unsigned_jwt(workspace="ws-1"))


def requests(standin, op=None):
    """The artifact requests the stand-in received, or those of one route."""
    return [e for e in standin.journal() if "/artifacts" in e.get("path", "")
            and (op is None or e["path"].endswith("/" + op))]


def test_help_unknown_verbs_and_the_context_come_first(tarn, client, standin, tmp_path):
    pages = [tarn.run(*args) for args in (["art"], ["artifact", "help"], ["artifact", "--help"],
                                          ["art", "-h"], ["artifact", "upload", "x", "--help"])]
    for r in pages:
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        assert r.stdout == pages[0].stdout
    help_text = pages[0].stdout
    assert len(help_text.encode()) == 2794
    assert help_text.startswith("tarn artifact — manage artifacts (files, manifest, permissions, collections)\n\n")
    assert help_text.endswith("`upload --multipart --plan-only` prints the presigned plan.\n")

    r = tarn.run("artifact", "frob")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", USAGE)
    # Verbs are compared exactly.
    assert tarn.run("artifact", "Create").stderr == USAGE.replace("'frob'", "'Create'")

    # No login: the login message, not the verb's usage; a --token does not stand in for it.
    for args in (["get"], ["get", "--token", unsigned_jwt(), "--workspace", "ws-1"], ["upload", "x", "f"]):
        r = tarn.run("artifact", *args)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", NOT_LOGGED_IN), args

    (tmp_path / "agent").mkdir()
    no_claim = logged_in_client(tmp_path / "agent", standin, unsigned_jwt(workspace=None))
    r = no_claim.run("artifact", "list")
    assert (r.returncode, r.stderr) == (1, "error: workspace unknown — pass --workspace <id> (the agent token carries "
                                           "no workspace claim)\n")
    assert requests(standin) == []

    # Logged in, each verb reads its own arguments once the context is known, and refuses before sending.
    own_usage = {
        ("upload", "x"): "usage: tarn artifact upload <id> <local-file> [--path P]",
        ("put", "x"): "usage: tarn artifact upload <id> <local-file> [--path P]",
        ("download", "x"): "usage: tarn artifact download <id> <path> [--output F]",
        ("rm-file", "x"): "usage: tarn artifact rm-file <id> <path>",
        ("presign", "x"): "usage: tarn artifact presign <id> <path> [--method GET|PUT]",
        ("zip",): "usage: tarn artifact zip <id> [--output F] [--version V] [--paths a,b]",
        ("edit", "x"): "nothing to edit — pass --manifest/--manifest-file, --set k=v, --config/--config-set k=v, or --type",
        ("perm", "grant"): "usage: tarn artifact perm grant <id> <principal> <code>",
    }
    for args, message in own_usage.items():
        r = client.run("artifact", *args)
        assert (r.returncode, r.stderr) == (1, f"error: {message}\n"), args
    r = client.run("artifact", "get")
    assert (r.returncode, r.stderr) == (1, "error: usage: tarn artifact get <id>\n")
    assert requests(standin) == []


def test_create_sends_the_body_in_order_and_prints_the_id_alone(client, standin):
    r = client.run("artifact", "create", "notes", "--collection", "--type", "dataset", "--mode", "mutable",
                   "--manifest", '{"b":1,"a":2}')
    assert r.returncode == 0, r.stderr
    made = requests(standin, "create")
    assert len(made) == 1
    assert made[0]["text"] == ('{"alias":"notes","type":"dataset","config":{"is_collection":true,"mode":"mutable"},'
                               '"manifest":{"b":1,"a":2}}')
    id_ = r.stdout.rstrip("\n")
    assert r.stdout == id_ + "\n" and id_
    assert r.stderr == f"# created collection {id_} (alias: notes) in ws-1\n"

    # No scope, no collection flag, no mode: no config at all, and the type falls back.
    r = client.run("art", "new", "--alias", "plain")
    assert r.returncode == 0 and r.stderr.startswith("# created artifact ")
    assert requests(standin, "create")[-1]["text"] == '{"alias":"plain","type":"generic"}'

    r = client.run("artifact", "create", "again", "--collection", "--scope", "team-a", "--visibility", "public",
                   "--parent", "notes", "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(requests(standin, "create")[-1]["text"]) == {
        "alias": "again", "type": "collection", "config": {"is_collection": True, "scope": "team-a"},
        "parent_id": "notes", "visibility": "public"}
    assert json.loads(r.stdout)["alias"] == "again" and r.stderr == ""

    sent = len(requests(standin))
    for args, message in (
            (["--mode", "Mutable"], "invalid --mode 'Mutable' — use 'mutable' (writes land immediately) or "
                                    "'versioned' (stage + commit)"),
            (["--scope", ""], "--scope needs a label (an empty scope would confine nothing)"),
            (["--manifest", "{bad"], "--manifest is not valid JSON: "),
            (["--manifest-file", "/nonexistent/m.json"], "read /nonexistent/m.json: No such file or directory")):
        r = client.run("artifact", "create", "x", *args)
        assert (r.returncode, r.stdout) == (1, ""), args
        assert r.stderr.startswith("error: " + message), r.stderr
    r = client.run("artifact", "create", "taken")
    r = client.run("artifact", "create", "taken")
    assert (r.returncode, r.stderr) == (1, "error: HTTP 409: alias exists\n")
    assert len(requests(standin)) == sent + 2


def test_list_get_inspect_and_the_small_verbs(client, standin, tmp_path):
    r = client.run("artifact", "list")
    assert (r.returncode, r.stdout) == (0, "no artifacts\n")
    r = client.run("artifact", "ls", "--json")
    assert (r.returncode, r.stdout) == (0, "[]\n")

    manifest = tmp_path / "m.json"
    manifest.write_text('{"title": "Notes"}')
    id_ = client.run("artifact", "create", "notes", "--collection", "--manifest-file", str(manifest)).stdout.strip()
    client.run("artifact", "create", "child", "--parent", id_)
    r = client.run("artifact", "list")
    assert r.stdout == ("ID     ALIAS  TYPE        COLL  FILES  VERS\n"
                        f"{id_}  notes  collection  yes   0      0\n"), r.stdout
    r = client.run("artifact", "list", "notes")
    assert r.stdout.splitlines()[1].split()[1:] == ["child", "generic", "-", "0", "0"]

    r = client.run("artifact", "get", f"  {id_} ", "--id", "ignored")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"ID:         {id_}\nAlias:      notes\nType:       collection\nCollection: yes\n"
                        "Files:      0\nVersions:   0\nManifest:   {\"title\":\"Notes\"}\n")
    r = client.run("artifact", "get", "--artifact", "a b/c")
    assert (r.returncode, r.stderr) == (1, "error: HTTP 404: not found\n")
    assert requests(standin, "read")[-1]["raw"].endswith("/ws-1/artifacts/read?artifact_id=a%20b%2Fc")

    # The file listing only adds to the summary: its failure leaves an empty one.
    standin.switch(artifacts_fail={"list_files": {"status": 500, "body": {"error": "listing down"}, "times": 1}})
    r = client.run("artifact", "inspect", id_)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("\nFiles (0, version -):\n  (none)\n"), r.stdout
    r = client.run("artifact", "show", id_, "--json")
    assert list(json.loads(r.stdout)) == ["artifact", "files", "version"]
    assert json.loads(r.stdout)["version"] is None

    r = client.run("artifact", "files", id_)
    assert (r.returncode, r.stdout) == (0, "no files (version -)\n")
    r = client.run("artifact", "commit", id_, "--comment", "first", "--version", "v-one")
    assert (r.returncode, r.stdout) == (0, f"committed {id_} (versions: 1, files: 0)\n")
    assert json.loads(requests(standin, "commit")[-1]["text"]) == {"artifact_id": id_, "comment": "first",
                                                                   "version": "v-one"}
    r = client.run("artifact", "discard", id_)
    assert (r.returncode, r.stdout) == (0, f"discarded staged changes on {id_}\n")
    r = client.run("artifact", "delete", id_)
    assert (r.returncode, r.stderr) == (1, "error: HTTP 409: collection is not empty\n")
    r = client.run("artifact", "rm", "child")
    assert (r.returncode, r.stdout) == (0, f"deleted {r.stdout.split()[1]}\n")
    assert r.stdout.split()[1].startswith("art-")

    r = client.run("artifact", "quota")
    assert r.returncode == 0 and r.stdout.startswith("stored    0 B (0.0% of 10.00 GiB)\n"), r.stdout
    assert requests(standin, "storage_usage")[-1]["text"] == "{}"
    standin.switch(artifacts_usage={"bytes": 2048, "quota_bytes": 0, "reserved": 1, "headroom": 0, "objects": 3})
    r = client.run("artifact", "usage")
    assert r.stdout == ("stored    2.00 KiB (0.0% of 0 B)\n"
                        "reserved  1 B — writes in flight\n"
                        "headroom  0 B\n"
                        "objects   3\n")
