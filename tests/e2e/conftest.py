import os
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

from harness import StandinProcess  # noqa: E402

TARN = os.environ.get("TARN_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "test", "tarn")


class Tarn:
    """Runs the built tarn binary with its own state directory."""

    def __init__(self, home):
        self.home = str(home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("VEXIL_", "TARN", "TARNKIT_"))}
        self.env["TARN_HOME"] = self.home
        # Daemons started by the tests record no arrival in the user's own deploy ledger.
        self.env["TARN_DEPLOY_LEDGER"] = ""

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
