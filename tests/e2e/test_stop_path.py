"""The stop path signals only this state directory's own processes: pid files naming anything else
are stale; the supervisor lives through a repeated stop signal; a stop waits for the daemon's
process itself, not for its silence."""

import json
import os
import signal
import subprocess
import tempfile
import time

import pytest

from control_line import send_line
from test_supervisor import alive, wait_until
from test_upgrade_swap_crash import live_pids

TARN = os.environ.get("TARN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "test", "tarn")


class Home:
    def __init__(self, tarn, tmp_path, name):
        self.home = str(tmp_path / name)
        os.makedirs(self.home, mode=0o700)
        self.env = dict(tarn.env, TARN_HOME=self.home, HOME=str(tmp_path / f"{name}-user"))
        os.makedirs(self.env["HOME"], exist_ok=True)
        self.procs = []

    def path(self, name):
        return os.path.join(self.home, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def pid_in(self, name):
        try:
            with open(self.path(name)) as f:
                text = f.read().strip()
        except FileNotFoundError:
            return None
        return int(text) if text.isdigit() else None

    def run(self, *args, timeout=120):
        return subprocess.run([TARN, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def spawn(self, argv, env=None, stderr=subprocess.DEVNULL):
        p = subprocess.Popen(argv, env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
        self.procs.append(p)
        return p

    def ping(self):
        try:
            reply = json.loads(send_line(self.path("daemon.sock"), '{"cmd":"ping"}\n'))
        except Exception:
            return None
        return reply.get("pid") if reply.get("ok") else None

    def log(self):
        try:
            with open(self.path("daemon.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        for name, word in (("supervisor.pid", b"__tarnkit_supervise"), ("daemon.pid", b"__daemon_serve")):
            pid = self.pid_in(name)
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if word in f.read().split(b"\0"):
                        os.killpg(pid, signal.SIGKILL)
            except (OSError, TypeError):
                pass
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()


@pytest.fixture
def homes(tarn, tmp_path):
    made = []

    def make(name="state"):
        h = Home(tarn, tmp_path, name)
        made.append(h)
        return h

    yield make
    for h in made:
        h.cleanup()


def test_pid_files_naming_another_process_are_stale(homes):
    first, second = homes("first"), homes("second")
    sleeper = first.spawn(["sleep", "300"])

    first.write("supervisor.pid", str(sleeper.pid))
    first.write("daemon.pid", str(sleeper.pid))
    r = first.run("daemon", "stop")
    assert (r.returncode, r.stdout, r.stderr) == (0, "daemon not running\n", "")
    assert first.pid_in("supervisor.pid") is None and first.pid_in("daemon.pid") is None

    first.write("supervisor.pid", str(sleeper.pid))
    first.write("daemon.pid", str(sleeper.pid))
    r = first.run("logout")
    assert r.returncode == 0, r.stderr
    assert alive(sleeper.pid)

    second.write("supervisor.pid", str(sleeper.pid))
    second.write("daemon.pid", str(sleeper.pid))
    r = second.run("machine", "restart")
    assert r.returncode == 0, r.stderr
    assert "daemon started" in r.stdout
    assert alive(sleeper.pid)
    assert second.pid_in("supervisor.pid") not in (None, sleeper.pid)

    # A stale record naming an ancestor of the command is no reason to refuse a restart either.
    first.write("supervisor.pid", str(sleeper.pid))
    first.write("daemon.pid", str(os.getpid()))
    r = first.run("daemon", "restart")
    assert r.returncode == 0, r.stderr
    assert "daemon started" in r.stdout and "refusing" not in r.stderr
    assert alive(sleeper.pid)

    for h in (first, second):
        r = h.run("daemon", "stop")
        assert r.returncode == 0 and r.stdout.endswith("daemon stopped\n"), (r.stdout, r.stderr)
    assert alive(sleeper.pid)


def test_a_repeated_stop_signal_leaves_no_pid_file(homes):
    h = homes()
    r = h.run("daemon", "start")
    assert r.returncode == 0, r.stderr
    sup, daemon = h.pid_in("supervisor.pid"), h.ping()
    assert sup and daemon
    os.kill(sup, signal.SIGTERM)
    time.sleep(0.1)  # the supervisor is still stopping its child (it polls every 200 ms)
    os.kill(sup, signal.SIGTERM)
    assert wait_until(lambda: not alive(sup)), "the supervisor did not stop"
    assert not alive(daemon)
    assert h.pid_in("supervisor.pid") is None
    r = h.run("daemon", "start")
    assert r.returncode == 0 and "daemon started" in r.stdout, (r.stdout, r.stderr)


@pytest.mark.parametrize("supervised", [True, False])
def test_stop_waits_for_the_daemons_process_through_a_slow_drain(homes, supervised):
    h = homes()
    slow = {"TARN_TEST_DRAIN_DELAY_MS": "8000"}  # longer than a ping's 5 s time-out
    if supervised:
        r = subprocess.run([TARN, "daemon", "start"], env=dict(h.env, **slow), capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stderr
    else:
        h.spawn([TARN, "__daemon_serve"], env=slow)
        assert wait_until(h.ping)
    daemon = h.ping()
    assert daemon

    stop = subprocess.Popen([TARN, "daemon", "stop"], env=h.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    line = stop.stdout.readline()
    daemon_alive_at_the_line = alive(daemon)
    out, err = stop.communicate(timeout=60)
    assert (line, stop.returncode) == ("daemon stopped\n", 0), (line, out, err)
    assert not daemon_alive_at_the_line
    assert "still shutting down" not in err and "killing" not in err, err
    if supervised:
        assert "[tarnkit:shutdown]" in h.log()  # the drain ran to its end
        assert h.pid_in("supervisor.pid") is None


def children_of_home(h):
    """The live daemons started for this state directory, whatever their parent now."""
    word = f"__tarnkit_supervised_child={h.home}".encode()
    return [pid for pid in live_pids(lambda argv, _: word in argv) if alive(pid)]

def test_a_stop_while_the_supervisor_starts_its_daemon_leaves_nothing_running(homes):
    # The supervisor is held between its checks and its child's start (sanitizer build only) while
    # the stop reaches it: it must start no child then, nor be killed for taking the child's drain.
    # The hold lasts until the stop reaches it (at most 60 s), so a loaded machine cannot let it
    # run out first and start the child before the stop.
    # Beside it, a daemon of this state directory that lost its supervisor (a stand-in carrying the
    # child's word) must be ended by the stop too, not left running while the stop says stopped.
    h = homes()
    sup = h.spawn([TARN, "__tarnkit_supervise"],
                  env={"TARN_TEST_SUPERVISOR_SPAWN_DELAY_MS": "60000", "TARN_TEST_DRAIN_DELAY_MS": "8000",
                       # Its start-up sweep for orphans could still be running when the stand-in below
                       # starts, and end it first: the stop is the one that must end it here.
                       "TARNKIT_SKIP_ORPHAN_SCAN": "1"})
    assert wait_until(lambda: h.pid_in("supervisor.pid") == sup.pid, step=0.02), h.log()
    # A shell, not Python: it must be up and seen well inside the supervisor's hold on a loaded
    # machine. The trap answers the stop's SIGTERM at once, as the wait is cut short by it.
    left = h.spawn(["/bin/sh", "-c", "trap 'exit 0' TERM; sleep 120 & wait $!", f"__tarnkit_supervised_child={h.home}"])
    assert wait_until(lambda: children_of_home(h) == [left.pid], step=0.02), (children_of_home(h), left.pid, h.log())
    r = h.run("daemon", "stop")
    assert r.returncode == 0 and r.stdout.endswith("daemon stopped\n"), (r.stdout, r.stderr)
    assert "killing" not in r.stderr, r.stderr
    assert sup.wait(timeout=30) == 0
    assert left.wait(timeout=30) == 0
    # The supervisor has exited, past its hold: nothing of it can start later either.
    assert children_of_home(h) == [], h.log()
    assert h.pid_in("supervisor.pid") is None


def test_a_stop_as_the_daemon_starts_asks_it_at_once(homes):
    # Caught before its daemon listens, the stop cannot be sent as a request; the daemon is asked
    # by its stop signal, not left to the supervisor, which would wait out its whole grace first.
    h = homes()
    said = tempfile.TemporaryFile(mode="w+")
    sup = h.spawn([TARN, "__tarnkit_supervise"], stderr=said)
    assert wait_until(lambda: children_of_home(h), step=0.005), h.log()
    r = h.run("daemon", "stop")
    assert r.returncode == 0 and r.stdout.endswith("daemon stopped\n"), (r.stdout, r.stderr)
    assert "still shutting down" not in r.stderr and "killing" not in r.stderr, r.stderr
    assert sup.wait(timeout=30) == 0
    said.seek(0)
    assert "did not exit within" not in said.read()
    assert children_of_home(h) == []
