"""What every benchmark does the same way: its arguments, its timing loops and its printed lines.

A benchmark keeps only what it measures and its baseline; how a figure is taken (warm-up, repeats,
best or median), how a ratio is printed and how the machine is loaded live here, so that all of
them take and show their figures alike. Importing this module also puts the stand-ins and the
end-to-end helpers on the path, as every benchmark needs them.
"""

import atexit
import contextlib
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "tests", "standins")
for _folder in (STANDINS, os.path.join(HERE, "..", "tests", "e2e"), HERE):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)


# Everything a benchmark and what it starts put in the temporary folder (state folders, the copies
# of the binary every daemon makes, files a command makes with mktemp) goes into one folder of its
# own, removed when the benchmark ends however it ends, short of being killed outright.
SCRATCH = tempfile.mkdtemp(prefix="tarn-bench-")
tempfile.tempdir = SCRATCH
os.environ["TMPDIR"] = SCRATCH
atexit.register(shutil.rmtree, SCRATCH, True)
# A benchmark ended by a signal unwinds as if it returned, so the folder above and the processes
# its blocks started go too.
for _signal in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signal, lambda number, _frame: sys.exit(128 + number))


def tarn_path(default=os.path.join(HERE, "..", "build", "release", "tarn")):
    """The binary under test: the first argument, else the release build's."""
    return os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default)


def arg(index, default, kind=int):
    """The benchmark's own argument at `index` (1 is the binary), read as `kind`, else `default`."""
    return kind(sys.argv[index]) if len(sys.argv) > index else default


def timed(fn):
    """The seconds `fn()` takes and what it returned."""
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def run_timed(cmd, cwd=None, env=None, shell=False, text=False):
    """The seconds one command takes, and its completed process (output captured)."""
    return timed(lambda: subprocess.run(cmd, cwd=cwd, env=env, shell=shell, capture_output=True, text=text))


def best_of(fn, runs, warmup=0):
    """The least seconds of `runs` calls of `fn`, after `warmup` calls that are not counted."""
    for _ in range(warmup):
        fn()
    return min(timed(fn)[0] for _ in range(runs))


def paired_medians(step, base, runs, before=None):
    """The median seconds of `step()` and of `base()` over `runs` rounds of both, `before()` running
    untimed ahead of each round where a step needs its state put back."""
    ours, theirs = [], []
    for _ in range(runs):
        if before:
            before()
        ours.append(timed(step)[0])
        theirs.append(timed(base)[0])
    return statistics.median(ours), statistics.median(theirs)


def medians(fns, rounds, pause=0.0, warmup=0):
    """The median seconds of each named step in `fns` ({name: fn}) over `rounds`, the steps taking
    turns in alternating order so that neither always runs first."""
    for fn in fns.values():
        for _ in range(warmup):
            fn()
    times = {name: [] for name in fns}
    order = list(fns.items())
    for r in range(rounds):
        for name, fn in (order if r % 2 == 0 else order[::-1]):
            times[name].append(timed(fn)[0])
            if pause:
                time.sleep(pause)
    return {name: statistics.median(v) for name, v in times.items()}


def ratio_line(label, seconds, base_label, base_seconds, how=""):
    """One line giving both figures in milliseconds and their ratio."""
    tail = f"  ({how})" if how else ""
    return (f"{label}: {seconds * 1000:.1f} ms   {base_label}: {base_seconds * 1000:.1f} ms   "
            f"ratio {seconds / base_seconds:.2f}{tail}")


def median_lines(label, seconds, base_label, base_seconds, runs):
    """Three lines: each median in milliseconds, then their ratio."""
    w = max(len(label), len(base_label), len("ratio")) + 1
    print(f"{label:<{w}} median {seconds * 1000:8.1f} ms over {runs} warm runs")
    print(f"{base_label:<{w}} median {base_seconds * 1000:8.1f} ms")
    print(f"{'ratio':<{w}}        {seconds / base_seconds:8.2f}x")


class Table:
    """A table printed row by row: `columns` is a list of (heading, width, format) where format is a
    format string for the value ("" prints it as it is)."""

    def __init__(self, columns):
        self.columns = columns
        print(" ".join(f"{h:>{w}}" for h, w, _ in columns))

    def row(self, *values):
        print(" ".join(f"{format(v, f):>{w}}" for (_, w, f), v in zip(self.columns, values)))


def end_all(procs=(), standin=None, folders=()):
    """Ends what a benchmark started: kills and reaps `procs`, stops the stand-in, removes `folders`."""
    for p in procs:
        if p:
            p.kill()
            p.wait()
    if standin:
        standin.stop()
    for f in folders:
        if f:
            shutil.rmtree(f, ignore_errors=True)


@contextlib.contextmanager
def busy_cores():
    """One busy process per core this process may run on, for as long as the block runs."""
    load = [subprocess.Popen(["sh", "-c", "exec yes >/dev/null"]) for _ in range(len(os.sched_getaffinity(0)))]
    try:
        yield len(load)
    finally:
        for p in load:
            p.kill()
            p.wait()


