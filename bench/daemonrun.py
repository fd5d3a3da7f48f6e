"""The tarn daemons and clients the benchmarks measure, set up one way.

A daemon is `tarn __daemon_serve` with a state folder (TARN_HOME) and a user folder (HOME) of its
own, logged in when it is given a credential, its standard error in a log file. It is ready once it
answers a ping on its control socket; a daemon that exits or never answers ends the benchmark with
a message naming the daemon and the end of its log. Daemons and clients get this process's
environment without its VEXIL_, TARN and TARNKIT_ variables, so that nothing of the caller's own
setup (a real workspace, a real state folder) reaches what is measured.
"""

import base64
import json
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "standins"))

from control_line import send_line  # noqa: E402

FILE_SERVICE = re.compile(r"file service listening on 127\.0\.0\.1:(\d+)")


def jwt(claims):
    """A token carrying `claims`; the stand-ins read its middle part and never check the rest."""
    body = base64.urlsafe_b64encode(json.dumps(claims).encode()).decode().rstrip("=")
    return "e30." + body + ".sig"


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VEXIL_", "TARN", "TARNKIT_"))}
    env.update(extra)
    return env


def state_folder(home, credentials=None):
    """Makes the state folder `home`, logged in with `credentials` (written as credentials.json)."""
    os.makedirs(home, exist_ok=True)
    if credentials is not None:
        with open(os.path.join(home, "credentials.json"), "w") as f:
            json.dump(credentials, f)
    return home


def serves(standin, service):
    """Whether `service` is registered on the stand-in's mesh."""
    return service in standin._control("GET", "/_standin/mesh/state")["services"]


def cpu_seconds(pid):
    """CPU time (user + system) the process `pid` has used so far, its finished threads included and
    its children not; 10 ms steps."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_cpu(proc):
    """Waits for the Popen `proc` and gives the CPU time it used (its waited-for children included)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def listening(port):
    """Whether something accepts connections on the loopback `port`."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Daemon:
    """`tarn __daemon_serve` with its files under `folder`: the state folder `tarn` (or `home`), the
    user folder `user` and the log `daemon.log`, `env` added to the cleaned environment. With `wait`
    the constructor returns once the daemon answers a ping."""

    def __init__(self, tarn, folder, name="daemon", home=None, credentials=None, env=None, wait=True, limit=30):
        self.name = name
        self.home = state_folder(str(home or os.path.join(folder, "tarn")), credentials)
        self.user_home = os.path.join(folder, "user")
        os.makedirs(self.user_home, exist_ok=True)
        self.socket = os.path.join(self.home, "daemon.sock")
        self.log_path = os.path.join(folder, "daemon.log")
        # A benchmark's daemon records no arrival in a deploy ledger.
        e = clean_env(TARN_HOME=self.home, HOME=self.user_home, TARN_DEPLOY_LEDGER="", **(env or {}))
        self.log = open(self.log_path, "w")
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([tarn, "__daemon_serve"], env=e, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        self.pid = self.proc.pid
        if wait:
            try:
                self.wait_for(self.answers, "answer a ping on its control socket", limit=limit)
            except BaseException:
                self.kill()
                raise

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def call(self, request, timeout=5.0):
        return json.loads(send_line(self.socket, json.dumps(request) + "\n", timeout=timeout))

    def answers(self):
        try:
            return self.call({"cmd": "ping"}, timeout=2).get("ok") is True
        except (OSError, ValueError):
            return False

    def file_service_port(self):
        """The local port of its file service (the local API), once its log names it."""
        m = FILE_SERVICE.search("\n".join(self.lines()))
        return m and int(m.group(1))

    def wait_for(self, cond, what, limit=30, every=0.05):
        """cond()'s first true value, polled every `every` seconds while the daemon runs; a daemon
        that exits first, or `limit` seconds without it, ends the run naming `what` it did not do."""
        deadline = time.perf_counter() + limit
        while True:
            got = cond()
            if got:
                return got
            if self.proc.poll() is not None:
                self.fail(f"exited ({self.proc.returncode}) before it could {what}")
            if time.perf_counter() > deadline:
                self.fail(f"did not {what} within {limit:g} s")
            time.sleep(every)

    def fail(self, why):
        tail = "\n".join(self.lines()[-40:])
        raise SystemExit(f"{self.name}: the daemon {why}; its log {self.log_path} ends:\n{tail}")

    def stop(self, timeout=20):
        """Asks the daemon to stop and waits for it; one that does not is killed."""
        try:
            self.call({"cmd": "stop"})
            self.proc.wait(timeout=timeout)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Daemons:
    """Daemons started one after another on one state folder, each in a folder d0, d1, … of its own
    under `folder`, with `env` and the start's own variables; kill() ends every one still running."""

    def __init__(self, tarn, home, folder, env=None):
        self.tarn, self.home, self.folder, self.env = tarn, home, folder, dict(env or {})
        self.started = []

    def __call__(self, extra=None):
        name = f"d{len(self.started)}"
        d = Daemon(self.tarn, os.path.join(self.folder, name), name=name, home=self.home,
                   env=dict(self.env, **(extra or {})))
        self.started.append(d)
        return d

    def kill(self):
        for d in self.started:
            d.kill()
