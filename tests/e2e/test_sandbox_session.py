"""A Claude session that asks for a sandbox, started by a logged-in daemon against the fake `docker`:
the agent answers from its container, which gets the sidecar's address and a placeholder in place of
the model key; the workspace is a shallow clone of its own, reused after the agent exits; the badge
is recorded; every refusal comes before a container runs; a container that does not attest is torn
down, client and all."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading

import pytest

import fake_docker
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import FAKE as FAKE_AGENT, chat_rows, rpc, send_started
from test_session_list import client  # noqa: F401 (a fixture)
from test_spawn import doc_patches, spawn

DOTENV = "TARNKIT_CLAUDE_PROXY=custom\nANTHROPIC_API_KEY=sk-test\n"
# Checked before any name is resolved, so no test here asks a resolver outside this machine.
BOX = {"image": "img:1", "allowPrivateUpstream": True}
ISOLATION_KEYS = ["method", "image", "network", "egress", "privateUpstream", "limits", "workspace", "mounts",
                  "attestation", "workdir"]


def git(*args, cwd=None):
    return subprocess.run(["/usr/bin/git", *args], cwd=cwd, capture_output=True, text=True, check=True).stdout.strip()


def three_commits(path):
    path.mkdir()
    git("init", "-q", cwd=path)
    for i in range(3):
        (path / "f.txt").write_text(str(i))
        git("add", "f.txt", cwd=path)
        git("-c", "user.name=o", "-c", "user.email=o@x", "commit", "-q", "-m", f"c{i}", cwd=path)
    return path


def boxed(tarn, standin, daemons, tmp_path, dotenv=DOTENV, containers=(), config=None,
          images=("img:1",)):  # noqa: F811
    with open(os.path.join(tarn.home, ".env"), "w") as f:
        f.write(dotenv)
    (tmp_path / "docker").mkdir()
    docker = fake_docker.setup(tmp_path / "docker", containers=containers, images=list(images), config=config)
    d, _ = send_started(tarn, standin, daemons, tmp_path, env=dict(docker, TARN_SANDBOX_IMAGE=""))
    return d, docker


def new_boxed(standin, directory, sandbox=None, **more):
    options = {"directory": str(directory), "sandbox": dict(BOX, **(sandbox or {}))}
    options.update(more)
    reply = spawn(standin, options, user="user-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    return reply["result"]["sessionId"]


def argvs(docker, start=0):
    return [c["argv"] for c in fake_docker.journal(docker)[start:]]


def runs(docker, start=0):
    return [c for c in fake_docker.journal(docker)[start:] if c["argv"][:1] == ["run"] and "-d" not in c["argv"]]


def repository_session(tarn, standin, daemons, tmp_path, config=None):  # noqa: F811
    """A daemon on the fake runtime and a sandboxed session in a repository of three commits."""
    project = three_commits(tmp_path / "p")
    d, docker = boxed(tarn, standin, daemons, tmp_path, config=config)
    sid = new_boxed(standin, project)
    return d, docker, project, sid, f"tarnkit-sbx-{sid}"


def isolation_patch(standin, sid):
    """The badge as the start wrote it (the stored document drops its null members)."""
    return next((p for p in doc_patches(standin, f"session-{sid}") if p.get("isolationAttested")), None)


def agent_replied(standin, sid, text):
    return any(json.dumps(r).find(text) >= 0 and (r.get("content") or {}).get("role") == "agent"
               for r in chat_rows(standin, sid))


def test_the_agent_answers_from_its_container_and_the_badge_is_recorded(tarn, standin, daemons,
                                                                        tmp_path):  # noqa: F811
    d, docker, project, sid, name = repository_session(tarn, standin, daemons, tmp_path)
    # A container a crashed start left behind under the same name.
    fake_docker.add_container(docker, name, image="img:1")

    r = rpc(standin, sid, "sendMessage", {"content": "hello"})["result"]
    assert r["delivered"] is True, r
    assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()

    calls = argvs(docker)
    first = lambda want: next(i for i, a in enumerate(calls) if a[:len(want)] == want)  # noqa: E731
    # The crashed start's container goes first: it would hold the relay's namespace.
    order = [first(["image", "inspect", "img:1"]), first(["rm", "-f", name]),
             first(["run", "-d", "--name", f"tarnkit-relay-{sid}"]), first(["run", "--rm", "--init", "--name", name, "-i", "--network",
                                               f"container:tarnkit-relay-{sid}", "--read-only"])]
    assert order == sorted(order), calls
    assert not any("sk-test" in a for call in calls for a in call), "the key is on no command line"

    (run,) = runs(docker)
    line = " ".join(run["argv"])
    session_dir = os.path.join(tarn.home, "sessions", sid)
    assert f"{session_dir}:{session_dir}:ro" in line, line
    assert f"{session_dir}/mail/outgoing:{session_dir}/mail/outgoing:rw" in line, line
    env = run["env"]
    assert env["ANTHROPIC_BASE_URL"] == "http://127.0.0.1:8080", env
    assert re.fullmatch(r"tarn-sbx-[0-9a-f]{32}", env["ANTHROPIC_AUTH_TOKEN"]), env
    assert (env["ANTHROPIC_API_KEY"], env["CLAUDE_CODE_OAUTH_TOKEN"]) == ("", ""), env
    assert env["TARNKIT_SESSION_ROOT"] == "/app/workspace", env
    assert "sk-test" not in json.dumps(env)

    doc = wait_for(lambda: isolation_patch(standin, sid))
    assert (doc["isolationMethod"], doc["isolationAttested"]) == ("docker", True), doc
    iso = doc["isolation"]
    assert list(iso) == ISOLATION_KEYS, iso
    assert (iso["network"], iso["egress"], iso["attestation"]["attested"]) == ("proxy", "restricted", True), iso
    assert iso["workdir"] == {"mode": "worktree", "source": str(project.resolve()), "fallback": None,
                              "reused": False}, iso
    workspace = os.path.join(tarn.home, "sandboxes", sid, "workspace")
    assert git("rev-list", "--count", "HEAD", cwd=workspace) == "1"
    assert git("config", "user.name", cwd=workspace) == f"sandboxed session {sid}"

    # The agent ends: its container goes; the next message finds the workspace as it was left.
    before = len(fake_docker.journal(docker))
    rpc(standin, sid, "sendMessage", {"content": "CRASH 3"})
    assert wait_for(lambda: ["rm", "-f", name] in argvs(docker, before)), argvs(docker, before)
    rpc(standin, sid, "sendMessage", {"content": "again"})
    assert wait_for(lambda: agent_replied(standin, sid, "echo: again")), d.lines()
    assert any(ln.endswith(f"sandbox workspace: {workspace} (clone, reused) → /app/workspace") for ln in d.lines())
    assert len(runs(docker, before)) == 1


def test_the_spawn_command_asks_for_the_container(tarn, standin, daemons, tmp_path, client):  # noqa: F811
    from test_daemon import device_pubkey_hex
    from test_session_verbs import give_device_key
    project = three_commits(tmp_path / "p")
    d, docker = boxed(tarn, standin, daemons, tmp_path)
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home), give_device_key(client.home)])
    # An open network: the default one would resolve the vendor's endpoint first.
    r = client.run("session", "spawn", "claude", "-d", str(project), "--sandbox", "--image", "img:1",
                   "--network", "open")
    assert r.returncode == 0, r.stderr
    sid = re.fullmatch(r"spawned session (\S+)\n", r.stdout).group(1)
    r = client.run("session", "send", sid, "hello")
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()
    (run,) = runs(docker)
    assert run["argv"][:9] == ["run", "--rm", "--init", "--name", f"tarnkit-sbx-{sid}", "-i", "--network", "bridge",
                               "--read-only"], run["argv"]


@pytest.mark.parametrize("case", ["none", "no-key", "key-removed", "pull", "mirror", "codex"])
def test_refusals_come_before_any_container(tarn, standin, daemons, tmp_path, case):  # noqa: F811
    project = tmp_path / "p"
    project.mkdir()
    dotenv = "" if case == "no-key" else DOTENV
    d, docker = boxed(tarn, standin, daemons, tmp_path, dotenv=dotenv,
                      config={"pull-fail": True} if case == "pull" else None)
    sandbox, more, expect = {}, {}, ""
    if case == "none":
        sandbox = {"network": "none"}
        expect = "a sandboxed agent session cannot run with `network: none` — it has no route and no DNS"
    if case in ("no-key", "key-removed"):
        sandbox = {"network": "open"}
        expect = "a sandboxed session has no model credential. This machine is in `login` auth mode"
    if case == "key-removed":
        # The machine's environment store takes away the key `.env` gives: an agent that never answers.
        with open(os.path.join(tarn.home, "env.json"), "w") as f:
            json.dump({"version": 1, "revision": 1, "machine": {"vars": {}, "removed": ["ANTHROPIC_API_KEY"]}}, f)
        os.chmod(os.path.join(tarn.home, "env.json"), 0o600)
    if case == "pull":
        sandbox = {"image": "img:2"}
        expect = "sandbox unavailable: image `img:2` is not present and could not be pulled ("
    if case == "mirror":
        project = tempfile.mkdtemp(prefix="tarn-mirror-", dir="/var/tmp")
        sandbox = {"workdir": "mirror"}
        expect = "`/var` is the container image's own filesystem"
    if case == "codex":
        more = {"agent": "codex"}
        expect = "is configured to run inside a sandbox, and the `codex` backend does not run inside one"
    try:
        sid = new_boxed(standin, project, sandbox, **more)
        result = rpc(standin, sid, "sendMessage", {"content": "hello"})["result"]
    finally:
        if case == "mirror":
            shutil.rmtree(project, ignore_errors=True)
    assert result["delivered"] is False, result
    assert result["reason"].startswith("the agent could not be started: session " + sid), result
    assert expect in result["reason"], result
    assert case == "mirror" or "The session was NOT started" in result["reason"], result
    assert not runs(docker), argvs(docker)


def test_a_folder_that_is_no_repository_gets_an_empty_workspace(tarn, standin, daemons, tmp_path):  # noqa: F811
    project = tmp_path / "plain"
    project.mkdir()
    (project / "mine.txt").write_text("owner's")
    d, docker = boxed(tarn, standin, daemons, tmp_path)
    sid = new_boxed(standin, project, {"workdir": "worktree"})
    r = rpc(standin, sid, "sendMessage", {"content": "hello"})["result"]
    assert r["delivered"] is True, r
    assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()
    fallback = (f"{project} is not a git repository, so this sandboxed session got an EMPTY workspace instead of a "
                "clone. Nothing was copied in.")
    assert f"[tarnkit:agent:{sid}] sandbox workspace: {fallback}" in d.lines()
    doc = wait_for(lambda: isolation_patch(standin, sid))
    assert doc["isolation"]["workdir"]["fallback"] == fallback, doc
    assert not os.path.exists(os.path.join(tarn.home, "sandboxes", sid, "workspace", "mine.txt"))


def test_a_container_that_does_not_attest_is_torn_down(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, docker, _, sid, _ = repository_session(tarn, standin, daemons, tmp_path, config={"attest-mutate": "CapDrop"})
    result = rpc(standin, sid, "sendMessage", {"content": "hello"})["result"]
    assert result["reason"] == (
        f"the agent could not be started: session {sid}: sandbox attestation FAILED: the container that started does "
        "not match the sandbox it was supposed to be — HostConfig.CapDrop: planned `ALL`, observed `[\"CHOWN\"]`. The "
        "session was NOT started: a container that does not match its plan is not the sandbox the owner was shown, "
        "and running it anyway is how a badge comes to lie."), result
    journal = [c["argv"] for c in fake_docker.journal(docker)]
    # The container goes, then the session's relay and the sidecar no other relay names.
    after = journal[max(i for i, c in enumerate(journal) if c == ["rm", "-f", f"tarnkit-sbx-{sid}"]):]
    assert ["rm", "-f", f"tarnkit-relay-{sid}"] in after, after
    assert any(c[:2] == ["rm", "-f"] and c[2].startswith("tarnkit-sandbox-proxy-") for c in after), after
    assert fake_docker_all(docker) == [], fake_docker_all(docker)
    journal = fake_docker.journal(docker)
    (client,) = [c["pid"] for c in journal if c["argv"][:1] == ["run"] and "-d" not in c["argv"]]
    assert not os.path.exists(f"/proc/{client}"), "no client of the refused container is left running"
    assert not agent_replied(standin, sid, "echo: hello")


# Each step of a start that makes something, held in the fake runtime just before it acts; what meets
# the start there; and whether the start's own look refuses it (at the container's run the
# attestation is already looking, and its refusal may come first). Step None: nothing is held, the
# archive follows the first message at once.
ENDINGS = [
    ("run -d --name tarnkit-relay-", "archiveSession", True),
    ("run --rm --init --name tarnkit-sbx-", "archiveSession", False),
    # The attestation's last look, at the sidecar the archive may already have retired.
    ("inspect tarnkit-sandbox-proxy-", "archiveSession", False),
    (None, "archiveSession", False),
    ("run -d --name tarnkit-relay-", "deleteSession", True),
    ("run -d --name tarnkit-relay-", "stop", False),
]


@pytest.mark.parametrize("step,ending,looked", ENDINGS)
def test_a_start_met_by_an_archive_delete_or_stop_leaves_nothing_running(tarn, standin, daemons, tmp_path, step,
                                                                           ending, looked):  # noqa: F811
    d, docker, _, sid, _ = repository_session(tarn, standin, daemons, tmp_path,
                                              config={"hold": step} if step else None)
    sent = {}

    def send():
        try:
            sent.update(rpc(standin, sid, "sendMessage", {"content": "hello"}))
        except Exception as e:  # the daemon's stop may end the call
            sent["error"] = repr(e)

    sender = threading.Thread(target=send)
    sender.start()
    if step:
        assert wait_for(lambda: fake_docker.held(docker)), argvs(docker)
    if ending == "stop":
        assert d.call({"cmd": "stop"}) == {"ok": True, "stopping": True}
    else:
        answer = rpc(standin, sid, ending, {})
        assert answer["ok"] is True, answer
    fake_docker.release(docker)
    sender.join(90)
    if ending == "stop":
        d.proc.wait(60)
    if step and ending != "stop":
        reason = sent["result"]["reason"]
        assert "The session was NOT started" in reason, reason
        if looked:
            assert (f"session {sid}: the session was {ending[:-len('Session')]}d — the start of its sandbox was "
                    "ended and what it had made removed") in reason, reason
    # What the start made went before it answered: container, relay and the sidecar no one else uses.
    assert fake_docker_all(docker) == [], (fake_docker_all(docker), argvs(docker))
    clients = [c["pid"] for c in fake_docker.journal(docker) if c["argv"][:1] == ["run"] and "-d" not in c["argv"]]
    assert not any(os.path.exists(f"/proc/{pid}") for pid in clients), "no client of the container runs"
    assert not agent_replied(standin, sid, "echo: hello") or step is None


def test_a_reap_in_another_process_keeps_the_route_of_a_start_until_its_daemon_is_killed(
        tarn, standin, daemons, tmp_path):  # noqa: F811
    # The start stands at its container's run, its relay up and made long before the reap's grace,
    # as behind a slow clone; the sweep looks only at what carries this machine's id.
    with open(os.path.join(tarn.home, "machine-id"), "w") as f:
        f.write("m-1\n")
    d, docker, _, sid, _ = repository_session(tarn, standin, daemons, tmp_path,
                                              config={"hold": "run --rm --init --name tarnkit-sbx-"})
    relay = f"tarnkit-relay-{sid}"

    def send():
        try:
            rpc(standin, sid, "sendMessage", {"content": "hello"})
        except Exception:  # the daemon is killed under the call
            pass

    # Its call ends only at its own deadline once the daemon is gone: nothing waits for it.
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    assert wait_for(lambda: fake_docker.held(docker)), argvs(docker)
    fake_docker.change(docker, relay, created="2026-01-01T00:00:00Z")
    before = len(fake_docker.journal(docker))
    kept = tarn.run("sandbox", "reap", env=docker)
    assert kept.returncode == 0, kept.stderr
    assert relay not in kept.stdout and relay in fake_docker_all(docker), kept.stdout
    # It saw the relay and left it, rather than looking at nothing.
    assert ["ps", "-a", "--filter", "label=io.vexil.tarn.sandbox=relay", "--filter", "label=io.vexil.tarn.machine=m-1",
            "--format", "{{.Names}}"] in argvs(docker, before), argvs(docker, before)

    # Killed with -9, the daemon holds nothing: the next reap takes the relay.
    d.kill()
    taken = tarn.run("sandbox", "reap", env=docker)
    assert taken.returncode == 0, taken.stderr
    assert f"removed  {relay:<44} its session's container is gone\n" in taken.stdout, taken.stdout
    assert relay not in fake_docker_all(docker)
    fake_docker.release(docker)


def test_no_hold_file_outlives_its_holders_whichever_way_they_went(tarn, standin, daemons,
                                                                    tmp_path):  # noqa: F811
    # A start killed with -9 whose relay then went by hand leaves a hold file that no relay names,
    # and the next reap still takes it and whatever else no one holds; a sidecar's set-up leaves
    # nothing of its lock.
    d, docker, _, sid, _ = repository_session(tarn, standin, daemons, tmp_path)
    routes = os.path.join(tarn.home, "sandbox-routes")
    rpc(standin, sid, "sendMessage", {"content": "hello"})
    assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()
    assert os.listdir(routes) == [f"{sid}.hold"], os.listdir(routes)
    d.kill()
    subprocess.run(["docker", "rm", "-f", f"tarnkit-relay-{sid}"], env=dict(os.environ, **docker),
                   capture_output=True, check=True)
    # Left by another way: a dead holder's hold and a sidecar's lock no set-up holds.
    open(os.path.join(routes, "gone-session.hold"), "w").close()
    open(os.path.join(routes, "tarnkit-proxy-gone.lock"), "w").close()
    # Planted, and not a plain file of its own: neither is removed, nor is what the link names.
    outside = tmp_path / "outside"
    outside.write_text("x")
    os.symlink(outside, os.path.join(routes, "linked.hold"))
    os.mkfifo(os.path.join(routes, "piped.hold"))
    reaped = tarn.run("sandbox", "reap", env=docker)
    assert reaped.returncode == 0, reaped.stderr
    assert sorted(os.listdir(routes)) == ["linked.hold", "piped.hold"], os.listdir(routes)
    assert outside.read_text() == "x"


def test_a_killed_daemon_leaves_no_container_and_the_next_one_starts_afresh(tarn, standin, daemons,
                                                                            tmp_path):  # noqa: F811
    d, docker, project, sid, name = repository_session(tarn, standin, daemons, tmp_path)
    rpc(standin, sid, "sendMessage", {"content": "SLOW 1500 hello"})
    assert wait_for(lambda: runs(docker)), argvs(docker)
    d.kill()
    # The agent's input closed with its daemon: it ends, and its container with it.
    assert wait_for(lambda: not fake_docker_names(docker)), fake_docker_names(docker)

    d2, _ = send_started(tarn, standin, daemons, tmp_path, env=dict(docker, TARN_SANDBOX_IMAGE=""))
    before = len(fake_docker.journal(docker))
    rpc(standin, sid, "sendMessage", {"content": "again"})
    assert wait_for(lambda: agent_replied(standin, sid, "echo: again")), d2.lines()
    assert len(runs(docker, before)) == 1
    assert ["rm", "-f", name] in argvs(docker, before)
    workspace = os.path.join(tarn.home, "sandboxes", sid, "workspace")
    assert any(ln.endswith(f"sandbox workspace: {workspace} (clone, reused) → /app/workspace") for ln in d2.lines())


def fake_docker_all(docker):
    with open(docker["FAKE_DOCKER_STATE"]) as f:
        return [c["name"] for c in json.load(f)["containers"]]


def fake_docker_names(docker):
    with open(docker["FAKE_DOCKER_STATE"]) as f:
        return [c["name"] for c in json.load(f)["containers"] if c["name"].startswith("tarnkit-sbx-")
                and (not c.get("pid") or os.path.exists(f"/proc/{c['pid']}"))]


def real_agent_daemon(tarn, standin, daemons, tmp_path, real, dotenv=DOTENV):  # noqa: F811
    """A daemon on a real runtime, the fake agent in an image of the host's /usr; answers the daemon
    and the `sandbox` settings a session there runs with."""
    image = real.image("tarn-agent", "1", host_usr=True)
    with open(os.path.join(tarn.home, ".env"), "w") as f:
        f.write(dotenv)
    # The container sees the agent's folder at its own path, so the path may not climb through others.
    agent = os.path.realpath(FAKE_AGENT)
    d, _ = send_started(tarn, standin, daemons, tmp_path, agent=agent, env=dict(real.env, TARN_SANDBOX_IMAGE=""))
    agent_dir = os.path.dirname(agent)
    sandbox = {"image": image, "network": "open",
               "mounts": [{"host": "/usr", "container": "/usr", "ro": True},
                          {"host": agent_dir, "container": agent_dir, "ro": True}]}
    return d, sandbox


def test_the_agent_answers_from_a_real_container(tarn, standin, daemons, tmp_path):  # noqa: F811
    from realdocker import RealDocker
    with RealDocker() as real:
        d, sandbox = real_agent_daemon(tarn, standin, daemons, tmp_path, real)
        image = sandbox["image"]
        project = three_commits(tmp_path / "p")
        sid = new_boxed(standin, project, sandbox)
        name = f"tarnkit-sbx-{sid}"
        real.docker("run", "-d", *real.run_args(), "--name", name, image, "/bin/sleep", "1000")

        r = rpc(standin, sid, "sendMessage", {"content": "hello"})["result"]
        assert r["delivered"] is True, r["reason"] + "\n" + "\n".join(d.lines()[-12:])
        assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()
        assert wait_for(lambda: isolation_patch(standin, sid))["isolationAttested"] is True
        rpc(standin, sid, "sendMessage", {"content": "CRASH 3"})
        assert wait_for(lambda: name not in real.names(), limit=60), real.names()


# Run inside the session's container (the host's python3): what its namespace reaches.
REACH_PROBE = """
import json, socket, sys, urllib.request
port, addresses = int(sys.argv[1]), sys.argv[2:]
def connects(host, p):
    try:
        socket.create_connection((host, p), timeout=2).close()
        return True
    except OSError:
        return False
