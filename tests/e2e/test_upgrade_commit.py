"""Commit on proof with the real supervised daemon: a swapped binary becomes permanent once a
daemon running it held the mesh connection for 90 s; the boot resolver restores an expired swap
whose paths need quoting. `B` is a copy of this build whose commit bytes were rewritten, so the
two answer with different commits. The rollbacks at the deadline are in test_upgrade_rollback.py."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import SLOW_START, START_OUTWAITED, TARN
from control_line import send_line
from test_daemon import write_credentials
from test_supervisor import Box, wait_until
from tokens import unsigned_jwt

MACHINE_ID = "m-1"
SERVICE = f"tarnkit-machine-{MACHINE_ID}"
OWNER = {"user": "user-1", "ws": "ws-1", "roles": ["ws-role:owner"]}
# The provisional task needs 90 s of mesh uptime and looks every 10 s; the daemon under the
# sanitizers needs its own time to start.
PROOF_WAIT = 90 + 10 + 2 * SLOW_START


def version_line(binary):
    return subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=SLOW_START).stdout


def build_commit():
    m = re.search(r"\(([0-9a-f]{12})\)", version_line(TARN))
    if not m:
        return None
    with open(TARN, "rb") as f:
        data = f.read()
    full = re.search(rb"\b" + m.group(1).encode() + rb"[0-9a-f]{28}\b", data)
    return full.group(0).decode() if full else None


class Upgrade(Box):
    """A state directory logged in to the stand-in, the installed binary `bin` (A), its known-good
    copy and the candidate B that reports another commit."""

    def __init__(self, tarn, tmp_path, standin):
        super().__init__(tarn, tmp_path)
        self.commit_a = build_commit()
        if not self.commit_a:
            pytest.skip("this build carries no commit to tell two builds apart")
        self.commit_b = "".join("0123456789abcdef"[(int(c, 16) + 1) % 16] for c in self.commit_a)
        bindir = tmp_path / "bin"
        bindir.mkdir()
        self.bin = str(bindir / "tarn")
        shutil.copy2(TARN, self.bin)
        # The known-good copy shares A's bytes; every restore writes a new file, never into it.
        self.known_good = self.bin + f".bak-{self.commit_a[:12]}"
        os.link(self.bin, self.known_good)
        self.cand = str(tmp_path / "cand")
        with open(TARN, "rb") as f:
            data = f.read()
        with open(self.cand, "wb") as f:
            f.write(data.replace(self.commit_a.encode(), self.commit_b.encode()))
        os.chmod(self.cand, 0o755)
        del data
        self.version_a = version_line(self.bin)
        self.version_b = version_line(self.cand)
        assert self.version_a != self.version_b, self.version_b
        self.env.update(TARNKIT_MACHINE_ID=MACHINE_ID)
        write_credentials(self.home, server=standin.url, token=unsigned_jwt(workspace="ws-1"))
        self.standin = standin

    def run(self, *args, env=None, timeout=120):
        return subprocess.run([self.bin, *args], env=dict(self.env, **(env or {})), capture_output=True, text=True,
                              timeout=timeout)

    def answer(self):
        try:
            reply = json.loads(send_line(self.path("daemon.sock"), '{"cmd":"ping"}\n'))
        except Exception:
            return None
        return reply if reply.get("ok") else None

    def upgrade_record(self):
        """What the upgrade itself recorded (its status and its own log), for a failure's message."""
        out = ""
        for name in ("upgrade-status.json", "upgrade.log"):
            try:
                with open(self.path(name), "rb") as f:
                    out += f"\n--- {name}\n" + f.read()[-16384:].decode("utf-8", "replace")
            except OSError as e:
                out += f"\n--- {name}: {e.strerror}"
        return out

    def write_intent(self, deadline_in):
        text = ("# tarn upgrade intent — written before the swap, cleared when a daemon proves itself.\n"
                "# Read by the boot resolver (tarn-boot.sh) with /bin/sh. Do not edit.\n"
                f"bin_path={self.bin}\nknown_good={self.known_good}\nfrom_version=1.0-a\nto_version=2.0-b\n"
                f"deadline={int(time.time()) + deadline_in}\n")
        with open(self.path("upgrade-intent.tmp"), "w") as f:
            f.write(text)
        os.replace(self.path("upgrade-intent.tmp"), self.path("upgrade-intent"))

    def swap_in_b(self):
        tmp = self.bin + ".test-tmp"
        shutil.copy2(self.cand, tmp)
        os.replace(tmp, self.bin)

    def serving(self, commit, timeout=2 * SLOW_START):
        """The ping reply once the daemon answering runs `commit` (a busy daemon may miss a ping)."""
        def runs_it():
            reply = self.answer()
            return reply if reply and reply.get("commit") == commit else None

        reply = wait_until(runs_it, timeout=timeout)
        assert reply, self.log() + self.upgrade_record()
        return reply

    def start(self, env=None):
        r = self.run("machine", "start", "--daemon", env=env)
        # The start waits about 8 s for the first answer; a starved machine may take longer, and the
        # supervisor it started goes on, so what is checked is that the daemon comes up.
        assert r.returncode == 0 or START_OUTWAITED in r.stderr, r.stderr
        return self.serving(self.commit_a)

    def restart_on_b(self):
        """Replaces the installed binary by B and kills the daemon; the supervisor starts B, whose
        ping reply this returns."""
        old = self.serving(self.commit_a)["pid"]
        self.swap_in_b()
        os.kill(old, signal.SIGKILL)
        return self.serving(self.commit_b)

    def machine_info(self):
        return self.mesh_call("getMachineInfo", [])

    def machine_info_when_connected(self):
        """The machine's info, or nothing while the stand-in has no link to it (404): a restarted
        daemon answers once it has connected again."""
        try:
            return self.machine_info()
        except urllib.error.HTTPError as e:
            if e.code != 404:
                raise
            return {}

    def mesh_call(self, method, args):
        """The reply of a machine call the stand-in relays to this daemon as its owner."""
        body = dict(service=SERVICE, method=method, args=args, timeout=20, **OWNER)
        req = urllib.request.Request(self.standin.url + "/_standin/mesh/call", data=json.dumps(body).encode(),
                                     method="POST", headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=40) as r:
            return json.loads(r.read())

    def cleanup(self):
        super().cleanup()
        # The binaries are large: leave none behind in the kept temporary directories.
        for p in (self.bin, self.known_good, self.cand):
            try:
                os.remove(p)
            except OSError:
                pass


