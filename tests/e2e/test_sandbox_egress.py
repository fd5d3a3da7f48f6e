"""A sandbox's one way out (tests/helpers/sandbox_egress.cpp runs the set-up a sandboxed session start
runs): against the fake `docker`, the order of the runtime calls, one sidecar per identity, the
configuration that pins the endpoint and holds the credential owner-only, the private-endpoint and
unsafe-value refusals before anything runs, and each runtime fault refusing rather than widening the
network; against a real runtime, an internal network whose only reachable address is the sidecar."""

import json
import os
import re
import shutil
import socket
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


def calls_since(docker, n):
    return [c["argv"] for c in fake_docker.journal(docker)[n:]]


SIDECAR_CMD = ["sh", "-c", "rm -f /run/tarn-proxy/proxy.sock && exec nginx -g 'daemon off;'"]
RELAY_SIDECAR = '{{index .Config.Labels "tarnkit.sidecar"}}'


def relay_calls(home, sidecar, h, session="s1"):
    """What every set-up runs for the session's relay: the old container and relay go, a new one starts."""
    folder = home / "sandboxes" / "_proxy" / h
    relay = f"tarnkit-relay-{session}"
    return [
        ["rm", "-f", f"tarnkit-sbx-{session}"],
        ["inspect", "-f", RELAY_SIDECAR, relay],
        ["rm", "-f", relay],
        ["run", "-d", "--name", relay, "--network", "none", "--user", "65534:65534", "--read-only", "--tmpfs", "/tmp",
         "--cap-drop", "ALL", "--security-opt", "no-new-privileges", "--label", f"tarnkit.sidecar={sidecar}",
         "-v", f"{folder}/relay.conf:/etc/nginx/nginx.conf:ro", "-v", f"{folder}/sock:/run/tarn-proxy:ro",
         "--label", "io.vexil.tarn.sandbox=relay", "--label", f"io.vexil.tarn.session={session}", "nginx:alpine",
         "sh", "-c", "exec nginx -g 'daemon off;'"],
        ["inspect", "-f", "{{.State.Running}}", relay],
        ["network", "inspect", "-f", MEMBERS, f"tarnkit-sandbox-{session}"],
    ]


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
    assert r.stdout.strip() == "http://127.0.0.1:8080"
    folder = home / "sandboxes" / "_proxy" / h
    conf = folder / "nginx.conf"
    assert calls_since(docker, 0) == [
        ["inspect", "-f", RUNNING_LABEL, sidecar],
        ["image", "inspect", "nginx:alpine"],
        ["pull", "nginx:alpine"],
        ["run", "-d", "--name", sidecar, "--restart", "unless-stopped", "--network", "bridge",
         "--label", f"tarnkit.upstream={identity}", "--security-opt", "no-new-privileges",
         "-v", f"{conf}:/etc/nginx/nginx.conf:ro", "-v", f"{folder}/sock:/run/tarn-proxy",
         "--label", "io.vexil.tarn.sandbox=proxy", "nginx:alpine", *SIDECAR_CMD],
        ["inspect", "-f", "{{.State.Running}}", sidecar],
    ] + relay_calls(home, sidecar, h)
    assert stat.S_IMODE(conf.stat().st_mode) == 0o600
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert stat.S_IMODE(folder.parent.stat().st_mode) == 0o700
    # The relay's nginx runs unprivileged: its configuration (no secret in it) and the socket's folder
    # are readable to it, nothing more.
    assert stat.S_IMODE((folder / "relay.conf").stat().st_mode) == 0o644
    assert stat.S_IMODE((folder / "sock").stat().st_mode) == 0o711
    text = conf.read_text()
    for line in ("    listen unix:/run/tarn-proxy/proxy.sock;", '      proxy_set_header x-api-key "sk-test-1";',
                 '      proxy_set_header Authorization "";', "      proxy_buffering off;",
                 "      proxy_pass https://api.example.test;", "      proxy_set_header Host api.example.test;"):
        assert line in text.splitlines()
    relay = (folder / "relay.conf").read_text().splitlines()
    assert "    listen 127.0.0.1:8080;" in relay and "      proxy_pass http://unix:/run/tarn-proxy/proxy.sock;" in relay
    assert sorted(p.name for p in folder.iterdir()) == ["nginx.conf", "relay.conf", "sock"]  # no temporary left
    assert "nginx:alpine" in (home / "sandboxes" / "images.json").read_text()

    # The same session again: the sidecar is reused, the relay made afresh.
    n = len(fake_docker.journal(docker))
    r = egress(env, *key)
    assert r.returncode == 0 and r.stdout.strip() == "http://127.0.0.1:8080"
    assert calls_since(docker, n) == [["inspect", "-f", RUNNING_LABEL, sidecar]] + relay_calls(home, sidecar, h)

    # The doctor's set-up, without a credential: a sidecar of its own; the running one is untouched.
    n = len(fake_docker.journal(docker))
    r = egress(env, "--env", "ANTHROPIC_BASE_URL=https://api.example.test", "--session", "doctor")
    none_h = fnv("https://api.example.test#none")
    assert r.returncode == 0 and r.stdout.strip() == "http://127.0.0.1:8080"
    later = calls_since(docker, n)
    assert not any(c[:2] == ["rm", "-f"] and c[2].startswith("tarnkit-sandbox-proxy") for c in later)
    run = next(c for c in later if c[0] == "run")
    assert "tarnkit.upstream=https://api.example.test#none" in run
    none_text = (home / "sandboxes" / "_proxy" / none_h / "nginx.conf").read_text()
    assert "proxy_set_header x-api-key" not in none_text and "proxy_set_header Authorization" not in none_text


