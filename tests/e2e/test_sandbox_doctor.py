"""`tarn sandbox doctor` run as a person runs it, against the fake `docker` (and a real runtime): the
gate that fails first is the only failed row, with its fix; a machine that passes every gate ends
with a real container attested and removed; the JSON form's verdicts; the scratch folder in the
shared temporary directory refused when it is a planted link. Also the two other askers of the same
readiness question: the daemon's probe as `getMachineInfo` reports it, and `tarn channel create`."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import fake_docker
from conftest import TARN
from realdocker import RealDocker
from test_machine import daemons, login, wait_for  # noqa: F401 (daemons is a fixture)
from test_channel_cli_create import box, guardian  # noqa: F401 (fixtures)
from test_machine_calls import call

NO_IMAGE = ("sandbox config: no sandbox image is configured on this machine. Set one with `tarn sandbox image <ref>`"
            "              (the Dockerfile recipe is in docs/SANDBOX-IMAGE.md). There is deliberately no built-in"
            "              default.")
FIX_IMAGE = "tarn sandbox image <ref>   (the Dockerfile recipe is in docs/SANDBOX-IMAGE.md)"
FAILED = ("\nA sandboxed session CANNOT be started on this machine right now.\n"
          "Any channel configured to run callers sandboxed will refuse them until this passes.\n")
LIFETIME = "  tarn sandbox lifetime              what this daemon cleans up by itself\n"
# The fake's container has no process of its own to measure; a real one run by root is measured as root.
CONTAINER_OK = ("ok   container  a real container ran and ATTESTED: its user NOT measured, read-only rootfs, all caps "
                "dropped, no-new-privileges, in its relay's network namespace, which has no network (internal=true)")
CONTAINER_ROOT = ("ok   container  a real container ran and ATTESTED: running as ROOT (uid 0, this daemon's own), "
                  "read-only rootfs, all caps dropped, no-new-privileges, in its relay's network namespace, which has "
                  "no network (internal=true)")
NO_CREDENTIAL = ("warn credential this machine's DEFAULT has no model credential — if the session does not bring its own "
                 "(a selected backend account, or a key on the LLM Access page), the spawn is REFUSED: a sandbox cannot "
                 "fall back to the owner's ~/.claude, because that directory must never be in its namespace\n"
                 "                 → tarn machine auth use-vexil-proxy <URL>   — or set a key on the LLM Access page. "
                 "`tarn login` alone is NOT enough for a sandboxed session.\n")


URL = "http://127.0.0.1:8080"
FIX_UNMEASURED = ("                 → the relay's image (nginx:alpine) needs busybox's nslookup, nc and wget for the "
                  "doctor to measure from inside\n")


def egress_unshared(upstream):
    """The egress rows of a doctor in a network namespace of its own: no address of the host to try a
    port at, so that one is named as not measured and nothing more is claimed."""
    return re.compile(re.escape(
        f"warn egress     {URL} inside the sandbox → {upstream}; measured from inside its network namespace: an "
        "outside name lookup (example.com) reached no resolver; its own model route answered (HTTP 200); NOT "
        "measured: a listener this doctor opened on 0.0.0.0:") + r"\d+" + re.escape(
        " of this host: this host has no IPv4 address but loopback to try it at — so this does not say that nothing "
        "else is routable\n" + FIX_UNMEASURED))


def own_netns():
    return shutil.which("unshare") and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


def doctor(env, *args, timeout=180):
    # In a network namespace of its own, so the egress gate's look-up of the model endpoint asks no
    # outside resolver; the runtime is reached through a socket path, which crosses it.
    if not own_netns():
        pytest.skip("no network namespace of our own (unshare -n) for the endpoint look-up")
    return subprocess.run([shutil.which("unshare"), "-n", TARN, "sandbox", *args], capture_output=True, text=True, env=env,
                          timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.fixture
def fake(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    scratch_tmp = tmp_path / "tmp"
    scratch_tmp.mkdir()
    docker = fake_docker.setup(tmp_path / "fd", images=["img:1", "nginx:alpine"])
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TARN", "VEXIL_", "DOCKER_HOST"))}
    env.update(TARN_HOME=str(home), TMPDIR=str(scratch_tmp), **docker)
    return env, docker, home


def argvs(docker):
    return [c["argv"] for c in fake_docker.journal(docker)]


def test_no_default_image_is_the_one_failed_row_and_asks_the_runtime_nothing(fake):
    env, docker, home = fake
    for verb in ("doctor", "check"):
        r = doctor(env, verb)
        assert r.returncode != 0
        assert r.stdout == f"FAIL image      {NO_IMAGE}\n                 → {FIX_IMAGE}\n" + FAILED, r.stdout
        assert "sandbox doctor: at least one check failed" in r.stderr
    assert argvs(docker) == []


def test_every_gate_passes_and_the_container_is_removed_before_and_after(fake):
    env, docker, home = fake
    assert subprocess.run([TARN, "sandbox", "image", "img:1"], env=env, capture_output=True).returncode == 0
    r = doctor(env, "doctor")
    assert r.returncode == 0, r.stdout + r.stderr
    upstream = "https://api.anthropic.com"
    head = ("ok   image      img:1 (configured)\n"
            "ok   runtime    docker is installed, answering, and has the image\n")
    tail = (f"{CONTAINER_OK}\n" + NO_CREDENTIAL + "\n"
            "The sandbox on this machine is SOUND — every confinement check passed.\n"
            "But a spawn may still be refused for the reason marked `warn` above; read its → line.\n" + LIFETIME)
    assert r.stdout.startswith(head) and r.stdout.endswith(tail), r.stdout
    assert egress_unshared(upstream).fullmatch(r.stdout[len(head):-len(tail)]), r.stdout
    # Measured inside the doctor's relay, whose namespace its container joins.
    probes = [a[2] for a in argvs(docker) if a[:2] == ["exec", "tarnkit-relay-doctor"]]
    assert probes == ["nslookup", "wget"], probes

    calls = argvs(docker)
    run = next(i for i, a in enumerate(calls) if a[0] == "run" and "tarnkit-sbx-doctor" in a)
    assert calls[run][:5] == ["run", "-d", "--rm", "--init", "--name"] and calls[run][-3:] == ["img:1", "sleep", "20"]
    assert calls[run - 1] == ["rm", "-f", "tarnkit-sbx-doctor"] and calls[-1] == ["rm", "-f", "tarnkit-sbx-doctor"]
    assert not any(a[0] == "pull" for a in calls)
    workspace = Path(env["TMPDIR"]) / "tarnkit-sandbox-doctor" / "workspace"
    assert f"{workspace}:/app/workspace:rw" in calls[run]
    assert (os.stat(workspace).st_mode & 0o777) == 0o700
    assert f"{home / 'sandboxes' / 'doctor' / 'home'}:/app/home:rw" in calls[run]

    r = doctor(env, "doctor", "--json")
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert (report["ok"], report["warned"]) == (True, True)
    assert [c["verdict"] for c in report["checks"]] == ["pass", "pass", "warn", "pass", "warn"]
    assert list(report["checks"][0]) == ["name", "ok", "detail", "fix", "verdict"]

    # The machine's own credential, from its proxy mode: present, and the egress upstream follows it.
    (home / ".env").write_text("TARNKIT_CLAUDE_PROXY=custom\nANTHROPIC_BASE_URL=https://api.example.test\n"
                               "ANTHROPIC_API_KEY=sk-doctor-test\n")
    r = doctor(env, "check")
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"warn egress     {URL} inside the sandbox → https://api.example.test; " in r.stdout
    assert ("ok   credential this machine's default supplies one (x-api-key) — PRESENT, not tested. A revoked, "
            "expired or rate-limited credential looks IDENTICAL here;") in r.stdout
    assert r.stdout.endswith("\nThe sandbox on this machine is SOUND — every confinement check passed.\n"
                             "But a spawn may still be refused for the reason marked `warn` above; read its → line.\n"
                             + LIFETIME)
    assert "sk-doctor-test" not in r.stdout + r.stderr


@pytest.mark.parametrize("switch, row, fix", [
    ("leaky-dns", "an outside name lookup (example.com) was ANSWERED by a resolver (Server:",
     "the sandbox's network namespace reaches more than its model route — do not run untrusted callers on this "
     "machine until this passes"),
    ("route-down", "its own model route did NOT answer (wget: can't connect to remote host (127.0.0.1): Connection "
                   "refused)",
     "the relay or the model-proxy sidecar does not forward — run `tarn sandbox reset`, then re-run this command"),
])
def test_what_is_measured_inside_fails_the_egress_gate(fake, switch, row, fix):
    env, docker, home = fake
    assert subprocess.run([TARN, "sandbox", "image", "img:1"], env=env, capture_output=True).returncode == 0
    fake_docker.switch(docker, **{switch.replace("-", "_"): True})
    r = doctor(env, "doctor")
    assert r.returncode != 0
    lines = r.stdout.splitlines()
    assert lines[2].startswith(f"FAIL egress     {URL} inside the sandbox → https://api.anthropic.com; measured from "
                               "inside its network namespace: ") and row in lines[2], r.stdout
    assert "nothing else is routable" not in r.stdout
    assert lines[3] == "                 → " + fix
    assert not any(a[0] == "run" and "tarnkit-sbx-doctor" in a for a in argvs(docker)), "no later gate ran"


def test_a_failing_gate_stops_the_walk_with_its_fix(fake):
    env, docker, home = fake
    assert subprocess.run([TARN, "sandbox", "image", "img:1"], env=env, capture_output=True).returncode == 0

    no_docker = dict(env, PATH="/usr/bin:/bin" if not shutil.which("docker", path="/usr/bin:/bin") else str(home))
    r = doctor(no_docker, "doctor")
    assert r.returncode != 0
    lines = r.stdout.splitlines()
    assert lines[0].startswith("FAIL runtime    sandbox unavailable: `docker` is not installed ")
    assert lines[1:3] == ["                 → see the message above", ""]

    fake_docker.switch(docker, attest_mutate="CapDrop")
    r = doctor(env, "doctor")
    assert r.returncode != 0
    assert ("FAIL container  sandbox attestation FAILED: the container that started does not match the sandbox it was "
            "supposed to be — HostConfig.CapDrop: planned `ALL`, observed `[\"CHOWN\"]`. ") in r.stdout, r.stdout
    assert ("                 → the container started but is not the sandbox it was supposed to be — do not run "
            "untrusted callers on this machine until this passes\n") in r.stdout
    assert "credential" not in r.stdout
    assert argvs(docker)[-1] == ["rm", "-f", "tarnkit-sbx-doctor"]
    r = doctor(env, "doctor", "--json")
    assert r.returncode != 0 and "sandbox doctor: at least one check failed" in r.stderr
    report = json.loads(r.stdout)
    assert report["ok"] is False and report["checks"][-1]["verdict"] == "fail"
    assert [c["name"] for c in report["checks"]] == ["image", "runtime", "egress", "container"]

    # A blank --image is no image: the default is used. A named one is checked instead of it.
    fake_docker.switch(docker, attest_mutate=False)
    r = doctor(env, "doctor", "--image", " ")
    assert r.returncode == 0 and r.stdout.startswith("ok   image      img:1 (configured)\n"), r.stdout
    fake_docker.switch(docker, pull_fail=True)
    r = doctor(env, "doctor", "--image", "other:2")
    assert r.returncode != 0
    assert r.stdout.startswith("FAIL runtime    sandbox unavailable: image `other:2` is not present and could not be "
                               "pulled (Error response from daemon: pull access denied for other:2"), r.stdout
    assert ["pull", "other:2"] in argvs(docker)


def test_a_planted_scratch_link_is_refused_before_any_container_runs(fake, tmp_path):
    env, docker, home = fake
    assert subprocess.run([TARN, "sandbox", "image", "img:1"], env=env, capture_output=True).returncode == 0
    target = tmp_path / "where-the-link-points"
    target.mkdir()
    planted = Path(env["TMPDIR"]) / "tarnkit-sandbox-doctor"
    planted.symlink_to(target)
    r = doctor(env, "doctor")
    assert r.returncode != 0
    assert str(planted) in r.stderr and "symbolic link" in r.stderr, r.stderr
    assert r.stdout == ""
    assert not any(a[0] == "run" and "tarnkit-sbx-doctor" in a for a in argvs(docker))
    assert list(target.iterdir()) == []


def machine_sandbox(standin):
    info = call(standin, "ws-1", "getMachineInfo", user="o@x", ws="ws-1", roles=["ws-role:owner"])
    assert info["ok"] is True, info
    return info["result"]["metadata"]["capabilities"].get("sandbox")


def test_the_daemon_reports_whether_it_can_run_sandboxes(tarn, standin, daemons, tmp_path):  # noqa: F811
    docker = fake_docker.setup(tmp_path / "fd", images=["img:1"])
    login(tarn, standin)
    d = daemons(dict(docker))
    assert wait_for(lambda: machine_sandbox(standin)), d.lines()
    assert machine_sandbox(standin) == {"available": False, "reason": NO_IMAGE, "image": None, "method": "docker"}

    assert tarn.run("sandbox", "image", "img:1").returncode == 0
    report = wait_for(lambda: (s := machine_sandbox(standin)) and s["available"] and s)
    assert report == {"available": True, "image": "img:1", "method": "docker",
                      "defaultLimits": {"memory": "4g", "pidsLimit": 128},
                      "lifetime": {"imageRetentionDays": 14, "scratchRetentionDays": 30, "trackedImages": 0,
                                   "inspect": "tarn sandbox lifetime"}}

    assert tarn.run("sandbox", "image", "gone:1").returncode == 0
    report = wait_for(lambda: (s := machine_sandbox(standin)) and s["image"] == "gone:1" and s)
    assert report["available"] is False and "not present locally" in report["reason"], report
    assert not any(c["argv"][0] == "pull" for c in fake_docker.journal(docker))
    assert d.stop() == 0


def test_channel_create_asks_the_same_question_without_pulling(box, tmp_path):  # noqa: F811
    docker = fake_docker.setup(tmp_path / "fd", images=["img:1"])
    present = dict(docker, TARN_SANDBOX_IMAGE="img:1")
    r = box.run("channel", "create", "p", "--project", env=present)
    assert r.returncode == 0, r.stderr
    assert "the sandbox cannot start here" not in r.stderr

    no_docker = dict(present, PATH="/usr/bin:/bin" if not shutil.which("docker", path="/usr/bin:/bin") else str(tmp_path))
    r = box.run("channel", "create", "q", "--project", env=no_docker)
    assert r.returncode == 0, r.stderr
    assert ("  - the sandbox cannot start here: sandbox unavailable: `docker` is not installed on this machine "
            "(docker not found on PATH).") in r.stderr, r.stderr
    assert not any(c["argv"][0] == "pull" for c in fake_docker.journal(docker))


@pytest.fixture
def real():
    with RealDocker() as rt:
        yield rt


def test_a_real_runtime_passes_every_confinement_gate(tarn, standin, daemons, tmp_path, real):  # noqa: F811
    image = real.image("tarn-sbx", "1")
    if real.host_usr:
        pytest.skip("no static busybox: the test image would need the host's /usr mounted, which the doctor never does")
    real.nginx_image()
    # The model endpoint's stand-in, on a network of the engine's own with an address the doctor
    # does not take for a private one (it never allows a private endpoint); it never leaves this host.
    real.docker("network", "create", "--subnet", "198.18.7.0/24", "tarn-test-upstream")
    upstream_image = real.service_image("localhost/upstream:1", ["httpd"], ["httpd", "-f", "-p", "8081"])
    real.docker("run", "-d", "--name", "upstream", "--network", "tarn-test-upstream", "--ip", "198.18.7.10",
                upstream_image)
    upstream = "http://198.18.7.10:8081"
    home = Path(tarn.home)
    (tmp_path / "tmp").mkdir()
    env = dict(tarn.env, TMPDIR=str(tmp_path / "tmp"), **real.env)
    (home / ".env").write_text(f"TARNKIT_CLAUDE_PROXY=custom\nANTHROPIC_BASE_URL={upstream}\n")
    assert subprocess.run([TARN, "sandbox", "image", image], env=env, capture_output=True).returncode == 0

    # In this host's own namespace, so that a listener on 0.0.0.0 can be tried at its addresses; the
    # endpoint is an address, so nothing is looked up.
    r = subprocess.run([TARN, "sandbox", "doctor"], capture_output=True, text=True, env=env, timeout=300,
                       stdin=subprocess.DEVNULL)
    rows = r.stdout.splitlines()
    assert rows[:2] == [f"ok   image      {image} (configured)",
                        "ok   runtime    docker is installed, answering, and has the image"], r.stdout + r.stderr
    # The stand-in answers 404 to `/`: the request went through relay, sidecar and endpoint.
    egress = re.fullmatch(re.escape(
        f"ok   egress     {URL} inside the sandbox → {upstream}; measured from inside its network namespace: an "
        "outside name lookup (example.com) reached no resolver; a listener this doctor opened on 0.0.0.0:")
        + r"\d+ of this host was not reached at any of its addresses \((.+)\); its own model route answered "
        r"\(HTTP 404\) — nothing else is routable", rows[2])
    assert egress, r.stdout
    tried = egress.group(1).split(", ")
    assert "198.18.7.1" in tried and "127.0.0.1" not in tried, tried
    # Its image's default user is root and nothing else is asked for: never reported as non-root.
    assert rows[3] == (CONTAINER_ROOT if os.geteuid() == 0 else CONTAINER_OK.replace("its user NOT measured",
                                                                                     "non-root")), r.stdout
    assert r.returncode == 0
    assert "tarnkit-sbx-doctor" not in real.names()

    # The daemon's probe asks the same runtime and finds the image.
    login(tarn, standin)
    d = daemons(dict(real.env))
    report = wait_for(lambda: machine_sandbox(standin))
    assert (report["available"], report["image"]) == (True, image), report
    assert d.stop() == 0
