"""`tarn provider`: the verb table and the sudo guard, enable on each of its roads, disable, and the
two reports. Containers against the stand-in docker; OS accounts on a throwaway host
(tests/standins/hostroot) with the real useradd and sudo, and stand-in apt-get and newuidmap."""

import json
import os
import shutil

import pytest

import fake_docker
from conftest import TARN
from test_host_helper import HELPER, STANDINS, host  # noqa: F401 (`host` is the module's throwaway host)
from tokens import unsigned_jwt

TARN = os.path.abspath(TARN)
HELP_FIRST = "tarn provider — let other people create their OWN machines on this computer\n"
METHODS = ("hostInfo, createTenant, provisionTail, provisionCancel, tenantStatus, suspendTenant, resumeTenant, "
           "removeTenant")


def config(enabled=False, provider="os-user", **extra):
    return {"enabled": enabled, "provider": provider, "mappings": {}, "idleTimeoutSec": 0, "egress": "open",
            "containers": False, **extra}


def row(workspace, os_user, state="active", label=None):
    r = {"workspace": workspace, "osUser": os_user, "machineId": "m-" + workspace, "state": state,
         "createdAt": 1700000000000, "accountCreatedByHost": True}
    if label:
        r["label"] = label
    return r


def plant(home, conf=None, tenants=None):
    host = os.path.join(str(home), "host")
    os.makedirs(host, exist_ok=True)
    if conf is not None:
        with open(os.path.join(host, "config.json"), "w") as f:
            f.write(conf if isinstance(conf, str) else json.dumps(conf))
    if tenants is not None:
        with open(os.path.join(host, "tenants.json"), "w") as f:
            json.dump({"version": 1, "tenants": tenants}, f)


