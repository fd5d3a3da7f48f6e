"""The daemon as its own process: start-up lines, the control socket, the second daemon, the stop,
and the device-key publication against the stand-in."""

import base64
import json
import os
import re
import signal
import stat
import subprocess
import time

import pytest

from conftest import SLOW_START
from control_line import connect, reply_line, send_line

TARN = os.environ.get("TARN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "test", "tarn")

LISTENING = re.compile(r"^\[daemon\] listening on (.+) \(pid (\d+)\)$")


class Daemon:
    """`tarn __daemon_serve` (or another entry that serves, `args`) with its standard error in a log
    file, like a background start."""

    def __init__(self, tarn, tmp_path, env=None, name="d", args=("__daemon_serve",), preexec_fn=None, binary=TARN):
        self.home = tarn.home
        self.user_home = str(tmp_path / f"{name}-user")
        os.makedirs(self.user_home, exist_ok=True)
        self.log_path = str(tmp_path / f"{name}.log")
        e = dict(tarn.env, HOME=self.user_home)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary, *args], env=e, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log, preexec_fn=preexec_fn)
        self.socket = None
        deadline = time.time() + SLOW_START
        while time.time() < deadline and self.proc.poll() is None:
            for line in self.lines():
                m = LISTENING.match(line)
                if m:
                    self.socket, self.pid = m.group(1), int(m.group(2))
                    return
            time.sleep(0.05)
        raise AssertionError(f"the daemon did not start listening: {self.lines()}")

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def wait_for_line(self, line, timeout=SLOW_START):
        deadline = time.time() + timeout
        while line not in self.lines():
            if time.time() > deadline:
                return False
            time.sleep(0.05)
        return True

    def send(self, line):
        return send_line(self.socket, line)

    def call(self, request):
        return json.loads(self.send(json.dumps(request) + "\n"))

    def stop(self, timeout=SLOW_START):
        assert self.call({"cmd": "stop"}) == {"ok": True, "stopping": True}
        rc = self.proc.wait(timeout=timeout)
        self.log.close()
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def started_daemons(tarn, tmp_path, stop_first=False):
    """The body of a fixture whose value starts daemons on the tarn fixture's state directory (d0, d1,
    …, each with the start's keywords). Those still running after the test are killed; with
    `stop_first` they are asked to stop first, so that the processes they supervise end with them."""
    started = []

    def start(**kw):
        d = Daemon(tarn, tmp_path, name=f"d{len(started)}", **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        if stop_first and d.proc.poll() is None:
            try:
                d.stop()
            except Exception:
                d.kill()
        else:
            d.kill()


@pytest.fixture
def daemons(tarn, tmp_path):
    yield from started_daemons(tarn, tmp_path)


def jwt(claims):
    body = base64.urlsafe_b64encode(json.dumps(claims).encode()).decode().rstrip("=")
    return "e30." + body + ".sig"


def write_credentials(home, **members):
    with open(os.path.join(home, "credentials.json"), "w") as f:
        json.dump(members, f)


def test_not_logged_in_daemon_serves_and_stops(tarn, daemons):
    d = daemons()
    lines = d.lines()
    commands_dir = os.path.join(d.user_home, ".claude", "commands")
    expected = [
        re.compile(r"^\[tarn:clock\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ daemon log begins — a \[tarn:clock\] line "
                   r"follows every 60s; date any line by the nearest one above it, and treat a missing tick as a "
                   r"gap worth explaining$"),
        re.compile(re.escape(f"[commands] installed 2 slash command(s) → {commands_dir}") + "$"),
        re.compile(re.escape("[tarnkit] not logged in (`tarn login`); mesh service NOT started — tunnels + process "
                             "still available") + "$"),
        re.compile(re.escape(f"[daemon] listening on {tarn.home}/daemon.sock (pid {d.proc.pid})") + "$"),
    ]
    at = 0
    for want in expected:
        while at < len(lines) and not want.match(lines[at]):
            at += 1
        assert at < len(lines), f"{want.pattern} missing or out of order in {lines}"
    assert not any("file service" in line for line in lines)
    with open(os.path.join(tarn.home, "daemon.pid"), "rb") as f:
        assert f.read() == str(d.proc.pid).encode()
    assert stat.S_IMODE(os.stat(d.socket).st_mode) == 0o600
    with open(os.path.join(commands_dir, "issue.md")) as f:
        assert len(f.read().splitlines()) == 15

    ping = d.call({"cmd": "ping"})
    assert list(ping) == ["ok", "pid", "version", "commit", "exe", "workspaces"]
    assert ping["ok"] is True and ping["pid"] == d.proc.pid and ping["version"] == "0.2.288"
    assert re.fullmatch(r"[0-9a-f]{40}", ping["commit"]) and ping["workspaces"] == []
    assert os.path.samefile(ping["exe"], TARN)

    replies = {
        '{"cmd":"PING"}\n': {"ok": False, "error": "unknown command: PING"},
        '{"cmd":"detach"}\n': {"ok": False, "error": "detach: no workspace named"},
        '{"cmd":"list"}\n': {"ok": True, "tunnels": [], "file_service": None},
        '{"cmd":"credential_reload"}\n': {"ok": True, "cycled": []},
        '{"cmd":"process_list"}\n': {"ok": True, "processes": []},
        '{"cmd":"expose","local":"127.0.0.1:9","name":"x"}\n':
            {"ok": False, "error": "not logged in and no --tunnel-url given (run `tarn login` first)"},
        # Two lines on one connection: one reply, to the first.
        '{"cmd":"process_list"}\n{"cmd":"stop"}\n': {"ok": True, "processes": []},
    }
    for request, want in replies.items():
        raw = d.send(request)
        assert raw.endswith(b"\n") and json.loads(raw) == want, request
    blank = json.loads(d.send("\n"))
    assert list(blank) == ["ok", "error"] and blank["error"].startswith("bad request: ")

    status = d.call({"cmd": "status"})
    assert list(status) == ["ok", "pid", "version", "commit", "uptime_s", "tunnel_count", "process_count",
                            "logged_in", "cred_expires_in_s", "cred_rotates", "cred_workspace", "refresh", "server",
                            "mesh_links", "credential"]
    assert status["tunnel_count"] == 0 and status["process_count"] == 0 and status["logged_in"] is False
    assert [status[k] for k in ("cred_workspace", "server", "credential")] == [None, None, None]
    assert status["refresh"] == {"consecutiveFailures": 0} and status["mesh_links"] == []

    begun = time.time()
    assert d.stop(timeout=20) == 0
    assert time.time() - begun < 14
    assert d.lines()[-2:] == ["[daemon] stopping", "[tarnkit:shutdown] no resident agents to release"]
    assert not os.path.exists(os.path.join(tarn.home, "daemon.pid"))
    assert not os.path.exists(d.socket)


@pytest.mark.parametrize("args,sig", [(("__daemon_serve",), signal.SIGTERM), (("__daemon_serve",), signal.SIGHUP),
                                      (("machine", "start"), signal.SIGINT)])
def test_a_stop_signal_is_the_stop_command_and_a_repeat_does_not_cut_it_short(tarn, daemons, args, sig):
    d = daemons(args=args, env={"TARN_TEST_DRAIN_DELAY_MS": "1500"})
    d.proc.send_signal(sig)
    assert d.wait_for_line("[daemon] stopping")
    d.proc.send_signal(sig)
    assert d.proc.wait(timeout=30) == 0
    lines = d.lines()
    at = lines.index(f"[daemon] {signal.Signals(sig).name} received — stopping as the `stop` command does")
    assert lines[at + 1:] == ["[daemon] stopping", "[tarnkit:shutdown] no resident agents to release"], lines
    # Not supervised: no stop marker is left for a supervisor.
    assert not os.path.exists(os.path.join(tarn.home, "daemon.pid"))
    assert not os.path.exists(os.path.join(tarn.home, "daemon.stop"))


def test_a_second_daemon_is_refused_and_a_dead_ones_files_are_taken_over(tarn, daemons):
    first = daemons(env={"TARN_IN_PREFLIGHT": "1"})
    assert not os.path.exists(os.path.join(first.user_home, ".claude"))

    second = tarn.run("__daemon_serve", timeout=30)
    assert (second.returncode, second.stdout) == (1, "")
    assert second.stderr == "error: a daemon is already running on this control endpoint\n"
    assert first.call({"cmd": "ping"})["pid"] == first.proc.pid
    with open(os.path.join(tarn.home, "daemon.pid")) as f:
        assert f.read() == str(first.proc.pid)

    first.kill()  # SIGKILL: the socket file and daemon.pid stay behind
    assert os.path.exists(first.socket)
    third = daemons()
    assert third.proc.pid != first.proc.pid
    assert third.call({"cmd": "ping"})["pid"] == third.proc.pid
    with open(os.path.join(tarn.home, "daemon.pid")) as f:
        assert f.read() == str(third.proc.pid)
    assert third.stop() == 0


def test_a_socket_path_longer_than_a_unix_address(tarn, daemons, tmp_path):
    base = str(tmp_path / "long")
    tail = "/daemon.sock"
    home = base + "/" + "x" * (150 - len(base) - 1 - len(tail))
    assert len(home + tail) == 150
    os.makedirs(home)
    tarn.home = home
    tarn.env["TARN_HOME"] = home
    d = daemons()
    assert d.socket == home + tail
    assert d.call({"cmd": "ping"})["pid"] == d.proc.pid
    assert d.stop() == 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status", "rb") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(b"VmRSS:"))


def test_a_request_line_past_a_mebibyte_is_refused_unread(tarn, daemons):
    # The sanitizer holds freed blocks back from reuse, which would count every buffer the daemon
    # ever grew; with no quarantine the resident size follows what the daemon really keeps.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    d = daemons(env={"ASAN_OPTIONS": asan})
    # Exactly the bound still reaches the command table (and is a bad request only as JSON).
    at_bound = json.loads(d.send(b"x" * (1 << 20) + b"\n"))
    assert at_bound["ok"] is False and "longer than" not in at_bound["error"], at_bound
    before = rss_kib(d.proc.pid)
    # 300 MiB with no newline: the daemon answers and closes long before the caller is done.
    sent = 0
    with connect(d.socket, timeout=30) as s:
        chunk = b"a" * (1 << 20)
        try:
            while sent < 300 << 20:
                s.sendall(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = reply_line(s)
    assert json.loads(reply) == {"ok": False, "error": "bad request: the request line is longer than 1048576 bytes"}
    assert sent < 300 << 20, sent
    assert rss_kib(d.proc.pid) - before < 4096
    assert d.call({"cmd": "ping"})["pid"] == d.proc.pid


def device_pubkey_hex(home):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    with open(os.path.join(home, "device-identity.key")) as f:
        key = ec.derive_private_key(int(f.read().strip(), 16), ec.SECP256R1())
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint).hex()


def requests_to(standin, path):
    return [e for e in standin.journal() if e.get("path") == path]


def test_device_key_is_published_when_the_server_lacks_it(tarn, daemons, standin):
    write_credentials(tarn.home, server=standin.url + "/", token=jwt({"sub": "u1"}), refresh_token="rt-0",
                      device_id="dev-1")
    d = daemons()
    lines = d.lines()
    assert "[tarn] publishing this machine's encryption key so it can be granted session keys" in lines
    refreshes = requests_to(standin, "/auth/device/refresh")
    assert len(refreshes) == 1
    presented = json.loads(refreshes[0]["text"])["device_pubkey"]
    assert presented == device_pubkey_hex(tarn.home)
    assert lines.index("[tarnkit] logged in but no workspace resolvable (set VEXIL_WORKSPACE or re-login); mesh "
                       "service NOT started — tunnels + process still available") > 0
    assert not any("service supervisor started" in line for line in lines)
    assert d.stop() == 0

    # The server lists the key now: neither the line nor a refresh.
    d = daemons()
    assert not any("publishing this machine's encryption key" in line for line in d.lines())
    assert len(requests_to(standin, "/auth/device/refresh")) == 1
    assert d.stop() == 0

    # A server that cannot say which keys it has: nothing is published, silently.
    standin.switch(device_keys=[{"device_id": "dev-1", "device_pubkey": "04ab"}], device_keys_status=500)
    d = daemons(env={"VEXIL_WORKSPACE": "acme"})
    lines = d.lines()
    assert not any("encryption key" in line for line in lines)
    assert len(requests_to(standin, "/auth/device/refresh")) == 1
    assert "[tarnkit] machine service supervisor started (workspace acme)" in lines
    assert not any("files tunnel" in line for line in lines)
    assert d.stop() == 0


def test_status_of_a_logged_in_daemon(tarn, daemons, standin):
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "u1", "workspace": "acme"}),
                      refresh_token="rt-0", access_exp=int(time.time()) - 600)
    with open(os.path.join(tarn.home, "files-tunnel-wanted"), "w") as f:
        f.write("a safe channel on this machine publishes over this tunnel\n")
    # The credential must still be the expired one when status is asked: the mesh loop would
    # otherwise refresh it first, whenever it gets there.
    standin.switch(auth_refresh_mode="fail")
    d = daemons()
    # The expired credential cannot provision the files tunnel.
    deadline = time.time() + SLOW_START
    while not any(line.startswith("[tarnkit] channels are NOT reachable: could not re-open the files tunnel: could not "
                                  "publish the file service: ") for line in d.lines()):
        assert time.time() < deadline, d.lines()
        time.sleep(0.05)
    status = d.call({"cmd": "status"})
    assert status["logged_in"] is True
    assert status["cred_expires_in_s"] < -500
    assert status["cred_rotates"] is True and status["cred_workspace"] == "acme"
    assert status["server"] == standin.url
    assert d.stop() == 0
