"""`tarn machine` about this computer (the front, its gates, start, attach, detach and keys),
`tarn status`, and the login hand-over with `tarn logout`, against the stand-in."""

import json
import os
import signal
import stat
import time

import pytest

from conftest import SLOW_START, START_OUTWAITED
from control_line import send_line
from test_daemon import Daemon, write_credentials
from test_supervisor import alive, wait_until
from tokens import unsigned_jwt

TARN = os.environ.get("TARN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "test", "tarn")


def http_bodies(standin, path):
    return [e.get("text") for e in standin.journal() if e.get("kind") == "http" and e["path"] == path]


def read(home, name):
    try:
        with open(os.path.join(home, name)) as f:
            return f.read()
    except FileNotFoundError:
        return None


def ping(home):
    try:
        reply = json.loads(send_line(os.path.join(home, "daemon.sock"), '{"cmd":"ping"}\n'))
    except Exception:
        return None
    return reply.get("pid") if reply.get("ok") else None


@pytest.fixture
def box(tarn, tmp_path):
    """The tarn fixture with its own user home; whatever a test left running there is killed."""
    tarn.env["HOME"] = str(tmp_path / "user")
    tarn.env["TARNKIT_MACHINE_ID"] = "m-1"
    os.makedirs(tarn.env["HOME"], exist_ok=True)
    started = []
    tarn.daemon = lambda: started.append(Daemon(tarn, tmp_path, env={"HOME": tarn.env["HOME"]},
                                                 name=f"d{len(started)}")) or started[-1]
    yield tarn
    for d in started:
        d.kill()
    for name in ("supervisor.pid", "daemon.pid"):
        text = read(tarn.home, name)
        if text and text.strip().isdigit():
            pid = int(text.strip())
            for target in (-pid, pid):
                try:
                    os.kill(target, signal.SIGKILL)
                except OSError:
                    pass


def login_files(tarn, standin, workspace="ws-1", refresh="rt-1"):
    members = {"server": standin.url, "token": unsigned_jwt(workspace=workspace)}
    if refresh:
        members["refresh_token"] = refresh
    write_credentials(tarn.home, **members)


@pytest.mark.parametrize("args,code,out,err", [
    (["status", "--json"], 1, "", "error: tarn machine status: unknown flag `--json`"),
    (["leave", "ws1", "--yes"], 1, "", "error: tarn machine detach: unknown flag `--yes`"),
    (["join", "ws1", "--bogus"], 1, "", "error: tarn machine attach: unknown flag `--bogus`"),
    (["start", "--key=abc"], 1, "", "error: tarn machine start:"),
    (["contribute"], 1, "", "Unknown machine command: contribute"),
    (["swap", "--help", "--yes"], 0, "tarn machine — this computer's place in the mesh", ""),
    ([], 0, "tarn machine — this computer's place in the mesh", ""),
    (["start", "-h"], 0, "tarn machine — this computer's place in the mesh", ""),
    (["bogus", "--help"], 0, "tarn machine — this computer's place in the mesh", ""),
    (["run", "true"], 1, "", "error: not logged in — run `tarn login` first"),
    (["auth", "--help"], 0, "tarn machine auth — Configure how agent subprocesses authenticate to Anthropic", ""),
    (["swap", "x", "--yes"], 1, "", "error: no such file: x"),
    # No runtime, or no image: either way a refusal before anything starts.
    (["start", "--docker"], 1, "", "error: no container "),
])
def test_front_and_gates(box, args, code, out, err):
    r = box.run("machine", *args)
    assert r.returncode == code, (r.stdout, r.stderr)
    assert r.stdout.startswith(out)
    assert err in r.stderr
    if out.startswith("tarn machine —"):  # the family's own page
        assert r.stdout.count("\n") == 94
    assert not os.path.exists(os.path.join(box.home, "supervisor.pid"))


def test_start_beside_a_serving_daemon(box):
    d = box.daemon()
    with open(os.path.join(box.home, ".env"), "w") as f:
        f.write("KEEP=1\n")
    r = box.run("machine", "start", "--no-agent")
    assert r.returncode == 1
    assert r.stdout == "agent sessions disabled on this machine — it will accept remote commands only\n", r.stderr
    assert r.stderr.startswith("error: this computer is already being served (its control socket is answering).\n"
                               "Two processes cannot serve one computer")
    assert read(box.home, ".env") == "KEEP=1\nTARN_NO_AGENTS=1\n"
    assert stat.S_IMODE(os.stat(os.path.join(box.home, ".env")).st_mode) == 0o600

    r = box.run("machine", "start", "--workspace", "ws-9", "--no-agent")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("error: this computer is not attached to ws-9, and `start` no longer attaches it.\n")
    assert read(box.home, ".env") == "KEEP=1\nTARN_NO_AGENTS=1\n"

    r = box.run("daemon", "start", "--agents", "--no-agents", "--foreground")
    assert r.returncode == 1 and r.stderr.startswith("error: `--foreground` moved: run `tarn machine start`")
    assert ping(box.home) == d.pid


def test_attach_and_detach(box, standin):
    login_files(box, standin)
    d = box.daemon()
    r = box.run("machine", "attach", "ws-2", "--no-restart")
    assert r.returncode == 0, r.stderr
    assert http_bodies(standin, "/auth/device/enrol-workspace") == ['{"refresh_token":"rt-1","workspace_id":"ws-2"}']
    assert r.stdout == ("this computer now serves ws-2 (agent sessions + commands)\n"
                        "  it appears there as the SAME machine — one computer, one identity\n"
                        "  --no-restart: the attachment is recorded but NOT yet served — run `tarn machine restart` "
                        "when it suits you\n")
    record = os.path.join(box.home, "workspaces", "ws-2.json")
    assert stat.S_IMODE(os.stat(record).st_mode) == 0o600
    saved = json.load(open(record))
    assert saved["refresh_token"] == "rt-ws-2" and saved["attached"]["via"] == "tarn machine attach"

    r = box.run("machine", "join", "ws-2", "--no-restart")
    assert r.returncode == 0 and r.stdout.startswith("this computer already serves ws-2\n")

    r = box.run("machine", "detach", "ws-2")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("this computer no longer serves ws-2\n  the workspace itself, and anything in it, is "
                               "untouched\n")
    assert r.stdout.endswith("  no connection was running for it\n")
    assert not os.path.exists(record)

    for args, message in [
        (["detach", "ws-1"], "error: ws-1 is this computer's OWN workspace"),
        (["detach", "ws-2"], "error: this computer does not serve ws-2 (run `tarn workspaces`"),
        (["detach"], "error: usage: tarn machine detach <workspace> [--no-restart]"),
        (["attach", "a/b"], "error: 'a/b' is not a workspace id (expected something like ws-lab-1a2b)"),
    ]:
        r = box.run("machine", *args)
        assert r.returncode == 1 and r.stderr.startswith(message), (args, r.stderr)
    assert ping(box.home) == d.pid

    # A refused derivation writes nothing.
    standin.switch(enrol_workspace="refuse")
    r = box.run("machine", "attach", "ws-3", "--no-restart")
    assert r.returncode == 1
    assert r.stderr == "error: could not attach ws-3: HTTP 403: not a member of ws-3\n"
    assert not os.path.exists(os.path.join(box.home, "workspaces", "ws-3.json"))


def test_attach_with_keys_and_without_a_rotating_login(box, standin):
    login_files(box, standin, refresh=None)
    r = box.run("machine", "attach", "ws-2", "--no-restart")
    assert r.returncode == 1 and "does not rotate, so it cannot derive another workspace" in r.stderr

    r = box.run("machine", "key", "mint", "--label", "bob", "--uses", "3", "--workspace", "ws-3")
    assert r.returncode == 0, r.stderr
    assert http_bodies(standin, "/auth/links") == [
        '{"workspace_id":"ws-3","access":"contribute","label":"bob","max_uses":3}']
    assert "  tarn machine start --key tk-1\n" in r.stdout and "  they appear as: bob\n" in r.stdout

    r = box.run("machine", "attach", "ws-4", "--key", "tk-1", "--no-restart")
    assert r.returncode == 1
    assert r.stderr.startswith("error: this key is for ws-3, not ws-4 — nothing was attached.\n")
    assert not os.path.isdir(os.path.join(box.home, "workspaces"))

    r = box.run("machine", "attach", "ws-3", "--key", "tk-1", "--no-restart", "--no-agent")
    assert r.returncode == 0, r.stderr
    redeem = json.loads(http_bodies(standin, "/auth/links/redeem")[-1])
    assert list(redeem) == ["code", "machine_id", "node_name", "hostname", "platform", "agents"]
    assert redeem["platform"] == "linux" and redeem["agents"] is False
    assert r.stdout == ("this computer now serves ws-3 (commands only), on a key minted there\n"
                        "  that workspace can call this computer; this credential can read nothing else there\n"
                        "  --no-restart: nothing is running here, so ws-3 is recorded but not served — run "
                        "`tarn machine start --daemon` when it suits you\n")
    saved = json.load(open(os.path.join(box.home, "workspaces", "ws-3.json")))
    assert saved["server"] == standin.url and saved["agents"] is False

    r = box.run("machine", "keys", "list", "--workspace", "ws-3")
    assert r.returncode == 0
    assert r.stdout.startswith("KEY                    LABEL                    STATE\n"
                               "k1                     bob                      live\n\n")
    r = box.run("machine", "key", "off", "k1", "--workspace", "ws-3")
    assert (r.returncode, r.stdout) == (0, "key k1 is off\n  2 machine(s) it brought in were unenrolled and can no "
                                           "longer connect\n")
    assert http_bodies(standin, "/auth/links/revoke") == ['{"workspace_id":"ws-3","link_id":"k1"}']
    r = box.run("machine", "key", "revoke")
    assert r.returncode == 1 and r.stderr == "error: usage: tarn machine key revoke <key-id>\n"


def test_status_without_and_with_a_daemon(box, standin):
    r = box.run("status")
    assert (r.returncode, r.stdout) == (0, "daemon: not running\nlogin: no\n")
    login_files(box, standin)
    r = box.run("daemon", "status", "ignored")
    assert (r.returncode, r.stdout) == (0, f"daemon: not running\nlogin: yes ({standin.url})\n")

    d = box.daemon()
    deadline = time.time() + SLOW_START
    while time.time() < deadline:
        r = box.run("machine", "status")
        if "mesh sees this machine as: PRESENT" in r.stdout:
            break
        time.sleep(0.2)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith(f"daemon: running (pid {d.pid}, up ") and lines[0].endswith("s)")
    assert lines[1] == "tunnels: 0"
    assert "mesh sees this machine as: PRESENT" in lines

    standin.switch(services_status=503)
    r = box.run("status")
    assert any(line.startswith("mesh sees this machine as: UNKNOWN (could not ask: HTTP 503") for line in
               r.stdout.splitlines()), r.stdout


def test_logout_stops_the_daemon_and_login_brings_it_back(box, standin):
    login_files(box, standin)
    r = box.run("machine", "start", "--daemon", timeout=120)
    # The start waits about 8 s for the first answer; on a starved machine the daemon it started
    # answers later.
    assert r.returncode == 0 or START_OUTWAITED in r.stderr, r.stderr
    assert wait_until(lambda: ping(box.home), timeout=SLOW_START)
    sup = int(read(box.home, "supervisor.pid").strip())

    r = box.run("logout", timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("Logged out (credentials removed).\n")
    assert read(box.home, "daemon-stopped-by-logout") == "stopped by `tarn logout`\n"
    assert read(box.home, "credentials.json") is None and read(box.home, ".env") is None
    # The supervisor ends once its daemon has drained; with it gone nothing can bring the daemon back.
    assert wait_until(lambda: ping(box.home) is None and not alive(sup)), (ping(box.home), alive(sup))

    r = box.run("logout")
    assert r.returncode == 0 and "daemon not running\n" in r.stdout

    token = unsigned_jwt(workspace="ws-1")
    r = box.run("login", "--token", token, "--server", standin.url, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "\nThe credential is saved. Starting the daemon `tarn logout` stopped…\n" in r.stdout
    assert read(box.home, "daemon-stopped-by-logout") is None
    assert ping(box.home)

    standin.switch(mesh_health="drop")
    r = box.run("login", "--token", token, "--server", standin.url, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "running daemon" in r.stdout or "this daemon did not load it" in r.stdout
    assert "\n⚠ THE CREDENTIAL IS VALID BUT THIS MACHINE CANNOT REACH THE MESH.\n" in r.stderr
    assert f"   tried: {standin.url}/ws-1/health\n" in r.stderr

    r = box.run("machine", "stop", timeout=120)
    assert r.returncode == 0 and r.stdout.endswith("daemon stopped\n")
