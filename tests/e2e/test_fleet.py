"""`tarn fleet` from a client state directory logged in to the stand-in, with fake machines beside
it: the entry's help and refusals, `carries` against a local checkout (a published build that is
not a commit id is never handed to git), a fan-out verb whose value reaches the remote shell as one
quoted word, `roll`'s name check, and `record` appending to the deploy ledger."""

import json
import os
import subprocess

from test_machine_remote import client, fake, http_posts  # noqa: F401 (fixtures)


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, check=True).stdout.strip()


def requests(standin):
    return [e for e in standin.journal() if e.get("kind") in ("http", "ws")]


def test_entry_help_and_refusals(client, standin):  # noqa: F811
    r = client.run("fleet")
    assert r.returncode == 0 and r.stdout.startswith("Usage: tarn fleet <subcommand>\n")
    r = client.run("fleet", "roll", "--help")
    assert r.returncode == 0 and r.stdout.startswith("Usage: tarn fleet <subcommand>\n")
    r = client.run("fleet", "record", "--help")
    assert r.returncode == 0 and r.stdout.startswith("tarn fleet record <verb> — append one row")
    assert r.stdout.endswith("moves the directory.\n\n")
    standin.reset()
    cases = [
        (["-m", "box", "status"], "-m"),
        (["roll", "a", "b"], "tarn fleet roll: name at most one machine — got 'a', 'b'.\n"
                             "usage: tarn fleet roll [-m <machine>] [--force] [--json]"),
        (["roll", "-m", "x", "b"], "got 'x', 'b'."),
        (["push-skill", "--force"], "Usage: tarn fleet push-skill <name>"),
        (["record"], "Usage: tarn fleet record <verb> [flags]\n\ntarn fleet record <verb>"),
        (["record", "--want"], "Usage: tarn fleet record <verb> [flags]"),
    ]
    for args, text in cases:
        r = client.run("fleet", *args)
        assert r.returncode == 1 and text in r.stderr, (args, r.stderr)
    assert requests(standin) == []


