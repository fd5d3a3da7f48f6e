"""`tarn provider` sharing and policy verbs: org, map, label, containers, egress, idle-timeout and
invite. The re-apply of an egress policy runs on a throwaway host (tests/standins/hostroot) over
real tenant accounts made by the privileged helper."""

import base64
import json
import os
import pwd
import re

import pytest

from conftest import TARN
from test_host_helper import host  # noqa: F401 (`host` is the module's throwaway host)
from test_provider import config, plant, row, stored
from tokens import unsigned_jwt

TARN = os.path.abspath(TARN)
RESERVED = {"root", "daemon", "bin", "sys", "sudo", "admin", "nobody"}


def ok(r):
    assert r.returncode == 0, r.stderr
    return r.stdout


def refused(r):
    assert r.returncode == 1, r.stdout
    return r.stderr


def login(home, workspace="ws1"):
    with open(os.path.join(str(home), "credentials.json"), "w") as f:
        json.dump({"server": "https://vexil.test", "token": unsigned_jwt(workspace=workspace)}, f)


def test_org_label_and_idle_timeout_change_one_member(tarn):
    plant(tarn.home, config(True, "os-user", label="Den", idleTimeoutSec=600, mappings={"u9": "x"}))
    before = stored(tarn.home)

    assert ok(tarn.run("provider", "org", " @@Acme ")) == (
        "Shared with the acme organization.\n"
        "Members of that organization — as the mesh attests them, not as this box records them —\n"
        "may now create their own machine here. Nobody else may.\n")
    assert stored(tarn.home) == dict(before, org="acme")
    for word in ("@", "  "):
        assert refused(tarn.run("provider", "org", word)) == (
            "error: `tarn provider org` needs an organization slug, or `--none` to stop sharing\n")
    assert stored(tarn.home) == dict(before, org="acme")
    # An empty word shows, like none.
    for words in ([], [""]):
        assert ok(tarn.run("provider", "org", *words)) == (
            "Shared with the acme organization — its members may create machines here.\n"
            "Stop sharing:  tarn provider org --none\n")
    assert ok(tarn.run("provider", "org", "acme", "--none")).startswith(
        "No longer shared. Existing machines on this computer keep running;\n"
        "nobody new can create one. Remove one with `tarn provider remove <workspace>`.\n")
    assert stored(tarn.home) == before
    assert ok(tarn.run("provider", "org")).startswith("Not shared. This computer is yours alone;")

    assert ok(tarn.run("provider", "label")) == "Den\n"
    assert ok(tarn.run("provider", "label", "Attic  box")) == "Label: Attic  box\n"
    # A label is someone's text on one line: a line feed in it is escaped like any control character.
    assert ok(tarn.run("provider", "label", "Attic\nFAKE: line")) == "Label: Attic\\nFAKE: line\n"
    assert ok(tarn.run("provider", "label")) == "Attic\\nFAKE: line\n"
    assert ok(tarn.run("provider", "label", "Attic  box")) == "Label: Attic  box\n"
    assert stored(tarn.home) == dict(before, label="Attic  box")

    assert ok(tarn.run("provider", "idle-timeout")) == "10 minutes\n"
    for word, err in (("4", "minimum 5 minutes — a shorter timeout stops machines people are still using"),
                      ("five", "usage: tarn provider idle-timeout <minutes>|off"),
                      ("-5", "usage: tarn provider idle-timeout <minutes>|off"),
                      ("999999999999999999999", "usage: tarn provider idle-timeout <minutes>|off")):
        assert refused(tarn.run("provider", "idle-timeout", word)) == f"error: {err}\n", word
    assert stored(tarn.home)["idleTimeoutSec"] == 600
    assert ok(tarn.run("provider", "idle-timeout", "5")) == (
        "Machines hosted here stop after 5 minutes idle, and restart when opened.\n"
        "Takes effect for each machine the next time it starts (`tarn provider list` to see them).\n")
    assert stored(tarn.home) == dict(before, label="Attic  box", idleTimeoutSec=300)
    assert ok(tarn.run("provider", "idle-timeout", "off")) == "Idle-stop is OFF. Machines hosted here keep running.\n"
    assert stored(tarn.home)["idleTimeoutSec"] == 0
    assert ok(tarn.run("provider", "idle-timeout")) == "off — machines hosted here keep running until stopped\n"

    # A configuration that cannot be read is never written over by a setting.
    plant(tarn.home, "{broken")
    assert tarn.run("provider", "org", "acme").returncode == 1
    assert open(os.path.join(tarn.home, "host", "config.json")).read() == "{broken"


def existing_account():
    """An account this computer has that the account-name rules accept and that no helper list names."""
    for p in pwd.getpwall():
        if p.pw_name not in RESERVED and re.fullmatch(r"[a-z_][a-z0-9_-]{0,30}", p.pw_name) and \
                not p.pw_name.startswith("tarnkit-"):
            return p.pw_name
    pytest.skip("no usable account on this computer")


