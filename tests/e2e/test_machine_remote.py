"""`tarn machine` verbs that reach the other machines of the workspace, from a client state directory
logged in to the stand-in, with fake machines beside it: the roster listing, `exec` sealed end to
end for the fake's device key (one machine and the fan-out), its argument refusals, `ls` quoting its
path as one shell word, and `forget` (unregister, then archive what the registry places on it)."""

import base64
import json
import time

import pytest

from conftest import fake_machines, logged_in_client
from test_daemon import jwt
from test_send import stored_doc
from wire_common import unframe

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1", "email": "op@example.com"})


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, TOKEN, device_key=True)


def ws_frames(standin, direction="in"):
    """(type, header or text, body) of every mesh frame tarn sent (or received)."""
    out = []
    for e in standin.journal():
        if e.get("kind") != "ws" or e.get("dir") != direction or not e.get("path", "").endswith("/ws"):
            continue
        if e.get("type") == "binary":
            raw = base64.b64decode(e["b64"])
            decoded = unframe(raw)
            out.append(("binary", decoded[0] if decoded else None, raw))
        elif e.get("type") == "text":
            out.append(("text", json.loads(e["text"]), b""))
    return out


def http_posts(standin, suffix):
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e.get("method") == "POST" and e.get("path", "").endswith(suffix)]


def test_machine_list(client, standin, fake):
    r = client.run("machine", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "no machines in ws-1 — start a daemon with `tarn machine start --daemon`\n"
    r = client.run("machine", "ls-machines", "--json")
    assert r.returncode == 0 and json.loads(r.stdout) == []
    r = client.run("machine", "list", "--all")
    assert r.returncode == 1 and "--all" in r.stderr

    fake("a", config={"inventory": {"version": "0.0.1-other", "channel": "beta", "commit": "0123456789abcdef0123"}})
    two_hours = int(time.time() * 1000) - 2 * 3_600_000 - 5_000
    standin.switch(services_extra=[
        {"id": "tarnkit-machine-old", "config": {"type": "tarnkit-machine"}, "presence": "STALE",
         "presence_since": two_hours}])
    r = client.run("machine", "list")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["MACHINE", "VERSION", "BUILD", "PRESENCE", "SERVICE", "ID", "PARTS"]
    a = next(line for line in lines if line.startswith("a "))
    assert "0.0.1-other (beta)" in a and "0123456789ab " in a and "PRESENT" in a and "tarnkit-machine-a" in a
    old = next(line for line in lines if line.startswith("old "))
    assert "STALE (no heartbeat for 2h)" in old and "unknown" in old and "not reported" in old
    assert "VERSION — 1 machine above reports something other than this build's" in r.stdout


def test_exec_one_machine_is_sealed_end_to_end(client, standin, fake):
    fake("a")
    fake("nob", script={"bash": [{"error": "'bash' is not available in this build"}]})
    standin.reset()
    r = client.run("machine", "exec", "-m", "tarnkit-machine-a", "--", "echo out; echo err >&2; exit 3")
    assert r.returncode == 3, r.stderr
    assert r.stdout == "out\n" and r.stderr == "err\n"
    calls = [(h, body) for kind, h, body in ws_frames(standin) if kind == "binary" and h and h.get("type") == "call"]
    assert len(calls) == 1 and calls[0][0]["enc"] == "e2e" and calls[0][0]["method"] == "bash"
    assert all(b"echo out" not in body for _, _, body in ws_frames(standin))
    assert all(b"echo out" not in body for _, _, body in ws_frames(standin, "out"))

    r = client.run("machine", "exec", "-m", "nob", "--json", "--", "true")
    assert r.returncode == 1 and "'bash' is not available in this build" in r.stderr, r.stderr

    r = client.run("machine", "exec", "-m", "tarnkit-machine-a", "--cwd", "/", "--json", "pwd")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"serviceId": "tarnkit-machine-a", "exitCode": 0, "stdout": "/\n", "stderr": ""}


def test_exec_refusals_run_nothing(client, standin, fake):
    fake("a")
    standin.reset()
    cases = [
        (["--all", "--", "df", "-h"], 0, "tarn machine — this computer's place in the mesh"),
        (["-a", "uname"], 1, "unknown flag `-a` for `tarn machine exec`"),
        (["--cwd"], 1, "`--cwd` needs a value, e.g. `--cwd <value>`"),
        (["--all", "-w", "ws1", "df"], 1, "`-w ws1` has to come FIRST"),
        (["-w", " ", "df"], 1, "`-w` needs a workspace name"),
        (["--all", "--"], 1, "Usage: tarn machine exec <command>"),
    ]
    for args, code, text in cases:
        r = client.run("machine", "exec", *args)
        assert r.returncode == code, (args, r.stderr)
        assert text in (r.stdout if code == 0 else r.stderr), (args, r.stdout, r.stderr)
    assert [e for e in standin.journal() if e.get("kind") in ("http", "ws")] == []
    r = client.run("machine", "run", "-m", "a", "true")
    assert r.returncode == 1 and "Nothing was dispatched to 'tarnkit-machine-a'" in r.stderr


