"""`tarn sandbox` run as a person runs it: the help and the unknown-verb answer, the machine default
image, fetching a sandboxed session's clone as a branch, the lifetime report and the image reap
against the fake `docker` (and a real runtime), the reset of the shared egress plumbing, and the
daemon's own sweep once its sessions are known."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

import fake_docker
from realdocker import RealDocker
from test_hibernate import has_line
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_reconcile import env_of, put_doc, start_daemon

HELP = (Path(__file__).parent / "sandbox_help.txt").read_text()
DAY_MS = 86_400_000


def now_ms():
    return int(time.time() * 1000)


def write_ledger(home, rows):
    """rows: image -> days idle."""
    path = Path(home) / "sandboxes" / "images.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    now = now_ms()
    images = [{"image": i, "firstPulledMs": now - 90 * DAY_MS, "lastUsedMs": now - d * DAY_MS} for i, d in rows.items()]
    path.write_text(json.dumps({"images": images}, indent=2))
    return path


def ledger_images(home):
    return [r["image"] for r in json.loads((Path(home) / "sandboxes" / "images.json").read_text())["images"]]


def image_calls(env):
    return [c["argv"] for c in fake_docker.journal(env) if c["argv"][:1] == ["image"]]


def test_help_and_an_unknown_verb(tarn):
    for args in ((), ("--help",), ("help",), ("reap", "-h")):
        r = tarn.run("sandbox", *args)
        assert r.returncode == 0 and r.stdout == HELP, (args, r.stdout, r.stderr)
    assert HELP.splitlines()[0] == "tarn sandbox — can this machine run a session inside a container?"
    # Its two lines on what `reap` does to the model routes included.
    assert len(HELP.splitlines()) == 49

    r = tarn.run("sandbox", "nope")
    assert r.returncode != 0
    assert r.stderr.startswith("Unknown sandbox command: nope\n"), r.stderr
    assert HELP in r.stdout + r.stderr


def test_the_machine_default_image(tarn):
    home = Path(tarn.home)
    none = tarn.run("sandbox", "image")
    assert none.returncode == 0
    assert none.stdout == ("no default sandbox image on this machine.\n"
                           "set one with: tarn sandbox image <ref>   (or export TARN_SANDBOX_IMAGE)\n"
                           "the recipe for building one is in docs/SANDBOX-IMAGE.md\n")

    blank = tarn.run("sandbox", "image", " ")
    assert blank.returncode != 0 and "usage: tarn sandbox image <ref>" in blank.stderr
    assert not (home / "sandbox.json").exists()

    r = tarn.run("sandbox", "image", "  reg.local/agent:1 ", "--json")
    assert r.returncode == 0, r.stderr
    doc = '{\n  "image": "reg.local/agent:1"\n}'
    assert r.stdout == ("default sandbox image for this machine: reg.local/agent:1\n"
                        "  the app's sandbox toggle picks this up within 5 minutes (or at the next daemon start)\n"
                        "  check it now:  tarn sandbox doctor\n" + doc + "\n")
    assert (home / "sandbox.json").read_text() == doc
    assert (home / "sandbox.json").stat().st_mode & 0o077 == 0

    assert tarn.run("sandbox", "image").stdout == "reg.local/agent:1\n"
    # The environment wins over the file.
    assert tarn.run("sandbox", "image", env={"TARN_SANDBOX_IMAGE": "o"}).stdout == "o\n"


def git(*args, cwd=None):
    return subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, check=True,
                          env=dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@x", GIT_COMMITTER_NAME="t",
                                   GIT_COMMITTER_EMAIL="t@x")).stdout.strip()


def test_fetch_brings_a_clone_back_as_a_branch(tarn, tmp_path):
    home = Path(tarn.home)
    work = home / "sandboxes" / "s1" / "workspace"
    work.mkdir(parents=True)
    git("init", "-q", cwd=work)
    (work / "f.txt").write_text("made in the sandbox\n")
    git("add", "f.txt", cwd=work)
    git("commit", "-q", "-m", "sandbox work", cwd=work)
    head = git("rev-parse", "HEAD", cwd=work)
    repo = tmp_path / "repo"
    repo.mkdir()
    git("init", "-q", cwd=repo)

    r = tarn.run("sandbox", "fetch", "s1", "--into", str(repo))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"fetched {work} into {repo} as `sandbox/s1`\n"
                        f"  git -C {repo} log --oneline sandbox/s1\n"
                        f"  git -C {repo} diff HEAD..sandbox/s1\n")
    assert git("rev-parse", "sandbox/s1", cwd=repo) == head

    # The target defaults to the working directory, the branch to what --branch names.
    r = tarn.run("sandbox", "fetch", "s1", "--branch", "mine", cwd=repo)
    assert r.returncode == 0, r.stderr
    assert git("rev-parse", "mine", cwd=repo) == head

    simple = home / "sandboxes" / "s2" / "workspace"
    simple.mkdir(parents=True)
    r = tarn.run("sandbox", "fetch", "s2", "--into", str(repo))
    assert r.returncode != 0
    assert (f"session s2 has no cloned workspace to fetch from ({simple}). A `simple` sandboxed session has no "
            "repository — its files are in that directory as they stand.") in r.stderr
    assert subprocess.run(["git", "rev-parse", "--verify", "-q", "sandbox/s2"], cwd=repo).returncode != 0

    for bad in (("fetch",), ("fetch", "../s1")):
        assert tarn.run("sandbox", *bad, "--into", str(repo)).returncode != 0


def test_fetch_runs_no_hook_the_sandbox_or_the_owners_configuration_names(tarn, tmp_path):
    """The workspace is the agent's to write, and so, were a mount to reach it, is the owner's
    ~/.gitconfig: the fetch runs none of the hooks either names, nor the target's own."""
    marks = tmp_path / "marks"
    marks.mkdir()

    def plant(folder):
        folder.mkdir(parents=True, exist_ok=True)
        for hook in ("reference-transaction", "post-merge", "post-checkout", "pre-auto-gc"):
            (folder / hook).write_text(f"#!/bin/sh\ntouch '{marks}/{hook}'\n")
            (folder / hook).chmod(0o755)

    work = Path(tarn.home) / "sandboxes" / "s1" / "workspace"
    work.mkdir(parents=True)
    git("init", "-q", cwd=work)
    git("commit", "-q", "--allow-empty", "-m", "sandbox work", cwd=work)
    plant(work / ".git" / "hooks")
    plant(tmp_path / "agents")
    git("config", "core.hooksPath", str(tmp_path / "agents"), cwd=work)
    repo = tmp_path / "repo"
    repo.mkdir()
    git("init", "-q", cwd=repo)
    plant(repo / ".git" / "hooks")
    owner = tmp_path / "owner"
    plant(owner / "hooks")
    (owner / ".gitconfig").write_text(f"[core]\n\thooksPath = {owner / 'hooks'}\n")
    env = {"HOME": str(owner), "XDG_CONFIG_HOME": str(owner / ".config")}

    r = tarn.run("sandbox", "fetch", "s1", "--into", str(repo), env=env)
    assert r.returncode == 0, r.stderr
    assert git("rev-parse", "sandbox/s1", cwd=repo) == git("rev-parse", "HEAD", cwd=work)
    assert list(marks.iterdir()) == []
    # The fixture is live: the owner's own fetch runs the hook its configuration names.
    subprocess.run(["git", "-C", str(repo), "fetch", "-q", str(work), "HEAD:refs/heads/plain"], check=True,
                   env=dict(os.environ, **env))
    assert (marks / "reference-transaction").exists()