def stored(home):
    path = os.path.join(str(home), "host", "config.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def test_entry_help_sudo_guard_and_unknown_verbs(tarn):
    for words in ([], ["help"], ["x", "--help"], ["enable", "-h"]):
        r = tarn.run("provider", *words)
        assert r.returncode == 0 and r.stdout.startswith(HELP_FIRST), words

    r = tarn.run("provider", "list", env={"SUDO_USER": "bob"})
    assert r.returncode == 1
    assert r.stderr == (
        "error: `tarn provider list` must not run under sudo — it would read and write root's provider config "
        "(/root/.tarn), not bob's, and this computer's daemon only ever looks at bob's.\n\n    tarn provider list\n\n"
        "Only `tarn provider install-helper` needs root; `tarn provider enable` runs it for you the first time.\n")
    assert not os.path.exists(os.path.join(tarn.home, "host"))
    # Root's own sudo passes to the verb, which here finds no login.
    r = tarn.run("provider", "list", env={"SUDO_USER": "root"})
    assert (r.returncode, r.stderr) == (1, "error: not logged in — run `tarn login` on this computer first\n")

    r = tarn.run("provider", "frob")
    assert r.returncode == 1
    assert "Unknown provider command: frob" in r.stderr and r.stdout.startswith(HELP_FIRST)
    r = tarn.run("provider", "orphans")
    assert (r.returncode, r.stderr) == (1, "error: not logged in — run `tarn login` on this computer first\n")


def test_enable_containers_stores_the_image_and_refuses_without_a_runtime(tarn, tmp_path):
    env = fake_docker.setup(tmp_path)
    r = tarn.run("provider", "enable", env=env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:3] == ["Provisioning with CONTAINERS (no root needed). `--os-user` for OS accounts.", "",
                         "docker: server 24.0.7"]
    assert lines[3] == "No tenant image was configured, so this machine now uses the published one:"
    published = lines[4].strip()
    assert lines[5:7] == ["  change it any time:  tarn sandbox image <ref>", ""]
    assert lines[7] == "Hosting is ON for this computer, as CONTAINERS."
    assert f"  each machine gets {tarn.home}/tenants/<tenant>/ and one container" in lines
    assert f"  tenant image: {published}" in lines
    assert "Who can use it: just you, for now — an org-less provider admits its owner." in lines
    assert lines[-2:] == ["Restart this computer's daemon so it starts serving them:", "  tarn machine restart"]
    conf = stored(tarn.home)
    assert (conf["enabled"], conf["provider"]) == (True, "container")
    with open(os.path.join(tarn.home, "sandbox.json")) as f:
        assert json.load(f)["image"] == published

    # A configured image is kept; a shared host says with whom; a blank --image is no image.
    plant(tarn.home, config(True, "container", org="acme"))
    r = tarn.run("provider", "enable", "--docker", "--image", "  ", env=env)
    assert r.returncode == 0, r.stderr
    assert "No tenant image was configured" not in r.stdout
    assert f"  tenant image: {published}" in r.stdout
    assert "Shared with the acme organization — its members may create machines here." in r.stdout

    other = tmp_path / "other"
    other.mkdir()
    fake_docker.switch(env, daemon_down=True)
    r = tarn.run("provider", "enable", env=dict(env, TARN_HOME=str(other)))
    assert r.returncode == 1
    assert r.stderr == (
        "error: this computer cannot provision machines either way yet:\n"
        "  containers — docker is not installed or not answering (`tarn sandbox doctor`)\n"
        "  OS accounts — available — `sudo tarn provider enable --os-user` creates an account per machine through "
        "the privileged helper\n\n"
        "Install Docker (or Podman with a docker-compatible CLI); it needs no root and is the easier of the two.\n")
    assert stored(other) is None

    # Container tenants keep the container road, which then gives the runtime's own refusal.
    plant(other, config(False, "container"), [row("ws1", "tn-1")])
    r = tarn.run("provider", "enable", env=dict(env, TARN_HOME=str(other)))
    assert r.returncode == 1
    assert r.stderr.startswith("error: `docker version` failed, so this computer cannot provision containers yet:\n"
                               "  Cannot connect to the Docker daemon")
    assert stored(other)["enabled"] is False


def test_external_and_disable_respect_the_tenants_here(tarn):
    plant(tarn.home, config(False, "os-user", org="acme", label="Den"),
          [row("ws1", "tarnkit-a"), row("ws2", "tarnkit-b")])
    before = stored(tarn.home)
    r = tarn.run("provider", "enable", "--external")
    assert r.returncode == 1
    assert r.stderr == ("error: this computer is currently hosting 2 machine(s) itself — remove them first "
                        "(`tarn provider list`, then `tarn provider remove <workspace>`), or they stop being "
                        "supervised\n")
    assert stored(tarn.home) == before
    r = tarn.run("provider", "enable", "--docker")
    assert r.returncode == 1 and "hosting 2 machine(s) as os-user — remove them first" in r.stderr

    plant(tarn.home, tenants=[])
    r = tarn.run("provider", "enable", "--external")
    assert r.returncode == 0, r.stderr
    mid = open(os.path.join(tarn.home, "machine-id")).read().strip()
    assert f"\n  tarnkit-host-{mid}-enroll\n" in r.stdout
    assert f"  methods:    {METHODS}\n" in r.stdout
    assert r.stdout.startswith("Hosting is ON for this computer, provided EXTERNALLY.\n\n")

    plant(tarn.home, tenants=[row("ws1", "tarnkit-a"), row("ws2", "tarnkit-b"), row("ws3", "tarnkit-c", "removed")])
    r = tarn.run("provider", "disable")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "Hosting is OFF for this computer. No new machines can be created here.\n"
        "2 existing machine(s) keep running — remove them with `tarn provider remove <workspace>` if that is what "
        "you meant.\n")
    assert stored(tarn.home) == dict(before, enabled=False, provider="external")


