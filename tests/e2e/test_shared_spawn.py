"""A receiver of a shared project (an `embed:` caller holding a project grant and a `channel:` role)
starting sessions of their own in the owner's folder, against a logged-in daemon and the fake
`docker`: what `sharedProjectConfig` says beforehand, a started session that answers from its
container, the limits under parallel starts, and the refusals that create nothing and run nothing."""

import json
import os
import subprocess
import threading

import fake_docker
from test_machine import client_of, daemons, inject, wait_for  # noqa: F401 (daemons is a fixture)
from test_sandbox_session import BOX, DOTENV, agent_replied, boxed, isolation_patch, runs, three_commits
from test_send import lifecycle_states, rpc, stored_doc
from test_spawn import spawn

SERVICE = "tarnkit-machine-m-1"
ALPHABET = "0123456789abcdefghjkmnpqrstvwxyz"


def fnv1a64(data, h=0xcbf29ce484222325):
    for c in data:
        h = ((h ^ c) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def project_id(machine, path):
    """The project id the daemon computes for a folder (its /tmp spelled as /private/tmp)."""
    if path == "/tmp" or path.startswith("/tmp/") or path == "/var" or path.startswith("/var/"):
        path = "/private" + path
    h = fnv1a64(b"\0", fnv1a64(machine.encode()))
    h = fnv1a64(path.encode(), h)
    out = []
    for _ in range(13):
        out.append(ALPHABET[h & 31])
        h >>= 5
    return "".join(reversed(out))


class Share:
    """The owner's folder P with a live session, a `--project` channel "demo" in it, and the
    receiver e1's calls."""

    def __init__(self, tarn, standin, daemons, tmp_path, config=None,
                 images=("img:1", "nginx:alpine")):  # noqa: F811
        self.tarn, self.standin = tarn, standin
        self.folder = three_commits(tmp_path / "p")
        self.daemon, self.docker = boxed(tarn, standin, daemons, tmp_path, dotenv=DOTENV, config=config,
                                         images=images)
        owner = spawn(standin, {"directory": str(self.folder)}, user="user-1", ws="ws-1")
        assert owner.get("ok") is True, owner
        self.create_channel()
        self.edit(sandbox=dict(BOX))

    def create_channel(self):
        r = self.tarn.run("channel", "create", "demo", "--project", "--max-sessions", "2", cwd=str(self.folder))
        assert r.returncode == 0, r.stderr
        store = self.folder / ".tarnkit" / "channels"
        (self.path,) = [store / f for f in os.listdir(store) if f.endswith(".json")]
        self.channel = json.loads(self.path.read_text())["id"]
        self.project = project_id("m-1", str(self.folder))

    def record(self):
        return json.loads(self.path.read_text())

    def edit(self, **members):
        rec = self.record()
        for k, v in members.items():
            if v is None:
                rec.pop(k, None)
            else:
                rec[k] = v
        self.path.write_text(json.dumps(rec, indent=2))

    def roles(self, level="interact"):
        return [f"grant:project:{self.project}:{level}", f"channel:{self.channel}"]

    def call(self, method, args, user="embed:e1", roles=None):
        client = wait_for(lambda: client_of(self.standin, "ws-1"))
        status, reply = inject(self.standin, service=SERVICE, method=method, args=args, timeout=60, client=client,
                               user=user, ws="ws-outside", roles=self.roles() if roles is None else roles)
        assert status == 200, reply
        return reply

    def start(self, options=None, **caller):
        return self.call("spawnSession", [options or {}], **caller)

    def config(self, **caller):
        reply = self.call("sharedProjectConfig", [], **caller)
        assert reply.get("ok") is True, reply
        return reply["result"]


def test_a_receiver_starts_sessions_of_their_own_within_the_limits(tarn, standin, daemons, tmp_path):  # noqa: F811
    s = Share(tarn, standin, daemons, tmp_path)
    conf = s.config()
    assert conf["sandbox"] == {"state": "confined", "image": "img:1", "egress": "proxy", "required": True}, conf
    assert (conf["canCreate"], conf["allowance"]["yours"]) == (True, 0), conf

    # Five at once through one share that allows two: exactly two start.
    replies = [None] * 5

    def start(i):
        replies[i] = s.start()

    threads = [threading.Thread(target=start, args=(i,)) for i in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    started = [r["result"] for r in replies if r.get("ok") is True]
    refused = [r["error"]["message"] for r in replies if r.get("ok") is False]
    assert len(started) == 2 and len(refused) == 3, replies
    limit = ("this shared project allows 2 sessions at a time and you already have 2. Close one of yours and start "
             "another — nothing is queued, so nobody is waiting on a slot for you.")
    assert refused == [limit] * 3, refused
    line = (f"[tarnkit:chanspawn] refused a session for embed e1 on channel {s.channel} (2 held by that receiver, 2 "
            f"across the channel): {limit}")
    assert wait_for(lambda: s.daemon.lines().count(line) == 3), s.daemon.lines()

    sid = started[0]["sessionId"]
    assert started[0]["message"] == f"Session registered on Vexil as tarnkit-session-{sid}", started[0]
    meta = stored_doc(standin, f"session-{sid}")
    origin = meta["sharedOrigin"]
    assert (origin["embedId"], origin["channelId"], origin["projectId"]) == ("e1", s.channel, s.project), origin
    assert isinstance(origin["startedAt"], int) and meta["ownerUserId"] == "embed:e1", meta

    conf = s.config()
    assert (conf["canCreate"], conf["refusal"], conf["allowance"]["yours"]) == (False, limit, 2), conf

    # The receiver's session answers from its own container, attested.
    r = rpc(standin, sid, "sendMessage", {"content": "hello"})["result"]
    assert r["delivered"] is True, r
    # The owner's own message reaches the receiver's agent marked as from them (the fake echoes it).
    echoed = 'echo: <tarnkit-message from=\\"user-1\\" kind=\\"user\\">\\nhello\\n'
    assert wait_for(lambda: agent_replied(standin, sid, echoed)), "\n".join(s.daemon.lines()[-30:])
    (run,) = runs(s.docker)
    assert f"tarnkit-sbx-{sid}" in run["argv"], run["argv"]
    assert wait_for(lambda: isolation_patch(standin, sid))["isolationAttested"] is True

    # An archived session frees its slot.
    assert rpc(standin, started[1]["sessionId"], "archiveSession", {})["ok"] is True
    again = s.start()
    assert again.get("ok") is True, again


def test_refusals_create_nothing_and_run_nothing(tarn, standin, daemons, tmp_path):  # noqa: F811
    s = Share(tarn, standin, daemons, tmp_path)
    prefix = ("a session started through this shared project is started by somebody outside this workspace, so it "
              "must run inside a sandbox — and that sandbox could not be provided on the owner's machine: ")

    def refused(want, options=None, **caller):
        before = len(stored_sessions(tarn.home))
        reply = s.start(options, **caller)
        assert reply.get("ok") is False, reply
        assert reply["error"]["message"].startswith(want), reply
        assert len(stored_sessions(tarn.home)) == before
        assert not runs(s.docker), fake_docker.journal(s.docker)
        return reply["error"]["message"]

    refused("Access denied: this shared project was shared read-only, so it cannot start sessions (a `view` grant "
            f"on project {s.project} can watch, not run)", roles=s.roles("view"))
    refused("a shared project starts sessions for the receiver who asked, and this call carries no embed",
            user="user-9")
    refused("this share does not say which channel governs it", roles=s.roles()[:1])
    refused(f"this share is for project {s.project} and the request named {s.project.upper()}. Nothing was started.",
            {"projectId": s.project.upper()})
    # Malformed grants are no grant: the machine's own gate judges the caller as any other outsider.
    for grant in ("grant:project::interact", f"grant:project:a:{s.project}:interact"):
        refused("Access denied: this machine has not been shared — 'spawnSession' requires 'interact' machine access",
                roles=[grant, f"channel:{s.channel}"])

    s.edit(enabled=False)
    refused("the owner has turned off `demo`, so no session can be started right now. Nothing is queued — it will "
            "work again if they turn it back on. Nothing was started.")
    s.edit(enabled=True)

    s.edit(sandbox={"image": "img:absent"})
    text = refused(prefix + "sandbox unavailable: image `img:absent` is not present")
    conf = s.config()
    assert conf["sandbox"] == {"state": "unavailable", "detail": text}, conf
    assert not any(c["argv"][:1] == ["pull"] for c in fake_docker.journal(s.docker))

    s.edit(sandbox=None)
    refused(prefix + "this machine has no sandbox image configured (set `TARN_SANDBOX_IMAGE`")

    s.edit(sandbox=dict(BOX))
    with open(s.docker["FAKE_DOCKER_CONFIG"], "w") as f:
        json.dump({"daemon-down": True}, f)
    refused(prefix + "sandbox unavailable: `docker` is installed but not responding")
    with open(s.docker["FAKE_DOCKER_CONFIG"], "w") as f:
        json.dump({}, f)

    # An armed guardian on a door pinned to one session, with no sandbox stored: the default image,
    # never a bare agent (the door's kind itself is what refuses a start through it).
    default = os.path.join(tarn.home, "sandbox.json")
    with open(default, "w") as f:
        json.dump({"image": "img:1"}, f)
    os.chmod(default, 0o600)
    s.edit(sandbox=None, session="s-pinned", guardian={"enabled": True, "contract": "answer questions"})
    conf = s.config()
    assert conf["sandbox"] == {"state": "confined", "image": "img:1", "egress": "proxy", "required": True}, conf

    s.path.unlink()
    refused(f"the shared project you are using is no longer configured on the owner's machine (channel {s.channel} "
            "is gone), so no session was started. Ask them for a new link.")


def stored_sessions(home):
    """The sessions the daemon keeps a folder for."""
    folder = os.path.join(home, "sessions")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def test_a_receivers_session_never_pulls_an_image(tarn, standin, daemons, tmp_path):  # noqa: F811
    # The session's image is here, the model route's is not: the session is created, and its first
    # message is refused rather than pulling on the receiver's behalf.
    s = Share(tarn, standin, daemons, tmp_path, images=("img:1",))
    started = s.start()
    assert started.get("ok") is True, started
    sid = started["result"]["sessionId"]
    r = rpc(standin, sid, "sendMessage", {"content": "hello"})["result"]
    assert r["delivered"] is False and "image `nginx:alpine` is not present" in r["reason"], r
    assert "nothing is pulled for a session of somebody outside this workspace" in r["reason"], r
    # The session's own image gone after its creation: its next start does not pull it either.
    subprocess.run(["docker", "image", "rm", "img:1"], env=dict(os.environ, **s.docker), check=True,
                   capture_output=True)
    r = rpc(standin, sid, "sendMessage", {"content": "again"})["result"]
    assert r["delivered"] is False and "image `img:1` is not present" in r["reason"], r
    assert not any(c["argv"][:1] == ["pull"] for c in fake_docker.journal(s.docker))
    assert not runs(s.docker)


def test_a_killed_daemon_keeps_the_shared_session_counted_and_restarts_its_container(tarn, standin, daemons,
                                                                                    tmp_path):  # noqa: F811
    from test_sandbox_session import argvs, fake_docker_names
    from test_send import send_started
    s = Share(tarn, standin, daemons, tmp_path)
    started = s.start()
    assert started.get("ok") is True, started
    sid = started["result"]["sessionId"]
    rpc(standin, sid, "sendMessage", {"content": "SLOW 1500 hello"})
    # Killed mid-turn: once its container runs and the turn is published as running.
    assert wait_for(lambda: runs(s.docker) and "running" in lifecycle_states(standin, sid)), argvs(s.docker)
    s.daemon.kill()
    assert wait_for(lambda: not fake_docker_names(s.docker)), fake_docker_names(s.docker)

    d2, _ = send_started(tarn, standin, daemons, tmp_path, env=dict(s.docker, TARN_SANDBOX_IMAGE=""))
    # The restarted daemon names the shared folder once its sessions are back from the workspace.
    assert wait_for(lambda: s.call("sharedProjectConfig", []).get("ok") is True), d2.lines()
    # The session is counted again once the restarted daemon has it back from the workspace.
    counted = lambda c: (c["allowance"]["yours"], c["allowance"]["channel"]) == (1, 1)  # noqa: E731
    assert wait_for(lambda: counted(s.config())), s.config()
    before = len(fake_docker.journal(s.docker))
    rpc(standin, sid, "sendMessage", {"content": "again"})
    assert wait_for(lambda: agent_replied(standin, sid, "\\nagain\\n")), d2.lines()
    assert len(runs(s.docker, before)) == 1
    workspace = os.path.join(tarn.home, "sandboxes", sid, "workspace")
    assert any(ln.endswith(f"sandbox workspace: {workspace} (clone, reused) → /app/workspace") for ln in d2.lines())


def test_a_receivers_session_answers_from_a_real_container(tarn, standin, daemons, tmp_path):  # noqa: F811
    from realdocker import RealDocker
    from test_sandbox_session import real_agent_daemon
    with RealDocker() as real:
        d, sandbox = real_agent_daemon(tarn, standin, daemons, tmp_path, real)
        image = sandbox["image"]
        s = Share.__new__(Share)
        s.tarn, s.standin, s.daemon = tarn, standin, d
        s.folder = three_commits(tmp_path / "p")
        owner = spawn(standin, {"directory": str(s.folder)}, user="user-1", ws="ws-1")
        assert owner.get("ok") is True, owner
        s.create_channel()
        s.edit(sandbox=sandbox)
        conf = s.config()
        assert conf["sandbox"] == {"state": "confined", "image": image, "egress": "open", "required": True}, conf
        assert (conf["canCreate"], conf["allowance"]["yours"]) == (True, 0), conf

        started = s.start()
        assert started.get("ok") is True, started
        sid = started["result"]["sessionId"]
        r = tarn.run("session", "send", sid, "hello")
        assert r.returncode == 0, r.stderr
        assert wait_for(lambda: agent_replied(standin, sid, "\\nhello\\n")), d.lines()
        assert wait_for(lambda: isolation_patch(standin, sid))["isolationAttested"] is True
        rpc(standin, sid, "sendMessage", {"content": "CRASH 3"})
        assert wait_for(lambda: f"tarnkit-sbx-{sid}" not in real.names(), limit=60), real.names()
