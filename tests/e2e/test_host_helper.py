"""The root helper and its installation, on a throwaway host (tests/standins/hostroot): real
accounts made with useradd, the real sudo reading the sudoers line install-helper wrote, a real
tenant daemon started as its account, and a stand-in daemon answering the mesh probe."""

import hashlib
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import SLOW_START, TARN

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "standins")
HOSTROOT = os.path.join(STANDINS, "hostroot")
TARN = os.path.abspath(TARN)
HELPER = "/usr/local/lib/tarn/tarn-hostd"
PY = "/usr/bin/python3"


def hostroot_unavailable():
    if os.geteuid() != 0:
        return "needs root: hostroot mounts over /etc, /home and /usr/local/lib in a namespace"
    for tool in ("sudo", "visudo", "useradd", "runuser", "unshare"):
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            return f"`{tool}` is not installed (scripts/setup installs it)"
    probe = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        return f"unshare is refused here: {probe.stderr.decode(errors='replace').strip()}"
    return None


class Host:
    """One hostroot for the module, driven through tests/standins/hostroot_shell.py."""

    def __init__(self, scratch):
        self.scratch = str(scratch)
        self.proc = subprocess.Popen([HOSTROOT, self.scratch, PY, os.path.join(STANDINS, "hostroot_shell.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # Root's state directory inside is on hostroot's own /root.
        self.env = {"HOME": "/root"}

    def ask(self, req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the hostroot shell ended"
        return json.loads(line)

    def run(self, *argv, user=None, input=None):
        r = self.ask({"op": "run", "argv": list(argv), "user": user, "input": input, "env": self.env})
        return r["rc"], r["out"], r["err"]

    def helper(self, *args, input=None):
        """`tarn __host_helper …` as root: (exit status, reply or None, standard error)."""
        rc, out, err = self.run(TARN, "__host_helper", *args, input=input)
        return rc, (json.loads(out) if out.strip() else None), err

    def ok(self, *argv, user=None):
        rc, out, err = self.run(*argv, user=user)
        assert rc == 0, (argv, out, err)
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=SLOW_START)


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    why = hostroot_unavailable()
    if why:
        pytest.skip(why)
    h = Host(tmp_path_factory.mktemp("hostroot"))
    for name in ("owner", "bob", "alice"):
        h.ok("useradd", "--create-home", name)
    yield h
    h.close()
    # The copy of /etc and the tenants' homes are large and of no use after the run.
    shutil.rmtree(h.scratch, ignore_errors=True)


def wait_for(check, what, limit=SLOW_START):
    deadline = time.monotonic() + limit
    while True:
        got = check()
        if got:
            return got
        # A message may be made when the wait fails, so that it shows what was there by then.
        assert time.monotonic() < deadline, what() if callable(what) else what
        time.sleep(0.2)


def test_entry_words_without_a_host(tarn):
    for words in ([], ["help"], ["--help"]):
        r = tarn.run("__host_helper", *words)
        assert (r.returncode, r.stdout) == (0, ""), words
        assert r.stderr == (
            "tarn __host_helper <ensure-user|write-file|start-daemon|stop-daemon|daemon-status|mesh-probe|destroy-user> …\n"
            "(internal: the root-owned helper behind `tarn provider`. Not a user-facing command.)\n")
    r = tarn.run("__host_helper", "ensure-users")
    assert (r.returncode, r.stderr) == (1, 'error: unknown helper verb "ensure-users"\n')
    # With no tenants file nothing is claimed; a dry run reaches no backend.
    r = tarn.run("provider", "sweep", "--dry-run")
    assert (r.returncode, r.stdout) == (0, "tenants this host claims: 0\n"
                                           "--dry-run: nothing was removed. Re-run without it to reclaim.\n"), r.stderr
    r = tarn.run("provider", "list", env={"SUDO_USER": "bob"})
    assert r.returncode == 1 and "`tarn provider list` must not run under sudo" in r.stderr


def test_install_helper_grants_the_admin_the_helper_and_nothing_else(host):
    rc, _, err = host.run(TARN, "provider", "install-helper", "--admin", "owner", user="owner")
    assert rc == 1
    assert err == "error: must run as root: sudo tarn provider install-helper --admin owner\n"
    assert host.run("test", "-e", HELPER)[0] == 1

    for bad, why in (("no-one-here", 'no such account "no-one-here"'), ("a,b", "refusing to name"),
                     ("-s", "refusing to name")):
        rc, _, err = host.run(TARN, "provider", "install-helper", "--admin", bad)
        assert rc == 1 and why in err, err

    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    assert host.ok("stat", "-c", "%U:%G %a", HELPER) == "root:root 755\n"
    assert host.ok("cmp", TARN, HELPER) == ""
    assert host.ok("stat", "-c", "%U:%G %a", "/etc/sudoers.d/tarn-hostd") == "root:root 440\n"
    assert host.ok("cat", "/etc/sudoers.d/tarn-hostd") == (
        f"owner ALL=(root) NOPASSWD: {HELPER} help, {HELPER} __host_helper *\n")
    assert host.ok("ls", "-A", "/etc/sudoers.d").split() == ["README", "tarn-hostd"]  # no temporary left
    host.ok("visudo", "-c")

    host.ok("sudo", "-n", HELPER, "help", user="owner")
    rc, out, err = host.run("sudo", "-n", HELPER, "__host_helper", "ensure-user", "tarnkit-y", user="owner")
    assert rc == 0, err
    assert json.loads(out)["created"] is True
    # The bare program would be any tarn command as root; another account gets nothing.
    for user, argv in (("owner", [HELPER, "daemon", "start"]), ("bob", [HELPER, "help"]),
                       ("bob", [HELPER, "__host_helper", "ensure-user", "tarnkit-z"])):
        rc, _, err = host.run("sudo", "-n", *argv, user=user)
        assert rc == 1 and "sudo: a password is required" in err, (user, argv, err)


def test_ensure_user_creates_only_tarnkit_accounts_and_adopts_only_listed_ones(host):
    rc, first, _ = host.helper("ensure-user", "tarnkit-x")
    assert rc == 0
    assert list(first) == ["name", "uid", "home", "created"]
    assert first["name"] == "tarnkit-x" and first["home"] == "/home/tarnkit-x" and first["created"] is True
    assert first["uid"] >= 1000
    assert host.helper("ensure-user", "tarnkit-x")[1] == dict(first, created=False)

    refusals = [
        ("ci-runner", 'refusing to CREATE "ci-runner": only `tarnkit-*` accounts may be created'),
        ("root", 'refusing to use the reserved account "root"'),
        ("alice", 'refusing to act on "alice": only `tarnkit-*` accounts and those listed in '
                  '/etc/tarn/hostd-accounts may be used'),
    ]
    for name, text in refusals:
        rc, out, err = host.helper("ensure-user", name)
        assert (rc, out) == (1, None), name
        assert err.startswith("error: " + text), err
    assert host.run("getent", "passwd", "ci-runner")[0] == 2

    # A list others could edit counts for nothing; root's own list adopts.
    host.ok("mkdir", "-p", "/etc/tarn")
    host.ok("sh", "-c", "printf '# admitted by hand\\nalice\\n' > /etc/tarn/hostd-accounts")
    host.ok("chmod", "666", "/etc/tarn/hostd-accounts")
    assert host.helper("ensure-user", "alice")[0] == 1
    host.ok("chmod", "644", "/etc/tarn/hostd-accounts")
    rc, out, _ = host.helper("ensure-user", "alice")
    assert rc == 0 and out["created"] is False and out["home"] == "/home/alice"


def test_write_file_writes_as_the_account_inside_its_home_only(host):
    host.helper("ensure-user", "tarnkit-w")
    host.helper("ensure-user", "tarnkit-wy")
    target = "/home/tarnkit-w/.tarn/credentials.json"
    assert host.helper("write-file", "tarnkit-w", target, "600", input="tok")[:2] == (0, {"ok": True})
    assert host.ok("stat", "-c", "%U %a", target) == "tarnkit-w 600\n"
    assert host.ok("cat", target) == "tok"

    etc_before = host.ok("ls", "-A", "/etc")
    host.ok("mkdir", "/home/tarnkit-w/rootdir")  # root's, 0755, inside the home
    host.ok("ln", "-s", "/etc", "/home/tarnkit-wy/.tarn")
    cases = [
        ("tarnkit-wy", "/home/tarnkit-wy/.tarn/credentials.json",
         "refusing to touch /home/tarnkit-wy/.tarn/credentials.json — outside the home directory of the target "
         "account (/home/tarnkit-wy)"),
        ("tarnkit-w", "/home/tarnkit-wy/x", "refusing to touch /home/tarnkit-wy/x — outside the home"),
        ("tarnkit-w", "/home/tarnkit-w/rootdir/x",
         "cannot write /home/tarnkit-w/rootdir/x as tarnkit-w: Permission denied"),
    ]
    for account, path, text in cases:
        rc, out, err = host.helper("write-file", account, path, "600", input="x")
        assert (rc, out) == (1, None), path
        assert err.startswith("error: " + text), err
    assert host.ok("ls", "-A", "/etc") == etc_before
    assert host.run("test", "-e", "/home/tarnkit-w/rootdir/x")[0] == 1


def test_tenant_daemon_starts_reports_and_stops_as_its_account(host):
    host.helper("ensure-user", "tarnkit-d")
    state = "/home/tarnkit-d/.tarn"
    host.helper("write-file", "tarnkit-d", state + "/agent-harnesses.json", "600", input='{"ids":["claude"]}')
    host.helper("write-file", "tarnkit-d", state + "/idle-stopped", "600", input="1\n")
    # Pid files are the account's to write: one naming a live process of the account's own, or
    # someone else's (root's first process), makes no daemon. Only a listener on its socket does.
    fake = "/home/tarnkit-d/fake"
    own = int(host.ask({"op": "spawn", "id": "own", "user": "tarnkit-d",
                        "argv": ["sh", "-c", "echo $$; exec sleep 1000"]})["line"])
    try:
        for planted, want in ((own, {"running": False, "idleStopped": False}),
                              (1, {"running": False, "idleStopped": False})):
            host.helper("write-file", "tarnkit-d", fake + "/supervisor.pid", "600", input=f"{planted}\n")
            host.helper("write-file", "tarnkit-d", fake + "/daemon.pid", "600", input="999999999\n")
            assert host.helper("daemon-status", "tarnkit-d", fake)[1] == want, planted
    finally:
        host.ok("kill", str(own))
        host.ask({"op": "close", "id": "own"})
    # The planted process ends in its own time: the account must be empty of it before the daemon's
    # own processes are counted below.
    wait_for(lambda: host.run("pgrep", "-u", "tarnkit-d", "sleep")[0] == 1, "the planted sleep outlived its kill")

    assert host.helper("start-daemon", "tarnkit-d", state, "600")[:2] == (0, {"ok": True})
    assert host.run("test", "-e", state + "/idle-stopped")[0] == 1

    def supervised():
        rc, out, _ = host.helper("daemon-status", "tarnkit-d", state)
        return out if rc == 0 and out.get("detail") == "supervised" else None

    status = wait_for(supervised, "the tenant daemon never came up")
    assert list(status) == ["running", "pid", "detail", "idleStopped", "harnesses"]
    assert status["running"] is True and status["idleStopped"] is False and status["harnesses"] == ["claude"]
    assert host.ok("ps", "-o", "user=", "-p", str(status["pid"])).strip() == "tarnkit-d"
    # The starter waits a while for a mesh link; the account counts as busy until it is gone.
    wait_for(lambda: host.run("pgrep", "-u", "tarnkit-d", "-f", "daemon start")[0] == 1, "the starter lingers")

    assert host.helper("stop-daemon", "tarnkit-d", state)[:2] == (0, {"ok": True})
    assert host.helper("daemon-status", "tarnkit-d", state)[1] == {
        "running": False, "idleStopped": False, "harnesses": ["claude"]}
    # The stop returns once the daemon has answered it; its last processes end right after.
    wait_for(lambda: host.run("pgrep", "-u", "tarnkit-d")[0] == 1, "a process of the account outlived the stop")

    assert host.helper("destroy-user", "tarnkit-d")[:2] == (0, {"ok": True})
    assert host.run("getent", "passwd", "tarnkit-d")[0] == 2
    assert host.run("test", "-e", "/home/tarnkit-d")[0] == 1


def test_mesh_probe_asks_the_tenant_daemon_for_its_link(host):
    host.helper("ensure-user", "tarnkit-m")
    state = "/home/tarnkit-m/probe"
    host.ok("mkdir", "-m", "700", state, user="tarnkit-m")
    replies = [
        ('{"ok":true,"x":1,"version":"v","mesh_links":[]}', 0, {"mesh_links": [], "version": "v"}),
        ('{"ok":false}', 1, "error: its daemon refused the status request: no `ok` in the reply\n"),
    ]
    for i, (reply, rc_want, want) in enumerate(replies):
        key = f"d{i}"
        started = host.ask({"op": "spawn", "id": key, "user": "tarnkit-m", "argv": [
            PY, os.path.join(STANDINS, "fake_daemon.py"), "--socket", state + "/daemon.sock",
            "--journal", state + "/journal", "--mode", "reply", "--reply", reply + "\n"]})
        assert "socket" in started["line"]
        try:
            rc, out, err = host.helper("mesh-probe", "tarnkit-m", state)
        finally:
            host.ask({"op": "close", "id": key})
            host.run("rm", "-f", state + "/daemon.sock")
        assert rc == rc_want
        assert (out if rc == 0 else err) == want
    assert host.ok("cat", state + "/journal").splitlines() == ['{"cmd":"status"}'] * 2


def test_reinstall_self_takes_only_a_tarn_that_root_installed(host):
    host.ok("mkdir", "-p", "/usr/local/lib/tarn", "/usr/local/lib/stage")
    host.ok("sh", "-c", f"printf old > {HELPER}")
    new = b"#!/bin/sh\necho v2\n"
    digest = hashlib.sha256(new).hexdigest()
    host.ok("sh", "-c", "printf '#!/bin/sh\\necho v2\\n' > /usr/local/lib/stage/tarn")

    host.helper("ensure-user", "tarnkit-r")
    host.ok("mkdir", "-p", "/home/tarnkit-r/b")
    host.ok("cp", "/usr/local/lib/stage/tarn", "/home/tarnkit-r/b/tarn")
    host.ok("chown", "-R", "tarnkit-r", "/home/tarnkit-r/b")
    sh_digest = hashlib.sha256(open("/bin/sh", "rb").read()).hexdigest()
    refused = [
        ("/home/tarnkit-r/b/tarn", digest, "refusing to install /home/tarnkit-r/b/tarn: "),
        ("/bin/sh", sh_digest, "refusing to install /bin/sh: "),
        ("/usr/local/lib/stage/tarn", "0" * 64, f"staged binary sha256 {digest} != expected {'0' * 64}"),
    ]
    for path, want, text in refused:
        rc, out, err = host.helper("reinstall-self", path, want)
        assert (rc, out) == (1, None), path
        assert err.startswith("error: " + text), err
        if text.startswith("refusing"):
            assert err.endswith(" — only a tarn build that root installed may become the root helper; "
                                "run `sudo tarn provider install-helper`\n"), err
        assert host.ok("cat", HELPER) == "old"

    rc, out, err = host.helper("reinstall-self", "/usr/local/lib/stage/tarn", f"  {digest.upper()} ")
    assert (rc, out) == (0, {"ok": True}), err
    assert host.ok("cat", HELPER) == new.decode()
    assert host.ok("stat", "-c", "%U:%G %a", HELPER) == "root:root 755\n"
    assert host.ok("ls", "-A", "/usr/local/lib/tarn") == "tarn-hostd\n"