def test_a_session_under_another_credential_retires_the_sidecar_no_relay_names(fake):
    env, docker, home = fake
    base = ["--env", "ANTHROPIC_BASE_URL=https://api.example.test"]
    for key in ("sk-old", "sk-new"):
        assert egress(env, *base, "--env", f"ANTHROPIC_API_KEY={key}").returncode == 0
    old_side, new_side = (f"tarnkit-sandbox-proxy-{fnv('https://api.example.test#' + fnv(k))}" for k in ("sk-old", "sk-new"))
    names = subprocess.run(["docker", "ps", "-a", "--format", "{{.Names}}"], env=env, capture_output=True,
                           text=True).stdout.split()
    assert sorted(names) == sorted([new_side, "tarnkit-relay-s1"]), names
    assert ["rm", "-f", old_side] in calls_since(docker, 0), "a sidecar no relay names is retired"

    # A second session of the new credential, then the first one's removal: the sidecar stays for the
    # second; the second's removal takes it too.
    assert egress(env, *base, "--env", "ANTHROPIC_API_KEY=sk-new", "--session", "s2").returncode == 0
    for session, left in (("s1", [new_side, "tarnkit-relay-s2"]), ("s2", [])):
        r = egress(env, "--remove", session)
        assert r.returncode == 0, r.stdout
        names = subprocess.run(["docker", "ps", "-a", "--format", "{{.Names}}"], env=env, capture_output=True,
                               text=True).stdout.split()
        assert sorted(names) == sorted(left), names