@pytest.fixture
def docker(tmp_path):
    return fake_docker.setup(tmp_path / "fd", images=["old:1", "new:1", "img:1", "nginx:alpine"])


def test_lifetime_and_reap_against_the_ledger(tarn, docker):
    home = tarn.home
    empty = tarn.run("sandbox", "lifetime", env=docker)
    assert "  none. This daemon has not pulled an image, so it will not remove one —\n" in empty.stdout
    assert empty.stdout.endswith("due at the next hourly sweep: nothing\n"), empty.stdout
    assert "nothing was due. `tarn sandbox lifetime` shows what is tracked and when.\n" in \
        tarn.run("sandbox", "reap", env=docker).stdout

    ledger = write_ledger(home, {"old:1": 15, "new:1": 1, "nginx:alpine": 40, "img:1": 40})
    assert tarn.run("sandbox", "image", "img:1").returncode == 0

    report = json.loads(tarn.run("sandbox", "images", "--json", env=docker).stdout)
    assert list(report) == ["imageRetentionDays", "scratchRetentionDays", "ledger", "tracked", "pinned", "dueNow",
                            "keptReasons"]
    assert report["dueNow"] == ["old:1"] and report["pinned"] == ["img:1", "nginx:alpine"]
    assert [(t["image"], t["idleDays"]) for t in report["tracked"]] == [("img:1", 40), ("new:1", 1), ("nginx:alpine", 40),
                                                                        ("old:1", 15)]
    text = tarn.run("sandbox", "lifetime", env=docker).stdout
    assert f"  {'old:1':<48} idle 15d\n" in text and "due at the next hourly sweep:\n  old:1\n" in text

    before = ledger.read_text()
    dry = tarn.run("sandbox", "reap", "--dry-run", env=docker)
    assert dry.stdout.startswith("DRY RUN — nothing was removed. Retention for this run: 14d idle.\n\n"
                                 "would remove (1):\n  old:1\n\nwould keep (3):\n"), dry.stdout
    assert f"  {'new:1':<44} last used 1d ago, retention is 14d\n" in dry.stdout
    assert ledger.read_text() == before and image_calls(docker) == []

    r = tarn.run("sandbox", "reap", env=docker)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"removed  {'old:1':<44} unused for over 14d, pulled by this daemon\n"
                        "removed 1 · kept 3 — removed: old:1\n")
    assert image_calls(docker) == [["image", "rm", "old:1"]]
    assert ledger_images(home) == ["img:1", "new:1", "nginx:alpine"]

    fake_docker.switch(docker, in_use=True)
    r = tarn.run("sandbox", "reap", "--idle-days", "0", env=docker)
    assert r.returncode == 0
    assert f"kept     {'new:1':<44} REFUSED by docker: Error response from daemon: conflict: " in r.stdout
    assert "removed 0 · kept 2 — REFUSED new:1: Error response from daemon: conflict: " in r.stdout
    assert ledger_images(home) == ["img:1", "new:1", "nginx:alpine"]

    write_ledger(home, {"gone:1": 20})
    r = tarn.run("sandbox", "reap", env=docker)
    assert f"removed  {'gone:1':<44} already absent — the ledger row was stale and has been dropped\n" in r.stdout
    assert ledger_images(home) == []

    bad = tarn.run("sandbox", "reap", "--idle-days", "abc", env=docker)
    assert bad.returncode != 0 and "--idle-days wants a number, got `abc`" in bad.stderr


