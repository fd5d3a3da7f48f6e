"""The supervised background daemon end to end: `tarn daemon start|stop|restart`, the supervisor's
restarts with their back-off, its lock-out, the stop marker, the creator lease, the orphan reap,
the daemon stopping itself when its supervisor dies, and another home's supervisor never taken
for this home's."""

import json
import os
import re
import signal
import socket
import stat
import struct
import subprocess
import threading
import time

import pytest

from conftest import SLOW_START, Tarn
from control_line import send_line
from conftest import fake_machines
from test_daemon import jwt, write_credentials

TARN = os.environ.get("TARN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "test", "tarn")

STARTED = re.compile(r"^daemon started \(pid (\d+)\)$", re.M)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].decode().split()[0] not in ("Z", "X")
    except OSError:
        return False


def wait_until(pred, timeout=SLOW_START, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def stat_fields(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        return f.read().rsplit(b")", 1)[1].decode().split()


class Box:
    """One state directory with its own user home, and what a test started in it."""

    def __init__(self, tarn, tmp_path):
        self.home = tarn.home
        self.env = dict(tarn.env, HOME=str(tmp_path / "user"))
        os.makedirs(self.env["HOME"], exist_ok=True)
        self.procs = []

    def path(self, name):
        return os.path.join(self.home, name)

    def read(self, name):
        try:
            with open(self.path(name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def write(self, name, text):
        """Puts `name` in place whole, as tarn writes its markers: the supervisor reads the stop
        marker on every poll and takes an empty one for a stop request, so a file that is first
        created empty and filled afterwards could stop it."""
        tmp = self.path(f".{name}.tmp")
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.path(name))

    def pid_in(self, name):
        text = self.read(name)
        return int(text.strip()) if text and text.strip().isdigit() else None

    def run(self, *args, timeout=120):
        return subprocess.run([TARN, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def ping(self):
        try:
            reply = json.loads(send_line(self.path("daemon.sock"), '{"cmd":"ping"}\n'))
        except Exception:
            return None
        return reply.get("pid") if reply.get("ok") else None

    def supervise(self, log_name="supervisor.log", extra_env=None):
        """`tarn __tarnkit_supervise` in the foreground of the test, standard error in a file."""
        log = open(os.path.join(self.home, "..", log_name), "w")
        env = dict(self.env, **(extra_env or {}))
        p = subprocess.Popen([TARN, "__tarnkit_supervise"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=log, start_new_session=True)
        p.log_path = log.name
        self.procs.append(p)
        return p

    def spawn(self, argv):
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(p)
        return p

    def log(self, name="daemon.log"):
        return self.read(name) or ""

    def started_here(self):
        """Every live process whose environment names this state directory: the supervisor, its
        daemons and what they started, whether or not a pid file names them yet."""
        want = f"TARN_HOME={self.home}".encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if want in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                pass
        return pids

    def cleanup(self):
        pids = [self.pid_in("supervisor.pid"), self.pid_in("daemon.pid")] + [p.pid for p in self.procs]
        # A supervisor may start a daemon between the look and the kill: look again until nothing
        # of this state directory is left, so no daemon outlives its test.
        for _ in range(100):
            pids += self.started_here()
            pids = [pid for pid in pids if pid and pid not in (os.getpid(), os.getpgid(0))]
            if not pids:
                break
            for pid in pids:
                for target in (-pid, pid):
                    try:
                        os.kill(target, signal.SIGKILL)
                    except OSError:
                        pass
            pids = []
            time.sleep(0.05)
        for p in self.procs:
            p.wait()


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, jwt({"sub": "u1", "workspace": "ws-1"}))


@pytest.fixture
def box(tarn, tmp_path):
    b = Box(tarn, tmp_path)
    yield b
    b.cleanup()


def answer_pings_as(path, pid):
    """A control endpoint at `path`, served from this process, that answers every request as the
    daemon with `pid`."""
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(16)

    def serve():
        while True:
            conn, _ = srv.accept()
            with conn:
                conn.recv(4096)
                conn.sendall(json.dumps({"ok": True, "pid": pid}).encode() + b"\n")

    threading.Thread(target=serve, daemon=True).start()


def file_log(path):
    with open(path) as f:
        return f.read()


def test_start_restart_stop(box):
    r = box.run("daemon", "start")
    assert r.returncode == 0, r.stderr
    m = STARTED.search(r.stdout)
    assert m, r.stdout
    pid = int(m.group(1))
    sup = box.pid_in("supervisor.pid")
    assert sup and alive(sup)

    with open(f"/proc/{pid}/cmdline", "rb") as f:
        argv = f.read().rstrip(b"\0").split(b"\0")
    assert [a.decode() for a in argv[1:]] == ["__daemon_serve", f"__tarnkit_supervised_child={box.home}"]
    with open(f"/proc/{pid}/environ", "rb") as f:
        assert b"TARNKIT_SUPERVISED=1" in f.read().split(b"\0")
    fields = stat_fields(pid)
    assert int(fields[1]) == sup  # its parent is the supervisor
    assert int(fields[2]) == pid  # it leads its own process group
    assert stat.S_IMODE(os.stat(box.path("daemon.log")).st_mode) == 0o600

    again = box.run("daemon", "start")
    assert again.returncode == 0 and "daemon already running" in again.stdout

    r = box.run("daemon", "restart")
    assert r.returncode == 0, r.stderr
    m = STARTED.search(r.stdout)
    assert m and int(m.group(1)) != pid
    assert box.read("daemon.stop") is None
    pid = int(m.group(1))
    sup = box.pid_in("supervisor.pid")

    r = box.run("daemon", "stop")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("daemon stopped")
    assert box.read("daemon.stop") == "stop"
    assert not alive(pid)
    # The supervisor ends just after its child, on its own clock.
    assert wait_until(lambda: not alive(sup))
    assert box.read("supervisor.pid") is None and box.read("daemon.pid") is None
    assert "[tarnkit:shutdown]" in box.log()  # the daemon drained

    r = box.run("daemon", "stop")
    assert (r.returncode, r.stdout) == (0, "daemon not running\n")


def test_start_refuses_beside_a_foreground_daemon(box):
    fg = box.spawn([TARN, "__daemon_serve"])
    assert wait_until(box.ping), "the foreground daemon never answered"
    r = box.run("daemon", "start")
    assert r.returncode == 1
    assert r.stderr == "error: this computer is already being served (its control socket is answering)\n"
    assert box.read("supervisor.pid") is None
    assert box.ping() == fg.pid


def test_start_names_the_daemon_that_answered_even_if_it_stops_at_once(box):
    # The starter's own connections, told apart by their peer: the first (the check that nothing
    # serves yet) meets no daemon, the second is a daemon answering, and every later one finds it
    # gone, as when a stop lands just after the daemon came up. Other processes are turned away.
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(box.path("daemon.sock"))
    srv.listen(16)
    starter = {}
    seen = []

    def serve():
        while True:
            conn, _ = srv.accept()
            with conn:
                pid, _, _ = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
                if pid != starter.get("pid"):
                    continue
                seen.append(pid)
                conn.recv(4096)
                if len(seen) == 2:
                    conn.sendall(json.dumps({"ok": True, "pid": os.getpid()}).encode() + b"\n")

    p = subprocess.Popen([TARN, "daemon", "start"], env=box.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    starter["pid"] = p.pid
    threading.Thread(target=serve, daemon=True).start()
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert f"daemon started (pid {os.getpid()})\n" in out, out


def test_a_stop_that_comes_while_a_start_is_on_its_way_stops_what_it_starts(box):
    # The starter's first look (is anything serving yet?) is held unanswered while a stop is run:
    # the stop must wait for the start and then stop the daemon it brought up, not look now, find
    # nothing, and leave that daemon serving once it has answered.
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(box.path("daemon.sock"))
    srv.listen(16)
    held = threading.Event()
    starter, looked = {}, []

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            pid, _, _ = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
            if pid == starter.get("pid") and not held.is_set():
                starter["conn"] = conn
                held.set()
            else:
                looked.append(pid)
                conn.close()

    start = subprocess.Popen([TARN, "daemon", "start"], env=box.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    starter["pid"] = start.pid
    threading.Thread(target=serve, daemon=True).start()
    assert held.wait(120), "the starter never looked for a daemon"
    stop = subprocess.Popen([TARN, "daemon", "stop"], env=box.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    stop_looked_early = stop.pid in looked
    # The start goes on: nothing answered its look, and the socket's name is free for its daemon.
    os.unlink(box.path("daemon.sock"))
    srv.close()
    starter["conn"].close()
    s_out, s_err = start.communicate(timeout=120)
    out, err = stop.communicate(timeout=120)
    assert start.returncode == 0 and STARTED.search(s_out), (s_out, s_err)
    assert not stop_looked_early
    assert (stop.returncode, out) == (0, "daemon stopped\n"), (out, err)
    assert box.pid_in("supervisor.pid") is None and box.ping() is None


def written_so_far(pipe):
    """What a child has written to `pipe` by now, without waiting for more."""
    os.set_blocking(pipe.fileno(), False)
    got = b""
    try:
        while chunk := os.read(pipe.fileno(), 65536):
            got += chunk
    except BlockingIOError:
        pass
    os.set_blocking(pipe.fileno(), True)
    return got


@pytest.mark.parametrize("first", [("daemon", "start"), ("machine", "start", "--daemon"), ("daemon", "restart"),
                                   ("machine", "restart")])
def test_a_stop_waits_for_a_start_to_finish_its_report(box, first):
    # Once the new daemon answers, the start still has its report to give (the login line, which a
    # machine without a login waits for in vain): a stop run now must come after it, so that the
    # start never names a daemon already stopped and the last to finish decides what runs.
    before = None
    if first[-1] == "restart":
        assert box.run("daemon", "start").returncode == 0
        before = box.ping()
    starter = subprocess.Popen([TARN, *first], env=box.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    fresh = wait_until(lambda: (pid := box.ping()) != before and pid)
    assert fresh, "no new daemon answered"
    stop = box.run("daemon", "stop")
    # The start's whole report was written before the stop answered; how soon its process then
    # ends is the machine's.
    said = [written_so_far(starter.stdout), written_so_far(starter.stderr)]
    late_out, late_err = starter.communicate(timeout=120)
    out, err = (said[0] + late_out).decode(), (said[1] + late_err).decode()
    assert starter.returncode == 0 and f"daemon started (pid {fresh})\n" in out, (out, err)
    assert not late_out and not late_err, ("the start said this after the stop answered", late_out, late_err)
    assert (stop.returncode, stop.stdout) == (0, "daemon stopped\n"), (stop.stdout, stop.stderr)
    assert box.pid_in("supervisor.pid") is None and box.ping() is None


def holds_lifecycle_turn(box, pid):
    try:
        ino = os.stat(box.path(".daemon-lifecycle.lock")).st_ino
        with open("/proc/locks") as f:
            return any(w[1] == "FLOCK" and w[4] == str(pid) and w[5].endswith(f":{ino}")
                       for w in (line.split() for line in f))
    except OSError:
        return False


@pytest.mark.parametrize("marker", ["stop", "restart {}"])
def test_a_start_after_a_stop_killed_in_its_drain_brings_up_a_fresh_daemon(box, marker):
    # A stop killed once it had written its marker leaves the supervisor on its way out: a start now
    # must not say "daemon already running" of it, but wait for it to go and bring up a new one.
    # The daemon is held still (SIGSTOP) so that the supervisor is still leaving when the start looks.
    assert box.run("daemon", "start").returncode == 0
    old_daemon, old_sup = box.ping(), box.pid_in("supervisor.pid")
    os.kill(old_daemon, signal.SIGSTOP)
    try:
        box.write("daemon.stop", marker.format(int(time.time()) + 120))
        starter = subprocess.Popen([TARN, "daemon", "start"], env=box.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert wait_until(lambda: starter.poll() is not None or holds_lifecycle_turn(box, starter.pid), step=0.02)
    finally:
        os.kill(old_daemon, signal.SIGCONT)
    out, err = starter.communicate(timeout=120)
    fresh = box.ping()
    assert starter.returncode == 0 and f"daemon started (pid {fresh})\n" in out, (out, err)
    assert fresh != old_daemon and not alive(old_sup) and alive(box.pid_in("supervisor.pid"))


def test_a_restart_from_a_command_the_daemon_ran_brings_a_daemon_back(box, tmp_path):
    # A command the daemon runs (here a stored process; once only, as it is run again at every
    # start) restarts the machine it runs on. The stop ends that command with its daemon, so the
    # start must not be left to it, or the machine stays down.
    assert box.run("daemon", "start").returncode == 0
    old = box.ping()
    once, said = tmp_path / "once", tmp_path / "restart.out"
    script = f"[ -e {once} ] || {{ : > {once}; exec {TARN} machine restart > {said} 2>&1; }}; exec sleep 600"
    inner = {"id": "inner", "command": "/bin/sh", "args": ["-c", script],
            "expose": {"service": {"port": 1, "server": "ws://127.0.0.1:9", "workspace": "ws-1", "methods": ["x"]}}}
    (tmp_path / "inner.json").write_text(json.dumps(inner))
    assert box.run("process", "apply", str(tmp_path / "inner.json")).returncode == 0
    fresh = wait_until(lambda: (pid := box.ping()) not in (None, old) and pid)
    assert fresh, (said.read_text() if said.exists() else "", box.log())
    assert alive(box.pid_in("supervisor.pid"))


def test_crashed_daemon_is_restarted_with_growing_delay(box):
    sup = box.supervise()
    first = wait_until(box.ping)
    assert first
    # A restart marker whose time has passed is no stop request.
    box.write("daemon.stop", f"restart {int(time.time()) - 5}")

    # Each next daemon comes after the supervisor's delay, then its own start.
    daemon = first
    for delay in (4, 8):
        os.kill(daemon, signal.SIGKILL)
        limit = delay + SLOW_START
        after = wait_until(lambda: (p := box.ping()) and p != daemon and p, timeout=limit)
        assert after, f"no next daemon answered within {limit} s: {file_log(sup.log_path)!r}"
        daemon = after
    lines = [l for l in file_log(sup.log_path).splitlines() if "daemon exited" in l]
    pattern = re.compile(r"^\[tarnkit-supervisor\] daemon exited \(uptime (\d+)s\) — restarting in (\d+)s$")
    got = [pattern.match(l) for l in lines]
    assert all(got) and len(got) == 2, lines
    assert [int(g.group(2)) for g in got] == [4, 8]
    assert all(int(g.group(1)) < 60 for g in got)
    assert sup.poll() is None


def test_daemon_stops_when_its_supervisor_dies(box):
    sup = box.supervise()
    daemon = wait_until(box.ping)
    assert daemon
    os.kill(sup.pid, signal.SIGKILL)
    sup.wait()
    # The daemon looks for its supervisor every 5 s, then drains.
    assert wait_until(lambda: not alive(daemon), timeout=5 + SLOW_START), "the daemon outlived its supervisor"
    assert "[tarnkit] supervisor died — self-stopping" in box.log()


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].decode().split()[1])
    except OSError:
        return None


def test_a_daemon_whose_supervisor_died_while_it_started_stops_too(box):
    sup = box.supervise()
    # The daemon is held once it has begun its log, while it still installs its session PATH binary
    # (seconds for a large build), before it starts looking for its supervisor; the supervisor is
    # killed meanwhile.
    assert wait_until(lambda: "daemon log begins" in box.log(), step=0.01), file_log(sup.log_path)
    # The supervisor's own child: one the daemon is forking (its session PATH check runs the binary)
    # carries the daemon's command line until it has exec'd.
    daemons = [p for p in box.started_here()
               if b"__daemon_serve" in command_line(p) and parent_of(p) == sup.pid]
    assert len(daemons) == 1, [command_line(p) for p in box.started_here()]
    daemon = daemons[0]
    os.kill(daemon, signal.SIGSTOP)
    os.kill(sup.pid, signal.SIGKILL)
    sup.wait()
    os.kill(daemon, signal.SIGCONT)
    assert wait_until(lambda: not alive(daemon), timeout=5 + 2 * SLOW_START), "the daemon outlived its supervisor"
    assert "[tarnkit] supervisor died — self-stopping" in box.log()


def test_second_supervisor_and_the_stop_marker(box):
    sup = box.supervise()
    daemon = wait_until(box.ping)
    assert daemon
    r = box.run("__tarnkit_supervise")
    assert r.returncode == 0
    assert r.stderr == f"[tarnkit-supervisor] another supervisor already running (pid {sup.pid}) — exiting\n"

    # An empty marker is a stop request: the supervisor signals nothing and ends once the daemon
    # has stopped on its own `stop`.
    open(box.path("daemon.stop"), "w").close()
    send_line(box.path("daemon.sock"), '{"cmd":"stop"}\n')
    assert sup.wait(timeout=SLOW_START) == 0
    log = file_log(sup.log_path) + box.log()
    assert "restarting in" not in log and "stop signal" not in log
    assert box.read("supervisor.pid") is None


def test_unheld_creator_lease_stops_the_supervisor(box):
    sup = box.supervise()
    daemon = wait_until(box.ping)
    assert daemon
    open(box.path("creator.lease"), "w").close()
    assert sup.wait(timeout=SLOW_START) == 0
    assert box.read("daemon.stop") == "creator-gone\n"
    assert not alive(daemon)
    log = file_log(sup.log_path) + box.log()
    assert ("the creator that asked for this daemon is gone (its creator.lease is unheld) — stopping instead of "
            "respawning (#0502)") in log
    assert f"stop signal — asking daemon (pid {daemon}) to shut down gracefully" in log


def test_orphans_of_this_home_are_reaped(box, tmp_path):
    # Both outlive any wait below on their own, so only the reap can end them.
    mine = box.spawn(["/bin/sh", "-c", "sleep 600", f"__tarnkit_supervised_child={box.home}"])
    other = box.spawn(["/bin/sh", "-c", "sleep 600", f"__tarnkit_supervised_child={box.home}-other"])
    # The recorded pid of another state directory's daemon is never taken either.
    with open(box.path("daemon.pid"), "w") as f:
        f.write(str(other.pid))
    sup = box.supervise()
    assert wait_until(lambda: mine.poll() is not None), "the orphan was not reaped"
    assert other.poll() is None
    assert f"[tarnkit-supervisor] reaping 1 orphaned daemon(s): [{mine.pid}]" in file_log(sup.log_path)
    assert wait_until(box.ping)


def test_daemon_words_and_the_restart_without_a_rescue_node(box, standin, fake):
    r = box.run("daemon", "bogus")
    assert r.returncode == 1
    assert r.stderr == ("error: usage: tarn daemon <start|stop|status|restart|install|uninstall|auth|codex-auth> "
                        "(got 'bogus')\n  start [--no-agents|--agents]  --no-agents: accept remote commands, host no "
                        "agent sessions\n")
    r = box.run("daemon", "--help")
    assert r.returncode == 0 and r.stdout.startswith("tarn daemon <start|stop|status|restart|install|uninstall|")
    # Run from inside the daemon's process tree (its recorded pid is an ancestor, and the daemon
    # answering on the endpoint names that pid), a restart would end itself half-way: with the
    # machine on the mesh and no rescue node to carry it, it is refused.
    write_credentials(box.home, server=standin.url, token=jwt({"sub": "u1", "workspace": "ws-1"}))
    fake("m-1")
    with open(box.path("daemon.pid"), "w") as f:
        f.write(str(os.getpid()))
    answer_pings_as(box.path("daemon.sock"), os.getpid())
    env = dict(box.env, TARNKIT_MACHINE_ID="m-1")
    r = subprocess.run([TARN, "daemon", "restart"], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert r.stderr.startswith("[restart] rescue: NO second connection — "), r.stderr
    # This build pins no release keys, so no keplard may be fetched for the rescue node.
    assert "the keplard manifest could not be verified: this build pins NO release keys" in r.stderr, r.stderr
    assert "\nerror: refusing to restart: this command runs inside the daemon it would stop" in r.stderr, r.stderr
    assert box.read("supervisor.pid") is None and box.read("daemon.stop") is None


def test_a_restart_on_the_rescue_node_runs_directly(box):
    # With no daemon before it, the new one is left running with the door.
    env = dict(box.env, TARN_RESTART_DETACHED="1")
    r = subprocess.run([TARN, "daemon", "restart"], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("[restart] on the rescue node — restarting directly\n")
    assert r.stdout.endswith("started a daemon, but none was answering before — leaving the rescue node up\n")


def test_another_homes_supervisor_named_here_is_left_alone(box, tmp_path):
    other = Box(Tarn(tmp_path / "b" / "home"), tmp_path / "b")
    os.makedirs(other.home)
    try:
        r = other.run("daemon", "start")
        assert r.returncode == 0, r.stderr
        b_daemon = int(STARTED.search(r.stdout).group(1))
        b_sup = other.pid_in("supervisor.pid")
        assert b_sup and alive(b_sup)

        def copy_in():
            with open(box.path("supervisor.pid"), "w") as f:
                f.write(str(b_sup))

        def b_untouched():
            assert alive(b_sup) and alive(b_daemon)
            assert other.ping() == b_daemon
            assert other.pid_in("supervisor.pid") == b_sup

        # The copied file names a supervisor, but of another state directory: stale here.
        copy_in()
        r = box.run("daemon", "stop")
        assert (r.returncode, r.stdout) == (0, "daemon not running\n"), r.stderr
        assert box.read("supervisor.pid") is None
        b_untouched()

        copy_in()
        r = box.run("logout")
        assert r.returncode == 0, r.stderr
        b_untouched()

        copy_in()
        r = box.run("daemon", "start")
        assert r.returncode == 0, r.stderr
        m = STARTED.search(r.stdout)
        assert m, r.stdout
        a_daemon = int(m.group(1))
        assert a_daemon != b_daemon and box.ping() == a_daemon
        a_sup = box.pid_in("supervisor.pid")
        assert a_sup and a_sup != b_sup and alive(a_sup)
        b_untouched()

        r = box.run("daemon", "stop")
        assert r.returncode == 0 and r.stdout.strip().endswith("daemon stopped"), r.stderr
        b_untouched()
    finally:
        other.run("daemon", "stop")
        other.cleanup()
