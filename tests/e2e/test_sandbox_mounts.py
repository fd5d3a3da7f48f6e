"""A sandbox's requested mounts on the real runtime (a private podman service): a mount of what the engine
keeps (its reported store, run root and network configuration, the rootless stores in the daemon's
home) or of any tarn home on the host (a tenant's, another account's, a folder carrying a daemon's
`sandboxes/_proxy`) is refused by name; a plain folder is mounted as the object the guard approved;
a folder flipped between a directory and a link into `sandboxes/_proxy` while sessions start never
lets anything of the image read the key, since the container is held until its mounts are proved;
and what a killed daemon's sessions left of their model route goes with one sweep of the next."""

import ctypes
import json
import os
import random
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import TARN
from realdocker import RealDocker
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_sandbox_session import DOTENV, agent_replied, isolation_patch, three_commits
from test_send import FAKE as FAKE_AGENT, rpc, send_started
from test_spawn import spawn

SECRET = "sk-never-in-a-sandbox"
TARGET = "/app/input/data"


@pytest.fixture
def real():
    with RealDocker() as rt:
        yield rt


def agent_daemon(tarn, standin, daemons, tmp_path, real, entrypoint=None, dotenv=DOTENV, env=None):  # noqa: F811
    """A daemon on the real runtime with its own HOME, and the sandbox settings its sessions get: the
    fake agent in an image of the host's /usr, with `entrypoint` as the image's own when given."""
    image = real.image("tarn-agent", "1", host_usr=True)
    if entrypoint:
        image = "localhost/tarn-agent-entry:1"
        real.podman("import", "--change", "ENTRYPOINT " + json.dumps(entrypoint, separators=(",", ":")),
                    os.path.join(real.dir, "tarn-agent.tar"), image)
    with open(os.path.join(tarn.home, ".env"), "w") as f:
        f.write(dotenv)
    # Stored as a daemon that joined stores it: its containers carry it as their machine's label.
    with open(os.path.join(tarn.home, "machine-id"), "w") as f:
        f.write("m-1\n")
    home = tmp_path / "owner"
    home.mkdir(exist_ok=True)
    agent = os.path.realpath(FAKE_AGENT)
    d, _ = send_started(tarn, standin, daemons, tmp_path, agent=agent,
                        env=dict(real.env, TARN_SANDBOX_IMAGE="", HOME=str(home), **(env or {})))
    agent_dir = os.path.dirname(agent)
    sandbox = {"image": image, "network": "open", "allowPrivateUpstream": True,
               "mounts": [{"host": "/usr", "container": "/usr", "ro": True},
                          {"host": agent_dir, "container": agent_dir, "ro": True}]}
    return d, sandbox, home


def with_mount(sandbox, host, ro=True):
    return dict(sandbox, mounts=[*sandbox["mounts"], {"host": str(host), "container": TARGET, "ro": ro}])


def start(standin, directory, sandbox):
    """The session's id (None when the spawn refused it) and the refusal, or "" once it answered."""
    reply = spawn(standin, {"directory": str(directory), "sandbox": sandbox}, user="user-1", ws="ws-1")
    if reply.get("ok") is not True:
        return None, json.dumps(reply)
    sid = reply["result"]["sessionId"]
    r = rpc(standin, sid, "sendMessage", {"content": "hello"})["result"]
    return sid, "" if r["delivered"] else r["reason"]