def test_reap_lists_and_removes_the_routes_of_sessions_that_are_gone(tarn, tmp_path):
    (Path(tarn.home) / "machine-id").write_text("m-1\n")
    made = {"image": "nginx:alpine", "created": "2026-01-01T00:00:00Z"}

    def box(name, kind, **labels):
        return dict(made, name=name, labels={"io.vexil.tarn.sandbox": kind, "io.vexil.tarn.machine": "m-1", **labels})

    env = fake_docker.setup(tmp_path / "fd", containers=[
        box("tarnkit-relay-gone", "relay", **{"tarnkit.sidecar": "tarnkit-sandbox-proxy-00aa"}),
        box("tarnkit-sandbox-proxy-00aa", "proxy"),
        # A live session's relay and its sidecar, which another gone session's relay also names.
        box("tarnkit-relay-live", "relay", **{"tarnkit.sidecar": "tarnkit-sandbox-proxy-11bb"}),
        dict(box("tarnkit-sbx-live", "session"), forever=True),
        box("tarnkit-relay-left", "relay", **{"tarnkit.sidecar": "tarnkit-sandbox-proxy-11bb"}),
        box("tarnkit-sandbox-proxy-11bb", "proxy"),
        # Made a moment ago: a start may stand between its relay and its container.
        dict(box("tarnkit-relay-young", "relay"), created=None),
    ])
    gone = [("tarnkit-relay-gone", "its session's container is gone"),
            ("tarnkit-relay-left", "its session's container is gone"),
            ("tarnkit-sandbox-proxy-00aa", "no relay names this sidecar any more")]

    dry = tarn.run("sandbox", "reap", "--dry-run", env=env)
    assert dry.returncode == 0, dry.stderr
    assert ("would remove (0):\n  nothing\n\nwould remove, their sessions being gone (3):\n" +
            "".join(f"  {name:<44} {why}\n" for name, why in gone)) in dry.stdout, dry.stdout
    assert len(fake_docker_all(env)) == 7

    r = tarn.run("sandbox", "reap", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("".join(f"removed  {name:<44} {why}\n" for name, why in gone)), r.stdout
    assert "nothing was due" not in r.stdout
    assert sorted(fake_docker_all(env)) == ["tarnkit-relay-live", "tarnkit-relay-young", "tarnkit-sandbox-proxy-11bb",
                                            "tarnkit-sbx-live"]
    again = tarn.run("sandbox", "reap", env=env)
    assert again.stdout.endswith("nothing was due. `tarn sandbox lifetime` shows what is tracked and when.\n")


def fake_docker_all(env):
    with open(env["FAKE_DOCKER_STATE"]) as f:
        return [c["name"] for c in json.load(f)["containers"]]


RESET = ("removed the sandbox proxy sidecar and the `tarnkit-sandbox` network.\n"
         "they are recreated on the next sandboxed spawn.\n")


def test_reset_removes_this_machines_sidecars_and_is_quiet_about_what_is_gone(tarn, tmp_path):
    (Path(tarn.home) / "machine-id").write_text("m-1\n")
    proxy = {"io.vexil.tarn.sandbox": "proxy", "io.vexil.tarn.machine": "m-1"}
    env = fake_docker.setup(tmp_path / "fd", containers=[
        "tarnkit-sandbox-proxy",
        {"name": "tarnkit-sandbox-proxy-00aa", "image": "nginx:alpine", "labels": proxy},
        {"name": "tarnkit-sandbox-proxy-11bb", "image": "nginx:alpine",
         "labels": dict(proxy, **{"io.vexil.tarn.machine": "m-2"})},
        {"name": "tarnkit-sbx-s1", "image": "i", "labels": {"io.vexil.tarn.sandbox": "session",
                                                            "io.vexil.tarn.machine": "m-1"}},
    ], networks={name: {"internal": True, "labels": {"io.vexil.tarn.sandbox": "net", "io.vexil.tarn.machine": m}}
                 for name, m in (("tarnkit-sandbox-s1", "m-1"), ("tarnkit-sandbox-s9", "m-1"),
                                 ("tarnkit-sandbox-x1", "m-2"))})
    for _ in range(2):
        r = tarn.run("sandbox", "reset", env=env)
        assert r.returncode == 0 and r.stdout == RESET, r.stderr
    state = json.loads(Path(env["FAKE_DOCKER_STATE"]).read_text())
    assert [c["name"] for c in state["containers"]] == ["tarnkit-sandbox-proxy-11bb", "tarnkit-sbx-s1"]
    assert sorted(state["networks"]) == ["tarnkit-sandbox-x1"]
    assert ["network", "rm", "tarnkit-sandbox"] in [c["argv"] for c in fake_docker.journal(env)]

    # A network a session's container still holds is named, not claimed as removed.
    fake_docker.add_container(env, "tarnkit-sbx-s2", networks=["tarnkit-sandbox-s2"])
    state = json.loads(Path(env["FAKE_DOCKER_STATE"]).read_text())
    state["networks"]["tarnkit-sandbox-s2"] = {"internal": True, "labels": {"io.vexil.tarn.sandbox": "net",
                                                                            "io.vexil.tarn.machine": "m-1"}}
    Path(env["FAKE_DOCKER_STATE"]).write_text(json.dumps(state))
    r = tarn.run("sandbox", "reset", env=env)
    assert r.returncode == 0 and r.stdout == (
        "removed the sandbox proxy sidecars; could NOT remove:\n"
        "  network tarnkit-sandbox-s2: Error response from daemon: error while removing network: network "
        "tarnkit-sandbox-s2 has active endpoints\n"
        "a relay or network a running sandboxed session holds goes when that session stops.\n"), r.stdout + r.stderr

    nowhere = tmp_path / "empty-bin"
    nowhere.mkdir()
    r = tarn.run("sandbox", "reset", env={"PATH": str(nowhere)})
    assert r.returncode == 0 and r.stdout == RESET, r.stderr


@pytest.fixture
def real():
    with RealDocker() as rt:
        yield rt


def test_reap_and_reset_against_a_real_runtime(tarn, real):
    env = dict(real.env)
    image = real.image()
    real.docker("tag", image, "localhost/tarn-old:1")
    real.docker("create", *real.run_args(), "--name", "user", image, "/bin/sleep", "1000")
    write_ledger(tarn.home, {"localhost/tarn-old:1": 15, image: 15, "localhost/tarn-gone:1": 15})

    r = tarn.run("sandbox", "reap", env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert f"removed  {'localhost/tarn-old:1':<44} unused for over 14d" in r.stdout, r.stdout
    assert f"kept     {image:<44} REFUSED by docker: " in r.stdout, r.stdout
    assert f"removed  {'localhost/tarn-gone:1':<44} already absent" in r.stdout, r.stdout
    assert real.docker("image", "inspect", "localhost/tarn-old:1", check=False).returncode != 0
    assert real.docker("image", "inspect", image, check=False).returncode == 0
    assert ledger_images(tarn.home) == [image]

    (Path(tarn.home) / "machine-id").write_text("m-1\n")
    real.docker("network", "create", "tarnkit-sandbox")
    real.docker("create", *real.run_args(), "--name", "tarnkit-sandbox-proxy-00aa", "--label",
                "io.vexil.tarn.sandbox=proxy", "--label", "io.vexil.tarn.machine=m-1", image, "/bin/sleep", "1000")
    for s in ("s6", "s7"):
        real.docker("network", "create", "--internal", "--label", "io.vexil.tarn.sandbox=net", "--label",
                    "io.vexil.tarn.machine=m-1", f"tarnkit-sandbox-{s}")
    real.docker("create", "--network", "tarnkit-sandbox-s7", "--name", "tarnkit-sbx-s7", image, "/bin/sleep", "1")
    r = tarn.run("sandbox", "reset", env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "removed the sandbox proxy sidecars; could NOT remove:", r.stdout
    assert lines[1].startswith("  network tarnkit-sandbox-s7: ") and len(lines) == 3, r.stdout
    assert sorted(real.names()) == ["tarnkit-sbx-s7", "user"]
    nets = real.docker("network", "ls", "--format", "{{.Name}}").stdout.split()
    assert "tarnkit-sandbox" not in nets and "tarnkit-sandbox-s6" not in nets and "tarnkit-sandbox-s7" in nets
    real.docker("rm", "-f", "tarnkit-sbx-s7")
    r = tarn.run("sandbox", "reset", env=env, timeout=120)
    assert r.returncode == 0 and r.stdout == RESET, r.stderr


def aged(path, days):
    path.mkdir(parents=True, exist_ok=True)
    t = time.time() - days * 86400
    os.utime(path, (t, t))


def test_the_daemon_sweeps_gone_sessions_only_once_they_are_known(tarn, standin, daemons, tmp_path):  # noqa: F811
    put_doc(standin, "tarnkit-sessions", {"s-live": {"id": "s-live"}})
    put_doc(standin, "session-s-live", {"machineId": "m-1", "lifecycleState": "idle", "path": str(tmp_path),
                                        "flavor": "claude"})
    boxes = Path(tarn.home) / "sandboxes"
    aged(boxes / "s-live", 60)
    aged(boxes / "s-gone", 40)
    aged(boxes / "s-new", 3)
    docker = fake_docker.setup(tmp_path / "fd", images=["old:1"])
    write_ledger(tarn.home, {"old:1": 20})
    # The registry answers only at the second try, 15 s on: the sweeps every 300 ms before then see
    # no session at all.
    standin.switch(docs_refuse={"ws-1/tarnkit-sessions": 1})
    env = env_of(tmp_path, tmp_path / "fake", TARN_SANDBOX_SWEEP_MS="300", **docker)
    d = start_daemon(tarn, standin, daemons, tmp_path, env)

    # That pass removed the image and kept all three directories, s-gone included.
    early = "[tarnkit:sandbox] docker lifetime sweep: removed 1 · kept 3 — removed: old:1"
    assert wait_for(lambda: has_line(d, early), limit=60), d.lines()
    late = "[tarnkit:sandbox] docker lifetime sweep: removed 1 · kept 2 — removed: s-gone"
    assert wait_for(lambda: has_line(d, late), limit=90), d.lines()
    assert sorted(p.name for p in boxes.iterdir() if p.is_dir()) == ["s-live", "s-new"]
    assert ledger_images(tarn.home) == []
