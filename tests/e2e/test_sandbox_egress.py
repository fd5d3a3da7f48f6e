"""A sandbox's one way out (tests/helpers/sandbox_egress.cpp runs the set-up a sandboxed session start
runs): against the fake `docker`, the order of the runtime calls, one sidecar per identity, the
configuration that pins the endpoint and holds the credential owner-only, the private-endpoint and
unsafe-value refusals before anything runs, and each runtime fault refusing rather than widening the
network; against a real runtime, an internal network whose only reachable address is the sidecar."""

import json
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

import fake_docker
from conftest import TARN
from test_machine import wait_for
from realdocker import RealDocker

HELPER = str(Path(TARN).parent / "sandbox-egress")
RUNNING_LABEL = '{{.State.Running}} {{index .Config.Labels "tarnkit.upstream"}}'
NETWORKS = "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"
MEMBERS = "{{range $k, $v := .Containers}}{{$v.Name}} {{end}}"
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


def subnet(network, attempt=0):
    base = (10 << 24) | (213 << 16)
    addr = base + ((int(fnv(network), 16) + attempt) % 8192) * 8
    return f"{addr >> 24}.{(addr >> 16) & 255}.{(addr >> 8) & 255}.{addr & 255}/29"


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
        ["network", "inspect", "tarnkit-sandbox-s1"],
        ["network", "create", "--internal", "--subnet", subnet("tarnkit-sandbox-s1"), "--label",
         "io.vexil.tarn.sandbox=net", "--label", "io.vexil.tarn.session=s1", "tarnkit-sandbox-s1"],
        ["network", "inspect", "-f", MEMBERS, "tarnkit-sandbox-s1"],
        ["inspect", "-f", RUNNING_LABEL, sidecar],
        ["image", "inspect", "nginx:alpine"],
        ["pull", "nginx:alpine"],
        ["run", "-d", "--name", sidecar, "--restart", "unless-stopped", "--network", "bridge",
         "--label", f"tarnkit.upstream={identity}", "--security-opt", "no-new-privileges",
         "-v", f"{conf}:/etc/nginx/nginx.conf:ro", "--label", "io.vexil.tarn.sandbox=proxy", "nginx:alpine"],
        ["network", "connect", "tarnkit-sandbox-s1", sidecar],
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

    # The same session again: its network and sidecar are reused, the attachment checked.
    n = len(fake_docker.journal(docker))
    r = egress(env, *key)
    assert r.returncode == 0 and r.stdout.strip() == f"http://{sidecar}:8080"
    assert [c[:2] for c in calls_since(docker, n)] == [["network", "inspect"], ["network", "inspect"],
                                                       ["inspect", "-f"], ["network", "connect"], ["inspect", "-f"]]

    # The doctor's set-up, without a credential: a sidecar of its own; the running one is untouched.
    n = len(fake_docker.journal(docker))
    r = egress(env, "--env", "ANTHROPIC_BASE_URL=https://api.example.test", "--session", "doctor")
    none_h = fnv("https://api.example.test#none")
    assert r.returncode == 0 and r.stdout.strip() == f"http://tarnkit-sandbox-proxy-{none_h}:8080"
    later = calls_since(docker, n)
    assert not any(c[0] == "rm" for c in later)
    run = next(c for c in later if c[0] == "run")
    assert "tarnkit.upstream=https://api.example.test#none" in run
    none_text = (home / "sandboxes" / "_proxy" / none_h / "nginx.conf").read_text()
    assert "proxy_set_header x-api-key" not in none_text and "proxy_set_header Authorization" not in none_text
    assert egress(env, *key).returncode == 0 and calls_since(docker, n)[-1][0] == "inspect"  # the first still current


def test_a_session_under_another_credential_keeps_only_the_new_sidecar_and_the_pool_moves_on(fake):
    env, docker, home = fake
    base = ["--env", "ANTHROPIC_BASE_URL=https://api.example.test"]
    old = egress(env, *base, "--env", "ANTHROPIC_API_KEY=sk-old").stdout.strip()
    new = egress(env, *base, "--env", "ANTHROPIC_API_KEY=sk-new").stdout.strip()
    old_side, new_side = (u.removeprefix("http://").split(":")[0] for u in (old, new))
    members = subprocess.run(["docker", "network", "inspect", "-f", MEMBERS, "tarnkit-sandbox-s1"], env=env,
                             capture_output=True, text=True).stdout.split()
    assert members == [new_side]
    assert ["rm", "-f", old_side] in calls_since(docker, 0), "a sidecar on no session's network is retired"

    # A subnet the engine says is in use: the next one is tried.
    fake_docker.switch(docker)
    state = json.loads(Path(docker["FAKE_DOCKER_STATE"]).read_text())
    state["networks"]["other"] = {"internal": False, "subnet": subnet("tarnkit-sandbox-s2")}
    Path(docker["FAKE_DOCKER_STATE"]).write_text(json.dumps(state))
    n = len(fake_docker.journal(docker))
    assert egress(env, *base, "--session", "s2").returncode == 0
    creates = [c for c in calls_since(docker, n) if c[:2] == ["network", "create"]]
    assert [c[4] for c in creates] == [subnet("tarnkit-sandbox-s2"), subnet("tarnkit-sandbox-s2", 1)]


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
    ("connect-fail", REFUSED + "the model-proxy sidecar is not on `tarnkit-sandbox-s1` (Error response from daemon: "
                               "failed to add interface"),
    ("daemon-down", REFUSED + "could not create the `tarnkit-sandbox-s1` network (Cannot connect to the Docker "
                              "daemon"),
    ("hang", "refused: sandbox unavailable: `docker` is installed but not responding (`docker network inspect "
             "tarnkit-sandbox-s1` did not answer within 10s"),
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


