"""A sandbox's one way out (tests/helpers/sandbox_egress.cpp runs the set-up a sandboxed session start
runs): against the fake `docker`, the order of the runtime calls, one sidecar per identity, the
configuration that pins the endpoint and holds the credential owner-only, the private-endpoint and
unsafe-value refusals before anything runs, and each runtime fault refusing rather than widening the
network; against a real runtime, an internal network whose only reachable address is the sidecar."""

import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

import fake_docker
from conftest import TARN
from realdocker import RealDocker

HELPER = str(Path(TARN).parent / "sandbox-egress")
RUNNING_LABEL = '{{.State.Running}} {{index .Config.Labels "tarnkit.upstream"}}'
NETWORKS = "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"
REFUSED = "refused: sandbox network unavailable: "


def fnv(text):
    h = 0xcbf29ce484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001b3) % (1 << 64)
    return f"{h:016x}"


def egress(env, *args, timeout=120):
    # In a network namespace of its own, so resolving a made-up endpoint asks no outside resolver.
    cmd = [HELPER, *args]
    if shutil.which("unshare") and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
        cmd = ["unshare", "-n", *cmd]
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout, stdin=subprocess.DEVNULL)


def calls_since(docker, n):
    return [c["argv"] for c in fake_docker.journal(docker)[n:]]


