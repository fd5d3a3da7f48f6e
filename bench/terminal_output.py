#!/usr/bin/python3
"""Terminal throughput and keystroke latency, each against a local pseudo-terminal in the same run.

A logged-in `tarn __daemon_serve` serves the mesh stand-in; an interact caller starts a terminal
through it (/bin/bash).
- Throughput: `cat` of a text file (64 MiB by default) inside the terminal, timed from the
  terminalWrite to the stand-in's receipt of the record holding the file's last line (the log is
  read once the output has gone quiet, so that following it costs the stand-in nothing while the
  records come); the baseline is the same `cat` under `script -qc` on a local pty, its output
  thrown away.
- Latency: one character through terminalWrite, timed to the stand-in's receipt of its echo; the
  baseline writes the character into a local pty running bash and reads the echo back. The relay
  floor is the round trip of a call that does no work (terminalReattach) over the same two hops,
  stand-in to daemon and back.
- CPU per MiB of the `cat`: the daemon's own (the shell and `cat` not counted), and the local
  pty's `script` with its `cat` included.

Usage: /usr/bin/python3 bench/terminal_output.py [path/to/tarn] [MIB] [KEYSTROKES] [ROUNDS]
       (default build/release/tarn, 64 MiB, 50 keystrokes, 3 rounds)
Prints both figures of each pair and their ratio (terminal / local), and the keystroke against
the relay floor. The `cat` is timed ROUNDS times, terminal and local pty taking turns so that the
machine's load falls on both alike, and the medians are compared.
"""

import base64
import json
import os
import pty
import select
import statistics
import subprocess
import tempfile
import time

from benchkit import arg, tarn_path
from conftest import Tarn
from daemonrun import Daemon, cpu_seconds, wait_cpu
from harness import StandinProcess
from test_machine import client_of, connected, inject, login, wait_for

TARN_BIN = tarn_path()

MIB = arg(2, 64)
KEYS = arg(3, 50)
ROUNDS = arg(4, 3)
MACHINE = "tarnkit-machine-m-1"
MEMBER = {"user": "m@x", "ws": "ws-1", "roles": ["ws-role:member"]}
END = "END-OF-THE-BENCH-FILE"


def call(standin, method, args):
    client = client_of(standin, "ws-1")
    status, reply = inject(standin, service=MACHINE, method=method, args=[args], client=client, timeout=60, **MEMBER)
    assert status == 200 and reply["ok"] is True, reply
    return reply["result"]


class LogTail:
    """Follows a terminal's log in the stand-in, decoding frames as they arrive."""

    def __init__(self, standin, term):
        self.standin, self.term, self.seen, self.tail = standin, term, 0, ""
        self.path = f"/_standin/logs/ws-1/{term}"

    def _found(self, needle):
        if needle not in self.tail:
            return False
        self.tail = self.tail[self.tail.index(needle) + len(needle):]
        return True

    def _scan(self, needle):
        """Reads the entries not seen yet: the receipt time of the one that completes `needle`
        (None when none does), and how many came."""
        got = self.standin._control("GET", f"{self.path}?after={self.seen}")["entries"]
        for e in got:
            self.seen = e["seq"]
            self.tail = (self.tail + json.loads(base64.b64decode(e["bytes"])).get("data", ""))[-4096:]
            if self._found(needle):
                return e["t"], len(got)
        return None, len(got)

    def until(self, needle, limit=int(os.environ.get("BENCH_LIMIT", "300"))):
        """The stand-in's receipt time of the record that completes `needle` (searched from now on)."""
        deadline = time.time() + limit
        if self._found(needle):
            return time.time()
        while time.time() < deadline:
            t, came = self._scan(needle)
            if t is not None:
                return t
            time.sleep(0.005 if came else 0.02)
        raise AssertionError(f"{needle!r} never reached the log (tail {self.tail[-200:]!r})")

    def until_quiet(self, needle, quiet=0.3, limit=int(os.environ.get("BENCH_LIMIT", "300"))):
        """As `until`, for a long output: while it streams only the count of entries is followed, and
        once none has come for `quiet` seconds the entries since are read. The stand-in is one Python
        thread that also takes the appends; reading every entry while they come (base64 in JSON)
        would cost it more per byte than taking them does, and so slow down what is measured."""
        deadline = time.time() + limit
        last, changed = self.seen, time.time()
        while time.time() < deadline:
            got = self.standin._control("GET", f"{self.path}?after={last}&bodies=0")["entries"]
            if got:
                last, changed = got[-1]["seq"], time.time()
            elif last > self.seen and time.time() - changed >= quiet:
                t, _ = self._scan(needle)
                if t is not None:
                    return t
            time.sleep(0.02)
        raise AssertionError(f"{needle!r} never reached the log (tail {self.tail[-200:]!r})")


