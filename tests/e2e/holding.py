"""A command that holds on until tarn is stopped, for the tests of every road on which tarn runs a
user's command: its shell, a grandchild it sent off in a session of its own and the child it waits
for write their ids, and the child ignores an interrupt, as a program that traps it and goes on does.
`stop_and_wait` stops tarn one way and waits until every one of them is gone."""

import signal
import time

from conftest import SLOW_START, alive

# The ways tarn is stopped, and the status it then ends with.
STOPS = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129), (signal.SIGKILL, -signal.SIGKILL)]
STOP_IDS = ["int", "term", "hup", "kill-9"]


class Held:
    def __init__(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self.marker = folder / "held"
        script = folder / "hold.sh"
        script.write_text(
            f"echo $$ > {folder}/shell.pid\n"
            f"setsid sleep 47 </dev/null >/dev/null 2>&1 &\n"
            f"echo $! > {folder}/away.pid\n"
            f"sh -c 'trap \"\" INT; echo $$ > {folder}/child.pid; touch {folder}/held; exec sleep 41'\n")
        self.command = f"sh {script}"

    def pids(self):
        return [int((self.folder / name).read_text()) for name in ("shell.pid", "away.pid", "child.pid")]

    def wait_started(self, proc):
        deadline = time.time() + SLOW_START
        while not self.marker.exists() and proc.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        assert self.marker.exists(), proc.poll() is None or proc.stderr and proc.stderr.read()

    def stop_and_wait(self, proc, sig, status):
        """Stops tarn with `sig` once the command holds, and waits until the command's processes are gone.
        With `status` None, tarn's exit status is not looked at."""
        self.wait_started(proc)
        pids = self.pids()
        proc.send_signal(sig)
        # Well inside the command's own 41 s, which the check below needs ended by the stop alone.
        got = proc.wait(timeout=25)
        assert status is None or got == status, (got, proc.stderr and proc.stderr.read())
        # A killed process may take a moment to be gone.
        deadline = time.time() + 15
        while any(map(alive, pids)) and time.time() < deadline:
            time.sleep(0.1)
        left = [p for p in pids if alive(p)]
        assert not left, f"still running after tarn ended: {left} of shell, grandchild, child {pids}"