def test_exec_all_fans_out(client, standin, fake):
    fake("a", "b")
    fake("nob", script={"bash": [{"error": "'bash' is not available in this build"}],
                        "getMachineInfo": [{"result": {"machineId": "m-nob", "metadata": {"host": "nob-host"}}}]})
    r = client.run("machine", "exec", "--all", "-m", "a", "--", "echo hi; exit 0")
    assert r.returncode == 1, r.stderr
    assert "\n########## tarnkit-machine-a  (-)  exit=0\nhi\n" in r.stdout
    assert "\n########## m-nob  (nob-host)  UNREACHABLE\nstderr: " in r.stdout
    assert "'bash' is not available in this build" in r.stdout
    assert r.stdout.endswith("\n2/3 succeeded.\n")
    r = client.run("machine", "exec", "--all", "--json", "--", "true")
    assert r.returncode == 1
    records = json.loads(r.stdout)
    assert [x["serviceId"] for x in records] == ["tarnkit-machine-a", "tarnkit-machine-b", "tarnkit-machine-nob"]
    assert records[0]["exitCode"] == 0 and records[0]["error"] is None
    assert records[2]["exitCode"] is None and "not available" in records[2]["error"]


def test_exec_all_keeps_each_identity_with_its_machine(client, standin, fake):
    # The first machine names itself last: its block still carries its own name, and comes first.
    fake("a", script={"getMachineInfo": [{"delay_ms": 600,
                                          "result": {"machineId": "m-a", "metadata": {"host": "a-host"}}}]})
    fake("b", script={"getMachineInfo": [{"result": {"machineId": "m-b", "metadata": {"host": "b-host"}}}]})
    r = client.run("machine", "exec", "--all", "--", "echo hi")
    assert r.returncode == 0, r.stderr
    first = r.stdout.index("\n########## m-a  (a-host)  exit=0\nhi\n")
    assert first < r.stdout.index("\n########## m-b  (b-host)  exit=0\nhi\n"), r.stdout


def test_ls_quotes_its_path(client, standin, fake, tmp_path):
    fake("a")
    standin.reset()
    r = client.run("machine", "ls", "it's here", "-m", "tarnkit-machine-a")
    assert r.returncode == 1
    assert http_posts(standin, "/tarnkit-machine-a/bash") == [["ls -1p -- 'it'\\''s here'"]]
    assert "it's here" in r.stderr

    d = tmp_path / "listing"
    (d / "sub").mkdir(parents=True)
    (d / "f.txt").write_text("x")
    (d / ".hidden").write_text("x")
    r = client.run("machine", "ls", "-a", str(d), "-m", "tarnkit-machine-a")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{d}/\n  .hidden\n  f.txt\nd sub/\n"


def test_forget(client, standin, fake):
    fake("a")
    standin.switch(services_extra=[{"id": "tarnkit-machine-b", "config": {"type": "tarnkit-machine"},
                                    "presence": "ABSENT"}])
    registry = {"s2": {"id": "s2", "s": {"machineId": "b"}}, "s1": {"id": "s1", "s": {"machineId": "b"}},
                "s3": {"id": "s3", "s": {"machineId": "a"}}}
    standin._control("PUT", "/_standin/docs/ws-1/tarnkit-sessions", registry)
    standin.reset()

    r = client.run("machine", "forget", "b", input="")
    assert r.returncode == 1
    assert "refusing to forget b without confirmation.\nThis only removes \"b\"" in r.stderr
    assert "If you meant it: tarn machine forget b --yes" in r.stderr
    assert not any(kind == "text" and h.get("type") == "unregister" for kind, h, _ in ws_frames(standin))

    r = client.run("machine", "forget", "b", "--yes")
    assert r.returncode == 0, r.stderr
    assert [h["service_id"] for kind, h, _ in ws_frames(standin)
            if kind == "text" and h.get("type") == "unregister"] == ["tarnkit-machine-b"]
    assert r.stdout == ("Forgot \"b\" — removed from ws-1. Nothing on that computer changed.\n"
                        "Archived 2 session(s) that lived on it, so they stop appearing in your lists.\n"
                        "  ⚠ One-way for now: unarchiving goes through the host, so they come back only if b is "
                        "re-enrolled.\n")
    reg = stored_doc(standin, "tarnkit-sessions")
    assert reg["s1"]["a"] is True and reg["s2"]["a"] is True and reg["s3"] == registry["s3"]
    assert stored_doc(standin, "session-s1")["archived"] is True

    # A PRESENT machine is unregistered, and its sessions are left alone.
    r = client.run("machine", "forget", "tarnkit-machine-a", "-y")
    assert r.returncode == 0, r.stderr
    assert "It is still running, so it will reappear" in r.stdout
    assert stored_doc(standin, "tarnkit-sessions")["s3"] == registry["s3"]

    r = client.run("machine", "forget")
    assert r.returncode == 1 and "usage: tarn machine forget <machine> [--yes]   (`tarn machine list`" in r.stderr


def test_info(client, standin, fake):
    fake("a", script={"getMachineInfo": [{"result": {
        "machineId": "m-a", "daemonState": {"status": "running"},
        "metadata": {"hostname": "box", "platform": "linux", "arch": "x86_64", "credentialExpiresInS": 5400,
                     "inventory": {"version": "1.2.3", "commit": "0123456789abcdef", "cohortBucket": 7},
                     "isolationCapabilities": {"available": ["bwrap", 3]}, "hosting": {"org": "  acme "}}}}]})
    r = client.run("machine", "info")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Machine: m-a\nHost:    box\nOS:      linux x86_64\n"
                        "Version: 1.2.3 (0123456789ab)  cohort 7/1000\n"
                        "Credential: expires in 1h — renew it before it lapses\nStatus:  running\n"
                        "Isolation: bwrap (preferred: none)\n\nSessions: 0 active\n"
                        "Hosting: shared with the acme organization — its members may build their own machine here\n")
    r = client.run("machine", "info", "--json")
    assert r.returncode == 1 and "unknown flag" in r.stderr
    r = client.run("machine", "share")
    assert r.returncode == 1 and "`tarn machine share` was removed (#0263)." in r.stderr