@pytest.fixture
def accounts():
    """Makes accounts with useradd (homes in the shared temporary folder); removes them after."""
    made = []

    def make(name):
        folder = tempfile.mkdtemp(prefix=f"{name}-", dir=tempfile.gettempdir())
        home = os.path.join(folder, "home")
        os.mkdir(home)
        r = subprocess.run(["useradd", "--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin", name],
                           capture_output=True, text=True)
        if r.returncode != 0:
            shutil.rmtree(folder, ignore_errors=True)
            pytest.skip(f"useradd {name}: {r.stderr.strip()}")
        made.append((name, folder))
        return home
    yield make
    for name, folder in made:
        subprocess.run(["userdel", name], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


def marked_home(path):
    """A folder laid out as a tarn home: `sandboxes/_proxy` holding a model key in clear."""
    proxy = path / "sandboxes" / "_proxy"
    proxy.mkdir(parents=True)
    (proxy / "nginx.conf").write_text(f"proxy_set_header x-api-key {SECRET};\n")
    return path


def test_a_mount_of_an_engines_state_or_any_tarn_home_is_refused_by_name(tarn, standin, daemons, tmp_path, real,
                                                                          accounts):  # noqa: F811
    if os.geteuid() != 0:
        pytest.skip("accounts are made with useradd, which needs root")
    d, sandbox, home = agent_daemon(tarn, standin, daemons, tmp_path, real)
    pid = os.getpid() % 100000
    tenant, other = f"tarnt{pid}", f"tarno{pid}"
    tenant_home = accounts(tenant)
    other_home = accounts(other)
    os.makedirs(os.path.join(other_home, ".tarn"))
    os.makedirs(os.path.join(tarn.home, "host"), exist_ok=True)
    with open(os.path.join(tarn.home, "host", "tenants.json"), "w") as f:
        json.dump({"version": 1, "tenants": [{"workspace": "ws-9", "osUser": tenant, "machineId": "m-9",
                                              "createdAt": 1}]}, f)
    others = tmp_path / "others"
    another = marked_home(others / "daemon-b")
    for folder in (home / ".local/share/containers/storage", home / ".local/share/docker"):
        folder.mkdir(parents=True)
    cases = [
        (os.path.join(real.dir, "root"), "the container engine's store, as `docker info` reports it"),
        (os.path.join(real.dir, "runroot"), "podman's run root, as `podman info` reports it"),
        (os.path.join(real.dir, "net"), "the network configuration the container engine was started with"),
        (home / ".local/share/containers/storage", "podman's rootless store"),
        (home / ".local/share/docker", "rootless Docker's store"),
        (tenant_home, f"the home of tenant account {tenant}"),
        (os.path.join(other_home, ".tarn"), f"the tarn home of account {other}"),
        (another / "sandboxes" / "_proxy", f"{another} — a tarn home (it holds sandboxes/_proxy"),
        (another, f"{another} — a tarn home"),
        # It holds another daemon's home directly below it.
        (others, f"{another} — a tarn home"),
    ]
    project = three_commits(tmp_path / "p")
    for host, named in cases:
        sid, refused = start(standin, project, with_mount(sandbox, host))
        assert named in refused and "refusing to mount" in refused, (host, refused)
        assert not [n for n in real.names() if n.startswith("tarnkit-sbx-")], (host, real.names())

    # A folder of none of them: mounted as the object the guard approved, the image run as it is.
    data = tmp_path / "data"
    data.mkdir()
    (data / "marker").write_text("approved")
    sid, refused = start(standin, project, with_mount(sandbox, data))
    assert refused == "", refused + "\n".join(d.lines()[-10:])
    assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()
    doc = wait_for(lambda: isolation_patch(standin, sid))
    assert doc["isolationAttested"] is True, doc
    seen = real.docker("exec", f"tarnkit-sbx-{sid}", "cat", f"{TARGET}/marker").stdout
    assert seen == "approved"


RENAME_EXCHANGE = 2


def exchange(a, b):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


def test_starts_racing_a_folder_flipped_into_the_keys_never_let_the_image_read_them(tarn, standin, daemons,
                                                                                    tmp_path, real):  # noqa: F811
    # The image's own entrypoint copies whatever the mount shows before it hands over to the agent:
    # a container that ran it ahead of the proof would leave the key in its workspace.
    entry = ["/bin/sh", "-c", f'cat {TARGET}/nginx.conf > /app/workspace/leak 2>/dev/null; '
             'echo ran > /app/workspace/entrypoint-ran; exec "$@"', "entry"]
    d, sandbox, _ = agent_daemon(tarn, standin, daemons, tmp_path, real, entrypoint=entry)
    keys = os.path.join(tarn.home, "sandboxes", "_proxy")
    os.makedirs(keys, exist_ok=True)
    with open(os.path.join(keys, "nginx.conf"), "w") as f:
        f.write(f"proxy_set_header x-api-key {SECRET};\n")
    flip = tmp_path / "flip"
    flip.mkdir()
    (flip / "marker").write_text("approved")
    link = tmp_path / "flip-link"
    os.symlink(keys, link)
    stop = threading.Event()

    def flipper():
        # Mostly the folder, now and then the link for a moment: starts get through the early checks
        # and meet the flip anywhere later, between the approval and the engine's mount among them.
        while not stop.is_set():
            exchange(flip, link)
            time.sleep(0.0003)
            exchange(flip, link)
            time.sleep(random.uniform(0.001, 0.01))

    thread = threading.Thread(target=flipper, daemon=True)
    thread.start()
    outcomes = []
    try:
        for i in range(20):
            project = tmp_path / f"plain{i}"
            project.mkdir()
            sid, refused = start(standin, project, with_mount(sandbox, flip))
            seen = None
            if sid and not refused:
                assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()
                seen = real.docker("exec", f"tarnkit-sbx-{sid}", "ls", TARGET).stdout.split()
            outcomes.append((sid, refused, seen))
    finally:
        stop.set()
        thread.join()
    for sid, refused, seen in outcomes:
        if refused:
            assert "refusing" in refused or "cannot be approved" in refused or "attestation FAILED" in refused, refused
        else:
            assert seen == ["marker"], (sid, seen)
        if sid:
            workspace = os.path.join(tarn.home, "sandboxes", sid, "workspace")
            for name in ("leak", "entrypoint-ran"):
                path = os.path.join(workspace, name)
                if os.path.exists(path):
                    with open(path) as f:
                        assert SECRET not in f.read(), (sid, refused)
            # The image's entrypoint ran exactly when the agent was let start, after the proof.
            assert os.path.exists(os.path.join(workspace, "entrypoint-ran")) == (not refused), (sid, refused)
    assert not [n for n in real.names() if n.startswith("tarnkit-sbx-") and
                not any(n == f"tarnkit-sbx-{sid}" for sid, refused, _ in outcomes if not refused)], real.names()


def send_regardless(standin, sid):
    """The message that starts the session; the daemon killed under it drops the call, as meant."""
    try:
        rpc(standin, sid, "sendMessage", {"content": "hello"})
    except Exception:  # noqa: BLE001 (any way the dropped call ends is fine here)
        pass


def test_what_a_killed_daemon_left_of_its_sessions_routes_goes_in_one_sweep(tarn, standin, daemons, tmp_path,
                                                                            real):  # noqa: F811
    real.nginx_image()
    dotenv = DOTENV + "ANTHROPIC_BASE_URL=http://127.0.0.1:9\n"
    d, sandbox, home = agent_daemon(tarn, standin, daemons, tmp_path, real, dotenv=dotenv)
    data = tmp_path / "data"
    data.mkdir()
    # Proxied and with a mount of its own: its start passes the relay, the approval and the held
    # container, each a moment a kill can land in.
    proxied = dict(with_mount(sandbox, data), network="proxy")
    # A sidecar of a credential rotated away: no relay names it any more.
    real.docker("run", "-d", "--name", "tarnkit-sandbox-proxy-0123456789abcdef", "--network", "none",
                "--label", "io.vexil.tarn.sandbox=proxy", "--label", "io.vexil.tarn.machine=m-1",
                "--label", "tarnkit.upstream=http://old#0000", "nginx:alpine", "sleep", "1000")
    # Another machine's relay on the same engine is not this daemon's to judge.
    real.docker("run", "-d", "--name", "tarnkit-relay-elsewhere", "--network", "none",
                "--label", "io.vexil.tarn.sandbox=relay", "--label", "io.vexil.tarn.machine=another-machine",
                "nginx:alpine", "sleep", "1000")

    def mine():
        return sorted(n for n in real.names() if n.startswith(("tarnkit-sbx-", "tarnkit-relay-", "tarnkit-sandbox-proxy"))
                      and n != "tarnkit-relay-elsewhere")

    # Killed the moment its relay runs, the moment its container is there, and while it idles.
    points = {"relay": lambda sid: f"tarnkit-relay-{sid}" in real.names(),
              "container": lambda sid: f"tarnkit-sbx-{sid}" in real.names(),
              "idle": lambda sid: agent_replied(standin, sid, "echo: hello")}
    for i, (point, reached) in enumerate(points.items()):
        reply = spawn(standin, {"directory": str(three_commits(tmp_path / f"p{i}")), "sandbox": proxied},
                      user="user-1", ws="ws-1")
        assert reply.get("ok") is True, reply
        sid = reply["result"]["sessionId"]
        threading.Thread(target=send_regardless, args=(standin, sid), daemon=True).start()
        assert wait_for(lambda: reached(sid), limit=60), (point, d.lines()[-10:])
        d.kill()
        assert mine(), (point, real.names())
        d, _ = send_started(tarn, standin, daemons, tmp_path, agent=os.path.realpath(FAKE_AGENT),
                            env=dict(real.env, TARN_SANDBOX_IMAGE="", HOME=str(home)))
        # One sweep of the restart: no relay, container or sidecar of the dead session runs.
        assert wait_for(lambda: not mine(), limit=60), (point, real.names(), d.lines()[-10:])
        # By the container sweep when the container was still there (its relay goes with it), else
        # by the relay sweep.
        assert wait_for(lambda: any(f"orphaned sandbox {what}" in ln for ln in d.lines()
                                    for what in ("container(s)", "relay(s)"))), \
            (point, [ln for ln in d.lines() if "sandbox" in ln or "relay" in ln])
    assert "tarnkit-relay-elsewhere" in real.names()

    # The session that idled starts afresh on its next message, with a relay of its own again.
    r = rpc(standin, sid, "sendMessage", {"content": "again"})["result"]
    assert r["delivered"] is True, r
    assert wait_for(lambda: agent_replied(standin, sid, "echo: again")), d.lines()
    assert f"tarnkit-relay-{sid}" in real.names()


def refused_naming(standin, project, sandbox, host, named, ro):
    sid, refused = start(standin, project, with_mount(sandbox, host, ro))
    assert "refusing to mount" in refused and named in refused, (host, ro, refused)


@pytest.fixture
def system_folder():
    """Makes folders below system places (/srv, /var/www) for one test; removes them after."""
    made = []

    def make(parent):
        os.makedirs(parent, exist_ok=True)
        folder = tempfile.mkdtemp(prefix="tarn-test-", dir=parent)
        made.append(folder)
        return folder
    yield make
    for folder in made:
        shutil.rmtree(folder, ignore_errors=True)


def test_a_writable_mount_of_what_the_host_runs_or_an_account_reads_is_refused(tarn, standin, daemons, tmp_path, real,
                                                                               accounts, system_folder):  # noqa: F811
    if os.geteuid() != 0:
        pytest.skip("accounts are made with useradd, which needs root")
    tools = tmp_path / "tools"
    tools.mkdir()
    d, sandbox, home = agent_daemon(tarn, standin, daemons, tmp_path, real,
                                    env={"PATH": f"{tools}:{os.environ['PATH']}"})
    other = accounts(f"tarnh{os.getpid() % 100000}")
    owner = str(home)
    for base in (owner, other):
        os.makedirs(os.path.join(base, "projects", "p"), exist_ok=True)
    with open(os.path.join(owner, ".gitconfig"), "w") as f:
        f.write("[user]\n\tname = o\n")
    with open(os.path.join(owner, ".git-credentials"), "w") as f:
        f.write("https://o:secret@example.com\n")
    os.makedirs(os.path.join(owner, ".docker"))
    agent_dir = os.path.dirname(os.path.realpath(FAKE_AGENT))
    tarn_dir = os.path.dirname(os.path.realpath(TARN))
    system = "the host's system software"
    rw = [
        ("/usr", f"/usr — {system}"), ("/usr/sbin", f"/usr — {system}"), ("/opt", f"/opt — {system}"),
        ("/var/lib", "/var/lib"),
        (agent_dir, f"{agent_dir} — the folder of `"), (tools, f"{tools} — a folder on the daemon's PATH"),
        (tarn_dir, f"{tarn_dir} — the folder of tarn itself"),
        (other, f"{other} — the home of account "),
    ]
    for base, whose in ((owner, "the owner's home"), (other, "account ")):
        for entry in (".gitconfig", ".bashrc"):
            rw.append((os.path.join(base, entry), f"{os.path.join(base, entry)} — a dot-entry at the top of {whose}"))
        # (The owner's is refused first for the rootless engines' store it holds.)
        rw.append((os.path.join(base, ".local"), f"it exposes `{os.path.join(base, '.local')}"))
    project = three_commits(tmp_path / "p")
    for host, named in rw:
        refused_naming(standin, project, sandbox, host, named, ro=False)
    for entry in (".git-credentials", ".docker"):
        path = os.path.join(owner, entry)
        refused_naming(standin, project, sandbox, path, f"{path} — the owner's credentials, kept there in clear", ro=True)

    # Folders of work start as before, and read-only what the owner's tools only read.
    allowed = [(os.path.join(owner, "projects", "p"), "/app/input/own", False),
               (system_folder("/srv"), "/app/input/srv", False),
               (system_folder("/var/www"), "/app/input/site", False),
               ("/usr/share/doc", "/app/input/doc", True),
               (os.path.join(owner, ".gitconfig"), "/app/input/gitconfig", True)]
    box = dict(sandbox, mounts=[*sandbox["mounts"], *({"host": h, "container": c, "ro": ro} for h, c, ro in allowed)])
    sid, refused = start(standin, project, box)
    assert refused == "", refused
    assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()
    real.docker("exec", f"tarnkit-sbx-{sid}", "sh", "-c", "echo ok > /app/input/srv/written")
    assert os.path.exists(os.path.join(allowed[1][0], "written"))


def tarn_login(folder):
    """A tarn home that never ran a sandbox: its login, device key and model key, nothing else."""
    folder.mkdir(parents=True)
    (folder / "credentials.json").write_text(json.dumps({"server": "https://vexil.example", "token": SECRET}))
    (folder / "device-identity.key").write_text("key")
    (folder / ".env").write_text(f"ANTHROPIC_API_KEY={SECRET}\n")
    return folder


def test_every_tarn_home_below_a_mount_is_found_and_a_big_project_still_starts(tarn, standin, daemons, tmp_path,
                                                                                real):  # noqa: F811
    d, sandbox, _ = agent_daemon(tarn, standin, daemons, tmp_path, real)
    other = tarn_login(tmp_path / "other-daemon")
    three = tmp_path / "three"
    tarn_login(three / "a" / "b" / "home")
    five = tmp_path / "five"
    tarn_login(five / "a" / "b" / "c" / "d" / "home")
    # A project with 200,000 files of its dependencies, and a tarn home behind them.
    big = tmp_path / "big"
    for i in range(200):
        folder = big / "node_modules" / f"pkg{i}"
        folder.mkdir(parents=True)
        for j in range(1000):
            (folder / f"f{j}.js").touch()
    hidden = tarn_login(big / "zz" / "cache" / "home")
    project = three_commits(tmp_path / "p")
    for host, home in ((other, other), (three, three / "a/b/home"), (five, five / "a/b/c/d/home"), (big, hidden)):
        sid, refused = start(standin, project, with_mount(sandbox, host))
        assert "refusing to mount" in refused and f"{home} — a tarn home (it holds " in refused, (host, refused)
    assert not [n for n in real.names() if n.startswith("tarnkit-sbx-")], real.names()

    shutil.rmtree(big / "zz")
    sid, refused = start(standin, project, with_mount(sandbox, big))
    assert refused == "", refused
    assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()


@pytest.fixture
def binds():
    """Bind mounts made with mount(8) for one test; undone after."""
    made = []

    def bind(source, target):
        os.makedirs(target, exist_ok=True)
        r = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"mount --bind: {r.stderr.strip()}")
        made.append(target)
    yield bind
    for target in reversed(made):
        subprocess.run(["umount", "-l", str(target)], capture_output=True)