try:
    socket.getaddrinfo("example.com", 80)
    lookup = "answered"
except OSError:
    lookup = "failed"
try:
    route = urllib.request.urlopen("http://127.0.0.1:8080/", timeout=10).status
except urllib.error.HTTPError as e:
    route = e.code
except OSError as e:
    route = str(e)
links = [ln.split(":")[0].strip() for ln in open("/proc/net/dev").read().splitlines()[2:]]
print(json.dumps({"links": links, "lookup": lookup, "route": route,
                  "host": [a for a in addresses if connects(a, port)]}))
"""


def test_a_proxied_session_answers_from_a_real_container_and_reaches_only_its_route(tarn, standin, daemons,
                                                                                    tmp_path):  # noqa: F811
    from realdocker import RealDocker
    from test_sandbox_egress import HostListener, host_addresses
    with RealDocker() as real:
        real.nginx_image()
        upstream = real.service_image("localhost/upstream:1", ["httpd"], ["httpd", "-f", "-p", "8081"])
        real.docker("run", "-d", "--name", "upstream", "--network", "bridge", upstream)
        up_ip = real.docker("inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}",
                            "upstream").stdout.strip()
        d, sandbox = real_agent_daemon(tarn, standin, daemons, tmp_path, real,
                                       dotenv=DOTENV + f"ANTHROPIC_BASE_URL=http://{up_ip}:8081\n")
        sandbox = dict(sandbox, network="proxy", allowPrivateUpstream=True)
        sid = new_boxed(standin, three_commits(tmp_path / "p"), sandbox)
        name = f"tarnkit-sbx-{sid}"
        r = rpc(standin, sid, "sendMessage", {"content": "hello"})["result"]
        assert r["delivered"] is True, r["reason"] + "\n" + "\n".join(d.lines()[-12:])
        assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()
        doc = wait_for(lambda: isolation_patch(standin, sid), limit=60)
        assert doc["isolation"]["attestation"]["networkInternal"] is True, doc
        assert real.docker("inspect", "-f", "{{.HostConfig.NetworkMode}}", f"tarnkit-relay-{sid}").stdout.strip() == "none"

        listener = HostListener()
        gateway = real.docker("network", "inspect", "-f", "{{range .IPAM.Config}}{{.Gateway}}{{end}}",
                              "podman").stdout.strip()
        addresses = sorted(set(host_addresses()) | {gateway, up_ip})
        seen = real.docker("exec", name, "python3", "-c", REACH_PROBE, str(listener.port), *addresses, timeout=120)
        # Only loopback; no resolver; its route answers with the endpoint's own 404; no host port, no
        # address of the engine's bridge (the endpoint's included, which only the sidecar reaches).
        assert json.loads(seen.stdout.strip().splitlines()[-1]) == {"links": ["lo"], "lookup": "failed", "route": 404,
                                                                    "host": []}, seen.stdout
        assert not listener.reached()

        # The session archived: its container, relay and sidecar go.
        assert rpc(standin, sid, "archiveSession", {})["ok"] is True
        assert wait_for(lambda: sorted(real.names()) == ["upstream"], limit=60), real.names()


def test_an_archive_right_behind_the_first_message_of_a_real_start_leaves_nothing_running(
        tarn, standin, daemons, tmp_path):  # noqa: F811
    from realdocker import RealDocker
    with RealDocker() as real:
        real.nginx_image()
        d, sandbox = real_agent_daemon(tarn, standin, daemons, tmp_path, real,
                                       dotenv=DOTENV + "ANTHROPIC_BASE_URL=http://127.0.0.1:9\n")
        sandbox = dict(sandbox, network="proxy", allowPrivateUpstream=True)
        sid = new_boxed(standin, three_commits(tmp_path / "p"), sandbox)
        sent = {}
        sender = threading.Thread(target=lambda: sent.update(rpc(standin, sid, "sendMessage", {"content": "hello"})))
        sender.start()
        # The start is on its way to the engine (its route takes a dozen engine calls).
        assert wait_for(lambda: any(f"spawning a fresh agent for {sid}" in ln for ln in d.lines())), d.lines()
        assert rpc(standin, sid, "archiveSession", {})["ok"] is True
        sender.join(90)
        assert sent["result"]["delivered"] is False, sent
        # Nothing of the session runs once both have answered, nor its sidecar, which no one else uses.
        assert real.names() == [], real.names()


def test_an_unpinned_channel_call_starts_its_contained_session(tarn, standin, daemons, tmp_path):  # noqa: F811
    from test_channel_inbound import http, store, with_channel
    with open(os.path.join(tarn.home, ".env"), "w") as f:
        f.write(DOTENV)
    (tmp_path / "docker").mkdir()
    docker = fake_docker.setup(tmp_path / "docker", images=["img:1"])
    d, _, sid, folder, cid = with_channel(tarn, standin, daemons, tmp_path,
                                          agent_env=dict(docker, TARN_SANDBOX_IMAGE=""))
    path = os.path.join(store(folder), f"{cid}.json")
    with open(path) as f:
        rec = json.load(f)
    rec["session"] = ""
    rec.setdefault("sandbox", {}).update(BOX)
    with open(path, "w") as f:
        json.dump(rec, f)
    relayed = http(standin, cid, "POST", "send", body=json.dumps({"message": "hi"}))
    assert 200 <= relayed["status"] < 300, (relayed, d.lines()[-10:])
    (run,) = runs(docker)
    contained = run["argv"][run["argv"].index("--name") + 1].removeprefix("tarnkit-sbx-")
    assert contained != sid
    assert wait_for(lambda: isolation_patch(standin, contained)), d.lines()
