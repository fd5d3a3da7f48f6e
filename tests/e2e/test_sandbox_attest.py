"""A sandboxed session's container as the start makes it (tests/helpers/sandbox_attest_run.cpp):
against the fake `docker`, an honest container attests and each field the runtime reports otherwise
refuses it with its line, a container that never appears or a hung runtime ends the wait; against a
real runtime (a private podman service), the run line's confinement holds from inside the container
and the same container attests."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

import fake_docker
from conftest import TARN
from realdocker import RealDocker
from test_sandbox_egress import fnv

HELPER = str(Path(TARN).parent / "sandbox-attest-run")
EGRESS = str(Path(TARN).parent / "sandbox-egress")
UPSTREAM = "http://127.0.0.1:9"
IDENTITY = UPSTREAM + "#none"
MISMATCH = "refused: the container that started does not match the sandbox it was supposed to be — "


def attest_home(tmp_path, outgoing=True):
    """A state directory with a machine id and the session s1's folder (and its reply drop folder)."""
    home = tmp_path / "home"
    session = home / "sessions" / "s1"
    (session / "mail" / "outgoing" if outgoing else session).mkdir(parents=True)
    (home / "machine-id").write_text("m1\n")
    return home, session


def helper(env, box, *mode, extra=("--identity", IDENTITY), timeout=120):
    return subprocess.run([HELPER, *extra, json.dumps(box), "s1", *mode], capture_output=True, text=True, env=env,
                          timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.fixture
def faked(tmp_path):
    home, session = attest_home(tmp_path)
    data = tmp_path / "data"
    data.mkdir()
    docker = fake_docker.setup(tmp_path, images=["i", "nginx:alpine"])
    env = dict(os.environ, TARN_HOME=str(home), **docker)
    env.pop("DOCKER_HOST", None)
    # The session's route as its start sets it up: the sidecar, and the relay whose namespace it joins.
    r = subprocess.run([EGRESS, "--env", f"ANTHROPIC_BASE_URL={UPSTREAM}", "--allow-private", "--session", "s1"],
                       capture_output=True, text=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    os.remove(docker["FAKE_DOCKER_LOG"])
    box = {"image": "i", "network": "proxy", "mounts": [{"host": str(data), "container": "/app/input/data"}]}
    return env, docker, box, session


def test_an_honest_container_attests_with_the_record_of_what_was_inspected(faked):
    env, docker, box, session = faked
    r = helper(env, box, "attest")
    assert r.returncode == 0, r.stdout + r.stderr
    record = json.loads(r.stdout)
    assert list(record) == ["attested", "container", "containerId", "image", "imageId", "user", "network",
                            "networkInternal", "readOnlyRootfs", "capDropAll", "noNewPrivileges", "mounts"]
    assert record["attested"] is True and record["container"] == "tarnkit-sbx-s1"
    assert len(record["containerId"]) == 64 and record["imageId"].startswith("sha256:")
    # No `user` asked for: the container runs as this process's own uid:gid.
    assert (record["network"], record["networkInternal"], record["user"]) == \
        ("proxy", True, f"{os.geteuid()}:{os.getegid()}")
    assert [(m["Destination"], m["RW"]) for m in record["mounts"]] == [
        ("/app/workspace", True), ("/app/home", True), (str(session), False),
        (str(session / "mail" / "outgoing"), True), ("/app/input/data", False)]

    calls = [c["argv"] for c in fake_docker.journal(docker)]
    assert calls[0][:9] == ["run", "-d", "--rm", "--init", "--name", "tarnkit-sbx-s1", "-i", "--network",
                            "container:tarnkit-relay-s1"]
    sidecar = f"tarnkit-sandbox-proxy-{fnv(IDENTITY)}"
    assert calls[1:4] == [["inspect", "tarnkit-sbx-s1"], ["inspect", "tarnkit-relay-s1"], ["inspect", sidecar]]
    assert calls[-1] == ["rm", "-f", "tarnkit-sbx-s1"]


@pytest.mark.parametrize("mutate,line", [
    ("CapDrop", 'HostConfig.CapDrop: planned `ALL`, observed `["CHOWN"]`'),
    ("Tmpfs", 'HostConfig.Tmpfs: planned `/tmp`, observed `["/tmp/"]`'),
    ("Mounts", "Mounts[/var/run/docker.sock]: planned `absent`, observed `/var/run/docker.sock`"),
    ("RW", "Mounts[/app/input/data].ro: planned `true`, observed `false`"),
    ("Running", "State.Running: planned `true`, observed `false`"),
])
def test_each_field_reported_otherwise_refuses_the_container(faked, mutate, line):
    env, docker, box, session = faked
    fake_docker.switch(docker, attest_mutate=mutate)
    r = helper(env, box, "attest")
    assert r.returncode == 3, r.stdout + r.stderr
    said = r.stdout.strip()
    assert said.startswith(MISMATCH) and line in said[len(MISMATCH):].split("; "), said
    if mutate == "RW":
        assert f"Mounts[{session}].ro: planned `true`, observed `false`" in said
    inspections = [c for c in fake_docker.journal(docker) if c["argv"] == ["inspect", "tarnkit-sbx-s1"]]
    # A container that runs is compared at once; one that never does is waited for 40 times.
    assert len(inspections) == (40 if mutate == "Running" else 1)


@pytest.mark.parametrize("relay_args, line", [
    # A relay given a network: the sandbox could reach whatever that network reaches.
    (["--network", "bridge"], "Relay[tarnkit-relay-s1].HostConfig.NetworkMode: planned `none`, observed `bridge`"),
    # A relay forwarding to another credential's socket folder.
    (["--network", "none", "-v", "{other}:/run/tarn-proxy:ro"],
     "Relay[tarnkit-relay-s1].Mounts[/run/tarn-proxy].source: planned `{own}`, observed `{other}`"),
])
def test_a_relay_that_is_not_the_planned_one_refuses_the_container(faked, tmp_path, relay_args, line):
    env, docker, box, _ = faked
    folder = Path(env["TARN_HOME"]) / "sandboxes" / "_proxy" / fnv(IDENTITY)
    other = tmp_path / "other-sock"
    other.mkdir()
    subprocess.run(["docker", "rm", "-f", "tarnkit-relay-s1"], env=env, check=True, capture_output=True)
    args = [a.format(other=other) for a in relay_args]
    if "-v" not in args:
        args += ["-v", f"{folder}/sock:/run/tarn-proxy:ro"]
    subprocess.run(["docker", "run", "-d", "--name", "tarnkit-relay-s1", *args,
                    "-v", f"{folder}/relay.conf:/etc/nginx/nginx.conf:ro", "nginx:alpine"], env=env, check=True,
                   capture_output=True)
    r = helper(env, box, "attest")
    assert r.returncode == 3, r.stdout + r.stderr
    said = r.stdout.strip()
    assert said.startswith(MISMATCH) and line.format(own=folder / "sock", other=other) in said[len(MISMATCH):].split("; "), said


def test_a_container_that_never_appears_or_a_hung_runtime_ends_the_wait(faked):
    env, docker, box, _ = faked
    r = helper(env, box, "attest-only")
    assert r.stdout.strip() == ("refused: the container `tarnkit-sbx-s1` could not be inspected after it was started, "
                                "so nothing about its confinement is known. Refusing."), r.stdout + r.stderr
    assert len(fake_docker.journal(docker)) == 40 + 1  # the inspections, then the helper's removal

    os.remove(docker["FAKE_DOCKER_LOG"])
    fake_docker.switch(docker, hang=True)
    r = helper(env, box, "attest-only", timeout=60)
    assert r.stdout.strip().startswith("refused: `docker inspect tarnkit-sbx-s1` did not answer within 10s"), r.stdout
    assert [c["argv"][0] for c in fake_docker.journal(docker)] == ["inspect", "rm"]


def test_a_foreground_run_executes_here_with_the_mounts_and_named_environment(faked):
    env, docker, box, session = faked
    box = dict(box, network="open")
    probe = ("import json, os, sys; print(json.dumps({'cwd': os.getcwd(), 'home': os.environ['HOME'], "
             "'k': os.environ.get('K'), 'r': os.environ.get('R'), 'mail': os.environ['TARN_MAIL_DIR']})); sys.exit(7)")
    r = helper(env, box, "run", "/usr/bin/python3", "-c", probe, extra=["--env", "K=v", "--unset", "R"])
    assert r.returncode == 7, r.stderr
    seen = json.loads(r.stdout)
    home = Path(env["TARN_HOME"]) / "sandboxes" / "s1"
    assert seen == {"cwd": str(home / "workspace"), "home": str(home / "home"), "k": "v", "r": "",
                    "mail": str(session / "mail")}
    run = next(c for c in fake_docker.journal(docker) if c["argv"][0] == "run")
    assert run["env"] == {"TARN_SESSION_DIR": str(session), "TARN_MAIL_DIR": str(session / "mail"),
                          "HOME": "/app/home", "K": "v", "R": ""}
    assert "v" not in run["argv"]
    # --rm: gone once it exited, so the name is free again; a name in use is refused.
    assert helper(env, box, "run", "/bin/true").returncode == 0
    fake_docker.add_container(docker, "tarnkit-sbx-s1")
    assert helper(env, box, "run", "/bin/true").returncode == 125


@pytest.fixture
def real():
    with RealDocker() as rt:
        yield rt


def test_a_real_container_is_confined_as_planned_and_attests(tmp_path, real):
    home, session = attest_home(tmp_path)
    image = real.image("tarn-sbx", "1", host_usr=True)
    real.docker("network", "create", "--internal", "sbx-test-net")
    box = {"image": image, "network": "sbx-test-net", "mounts": [{"host": "/usr", "container": "/usr"}]}
    env = dict(os.environ, TARN_HOME=str(home), **real.env)
    probe = """
import errno, json, os
status = dict(line.split(":", 1) for line in open("/proc/self/status").read().splitlines() if ":" in line)
def write(path):
    try:
        with open(path, "w") as f:
            f.write("x")
        return "written"
    except OSError as e:
        return errno.errorcode[e.errno]
print(json.dumps({"CapBnd": status["CapBnd"].strip(), "NoNewPrivs": status["NoNewPrivs"].strip(),
                  "root": write("/probe"), "session": write(os.environ["TARN_SESSION_DIR"] + "/probe"),
                  "outgoing": write(os.environ["TARN_MAIL_DIR"] + "/outgoing/reply"),
                  "uid": os.getuid(), "skills": sorted(os.listdir("/app/home/.claude/skills"))}))
"""
    r = helper(env, box, "run", "/usr/bin/python3", "-c", probe)
    assert r.returncode == 0, r.stdout + r.stderr
    # It runs as the uid that started it (the image's own user does not decide), with the shipped
    # skills in its home.
    shipped = sorted(os.listdir(Path(__file__).resolve().parents[2] / "src" / "skills" / "shipped"))
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {
        "CapBnd": "0000000000000000", "NoNewPrivs": "1", "root": "EROFS", "session": "EROFS", "outgoing": "written",
        "uid": os.geteuid(), "skills": shipped}
    assert (session / "mail" / "outgoing" / "reply").read_text() == "x"
    assert not (session / "probe").exists()
    assert real.names() == []  # --rm

    r = helper(env, box, "attest")
    assert r.returncode == 0, r.stdout + r.stderr
    record = json.loads(r.stdout)
    assert record["attested"] is True and record["network"] == "sbx-test-net" and record["networkInternal"] is None
    work = home / "sandboxes" / "s1"
    assert sorted((m["Destination"], m["Source"], m["RW"]) for m in record["mounts"]) == sorted([
        ("/app/workspace", str(work / "workspace"), True), ("/app/home", str(work / "home"), True),
        (str(session), str(session), False), (str(session / "mail" / "outgoing"), str(session / "mail" / "outgoing"), True),
        ("/usr", "/usr", False)])

    # Started by an ordinary account (nobody), the container runs as that account: what the agent
    # writes in its workspace is the account's own, removed without root.
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return
    mine = Path(tempfile.mkdtemp(prefix="sbx-nobody-"))
    try:
        own_home, _ = attest_home(mine)
        subprocess.run(["chown", "-R", "65534:65534", str(mine)], check=True)
        # Only that account (and root) may reach this test's own engine.
        os.chmod(real.dir, 0o711)
        os.chown(real.sock, 65534, 65534)
        as_nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
        nobody_env = dict(env, TARN_HOME=str(own_home), HOME=str(mine))
        write = "import os; open('/app/workspace/made', 'w').write('x'); print(os.getuid())"
        r = subprocess.run([*as_nobody, HELPER, json.dumps(box), "s1", "run", "/usr/bin/python3", "-c", write],
                           capture_output=True, text=True, env=nobody_env, timeout=120, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.strip().splitlines()[-1] == "65534"
        made = own_home / "sandboxes" / "s1" / "workspace" / "made"
        assert os.stat(made).st_uid == 65534
        gone = subprocess.run([*as_nobody, "rm", "-rf", str(own_home / "sandboxes" / "s1" / "workspace")],
                              capture_output=True, text=True)
        assert gone.returncode == 0 and not made.exists(), gone.stderr
    finally:
        os.chown(real.sock, 0, 0)
        shutil.rmtree(mine, ignore_errors=True)