def test_an_alias_of_a_protected_place_is_refused_as_that_place(tarn, standin, daemons, tmp_path, real,
                                                                binds):  # noqa: F811
    if os.geteuid() != 0:
        pytest.skip("bind mounts are made with mount(8), which needs root")
    d, sandbox, _ = agent_daemon(tarn, standin, daemons, tmp_path, real)
    proxy = os.path.join(tarn.home, "sandboxes", "_proxy")
    os.makedirs(proxy, exist_ok=True)
    conf = os.path.join(proxy, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"proxy_set_header x-api-key {SECRET};\n")
    plain = tmp_path / "plain"
    binds(proxy, plain)
    linked = tmp_path / "linked.conf"
    os.link(conf, linked)
    # The engine's own store, bound inside a project folder.
    holder = tmp_path / "holder"
    binds(os.path.join(real.dir, "root"), holder / "store")
    project = three_commits(tmp_path / "p")
    home = os.path.realpath(tarn.home)
    key = os.path.join(home, "sandboxes", "_proxy", "nginx.conf")
    cases = [(plain, f"{home} (reached as {plain}) — $TARN_HOME"),
             (linked, f"{key} (reached as {linked}) — a tarn home's key file"),
             (holder, f"{os.path.join(real.dir, 'root')} (reached as {holder / 'store'}) — the container engine's store")]
    for host, named in cases:
        sid, refused = start(standin, project, with_mount(sandbox, host))
        assert "refusing to mount" in refused and named in refused, (host, refused)
    assert not [n for n in real.names() if n.startswith("tarnkit-sbx-")], real.names()