def test_map_binds_only_accounts_that_exist(tarn):
    plant(tarn.home, config(True))
    before = stored(tarn.home)
    assert ok(tarn.run("provider", "map")) == (
        "No mappings. Bind a Vexil user to an existing account:\n"
        "  tarn provider map <vexil-user-id> <existing-unix-account>\n")
    assert refused(tarn.run("provider", "map", "u2", "nosuch")) == (
        "error: no such account nosuch on this box (create it first, or omit it to let the host make a "
        "`tarnkit-*` account)\n")
    assert refused(tarn.run("provider", "map", "u2", "root")) == (
        'error: refusing to use the reserved account "root"\n')
    assert refused(tarn.run("provider", "map", "u2", "Bad;name")).startswith("error: ")
    assert stored(tarn.home) == before

    account = existing_account()
    out = ok(tarn.run("provider", "map", "u2", account))
    assert out.startswith(f"u2 → {account}.\nThis binds the account only. Sharing is `tarn provider org <slug>`.\n")
    if not os.path.exists("/etc/tarn/hostd-accounts"):
        assert out.endswith("  the privileged helper uses it only once root lists it in /etc/tarn/hostd-accounts\n")
    ok(tarn.run("provider", "map", "a-long-user-id", account))
    assert ok(tarn.run("provider", "map")) == (
        f"{'VEXIL USER':40} OS ACCOUNT\n{'a-long-user-id':40} {account}\n{'u2':40} {account}\n")
    assert stored(tarn.home)["mappings"] == {"a-long-user-id": account, "u2": account}

    assert ok(tarn.run("provider", "map", "u2")) == "Removed the mapping for u2.\n"
    assert ok(tarn.run("provider", "map", "u1")) == "Removed the mapping for u1.\n"
    assert stored(tarn.home) == dict(before, mappings={"a-long-user-id": account})


def test_containers_records_the_decision_and_prints_the_root_commands(tarn, tmp_path):
    # The runtime's socket belongs to a named group that a tenant's account is not in.
    sock = tmp_path / "docker.sock"
    sock.write_text("")
    os.chown(sock, -1, 100)
    env = {"DOCKER_HOST": f"unix://{sock}"}
    group = next(line.split(":")[0] for line in open("/etc/group") if line.split(":")[2] == "100")
    plant(tarn.home, config(True), [row("ws1", "tarnkit-zz"), row("ws2", "tarnkit-old", "removed")])

    before = stored(tarn.home)
    out = ok(tarn.run("provider", "containers", "maybe", env=env))
    assert out.startswith("containers:     NOT granted — this is the default\n")
    assert "Recorded" not in out
    assert stored(tarn.home) == before

    for words in (["grant"], ["--grant"]):
        out = ok(tarn.run("provider", "containers", *words, env=env))
        assert out.startswith("containers:     granted to machines hosted here\n")
        assert f"                socket {sock}, group {group}\n" in out
        assert ("\nRecorded: machines hosted here MAY run containers.\n(⚠ root-equivalent on this computer)\n") in out
        assert out.endswith(
            f"Run these as root — this daemon is not root, and will not become it:\n"
            f"  sudo usermod -aG {group} tarnkit-zz\n\n"
            "Then restart those machines so their daemons pick up the new group:\n"
            "  tarn provider suspend <workspace> && tarn provider resume <workspace>\n\n"
            "Check it took:  tarn provider doctor\n")
        assert stored(tarn.home) == dict(before, containers=True)

    out = ok(tarn.run("provider", "containers", "revoke", env=env))
    assert out.endswith("Recorded: machines hosted here may NOT run containers.\n"
                        "No machine hosted here reaches the container socket.\n")
    assert stored(tarn.home) == before

    # Revoking leaves the group as it is and names who is still in it.
    os.chown(sock, -1, 0)
    plant(tarn.home, tenants=[row("ws1", "root")])
    out = ok(tarn.run("provider", "containers", "--none", env=env))
    assert out.endswith("Recorded: machines hosted here may NOT run containers.\n"
                        "⚠ This does NOT take access away. These accounts are still in `root`:\n"
                        "  sudo gpasswd -d root root\n"
                        "Until you run those, the grant is still in force and `doctor` will keep saying so.\n")
    out = ok(tarn.run("provider", "containers", "grant", env=env))
    assert out.endswith("Nothing left to do — every machine hosted here already reaches the runtime.\n")