def test_carries(client, standin, fake, tmp_path):  # noqa: F811
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q")
    for n in ("1", "2"):
        (repo / "f").write_text(n)
        git(repo, "add", "f")
        git(repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", n)
    head, first = git(repo, "rev-parse", "HEAD"), git(repo, "rev-parse", "HEAD~1")

    r = client.run("fleet", "carries", "no-such-ref", cwd=repo)
    assert r.returncode == 2 and "⛔ `no-such-ref` does not resolve in this checkout" in r.stdout
    r = client.run("fleet", "carries", "HEAD", cwd=repo)
    assert r.returncode == 2 and f"NO MACHINES in the roster — nothing was asked about {head[:12]}" in r.stdout

    fake("new", config={"inventory": {"version": "1", "commit": head}})
    r = client.run("fleet", "carries", "HEAD", cwd=repo)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"yes — {head[:12]} contains it" in r.stdout
    assert r.stdout.endswith(f"✅ every one of the 1 machine(s) in the roster is running a build that contains "
                             f"{head[:12]}\n")

    fake("old", config={"inventory": {"version": "1", "commit": first}})
    r = client.run("fleet", "carries", "HEAD", cwd=repo)
    assert r.returncode == 1 and f"NO — {first[:12]} predates it" in r.stdout
    assert "⛔ 1 of 2 machine(s) are running a build that PREDATES" in r.stdout

    fake("odd", config={"inventory": {"version": "1", "commit": "--output=x"}})
    r = client.run("fleet", "carries", "HEAD", cwd=repo)
    assert r.returncode == 2
    odd = next(line for line in r.stdout.splitlines() if line.startswith("odd "))
    assert "UNKNOWN" in odd
    assert "⚠ INCOMPLETE: 1 carry" in r.stdout and "1 COULD NOT BE ASKED" in r.stdout
    assert not (repo / "x").exists() and not os.path.exists(os.path.join(client.home, "x"))


def stub_bin(folder, *names):
    """A PATH folder of stand-in programs that record their arguments (one call per line, as JSON) and
    fail, so a machine's shell never reaches a real `claude` or `tarn` of the machine running the tests."""
    folder.mkdir(exist_ok=True)
    for name in names:
        prog = folder / name
        prog.write_text("#!/usr/bin/python3\nimport json, sys\n"
                        f"open({str(folder / (name + '.args'))!r}, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n"
                        "sys.exit(1)\n")
        prog.chmod(0o755)
    return {"PATH": f"{folder}:/usr/bin:/bin"}


def stub_calls(folder, name):
    path = folder / (name + ".args")
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_fanout_verb_quotes_its_value(client, standin, fake, tmp_path):  # noqa: F811
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    bin_dir = tmp_path / "bin"
    env = stub_bin(bin_dir, "claude", "tarn")
    fake("a", scratch=scratch, env=env)
    fake("b", scratch=scratch, env=env)
    r = client.run("fleet", "upgrade-claude", "-m", "tarnkit-machine-a", "-v", "1; touch $HOME/p")
    assert r.returncode == 1, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["MACHINE", "ID", "LABEL", "STATE", "DETAIL"]
    assert lines[1].startswith("tarnkit-machine-a ") and " FAIL " in lines[1]
    assert r.stdout.endswith("\n0/1 machines upgraded.\n")
    assert stub_calls(bin_dir, "claude") == [["install", "1; touch $HOME/p"], ["update"]]
    assert not (scratch / "p").exists()

    r = client.run("fleet", "push-skill", "x'; touch $HOME/q; '", "-m", "nothing-here")
    assert r.returncode == 1 and "no machine matching 'nothing-here' — `tarn fleet status` lists them" in r.stderr
    r = client.run("fleet", "push-skill", "x'; touch $HOME/q; '", "-m", "tarnkit-machine-a")
    assert r.returncode == 1, r.stdout + r.stderr
    assert stub_calls(bin_dir, "tarn") == [["skills", "install", "x'; touch $HOME/q; '", "--force"]]
    assert not (scratch / "q").exists()


def test_roll(client, standin, fake):  # noqa: F811
    fake("a", script={"getMachineInfo": [{"result": {"machineId": "m-a", "metadata": {"displayName": "Alpha"}}}],
                      "upgradeConnector": [{"result": {"from": "abc"}}]})
    fake("b", script={"getMachineInfo": [{"result": {"machineId": "m-b"}}],
                      "upgradeConnector": [{"error": "'upgradeConnector' is not available in this build"}]})
    r = client.run("fleet", "roll", "--force")
    assert r.returncode == 1, r.stderr
    assert "Alpha" in r.stdout and "started" in r.stdout and "refused" in r.stdout
    assert "\n1 started · 1 refused · 0 did not answer, of 2 machine(s).\n" in r.stdout
    assert http_posts(standin, "/tarnkit-machine-a/upgradeConnector") == [[{"force": True}]]
    r = client.run("fleet", "roll", "tarnkit-machine-a", "--json")
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert report["total"] == 1 and [m["outcome"] for m in report["machines"]] == ["started"], report


def test_upgrade_tarn_rolls_every_machine_through_the_signed_update(client, standin, fake):  # noqa: F811
    for name in ("a", "b"):
        fake(name, script={"getMachineInfo": [{"result": {"machineId": f"m-{name}"}}],
                           "upgradeConnector": [{"result": {"from": "1.0"}}]})
    r = client.run("fleet", "upgrade-tarn")
    assert r.returncode == 0, r.stderr
    assert "\n2 started · 0 refused · 0 did not answer, of 2 machine(s).\n" in r.stdout
    for name in ("a", "b"):
        assert http_posts(standin, f"/tarnkit-machine-{name}/upgradeConnector") == [[{"force": True}]]
    assert "install.sh" not in json.dumps(standin.journal())


def test_ensure_without_a_binary_takes_the_signed_update(client, standin, fake, tmp_path):  # noqa: F811
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    claude = bin_dir / "claude"
    claude.write_text(f"#!/bin/sh\necho \"$*\" >> {bin_dir}/claude.args\n")
    claude.chmod(0o755)
    for name in ("a", "b"):
        fake(name, script={"getMachineInfo": [{"result": {"machineId": f"m-{name}"}}],
                           "upgradeConnector": [{"result": {"from": "1.0"}}]},
             env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    r = client.run("fleet", "ensure", "-v", "2.0", "-m", "tarnkit-machine-a", timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert http_posts(standin, "/tarnkit-machine-a/upgradeConnector") == [[{"force": True}]]
    assert http_posts(standin, "/tarnkit-machine-b/upgradeConnector") == []
    assert (bin_dir / "claude.args").read_text().splitlines()[0] == "install 2.0"
    order = ["phase 1/2 — installing (connector + claude)", "tarnkit-machine-a: upgrade started (from 1.0)",
             "waiting for daemons to come back…", "phase 2/2 — syncing each machine's own skill family",
             "end state:"]
    at = [r.stdout.find(s) for s in order]
    assert -1 not in at and at == sorted(at), r.stdout
    assert "install.sh" not in json.dumps(standin.journal())


def test_record(client, tmp_path):  # noqa: F811
    ledger = tmp_path / "l"
    env = {"TARN_DEPLOY_LEDGER": str(ledger), "TARNKIT_SESSION_ID": None, "QUARN_SESSION_ID": None,
           "QUARN_SESSION_HANDLE": None, "USER": "op"}
    r = client.run("fleet", "record", "daemon-live", "--want", "0123456789abcdef", "--detail", "a\tb", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"ledger: wrote 'daemon-live' to {ledger}\n  attrib=unattributed — no "
                               "TARNKIT_SESSION_ID in the environment, so who=op is a\n")
    lines = ledger.read_text().splitlines()
    assert len(lines) == 2 and lines[0].split("\t")[3] == "ledger-epoch"
    row = lines[1].split("\t")
    assert row[1:] == ["op", "0123456", "daemon-live", "from=unknown dir=unchecked(not asserted by the caller) "
                       "attrib=unattributed | a b", ""]
    r = client.run("fleet", "record", "daemon-rolled-back", "--from", "fedcba9876", "--dir",
                   env=dict(env, TARNKIT_SESSION_ID="s1"))
    assert r.returncode == 0 and r.stdout == f"ledger: wrote 'daemon-rolled-back' to {ledger}\n"
    lines = ledger.read_text().splitlines()
    assert len(lines) == 3
    assert lines[2].split("\t")[1:] == ["s1", lines[2].split("\t")[2], "daemon-rolled-back",
                                        "from=fedcba9 dir=unchecked(not asserted by the caller) | ", "s1"]
    r = client.run("fleet", "record", "x", env=dict(env, TARN_DEPLOY_LEDGER=""))
    assert r.returncode == 0 and r.stdout.startswith("ledger: disabled")


def test_status(client, standin, fake, tmp_path):  # noqa: F811
    r = client.run("fleet", "status")
    assert r.returncode == 0 and r.stdout == "No machines found.\n"
    # The version probes meet stand-ins that fail, whatever this machine has installed.
    env = stub_bin(tmp_path / "bin", "claude", "tarn")
    fake("a", env=env, script={"getMachineInfo": [{"result": {"machineId": "m-a", "daemonState": {"status": "running"},
                                                     "metadata": {"displayName": "Alpha",
                                                                  "credentialExpiresInS": 90000}}}],
                      "getUpdateState": [{"result": {"pinnedKeys": ["k"]}}]})
    fake("a-rescue", env=env, script={"getMachineInfo": [{"result": {"machineId": "m-a"}}]})
    fake("b", env=env, script={"getMachineInfo": [{"result": {"machineId": "m-b"}}],
                      "getUpdateState": [{"result": {"pinnedKeys": [], "stranded": {
                          "cause": "key-mismatch", "detail": "pins an old key", "remedy": "swap it"}}}]})
    fake("pi", env=env, script={"getMachineInfo": [{"result": {"machineId": "m-pi",
                                                      "metadata": {"kind": "do-pi", "version": "9.9"}}}]})
    r = client.run("fleet", "status", env={"COLUMNS": "500", "PATH": "/usr/bin:/bin"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["MACHINE", "ID", "LABEL", "CLAUDE", "TARNKIT", "UPDATE", "CRED", "SKILLS",
                                "CLAUDE-AUTH", "STATUS"]
    a = next(line for line in lines if line.startswith("m-a "))
    assert a.split()[1:6] == ["Alpha", "unknown", "unknown", "ok", "1d"]
    assert a.endswith("running · rescue door OPEN")
    b = next(line for line in lines if line.startswith("m-b "))
    assert "STRANDED (key-mismatch)" in b
    pi = next(line for line in lines if line.startswith("m-pi "))
    assert pi.split()[2:5] == ["n/a", "9.9", "n/a"]
    assert "\n3 machine(s).\n" in r.stdout
    assert "STRANDED = 1 machine above is off the release plane" in r.stdout
    assert "n/a = this machine has no host-level shell" in r.stdout
    assert "  m-b: pins an old key\n  m-b: REMEDY: swap it\n" in r.stdout