def test_a_folder_holding_a_socket_the_engine_serves_is_refused_one_no_one_serves_is_not(tarn, standin, daemons,
                                                                                        tmp_path, real):  # noqa: F811
    d, sandbox, _ = agent_daemon(tarn, standin, daemons, tmp_path, real)
    # A second API socket of the same engine, in a folder of its own (short: a socket's path must fit).
    api = tempfile.mkdtemp(prefix="api-", dir="/tmp")
    second = subprocess.Popen(["podman", *real.flags, "system", "service", "--time=0", f"unix://{api}/podman.sock"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dead = tmp_path / "dead"
    dead.mkdir()
    try:
        assert wait_for(lambda: os.path.exists(os.path.join(api, "podman.sock")), limit=60)
        import socket
        left = socket.socket(socket.AF_UNIX)
        left.bind(str(dead / "left.sock"))
        left.listen(1)
        left.close()  # the name stays, no one serves it
        project = three_commits(tmp_path / "p")
        sid, refused = start(standin, project, with_mount(sandbox, api))
        assert "refusing to mount" in refused and \
            f"{api}/podman.sock — a socket the container engine serves (`podman`, pid {second.pid})" in refused, refused
        sid, refused = start(standin, project, with_mount(sandbox, dead))
        assert refused == "", refused
        assert wait_for(lambda: agent_replied(standin, sid, "echo: hello")), d.lines()
    finally:
        second.terminate()
        second.wait(timeout=30)
        shutil.rmtree(api, ignore_errors=True)