def test_what_a_killed_set_up_or_an_older_build_left_is_replaced_never_trusted(fake):
    env, docker, home = fake
    identity = "https://api.example.test#none"
    sidecar = f"tarnkit-sandbox-proxy-{fnv(identity)}"
    # A sidecar of another label; then one of the right label without its socket (an older build's,
    # listening on a network); each is removed before a new one runs.
    fake_docker.add_container(docker, sidecar, labels={"tarnkit.upstream": "tampered"})
    r = egress(env, "--env", "ANTHROPIC_BASE_URL=https://api.example.test")
    assert r.returncode == 0, r.stdout + r.stderr
    verbs = [c[:3] for c in calls_since(docker, 0)]
    assert verbs.index(["rm", "-f", sidecar]) < verbs.index(["run", "-d", "--name"])
    os.unlink(home / "sandboxes" / "_proxy" / fnv(identity) / "sock" / "proxy.sock")
    n = len(fake_docker.journal(docker))
    assert egress(env, "--env", "ANTHROPIC_BASE_URL=https://api.example.test").returncode == 0
    assert ["rm", "-f", sidecar] in calls_since(docker, n)

    # A container an earlier start left in the relay's namespace: it goes first, so the relay can.
    subprocess.run(["docker", "run", "-d", "--name", "tarnkit-sbx-s1", "--network", "container:tarnkit-relay-s1",
                    "nginx:alpine", "sleep", "30"], env=env, check=True, capture_output=True)
    assert subprocess.run(["docker", "rm", "-f", "tarnkit-relay-s1"], env=env, capture_output=True).returncode == 1
    n = len(fake_docker.journal(docker))
    r = egress(env, "--env", "ANTHROPIC_BASE_URL=https://api.example.test")
    assert r.returncode == 0, r.stdout + r.stderr
    assert calls_since(docker, n)[1:] == relay_calls(home, sidecar, fnv(identity))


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
    ("sidecar-exit", REFUSED + "the model-proxy sidecar did not stay up. Its last words: nginx: [emerg] unknown "
                               "directive"),
    ("daemon-down", "refused: sandbox unavailable: `docker` is installed but not responding (could not pull "
                    "nginx:alpine (the egress proxy): Cannot connect to the Docker daemon"),
    ("hang", "refused: sandbox unavailable: `docker` is installed but not responding (`docker inspect -f "),
    # An outsider's session: the sidecar's image is not here, and nothing is pulled for it.
    ("no-pull", "refused: sandbox unavailable: image `nginx:alpine` is not present and could not be pulled (not "
                "present locally, and nothing is pulled for a session of somebody outside this workspace)"),
])
def test_runtime_faults_refuse_rather_than_widen_the_network(fake, switch, outcome):
    env, docker, home = fake
    if switch != "no-pull":
        fake_docker.switch(docker, **{switch.replace("-", "_"): True})
    r = egress(env, "--env", "ANTHROPIC_BASE_URL=https://api.example.test", *(["--no-pull"] if switch == "no-pull" else []))
    assert r.returncode == 3 and r.stdout.startswith(outcome), r.stdout + r.stderr
    calls = calls_since(docker, 0)
    assert not any(c[:1] == ["run"] and "tarnkit-relay-s1" in c for c in calls), "no relay without a sidecar"
    if switch == "sidecar-exit":
        running = [c for c in calls if c[:3] == ["inspect", "-f", "{{.State.Running}}"]]
        assert len(running) == 20 and calls[-1][:3] == ["logs", "--tail", "5"]
    if switch == "no-pull":
        assert not any(c[:1] == ["pull"] for c in calls), calls


@pytest.fixture
def real():
    with RealDocker() as rt:
        yield rt


def _ip_on(rt, container, network):
    return rt.docker("inspect", "-f", f'{{{{(index .NetworkSettings.Networks "{network}").IPAddress}}}}',
                     container).stdout.strip()


def status_from(rt, container, url):
    """The HTTP status a GET of `url` from inside `container` gets, or "unreachable"."""
    said = rt.docker("exec", container, "wget", "-S", "-O", "/dev/null", url, check=False, timeout=30)
    found = re.search(r"HTTP/1\.[01] (\d{3})", said.stdout + said.stderr)
    return int(found.group(1)) if found else "unreachable"