def test_reports_without_a_host(tarn, tmp_path):
    env = fake_docker.setup(tmp_path)
    plant(tarn.home, config(True, "container"))
    r = tarn.run("provider", "doctor", env=env)
    assert r.returncode == 0, r.stderr
    assert "docker:         OK — server 24.0.7\n" in r.stdout
    assert "tenant image:   NONE — every enrollment will be REFUSED\n" in r.stdout
    assert f"tenant data:    {tarn.home}/tenants\n" in r.stdout

    plant(tarn.home, "not json")
    r = tarn.run("provider", "doctor", env=env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[1].startswith("config:         Host configuration could not be read (")
    assert lines[2:5] == ["hosting:        disabled", "provider:       os-user", "model egress:   local-only"]
    assert lines[5].startswith("                ") and lines[5].strip()
    assert lines[6].startswith("                refuses: ")

    # A logged-in host with hosting off: the OFF text and no table.
    with open(os.path.join(tarn.home, "credentials.json"), "w") as f:
        json.dump({"server": "https://vexil.test", "token": unsigned_jwt(workspace="ws1")}, f)
    plant(tarn.home, config(False))
    r = tarn.run("provider", "list")
    assert r.returncode == 0, r.stderr
    mid = open(os.path.join(tarn.home, "machine-id")).read().strip()
    assert r.stdout.startswith(f"Host {mid} — workspace ws1\nEnrollment: tarnkit-host-{mid}-enroll\n\n"
                               "Hosting is OFF on this computer")
    assert "ENROLLED AS" not in r.stdout


# ---- OS accounts on a throwaway host ----------------------------------------------------------

@pytest.fixture(scope="module")
def box(host):
    """The throwaway host with a stand-in bin directory first on PATH. Inside, /tmp is a fresh
    memory file system, so the directory lives where hostroot mounts its own /usr/local/lib."""
    testbin = os.path.join(host.scratch, "lib", "testbin")
    os.makedirs(testbin)
    shutil.copy(os.path.join(STANDINS, "fake_apt_get"), os.path.join(testbin, "apt-get"))
    host.bin = "/usr/local/lib/testbin"
    host.path = host.bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    return host


def as_user(host, user, home, *argv, **env):
    r = host.ask({"op": "run", "argv": [TARN, *argv], "user": user, "input": None,
                  "env": {"HOME": home, "PATH": host.path, **env}})
    return r["rc"], r["out"], r["err"]


def test_os_accounts_need_the_root_setup_and_its_fixes(box):
    host = box
    rc, _, err = as_user(host, "bob", "/home/bob", "provider", "enable", "--os-user")
    assert rc == 1
    assert err == ("error: offering machines needs a one-time privileged setup (creating accounts requires root):\n\n"
                   "    sudo tarn provider enable\n\n"
                   f"That installs {HELPER} and a single sudoers line for it, and nothing else.\n")
    assert host.run("test", "-e", "/home/bob/.tarn/host/config.json")[0] == 1

    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    failing = "/root/failing"
    rc, out, err = as_user(host, None, "/root", "provider", "enable", "--os-user", TARN_HOME=failing,
                           FAKE_APT_FAIL="1")
    assert rc == 1
    assert "  running: apt-get install -y uidmap\n    ⚠ exited 100 — see above\n" in out
    # The fix's own complaint reaches the owner too, ahead of the refusal.
    assert err == ("E: Unable to locate package uidmap\n"
                   "error: hosting was NOT enabled: after running the fixes, machines here still could not contain a "
                   "session (`newuidmap` is missing, so no tenant can map a user namespace). Nothing was changed.\n")
    assert host.run("test", "-e", failing + "/host/config.json")[0] == 1

    rc, out, err = as_user(host, None, "/root", "provider", "enable", "--os-user", TARN_HOME="/root/ok",
                           SUDO_USER="owner")
    assert rc == 0, err
    assert out.startswith("Machines hosted here could not run a sandboxed session: `newuidmap` is missing")
    assert "  running: apt-get install -y uidmap\n  ✓ machines hosted here can now run sandboxed sessions\n" in out
    assert "This computer is a provider. It offers: machine\n\n  config: /root/ok/host/config.json\n" in out
    assert out.endswith("Now restart owner's daemon so it starts serving them — NOT as root:\n  tarn machine restart\n")
    assert json.loads(host.ok("cat", "/root/ok/host/config.json"))["provider"] == "os-user"
    assert host.ok("cat", host.bin + "/apt-get.journal").splitlines() == ["install -y uidmap"] * 2
    host.ok("rm", "-f", host.bin + "/newuidmap", host.bin + "/apt-get.journal")


# This kernel may have no such setting: for the one command, a memory file system over
# /proc/sys/kernel (in a mount namespace of its own) holds it set, and the real sysctl writes there.
USERNS = "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"
USERNS_RESTRICTED = f"""mount -t tmpfs -o mode=0755 sysctl-kernel /proc/sys/kernel && echo 1 > {USERNS} || exit 90
"$@"
rc=$?
cat {USERNS} > /root/userns-after
exit $rc
"""


def test_lowering_the_userns_hardening_is_asked_first(box):
    host = box
    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    host.ok("sh", "-c", f'printf "#!/bin/sh\\nexit 0\\n" > {host.bin}/newuidmap && chmod 755 {host.bin}/newuidmap')
    fix = "sysctl -w kernel.apparmor_restrict_unprivileged_userns=0"

    def enable(state, answer=None):
        argv = [TARN, "provider", "enable", "--os-user"]
        if answer is not None:  # on a terminal, which `script` gives it
            argv = ["script", "-qec", " ".join(argv), "/dev/null"]
        r = host.ask({"op": "run", "argv": ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                            USERNS_RESTRICTED, "sh", *argv],
                      "user": None, "input": answer, "env": {"HOME": "/root", "PATH": host.path, "TARN_HOME": state}})
        after = host.ok("cat", "/root/userns-after").strip()
        return r["rc"], (r["out"] + r["err"]).replace("\r\n", "\n"), after

    try:
        # No terminal: the command is printed, nothing runs and nothing is saved.
        rc, out, after = enable("/root/quiet")
        assert (rc, after) == (1, "1"), out
        assert ("error: hosting was NOT enabled, because machines here could not run a sandboxed session and every "
                "channel on them would refuse every caller.\n  Run these as root, then re-run this command:\n"
                f"    {fix}\n") in out
        assert "running:" not in out and "Lower it now?" not in out
        assert host.run("test", "-e", "/root/quiet/host/config.json")[0] == 1

        # Asked on a terminal: "no" changes nothing; "yes" lowers it, and hosting is enabled.
        for answer, rc_want, after_want in (("n\n", 1, "1"), ("y\n", 0, "0")):
            state = "/root/asked-" + answer.strip()
            rc, out, after = enable(state, answer)
            assert (rc, after) == (rc_want, after_want), out
            assert ("This lowers kernel.apparmor_restrict_unprivileged_userns for EVERY account on this computer, "
                    "not only the machines hosted here. Lower it now? [y/N] ") in out
            assert (f"  running: {fix}" in out) == (answer == "y\n"), out
            assert (host.run("test", "-e", state + "/host/config.json")[0] == 0) == (answer == "y\n")
    finally:
        host.ok("rm", "-f", host.bin + "/newuidmap")


