import json
import os
import random
import select
import shutil
import subprocess
import sys
import threading
import traceback

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))

from harness import StandinProcess  # noqa: E402

TARN = os.environ.get("TARN_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "test", "tarn")
FAKE_MACHINE = os.path.join(HERE, "..", "standins", "fake_machine.py")

# Every tarn a test starts is a sanitizer build, which on a loaded machine can take tens of seconds
# to start answering, to drain or to end: a wait for one of them to do something allows a minute.
SLOW_START = 60
# What `tarn machine start --daemon` says when its own wait of about 8 s ends before the daemon answers;
# the supervisor it started goes on, so a test then waits for the answer itself.
START_OUTWAITED = "daemon did not come up; see "


def own_sleep(seconds):
    """A `sleep` command line no other run has: processes are counted machine-wide by their
    arguments, and copies of the suite running side by side must not count each other's."""
    return ["sleep", f"{seconds}.{random.randrange(10**6):06d}"]


def alive(pid):
    """True while process `pid` runs: one that has exited but is not yet reaped (its parent gone, a
    slow init) no longer counts. Its process descriptor turns readable once it has exited, so no
    text of the process is read."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        return not select.select([fd], [], [], 0)[0]
    finally:
        os.close(fd)


def running(marker):
    """The ids of this machine's processes whose command line holds `marker` (empty when none)."""
    return [int(x) for x in subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True).stdout.split()]


# A test still running after this many seconds prints every thread's stack, once, past the output
# capture: a file then stopped as hung says where it waited. The stacks are read by a timer thread
# that holds the interpreter lock; faulthandler's watchdog reads them from a bare thread while they
# change, and has crashed the interpreter doing so.
STACKS_AFTER = float(os.environ.get("TARN_TEST_STACKS_AFTER", "240"))


def _uncaptured_stderr(config):
    """The descriptor the run's own stderr was on before pytest captured it (written to directly,
    so the timer thread never switches the capture, which the test's thread may be switching too)."""
    capman = config.pluginmanager.getplugin("capturemanager")
    err = getattr(getattr(capman, "_global_capturing", None), "err", None)
    fd = getattr(err, "targetfd_save", None)
    return fd if isinstance(fd, int) else 2


@pytest.fixture(autouse=True)
def _stacks_of_a_long_test(request):
    fd = _uncaptured_stderr(request.config)

    def dump():
        names = {t.ident: t.name for t in threading.enumerate()}
        out = [f"\n--- {request.node.nodeid} is still running after {STACKS_AFTER:g} s; its threads:"]
        for ident, frame in sys._current_frames().items():
            out.append(f"thread {names.get(ident, ident)}:\n" + "".join(traceback.format_stack(frame)))
        data = ("\n".join(out) + "\n").encode(errors="backslashreplace")
        try:
            while data:
                data = data[os.write(fd, data):]
        except OSError:
            pass

    timer = threading.Timer(STACKS_AFTER, dump)
    timer.daemon = True
    timer.start()
    yield
    timer.cancel()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.tarn_call_passed = report.passed


@pytest.fixture(autouse=True)
def _drop_a_passed_tests_folder(request, tmp_path):
    """A passed test's folder goes when the test's other fixtures have ended: each daemon installs a
    copy of the test build (hundreds of MB) in its home, and a whole suite keeps dozens of files'
    folders at once. A failed test's folder stays for the post-mortem."""
    yield
    if getattr(request.node, "tarn_call_passed", False):
        shutil.rmtree(tmp_path, ignore_errors=True)


class Tarn:
    """Runs the built tarn binary with its own state directory."""

    def __init__(self, home):
        self.home = str(home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("VEXIL_", "TARN", "TARNKIT_"))}
        self.env["TARN_HOME"] = self.home
        # Daemons started by the tests record no arrival in the user's own deploy ledger.
        self.env["TARN_DEPLOY_LEDGER"] = ""
        # Every logged-in daemon's update task asks the console, and a build that pins a release key
        # the catalog, at start: a test's daemon asks a loopback port where nothing listens unless
        # the test names its own console or catalog.
        self.env["TARN_CONSOLE_URL"] = "http://127.0.0.1:9"
        self.env["TARN_CATALOG_URL"] = "http://127.0.0.1:9/download/latest.json"
        # The test machine is a throwaway sandbox, and most tests' daemons run as whoever runs them
        # (root on CI): the fake Claude they start goes ahead as root only because the environment
        # says so. The tests of the refusal take it away, and those of the real Claude run their
        # daemons as an ordinary account with an environment of their own.
        self.env["IS_SANDBOX"] = "1"

    def run(self, *args, env=None, cwd=None, timeout=60, input=None):
        e = dict(self.env)
        if env:
            for k, v in env.items():
                if v is None:
                    e.pop(k, None)
                else:
                    e[k] = v
        return subprocess.run([TARN, *args], env=e, cwd=cwd, capture_output=True, text=True,
                              timeout=timeout, input=input)


    def start(self, *args, env=None, cwd=None):
        """Starts tarn in the background with its standard error piped (for long-running modes)."""
        e = dict(self.env)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return subprocess.Popen([TARN, *args], env=e, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def first_stderr_lines(self, n, *args, env=None, cwd=None, timeout=30):
        """The first n lines tarn writes to standard error; the process is then stopped."""
        p = self.start(*args, env=env, cwd=cwd)
        lines = []
        timer = threading.Timer(timeout, p.kill)
        timer.start()
        try:
            while len(lines) < n:
                line = p.stderr.readline()
                if not line:
                    break
                lines.append(line.rstrip("\n"))
        finally:
            timer.cancel()
            p.kill()
            p.wait()
        return lines


@pytest.fixture
def tarn(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return Tarn(home)


@pytest.fixture
def standin():
    s = StandinProcess()
    yield s
    s.stop()


def logged_in_client(tmp_path, standin, token):
    """A tarn with a state directory of its own (`client`), logged in to the stand-in with `token`."""
    home = tmp_path / "client"
    home.mkdir()
    with open(home / "credentials.json", "w") as f:
        json.dump({"server": standin.url, "token": token}, f)
    return Tarn(home)


def fake_machines(standin, token, **defaults):
    """The body of a fixture whose value starts fake machines in ws-1 of the stand-in: one process
    serving the machines `names`, answering with `script`, with `env` added to its environment; each
    further keyword is the flag of that name (a true one alone, a list or dict as JSON), over
    `defaults`. A start returns once the fake is ready; every fake is killed after the test."""
    started = []

    def start(*names, script=None, env=None, **flags):
        cmd = ["/usr/bin/python3", FAKE_MACHINE, "--url", standin.url, "--ws", "ws-1", "--token", token]
        for n in names:
            cmd += ["--name", n]
        if script is not None:
            cmd += ["--script", json.dumps(script)]
        for k, v in dict(defaults, **flags).items():
            flag = f"--{k.replace('_', '-')}"
            if v is True:
                cmd.append(flag)
            elif v is not None and v is not False:
                cmd += [flag, json.dumps(v) if isinstance(v, (dict, list)) else str(v)]
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=None if env is None else dict(os.environ, **env))
        started.append(p)
        line = p.stdout.readline()
        assert line and "ready" in json.loads(line), line
        p.scratch = json.loads(line).get("scratch", [])
        return p

    yield start
    for p in started:
        p.kill()
        p.wait()
        for d in getattr(p, "scratch", []):
            shutil.rmtree(d, ignore_errors=True)