def test_egress_show_set_and_log(tarn):
    plant(tarn.home, config(True, egress="gated"))
    before = stored(tarn.home)
    out = ok(tarn.run("provider", "egress"))
    lines = out.splitlines()
    assert lines[:2] == ["Model egress: gated", "Agents this host would offer under this policy:"]
    assert [line.split(":")[0] for line in lines[2:]] == ["  claude", "  codex", "  pi"]
    assert ok(tarn.run("provider", "egress", "show")) == out

    assert refused(tarn.run("provider", "egress", "set", "wide")) == (
        "error: unknown egress mode 'wide' — expected one of open, gated, local-only. Treating this host as "
        "'local-only' until it is corrected: an unreadable policy must not resolve to the permissive one.\n")
    assert refused(tarn.run("provider", "egress", "set")) == (
        "error: usage: tarn provider egress set <open|gated|local-only>\n")
    assert refused(tarn.run("provider", "egress", "frob")) == (
        'error: unknown `tarn provider egress` command "frob" (show | set | log)\n')
    assert stored(tarn.home) == before

    # Not logged in: saved, and the machines here are left for a later pass.
    out = ok(tarn.run("provider", "egress", "set", "OPEN"))
    assert out == ("Model egress: open\n\nSaved, but could not re-apply to existing machines: not logged in — run "
                   "`tarn login` on this computer first\n")
    assert stored(tarn.home) == dict(before, egress="open")
    login(tarn.home)
    out = ok(tarn.run("provider", "egress", "set", "local"))
    assert out.startswith("Model egress: local-only\n\n⚠ This policy refuses EVERY agent")
    assert out.endswith("\nNo machines are hosted here yet, so there was nothing to re-apply to.\n")

    # A configuration that cannot be read is enforced as local-only, with the reason.
    plant(tarn.home, "[1,")
    lines = ok(tarn.run("provider", "egress")).splitlines()
    assert lines[0].startswith("config:  Host configuration could not be read (")
    assert lines[2].startswith("this host's config could not be read (")
    assert lines[4] == "Model egress: local-only"

    log = os.path.join(tarn.home, "egress-decisions.jsonl")
    assert ok(tarn.run("provider", "egress", "log")) == (
        f"No egress decisions recorded yet ({log}). One is written on every enrollment and on every "
        "`tarn provider egress set`.\n")
    with open(log, "w") as f:
        for i in range(1, 11):
            f.write(json.dumps({"at": i, "policy": "open", "harness": "pi", "outcome": "allowed",
                                "detail": f"rec{i}"}) + "\n")
    tail = ("10 decision(s) recorded; showing the last 3:\n  8  open     allowed  rec8\n"
            "  9  open     allowed  rec9\n  10  open     allowed  rec10\n")
    for words in (["-n", "3"], ["--n", "3"], ["--n=3"]):
        assert ok(tarn.run("provider", "egress", "log", *words)) == tail, words
    assert ok(tarn.run("provider", "egress", "log", "--n", "x")).startswith(
        "10 decision(s) recorded; showing the last 10:\n")


def test_egress_set_names_what_a_container_tenant_still_selects(tarn):
    # A container tenant's rewrite is a plain list its image may read; the selection the host reads
    # stays as it was, so the line must not claim the agents went.
    login(tarn.home)
    plant(tarn.home, config(True, "container"), [row("ws1", "tn-a"), row("ws2", "tn-b")])
    selection = os.path.join(tarn.home, "tenants", "tn-a", "home", ".tarn", "agent-harnesses.json")
    os.makedirs(os.path.dirname(selection))
    with open(selection, "w") as f:
        json.dump({"ids": ["claude", "codex"]}, f)
    os.makedirs(os.path.join(tarn.home, "tenants", "tn-b", "home"))

    out = ok(tarn.run("provider", "egress", "set", "local-only"))
    assert ("\nRe-applied to 2 machine(s) already here:\n"
            "  ws1 (tn-a): could NOT remove claude, codex — its selection still lists them after the rewrite, so "
            "they may still run there; `tarn provider suspend ws1` stops it\n"
            "  ws2 (tn-b): records no harness selection") in out
    assert "removed" not in out
    with open(selection) as f:
        assert json.load(f) == {"ids": ["claude", "codex"]}


def fragment_of(out):
    m = re.search(r"^  https://p\.example#([A-Za-z0-9_-]+)$", out, re.M)
    assert m, out
    frag = m.group(1)
    return json.loads(base64.urlsafe_b64decode(frag + "=" * (-len(frag) % 4)))