class HostListener:
    """A listener on 0.0.0.0 of this host: nothing accepts, so a connection that reached it waits
    in its queue, which `reached` reads."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("0.0.0.0", 0))
        self.sock.listen(64)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]

    def reached(self):
        try:
            self.sock.accept()[0].close()
            return True
        except BlockingIOError:
            return False


def host_addresses():
    out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True).stdout
    return sorted({m.group(1) for m in re.finditer(r"inet (\d+\.\d+\.\d+\.\d+)/", out)} - {"127.0.0.1"})


def test_real_sessions_reach_their_own_route_and_nothing_else(tmp_path, real):
    home = tmp_path / "home"
    home.mkdir()
    real.nginx_image()
    # The model endpoint's stand-in: a busybox httpd on the engine's bridge, whose 404 (not nginx's
    # 502) proves a request went all the way through.
    upstream_image = real.service_image("localhost/upstream:1", ["httpd"], ["httpd", "-f", "-p", "8081"])
    real.docker("run", "-d", "--name", "upstream", "--network", "bridge", upstream_image)
    up_ip = real.docker("inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}",
                        "upstream").stdout.strip()
    env = dict(os.environ, TARN_HOME=str(home), **real.env)

    def set_up(session, key):
        args = ["--env", f"ANTHROPIC_BASE_URL=http://{up_ip}:8081", "--env", f"ANTHROPIC_API_KEY={key}",
                "--allow-private", "--session", session]
        r = subprocess.run([HELPER, *args], capture_output=True, text=True, env=env, timeout=180,
                           stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.strip() == "http://127.0.0.1:8080"
        # As a start does: the session's container joins its relay's namespace, here serving on 7777.
        real.docker("run", "-d", "--name", f"tarnkit-sbx-{session}", "--network", f"container:tarnkit-relay-{session}",
                    "nginx:alpine", "httpd", "-f", "-p", "7777")
        return f"tarnkit-sandbox-proxy-{fnv(f'http://{up_ip}:8081#' + fnv(key))}"

    # S1 and S3 under credential A, S2 under credential B.
    side_a, side_b = set_up("s1", "key-a"), set_up("s2", "key-b")
    assert set_up("s3", "key-a") == side_a
    for s in ("s1", "s2", "s3"):
        relay = f"tarnkit-relay-{s}"
        assert real.docker("inspect", "-f", "{{.HostConfig.NetworkMode}}", relay).stdout.strip() == "none"
    a_ip = _ip_on(real, side_a, next(iter(json.loads(real.docker("inspect", "-f", "{{json .NetworkSettings.Networks}}",
                                                                  side_a).stdout))))
    listener = HostListener()
    gateway = real.docker("network", "inspect", "-f", "{{range .IPAM.Config}}{{.Gateway}}{{end}}",
                          "podman").stdout.strip()
    addresses = sorted(set(host_addresses()) | ({gateway} if gateway else set()))
    assert gateway and a_ip and addresses

    for who in ("s2", "s3"):
        box = f"tarnkit-sbx-{who}"
        assert status_from(real, box, "http://127.0.0.1:8080/") == 404, "its own model route answers"
        for url in ("http://tarnkit-sbx-s1:7777/", f"http://{side_a}:8080/", f"http://{side_b}:8080/",
                    f"http://{a_ip}:8080/", f"http://{up_ip}:8081/"):
            assert status_from(real, box, url) == "unreachable", (who, url)
        for address in addresses:
            real.docker("exec", box, "nc", "-w", "2", address, str(listener.port), check=False)
        assert not listener.reached(), f"{who} reached a host port at one of {addresses}"
        said = real.docker("exec", box, "nslookup", "example.com", check=False)
        assert "no servers could be reached" in said.stdout + said.stderr, said
        # Nothing but loopback in its namespace.
        links = real.docker("exec", box, "cat", "/proc/net/dev").stdout
        assert [ln.split(":")[0].strip() for ln in links.splitlines()[2:]] == ["lo"], links
    # The listener does answer where it can be reached, so its silence above is a measurement.
    with socket.create_connection(("127.0.0.1", listener.port), timeout=5):
        pass
    assert listener.reached()

    # The sidecar killed as a crash would (its socket left behind): the next set-up replaces it and
    # the route answers again.
    real.docker("rm", "-f", "tarnkit-sbx-s2")
    real.docker("kill", side_b)
    assert set_up("s2", "key-b") == side_b
    assert wait_for(lambda: status_from(real, "tarnkit-sbx-s2", "http://127.0.0.1:8080/") == 404, limit=30)

    # A session's relay goes with its container; a sidecar no relay names goes too.
    def remove(session):
        real.docker("rm", "-f", f"tarnkit-sbx-{session}")
        r = subprocess.run([HELPER, "--remove", session], capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr

    remove("s1")
    assert "tarnkit-relay-s1" not in real.names() and side_a in real.names()
    remove("s3")
    remove("s2")
    assert sorted(real.names()) == ["upstream"], real.names()