def test_list_and_doctor_of_an_os_user_host(box):
    host = box
    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    state = "/root/rep"
    host.ok("mkdir", "-p", state + "/host")
    token = unsigned_jwt(workspace="ws1")
    files = {
        "credentials.json": json.dumps({"server": "https://vexil.test", "token": token}),
        "host/config.json": json.dumps(config(True, "os-user")),
        "host/tenants.json": json.dumps({"version": 1, "tenants": [
            row("ws-alpha", "tarnkit-run", label="alpha"), row("ws-gone", "tarnkit-gone", "removed")]}),
    }
    for name, text in files.items():
        host.ask({"op": "run", "argv": ["sh", "-c", f'cat > "{state}/{name}"'], "user": None, "input": text,
                  "env": {}})
    # What listens on the account's control socket, as the account, is its running daemon.
    assert host.helper("ensure-user", "tarnkit-run")[0] == 0
    host.helper("write-file", "tarnkit-run", "/home/tarnkit-run/.tarn/notes", "600", input="x")
    listen = ("import os, socket, time; s = socket.socket(socket.AF_UNIX); "
              "s.bind('/home/tarnkit-run/.tarn/daemon.sock'); s.listen(8); print(os.getpid(), flush=True); "
              "time.sleep(1000)")
    own = host.ask({"op": "spawn", "id": "own", "user": "tarnkit-run",
                    "argv": ["/usr/bin/python3", "-c", listen]})["line"].strip()

    rc, out, err = as_user(host, None, "/root", "provider", "list", TARN_HOME=state)
    assert rc == 0, err
    mid = host.ok("cat", state + "/machine-id").strip()
    lines = out.splitlines()
    assert lines[:2] == [f"Host {mid} — workspace ws1", f"Enrollment: tarnkit-host-{mid}-enroll"]
    assert lines[2].startswith("Policy:  not shared")
    run_row = next(line for line in lines if "tarnkit-run" in line)
    assert run_row.split()[:4] == ["alpha", "ws-alpha", "tarnkit-run", "active"]
    assert run_row.endswith(f"running (pid {own})")
    gone_row = next(line for line in lines if "tarnkit-gone" in line)
    assert gone_row.startswith("—") and gone_row.endswith("— account retained")
    assert "\n1 removed tenant(s) keep their OS account and home. Re-enrolling the workspace\n" in out

    rc, out, err = as_user(host, None, "/root", "provider", "doctor", TARN_HOME=state)
    assert rc == 0, err
    assert "containers:     NOT granted — this is the default\n" in out
    assert "                ⚠ CANNOT run a sandboxed session: tarnkit-run\n" in out
    assert f"helper path:    {HELPER}\nprivileged path: OK\nhelper version: 0.2.288\n" in out
    assert "logged in:      yes (https://vexil.test)\nadmin workspace: ws1\n" in out
    for tool in ("getent", "useradd", "userdel", "runuser"):
        assert f"{tool:16}found\n" in out
    host.helper("destroy-user", "tarnkit-run")
    host.ask({"op": "close", "id": "own"})
