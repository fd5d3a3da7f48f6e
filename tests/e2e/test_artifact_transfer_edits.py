"""`tarn artifact edit` and `perm` against the stand-in's artifact service: patches made on a fresh
read, refusals that send nothing, and grants kept in the order people read them."""

import json

# The logged-in client, its versioned artifact and the journal readers of the transfer tests.
from test_artifact_transfer import art, body, client, requests  # noqa: F401


def test_edit_patches_a_fresh_read_and_refuses_before_sending(client, standin, art, tmp_path):
    assert client.run("artifact", "edit", art, "--manifest", '{"kept":true}').returncode == 0
    standin.reset()
    r = client.run("artifact", "edit", art, "--set", "a=1,b=x")
    assert (r.returncode, r.stdout) == (0, f"edited {art} (manifest keys: 3)\n"), r.stderr
    assert [e["path"].rsplit("/", 1)[1] for e in requests(standin)] == ["read", "edit"]
    assert requests(standin, "edit")[0]["text"] == f'{{"artifact_id":"{art}","manifest":{{"kept":true,"a":1,"b":"x"}}}}'

    (tmp_path / "cfg.json").write_text('{"tier": 2}')
    refusals = [
        (["--manifest", "{}", "--set", "a=1"],
         "--manifest and --set cannot be combined: one replaces the manifest, the other patches it"),
        (["--stage"], "nothing to edit — pass --manifest/--manifest-file, --set k=v, --config/--config-set k=v, or --type"),
        (["--config", "[1]"], "--config must be a JSON object"),
        (["--config-set", "k=@missing.json"], "read missing.json: No such file or directory"),
        (["--set", "a=1", "--set", "oops"], "--set expects key=value (got 'oops')"),
    ]
    for args, message in refusals:
        standin.reset()
        r = client.run("artifact", "edit", art, *args, cwd=tmp_path)
        assert (r.returncode, r.stdout) == (1, ""), args
        assert r.stderr.startswith(f"error: {message}"), (args, r.stderr)
        assert requests(standin, "edit") == [], args

    # --config merges over what is stored; --config-set reads @files; the word counted is config either way.
    r = client.run("artifact", "edit", art, "--config-set", "tier=@cfg.json", "--type", "t", "--stage", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, f"edited {art} (staged — `commit` to apply; config keys: 1)\n"), r.stderr
    assert body(requests(standin, "edit")[-1]) == {"artifact_id": art, "config": {"tier": {"tier": 2}}, "type": "t",
                                                   "stage": True}
    client.run("artifact", "discard", art)
    r = client.run("artifact", "edit", art, "--type", "t", "--stage")
    assert (r.returncode, r.stdout) == (0, f"edited {art} (staged — `commit` to apply; manifest keys: 0)\n"), r.stderr
    assert body(requests(standin, "edit")[-1]) == {"artifact_id": art, "type": "t", "stage": True}
    assert client.run("artifact", "create", "m", "--mode", "mutable").returncode == 0
    r = client.run("artifact", "edit", "m", "--config", '{"scope":"s"}', "--config-set", "ignored=1")
    assert (r.returncode, r.stdout) == (0, "edited m (config keys: 2)\n"), r.stderr
    assert body(requests(standin, "edit")[-1])["config"] == {"mode": "mutable", "scope": "s"}


def test_perm_grants_in_place_and_revokes_moving_the_last(client, standin, art, tarn):
    for principal, code in (("p1", "r"), ("p2", "rw"), ("p3", "*")):
        r = client.run("artifact", "perm", "grant", art, principal, code)
        assert (r.returncode, r.stdout) == (0, f"granted {code} to {principal} on {art}\n"), r.stderr
    r = client.run("artifact", "perm", "revoke", art, "p1")
    assert (r.returncode, r.stdout) == (0, f"revoked p1 on {art}\n")
    assert body(requests(standin, "edit")[-1]) == {"artifact_id": art, "config": {"permissions": {"p3": "*", "p2": "rw"}}}
    r = client.run("artifact", "perm", "list", art)
    assert r.stdout == "PRINCIPAL  CODE  MEANS\np3         *     admin (full)\np2         rw    read+write\n"
    r = client.run("artifact", "perms", "set", art, "p2", "l", "--json")
    assert json.loads(r.stdout) == {"p3": "*", "p2": "l"}

    standin.reset()
    refusals = [
        (["grant", art, "p", "RW"],
         "invalid permission code 'RW' — use one of n/l/r/rw/* (n=none l=list r=read rw=read_write *=admin)"),
        (["grant", art, "p"], "missing permission code — one of n/l/r/rw/* (n=none l=list r=read rw=read_write *=admin)"),
        (["revoke", art, "nobody"], f"principal 'nobody' has no explicit grant on {art}"),
    ]
    for args, message in refusals:
        r = client.run("artifact", "perm", *args)
        assert (r.returncode, r.stderr) == (1, f"error: {message}\n"), args
    assert requests(standin, "edit") == []

    # The sub-verb is judged before the login is looked for.
    r = tarn.run("artifact", "perm", "frob")
    assert (r.returncode, r.stderr) == (1, "error: usage: tarn artifact perm <list|grant|revoke> (got 'frob')\n")