def test_invite_prints_the_link_and_who_can_complete_it(tarn):
    assert refused(tarn.run("provider", "invite")) == "error: not logged in — run `tarn login` on this computer first\n"
    login(tarn.home)
    plant(tarn.home, config(False))
    out = ok(tarn.run("provider", "invite", "--portal", "https://p.example//"))
    mid = open(os.path.join(tarn.home, "machine-id")).read().strip()
    assert fragment_of(out) == {"u": "https://vexil.test", "w": "ws1", "h": mid, "l": None}
    assert out.startswith("Enrollment link — share this with your group:\n\n  https://p.example#")
    assert (f"\n\nAnyone who opens it signs in with their own Vexil account and gets their OWN machine\non {mid} — a "
            "separate OS account, its own home, invisible to the others.\n\nThe link contains no password or token, "
            "so it is safe to post in a group chat.\n") in out
    assert out.endswith("\nHosting is OFF on this computer (`tarn provider enable` to turn it on).\nUntil then the "
                        "enrollment service above is NOT registered: an invite link reaches the page and\nthe page "
                        "cannot reach this host, so everyone who opens it is refused.\n")

    plant(tarn.home, config(True, label="Den"))
    out = ok(tarn.run("provider", "invite", env={"TARN_HOST_PORTAL": "https://p.example"}))
    assert fragment_of(out)["l"] == "Den"
    assert out.endswith("\nWARNING: this computer is shared with no organization — the link will refuse\n"
                        "         everyone until you run `tarn provider org <org-slug>`.\n")
    plant(tarn.home, config(True, org="acme"))
    out = ok(tarn.run("provider", "invite", "--portal", "https://p.example"))
    assert out.endswith("\nOnly attested members of the acme organization can complete it.\n"
                        "Everyone else who opens the link is refused, by name.\n")
    plant(tarn.home, config(True, "external"))
    out = ok(tarn.run("provider", "invite"))
    assert out.endswith(f"The link only works once your own provisioner has registered\n"
                        f"`tarnkit-host-{mid}-enroll` in ws1.\n")


# ---- Re-applying a policy to tenant accounts on a throwaway host --------------------------------

def as_root(host, state, *argv):
    r = host.ask({"op": "run", "argv": [TARN, *argv], "user": None, "input": None,
                  "env": {"HOME": "/root", "TARN_HOME": state}})
    assert r["rc"] == 0, r["err"]
    return r["out"]


def put(host, path, text):
    host.ask({"op": "run", "argv": ["sh", "-c", f'cat > "{path}"'], "user": None, "input": text, "env": {}})


def test_egress_set_reapplies_to_the_tenants_here(host):  # noqa: F811
    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    state = "/root/pol"
    host.ok("mkdir", "-p", state + "/host")
    put(host, state + "/credentials.json",
        json.dumps({"server": "https://vexil.test", "token": unsigned_jwt(workspace="ws0")}))
    put(host, state + "/host/config.json", json.dumps(config(True, "os-user")))
    put(host, state + "/host/tenants.json", json.dumps({"version": 1, "tenants": [
        row("ws1", "tarnkit-pa"), row("ws2", "tarnkit-pb"), row("ws3", "tarnkit-pc", "removed"),
        row("ws4", "tarnkit-gone")]}))
    for account in ("tarnkit-pa", "tarnkit-pb"):
        assert host.helper("ensure-user", account)[0] == 0
    selection = "/home/tarnkit-pa/.tarn/agent-harnesses.json"
    assert host.helper("write-file", "tarnkit-pa", selection, "644",
                       input=json.dumps({"ids": ["claude", "codex"]}))[0] == 0

    try:
        out = as_root(host, state, "provider", "egress", "set", "Local_Only")
        assert out.startswith("Model egress: local-only\n\n⚠ This policy refuses EVERY agent, and nothing on this "
                              "computer can change that:\n")
        assert ("\nRe-applied to 3 machine(s) already here:\n"
                "  ws1 (tarnkit-pa): removed claude, codex — leaves NO agent\n"
                "  ws2 (tarnkit-pb): records no harness selection — created before this existed, so nothing was "
                "changed and its installed agents are UNKNOWN to this host\n"
                "  ws4 (tarnkit-gone): COULD NOT APPLY — the OS account is no longer on this computer\n"
                "\nHarness selections are updated in place. The GATEWAY itself cannot be retrofitted:\n") in out
        assert out.endswith("\n1 machine(s) record no harness selection and were NOT changed — this host\n"
                            "cannot tell what is installed on them.\n")
        assert host.ok("cat", selection) == '{"ids":[]}'
        assert host.ok("stat", "-c", "%U", selection).strip() == "tarnkit-pa"
        records = [json.loads(line) for line in host.ok("cat", state + "/egress-decisions.jsonl").splitlines()]
        assert [(r["policy"], r["harness"], r["outcome"]) for r in records] == [
            ("local-only", "claude", "refused"), ("local-only", "codex", "refused")]

        # Open removes nothing: the now empty selection reads as none.
        out = as_root(host, state, "provider", "egress", "set", "open")
        assert "EVERY agent" not in out and "GATEWAY" not in out
        assert "  ws1 (tarnkit-pa): records no harness selection" in out
    finally:
        for account in ("tarnkit-pa", "tarnkit-pb"):
            host.helper("destroy-user", account)
        host.ok("rm", "-rf", state)