@pytest.fixture
def up(tarn, tmp_path, standin):
    u = Upgrade(tarn, tmp_path, standin)
    yield u
    u.cleanup()


def test_proof_on_the_mesh_commits_the_swap(up):
    up.start()
    up.write_intent(600)
    up.restart_on_b()
    assert wait_until(lambda: "[tarnkit:upgrade] provisional:" in up.log()), up.log()
    assert (f"[tarnkit:upgrade] provisional: running 2.0-b with {up.known_good} armed for restore; committing after "
            "90s of mesh uptime, rolling back at the deadline otherwise") in up.log()

    pending = wait_until(lambda: (up.machine_info_when_connected().get("result") or {}).get("metadata", {})
                         .get("upgradePending"))
    assert pending["fromVersion"] == "1.0-a" and pending["toVersion"] == "2.0-b", pending

    committed = (f"[tarnkit:upgrade] committed 1.0-a -> 2.0-b: the new daemon held a mesh connection, so the swap is "
                 f"now permanent (known-good {up.known_good} is no longer armed for restore)")
    assert wait_until(lambda: committed in up.log(), timeout=PROOF_WAIT), up.log()
    assert not os.path.exists(up.path("upgrade-intent"))
    assert version_line(up.bin) == up.version_b
    assert "upgradePending" not in up.machine_info()["result"]["metadata"]


def test_boot_resolver_restores_paths_that_need_quoting(tmp_path):
    """The resolver `daemon install` writes, run by hand on an expired intent whose paths hold a blank
    and a quote: it puts A back and hands over to it (which finds a supervisor already there)."""
    home = tmp_path / "it's home"
    bindir = tmp_path / "bin dir's"
    bindir.mkdir()
    a = bindir / "tar n"
    shutil.copy2(TARN, a)
    good = tmp_path / "good 'n"
    os.link(a, good)
    fakebin = tmp_path / "fakebin"
    fakebin.mkdir()
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "standins", "fake_systemctl.py"), fakebin / "systemctl")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VEXIL_", "TARN", "TARNKIT_", "XDG_"))}
    env.update(TARN_HOME=str(home), HOME=str(tmp_path / "user"), PATH=f"{fakebin}:/usr/bin:/bin",
               FAKE_SYSTEMCTL_JOURNAL=str(tmp_path / "systemctl.journal"), XDG_CONFIG_HOME=str(tmp_path / "xdg"))
    try:
        r = subprocess.run([str(a), "daemon", "install"], env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        a_version = version_line(str(a))
        b = tmp_path / "b"
        b.write_text("#!/bin/sh\necho 'I am B'\nexit 3\n")
        b.chmod(0o755)
        os.replace(b, a)
        with open(home / "upgrade-intent", "w") as f:
            f.write(f"bin_path={a}\nknown_good={good}\nfrom_version=1\nto_version=2\ndeadline=1\n")
        # In a group of its own: the shell's sleep is a child of its own, and is ended with it.
        holder = subprocess.Popen(["/bin/sh", "-c", "sleep 60", "__tarnkit_supervise"], env=env,
                                  start_new_session=True)
        try:
            (home / "supervisor.pid").write_text(str(holder.pid))
            r = subprocess.run(["/bin/sh", str(home / "tarn-boot.sh")], env=env, capture_output=True, text=True,
                               timeout=120)
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
        assert f"[tarn:boot] restored the known-good binary: {good} -> {a}" in r.stdout, (r.stdout, r.stderr)
        assert "I am B" not in r.stdout and r.returncode == 0, (r.stdout, r.stderr)
        assert f"another supervisor already running (pid {holder.pid})" in r.stderr
        assert version_line(str(a)) == a_version
        assert not os.path.exists(str(a) + ".boot-restore")
        assert (home / "upgrade-intent.expired").exists()
    finally:
        for p in (a, good):
            try:
                os.remove(p)
            except OSError:
                pass