def fake_machine(standin, token, *args):
    """A stand-in machine on the mesh (tests/standins/fake_machine.py with `args`), once it is ready."""
    import json
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(STANDINS, "fake_machine.py"), "--url", standin.url,
                          "--ws", "ws-1", "--token", token, *args],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert "ready" in json.loads(p.stdout.readline())
    return p


@contextlib.contextmanager
def mesh_daemons(tarn_bin, prefix, env=None):
    """The mesh stand-in and a daemon set for `tarn_bin` in a fresh folder, ended when the block
    ends: yields (standin, tarn client, daemons, folder). `env` (or `env(folder)`) adds to the
    daemons' environment."""
    from conftest import Tarn
    from daemonrun import Daemons
    from harness import StandinProcess

    standin = StandinProcess()
    daemons = None
    tmp = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    try:
        (tmp / "home").mkdir()
        tarn = Tarn(tmp / "home")
        extra = env(tmp) if callable(env) else (env or {})
        # As the tests' daemons: the machine is a throwaway one, so the fake Claude goes ahead when
        # the benchmark runs as root (as CI does).
        daemons = Daemons(tarn_bin, tarn.home, tmp, {"TARNKIT_MACHINE_ID": "m-1", "IS_SANDBOX": "1", **extra})
        yield standin, tarn, daemons, tmp
    finally:
        if daemons:
            daemons.kill()
        standin.stop()
        shutil.rmtree(tmp, ignore_errors=True)


@contextlib.contextmanager
def box_host(tarn_bin, prefix, daemon_env=None, prepare=None):
    """The mesh stand-in, a logged-in `tarn __daemon_serve` registered as machine `box` and a client
    state folder of the same account, in a fresh folder, ended when the block ends: yields (the
    client's environment, folder, the daemon). `daemon_env` adds to the daemon's environment;
    `prepare`, when given, is called with the daemon's state folder before the daemon starts."""
    from daemonrun import Daemon, clean_env, jwt, serves, state_folder
    from harness import StandinProcess

    standin = StandinProcess()
    tmp = tempfile.mkdtemp(prefix=prefix)
    daemon = None
    try:
        credentials = {"server": standin.url, "token": jwt({"sub": "u1", "workspace": "ws-1"})}
        if prepare:
            prepare(os.path.join(tmp, "daemon", "tarn"))
        daemon = Daemon(tarn_bin, os.path.join(tmp, "daemon"), credentials=credentials,
                        env={"TARNKIT_MACHINE_ID": "box", **(daemon_env or {})})
        daemon.wait_for(lambda: serves(standin, "tarnkit-machine-box"), "register its machine service", every=0.1)
        home = state_folder(os.path.join(tmp, "client"), credentials)
        yield clean_env(TARN_HOME=home, HOME=tmp), tmp, daemon
    finally:
        if daemon:
            daemon.kill()
        standin.stop()
        shutil.rmtree(tmp, ignore_errors=True)


SSHD = "/usr/sbin/sshd"


@contextlib.contextmanager
def loopback_sshd():
    """OpenSSH's own sshd on a loopback port with a configuration, host key and user key of its
    own, ended when the block ends: yields (the `ssh` words that reach it, the `scp` words, the
    host to name), or None where sshd is not installed or cannot run as this user."""
    import getpass
    if not os.path.exists(SSHD) or not shutil.which("ssh") or not shutil.which("scp"):
        yield None
        return
    folder = tempfile.mkdtemp(prefix="sshd-")
    sshd = None
    try:
        for name in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, name)],
                           check=True)
        probe = socket.create_server(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as f:
            f.write(f"ListenAddress 127.0.0.1:{port}\nHostKey {folder}/host\nAuthorizedKeysFile {folder}/user.pub\n"
                    "StrictModes no\nUsePAM no\nPasswordAuthentication no\nPermitRootLogin prohibit-password\n"
                    "PidFile none\nSubsystem sftp internal-sftp\n")
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege separation directory
        sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        for line in sshd.stderr:
            if "Server listening on" in line:
                break
        else:
            yield None
            return
        # It logs each connection on the same pipe: read on, so that it never waits on a full one.
        import threading
        threading.Thread(target=lambda: sshd.stderr.read(), daemon=True).start()
        opts = ["-F", "/dev/null", "-i", os.path.join(folder, "user"), "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]
        ssh = ["ssh", *opts, "-p", str(port), f"{getpass.getuser()}@127.0.0.1"]
        scp = ["scp", "-q", *opts, "-P", str(port)]
        if subprocess.run(ssh + ["true"], stdin=subprocess.DEVNULL, capture_output=True).returncode != 0:
            yield None
            return
        yield ssh, scp, f"{getpass.getuser()}@127.0.0.1"
    finally:
        if sshd:
            sshd.kill()
            sshd.wait()
        shutil.rmtree(folder, ignore_errors=True)