def text_file(path, mib):
    line = ("the quick brown fox jumps over the lazy dog 0123456789 " * 2)[:99] + "\n"
    with open(path, "w") as f:
        block = line * 10486
        for _ in range(mib):
            f.write(block[: 1 << 20])
        f.write(END + "\n")


def local_cat(path):
    t0 = time.time()
    proc = subprocess.Popen(["script", "-qc", f"cat {path}", "/dev/null"], stdout=subprocess.DEVNULL)
    cpu = wait_cpu(proc)
    assert proc.returncode == 0, proc.returncode
    return time.time() - t0, cpu


def local_echo(n):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe("/bin/bash", ["bash", "--norc", "--noprofile"], dict(os.environ, PS1="$ "))
    times = []
    try:
        time.sleep(0.5)
        while select.select([fd], [], [], 0.2)[0]:
            os.read(fd, 65536)
        for _ in range(n):
            t0 = time.time()
            os.write(fd, b"x")
            while True:
                assert select.select([fd], [], [], 10)[0], "the local shell did not echo"
                if b"x" in os.read(fd, 65536):
                    break
            times.append(time.time() - t0)
            time.sleep(0.01)
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    return statistics.median(times)


def main():
    standin = StandinProcess()
    tmp = tempfile.mkdtemp(prefix="tarn-bench-term-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    tarn = Tarn(home)
    login(tarn, standin)
    d = Daemon(TARN_BIN, os.path.join(tmp, "d"), "d", home=home,
               env={"TARNKIT_MACHINE_ID": "m-1", "SHELL": "/bin/bash"})
    try:
        assert wait_for(lambda: connected(d, "ws-1")), d.lines()
        big = os.path.join(tmp, "big.txt")
        text_file(big, MIB)
        term = call(standin, "terminalStart", {"cols": 200, "rows": 50})["sessionId"]
        log = LogTail(standin, term)
        call(standin, "terminalWrite", {"sessionId": term, "data": "PS1='$ '; stty -echoctl\n"})
        time.sleep(0.5)
        log.until("$ ")

        cats, cpus, local_cats, local_cpus = [], [], [], []
        for _ in range(ROUNDS):
            cpu0 = cpu_seconds(d.pid)
            t0 = time.time()
            call(standin, "terminalWrite", {"sessionId": term, "data": f"cat {big}\n"})
            cats.append(log.until_quiet(END + "\r\n") - t0)
            cpus.append(cpu_seconds(d.pid) - cpu0)
            log.until("$ ")
            baseline_cat, baseline_cpu = local_cat(big)
            local_cats.append(baseline_cat)
            local_cpus.append(baseline_cpu)
        terminal_cat, baseline_cat = statistics.median(cats), statistics.median(local_cats)
        print(f"cat {MIB} MiB (median of {ROUNDS}): terminal {terminal_cat:.2f} s, local pty {baseline_cat:.2f} s, "
              f"ratio {terminal_cat / baseline_cat:.2f}")
        print(f"CPU per MiB: the daemon {statistics.median(cpus) * 1000 / MIB:.2f} ms, local pty (script with its "
              f"cat) {statistics.median(local_cpus) * 1000 / MIB:.2f} ms")

        lat = []
        for _ in range(KEYS):
            t0 = time.time()
            call(standin, "terminalWrite", {"sessionId": term, "data": "x"})
            lat.append(log.until("x") - t0)
        call(standin, "terminalWrite", {"sessionId": term, "data": "\x15"})
        term_lat = statistics.median(lat)
        hops = []
        for _ in range(KEYS):
            t0 = time.time()
            call(standin, "terminalReattach", {"sessionId": term})
            hops.append(time.time() - t0)
        floor = statistics.median(hops)
        local_lat = local_echo(KEYS)
        print(f"keystroke to echo (median of {KEYS}): terminal {term_lat * 1000:.2f} ms, "
              f"local pty {local_lat * 1000:.2f} ms, ratio {term_lat / local_lat:.1f}; "
              f"relay floor {floor * 1000:.2f} ms, ratio to it {term_lat / floor:.2f}")
        call(standin, "terminalStop", {"sessionId": term})
        d.stop()
    finally:
        d.kill()
        standin.stop()


if __name__ == "__main__":
    main()