@pytest.fixture
def fake(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    docker = fake_docker.setup(tmp_path)
    env = dict(os.environ, TARN_HOME=str(home), **docker)
    env.pop("DOCKER_HOST", None)
    return env, docker, home


def test_first_set_up_then_reuse_then_a_second_identity_beside_it(fake):
    env, docker, home = fake
    key = ["--env", "ANTHROPIC_BASE_URL=https://api.example.test", "--env", "ANTHROPIC_API_KEY=sk-test-1"]
    r = egress(env, *key)
    identity = "https://api.example.test#" + fnv("sk-test-1")
    h = fnv(identity)
    sidecar = f"tarnkit-sandbox-proxy-{h}"
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip() == f"http://{sidecar}:8080"
    conf = home / "sandboxes" / "_proxy" / h / "nginx.conf"
    assert calls_since(docker, 0) == [
        ["network", "inspect", "tarnkit-sandbox"],
        ["network", "create", "--internal", "--label", "io.vexil.tarn.sandbox=net", "tarnkit-sandbox"],
        ["inspect", "-f", RUNNING_LABEL, sidecar],
        ["image", "inspect", "nginx:alpine"],
        ["pull", "nginx:alpine"],
        ["run", "-d", "--name", sidecar, "--restart", "unless-stopped", "--network", "bridge",
         "--label", f"tarnkit.upstream={identity}", "--security-opt", "no-new-privileges",
         "-v", f"{conf}:/etc/nginx/nginx.conf:ro", "--label", "io.vexil.tarn.sandbox=proxy", "nginx:alpine"],
        ["network", "connect", "tarnkit-sandbox", sidecar],
        ["inspect", "-f", "{{.State.Running}}", sidecar],
    ]
    assert stat.S_IMODE(conf.stat().st_mode) == 0o600
    assert stat.S_IMODE(conf.parent.stat().st_mode) == 0o700
    assert stat.S_IMODE(conf.parent.parent.stat().st_mode) == 0o700
    text = conf.read_text()
    for line in ("    listen 8080;", '      proxy_set_header x-api-key "sk-test-1";',
                 '      proxy_set_header Authorization "";', "      proxy_buffering off;",
                 "      proxy_pass https://api.example.test;", "      proxy_set_header Host api.example.test;"):
        assert line in text.splitlines()
    assert [p.name for p in conf.parent.iterdir()] == ["nginx.conf"]  # no temporary left behind
    assert "nginx:alpine" in (home / "sandboxes" / "images.json").read_text()

    n = len(fake_docker.journal(docker))
    r = egress(env, *key)
    assert r.returncode == 0 and r.stdout.strip() == f"http://{sidecar}:8080"
    assert [c[0] for c in calls_since(docker, n)] == ["network", "inspect"]

    # The doctor's set-up, without a credential: a sidecar of its own; the running one is untouched.
    n = len(fake_docker.journal(docker))
    r = egress(env, "--env", "ANTHROPIC_BASE_URL=https://api.example.test")
    none_h = fnv("https://api.example.test#none")
    assert r.returncode == 0 and r.stdout.strip() == f"http://tarnkit-sandbox-proxy-{none_h}:8080"
    later = calls_since(docker, n)
    assert not any(c[0] == "rm" for c in later)
    run = next(c for c in later if c[0] == "run")
    assert "tarnkit.upstream=https://api.example.test#none" in run
    none_text = (home / "sandboxes" / "_proxy" / none_h / "nginx.conf").read_text()
    assert "proxy_set_header x-api-key" not in none_text and "proxy_set_header Authorization" not in none_text
    assert egress(env, *key).returncode == 0 and calls_since(docker, n)[-1][0] == "inspect"  # the first still current


def test_a_sidecar_of_the_same_name_but_another_label_is_replaced(fake):
    env, docker, home = fake
    identity = "https://api.example.test#none"
    sidecar = f"tarnkit-sandbox-proxy-{fnv(identity)}"
    fake_docker.add_container(docker, sidecar, labels={"tarnkit.upstream": "tampered"})
    r = egress(env, "--env", "ANTHROPIC_BASE_URL=https://api.example.test")
    assert r.returncode == 0, r.stdout + r.stderr
    verbs = [c[:2] for c in calls_since(docker, 0)]
    assert verbs.index(["rm", "-f"]) < verbs.index(["run", "-d"])


def test_a_private_endpoint_is_refused_before_any_runtime_call_unless_allowed(fake):
    env, docker, home = fake
    local = ["--env", "ANTHROPIC_BASE_URL=http://127.0.0.1:9"]
    r = egress(env, *local)
    assert r.returncode == 3
    assert r.stdout.startswith(REFUSED + "the configured model endpoint `http://127.0.0.1:9` resolves to the private "
                               "address 127.0.0.1. ")
    assert "The session was NOT started" in r.stdout
    assert fake_docker.journal(docker) == []
    r = egress(env, *local, "--allow-private")
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_value_that_would_add_nginx_directives_is_refused_before_anything_is_written(fake):
    env, docker, home = fake
    r = egress(env, "--env", 'ANTHROPIC_API_KEY="; access_log /tmp/x;', "--env",
               "ANTHROPIC_BASE_URL=https://api.example.test")
    assert r.returncode == 3
    assert r.stdout.startswith(REFUSED + "the model endpoint (or its credential) holds characters that would change "
                               "the proxy's configuration; refusing rather than writing it")
    assert fake_docker.journal(docker) == []
    assert not (home / "sandboxes").exists()


@pytest.mark.parametrize("switch, outcome", [
    ("net-create-race", "http://tarnkit-sandbox-proxy-"),
    ("sidecar-exit", REFUSED + "the model-proxy sidecar did not stay up. Its last words: nginx: [emerg] unknown "
                               "directive"),
    ("connect-fail", REFUSED + "the model-proxy sidecar is not on `tarnkit-sandbox` (Error response from daemon: "
                               "failed to add interface"),
    ("daemon-down", REFUSED + "could not create the `tarnkit-sandbox` network (Cannot connect to the Docker daemon"),
    ("hang", "refused: sandbox unavailable: `docker` is installed but not responding (`docker network inspect "
             "tarnkit-sandbox` did not answer within 10s"),
])
def test_runtime_faults_refuse_rather_than_widen_the_network(fake, switch, outcome):
    env, docker, home = fake
    fake_docker.switch(docker, **{switch.replace("-", "_"): True})
    r = egress(env, "--env", "ANTHROPIC_BASE_URL=https://api.example.test")
    assert r.stdout.startswith(outcome), r.stdout + r.stderr
    if switch == "sidecar-exit":
        running = [c for c in calls_since(docker, 0) if c[:3] == ["inspect", "-f", "{{.State.Running}}"]]
        assert len(running) == 20 and calls_since(docker, 0)[-1][:3] == ["logs", "--tail", "5"]
    if switch == "connect-fail":
        assert calls_since(docker, 0)[-1][:3] == ["inspect", "-f", NETWORKS]


@pytest.fixture
def real():
    with RealDocker() as rt:
        yield rt


def test_a_real_internal_network_reaches_the_sidecar_and_nothing_else(tmp_path, real):
    home = tmp_path / "home"
    home.mkdir()
    # busybox's own resolver and nc: its wget, built static, cannot resolve names here.
    real.service_image("nginx:alpine", ["httpd", "sh", "nc", "nslookup", "printf", "sed", "tail"],
                       ["httpd", "-f", "-p", "8080"])
    env = dict(os.environ, TARN_HOME=str(home), **real.env)
    args = ["--env", "ANTHROPIC_BASE_URL=http://127.0.0.1:9", "--allow-private"]
    r = subprocess.run([HELPER, *args], capture_output=True, text=True, env=env, timeout=180, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    url = r.stdout.strip()
    sidecar = url.removeprefix("http://").split(":")[0]
    assert real.docker("network", "inspect", "-f", "{{.Internal}}", "tarnkit-sandbox").stdout.strip() == "true"
    nets = real.docker("inspect", "-f", NETWORKS, sidecar).stdout.split()
    assert "tarnkit-sandbox" in nets
    other = next(n for n in nets if n != "tarnkit-sandbox")
    elsewhere = real.docker("inspect", "-f", f'{{{{(index .NetworkSettings.Networks "{other}").IPAddress}}}}',
                            sidecar).stdout.strip()
    assert elsewhere

    # From a container on the internal network: the sidecar's name resolves and answers on 8080; its
    # address on the other network has no route.
    probe = (f"addr=$(nslookup {sidecar} | sed -n 's/^Address: //p' | tail -n 1); echo \"addr=$addr\"; "
             "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -w 5 \"$addr\" 8080 | sed -n 1p; "
             f"printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -w 5 {elsewhere} 8080 || echo unreachable")
    seen = real.docker("run", "--rm", "--network", "tarnkit-sandbox", "nginx:alpine", "sh", "-c", probe,
                       check=False).stdout.splitlines()
    assert seen[0] != "addr=" and seen[1].startswith("HTTP/1."), seen
    assert seen[2:] == ["unreachable"], seen
    # podman's words for a second connect are not docker's "already exists": the networks inspect
    # is what settles that the sidecar is attached.
    again = real.docker("network", "connect", "tarnkit-sandbox", sidecar, check=False)
    assert again.returncode != 0 and "already exists" not in again.stderr

    # Again: nothing started; podman's "already connected" is settled by the networks inspect.
    r = subprocess.run([HELPER, *args], capture_output=True, text=True, env=env, timeout=180, stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and r.stdout.strip() == url, r.stdout + r.stderr
    assert real.names().count(sidecar) == 1