def _ip_on(rt, container, network):
    return rt.docker("inspect", "-f", f'{{{{(index .NetworkSettings.Networks "{network}").IPAddress}}}}',
                     container).stdout.strip()


def _answers(rt, container, host, port):
    """The first line a GET to host:port answers from inside `container`, or "unreachable"."""
    probe = f"printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -w 3 {host} {port} | sed -n 1p"
    line = rt.docker("exec", container, "sh", "-c", probe, check=False).stdout.strip()
    return "answers" if line.startswith("HTTP/1.") else "unreachable"


def test_real_sessions_reach_their_own_sidecar_and_nothing_of_another(tmp_path, real):
    home = tmp_path / "home"
    home.mkdir()
    # busybox's own resolver and nc: its wget, built static, cannot resolve names here.
    real.service_image("nginx:alpine", ["httpd", "sh", "nc", "nslookup", "printf", "sed", "tail", "sleep"],
                       ["httpd", "-f", "-p", "8080"])
    env = dict(os.environ, TARN_HOME=str(home), **real.env)

    def set_up(session, key):
        args = ["--env", "ANTHROPIC_BASE_URL=http://127.0.0.1:9", "--env", f"ANTHROPIC_API_KEY={key}",
                "--allow-private", "--session", session]
        r = subprocess.run([HELPER, *args], capture_output=True, text=True, env=env, timeout=180,
                           stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout.strip().removeprefix("http://").split(":")[0]

    # S1 and S3 under credential A, S2 under credential B; each "session" serves on 7777.
    side_a, side_b = set_up("s1", "key-a"), set_up("s2", "key-b")
    assert set_up("s3", "key-a") == side_a
    for s in ("s1", "s2", "s3"):
        net = f"tarnkit-sandbox-{s}"
        assert real.docker("network", "inspect", "-f", "{{.Internal}}", net).stdout.strip() == "true"
        real.docker("run", "-d", "--name", f"tarnkit-sbx-{s}", "--network", net, "nginx:alpine",
                    "httpd", "-f", "-p", "7777")
    assert sorted(real.docker("inspect", "-f", NETWORKS, side_a).stdout.split())[1:] == \
        ["tarnkit-sandbox-s1", "tarnkit-sandbox-s3"]
    s1_ip = _ip_on(real, "tarnkit-sbx-s1", "tarnkit-sandbox-s1")
    a_ip, b_ip = _ip_on(real, side_a, "tarnkit-sandbox-s1"), _ip_on(real, side_b, "tarnkit-sandbox-s2")
    outside = next(n for n in real.docker("inspect", "-f", NETWORKS, side_a).stdout.split()
                   if not n.startswith("tarnkit-sandbox-"))
    a_outside = _ip_on(real, side_a, outside)
    assert s1_ip and a_ip and b_ip and a_outside

    seen = {(who, what): _answers(real, f"tarnkit-sbx-{who}", host, port)
            for who, what, host, port in [
                ("s2", "own sidecar", side_b, 8080),
                ("s2", "S1 by name", "tarnkit-sbx-s1", 7777),
                ("s2", "S1 by address", s1_ip, 7777),
                ("s2", "A's sidecar by name", side_a, 8080),
                ("s2", "A's sidecar by address", a_ip, 8080),
                ("s3", "own sidecar", side_a, 8080),
                ("s3", "S1 by address", s1_ip, 7777),
                ("s3", "B's sidecar by address", b_ip, 8080),
                ("s1", "own sidecar outside its network", a_outside, 8080),
            ]}
    assert seen == {k: "answers" if k[1] == "own sidecar" else "unreachable" for k in seen}, seen

    # A sidecar a killed set-up left off the network (or one disconnected by hand) is attached again
    # by the next set-up, never trusted as it stands.
    real.docker("network", "disconnect", "tarnkit-sandbox-s2", side_b)
    assert _answers(real, "tarnkit-sbx-s2", side_b, 8080) == "unreachable"
    assert set_up("s2", "key-b") == side_b
    # As a start does, the session's container is made again once the route is set up.
    real.docker("rm", "-f", "tarnkit-sbx-s2")
    real.docker("run", "-d", "--name", "tarnkit-sbx-s2", "--network", "tarnkit-sandbox-s2", "nginx:alpine",
                "httpd", "-f", "-p", "7777")
    # The engine's resolver learns the name again a moment after the connect.
    assert wait_for(lambda: _answers(real, "tarnkit-sbx-s2", side_b, 8080) == "answers", limit=30)

    # A session's network goes with its container; a sidecar then on no session's network goes too.
    def remove(session):
        real.docker("rm", "-f", f"tarnkit-sbx-{session}")
        r = subprocess.run([HELPER, "--remove", session], capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr

    remove("s1")
    assert "tarnkit-sandbox-s1" not in real.docker("network", "ls", "--format", "{{.Name}}").stdout.split()
    assert side_a in real.names()
    remove("s3")
    remove("s2")
    assert not [n for n in real.docker("network", "ls", "--format", "{{.Name}}").stdout.split()
                if n.startswith("tarnkit-sandbox")]
    assert side_a not in real.names() and side_b not in real.names()
