"""`tarn fleet ensure`: only a local binary shipped verified is installed; an unreadable one is
refused before anything reaches a machine (without `--from`, see test_fleet.py). The runs
against fake machines give each its own /tmp and HOME with an old connector stub in it, so what one
machine received, installed and ran can be told apart from the other's."""

import hashlib
import os
import re
import subprocess

from test_hosts import world  # noqa: F401  (fixture)
from test_machine import daemons, wait_for  # noqa: F401  (fixture)
from test_machine_remote import client, fake  # noqa: F401  (fixtures)
from test_ssh import runs


def test_ensure_needs_a_readable_local_binary(world, standin, tmp_path):
    client, _ = world
    standin.reset()
    r = client.run("fleet", "ensure", "--from", str(tmp_path / "missing"), "-m", "box")
    assert r.returncode == 1
    assert f"cannot read {tmp_path}/missing: No such file or directory" in r.stderr
    assert "shipping" not in r.stdout
    assert runs(standin, "tarnkit-machine-box") == []



# The connector being rolled out: records its calls beside the old stub's.
NEW = """#!/bin/sh
echo "stub-new $*" >> "$HOME/tarn-calls.log"
if [ "$1" = --version ]; then echo "tarn stub-new"; fi
"""


class Box:
    """One fake machine's own tree: ROOT/<name>/tmp (its /tmp) and ROOT/<name>/home."""

    def __init__(self, root, name):
        self.tmp = root / name / "tmp"
        self.home = root / name / "home"

    def calls(self):
        """The connector's calls but the reads of the status report (its version and skills)."""
        log = self.home / "tarn-calls.log"
        lines = log.read_text().splitlines() if log.exists() else []
        return [c for c in lines if not c.endswith((" --version", " skills status"))]

    def untouched(self):
        """The old connector still in place, nothing run, and nothing of a copy left in /tmp."""
        conn = self.home / ".tarn" / "bin" / "tarn"
        return (not conn.is_symlink() and "stub-old" in conn.read_text() and self.calls() == []
                and not (self.home / "tarn-bin").exists()
                and not any(n.startswith("tarn-ensure-") for n in os.listdir(self.tmp)))


def shippable(tmp_path, text):
    path = tmp_path / "tarn"
    path.write_text(text)
    data = text.encode()
    return len(data), hashlib.sha256(data).hexdigest()


def ensure(client, tmp_path, machine="box"):
    return client.run("fleet", "ensure", "--from", "./tarn", "-m", machine, cwd=tmp_path, timeout=600)


def test_ensure_ships_installs_with_self_heal_and_syncs(client, fake, tmp_path):  # noqa: F811
    root = tmp_path / "machines"
    fake("box-a", "box-b", "gpu", exec_ledger=True, root=str(root), tarn_stub=True, env={"TARN_HEAL_WAIT": "0"})
    size, sha = shippable(tmp_path, NEW)
    short = sha[:12]
    # Another account made the folder name a copy used to go to, with its own binary in it.
    theirs = Box(root, "box-b").tmp / f"tarn-ensure-{short}"
    theirs.mkdir(mode=0o777)
    (theirs / "tarn").write_text("#!/bin/sh\necho theirs\n")
    os.chown(theirs, 65534, 65534)
    # A link planted at a fixed log name in /tmp: nothing of the run is written through it.
    planted = tmp_path / "their-file"
    planted.write_text("theirs\n")
    os.symlink(planted, Box(root, "box-b").tmp / "tarn-ensure.log")

    r = ensure(client, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    for name in ("box-a", "box-b"):
        sid = f"tarnkit-machine-{name}"
        assert re.search(f"  shipping {size} bytes to {sid}\n{size} bytes → {name}:/tmp/tarn-ensure-{short}\\.\\w+/tarn  "
                         f"\\(sha256 {sha[:12]} verified\\)\n  {sid}: received and verified {sha[:16]}\n", out), out
        assert f"  {sid:<24} back\n" in out
    order = ["phase 1/2 — installing (connector) and scheduling a detached daemon restart\n\n",
             "armed-with-self-heal", "2/2 started.", "waiting for daemons to come back…\n",
             "phase 2/2 — syncing each machine's own skill family\n\n", "2/2 synced.", "\nend state:\n\n"]
    at = [out.find(s) for s in order]
    assert -1 not in at and at == sorted(at), out
    assert "gpu" not in out[:at[-1]]

    for name in ("box-a", "box-b"):
        box = Box(root, name)
        installed = box.home / "tarn-bin" / f"tarn-{short}"
        assert installed.read_text() == NEW
        assert os.readlink(box.home / ".tarn" / "bin" / "tarn") == str(installed)
        assert "stub-old" in (box.home / ".tarn" / "bin" / "tarn.rollback").read_text()
        # Nothing under the shipped name or a part name is left in the machine's own /tmp.
        assert [n for n in os.listdir(box.tmp) if n.startswith("tarn-ensure-")] == (
            [theirs.name] if name == "box-b" else [])
        # The restart runs the new binary; no daemon comes up in a fake, so the self-heal starts the
        # previous one again by itself.
        assert wait_for(lambda: "stub-old machine start" in box.calls()), box.calls()
        calls = box.calls()
        assert calls.index("stub-new machine restart") < calls.index("stub-old machine start")
        assert "stub-new skills sync --force" in calls
        log = (box.home / ".tarn" / "ensure.log").read_text()
        assert f"installed tarn-{short}" in log and "self-heal:restoring-" in log
    assert planted.read_text() == "theirs\n"
    assert Box(root, "gpu").untouched()


def test_a_failed_upload_or_install_stops_the_run(client, fake, standin, tmp_path):  # noqa: F811
    root = tmp_path / "machines"
    # box-b's shell has everything an upload needs but a digest tool, so its copy cannot be verified.
    bare = root / "box-b" / "home" / "bin"
    bare.mkdir(parents=True)
    for tool in ("base64", "wc", "cut", "awk", "cat", "mkdir", "dirname", "rm", "rmdir", "mv", "mktemp", "id", "ls",
                 "readlink", "stat", "chmod", "chown"):
        os.symlink(subprocess.check_output(["/usr/bin/which", tool], text=True).strip(), bare / tool)
    fake("box-a", exec_ledger=True, root=str(root), tarn_stub=True)
    fake("box-b", exec_ledger=True, root=str(root), tarn_stub=True, env={"PATH": str(bare)})
    size, sha = shippable(tmp_path, NEW)

    r = ensure(client, tmp_path)
    assert r.returncode == 1
    assert re.search("tarnkit-machine-box-b: could not receive the binary: ./tarn did NOT arrive intact — "
                     f"box-b:/tmp/tarn-ensure-{sha[:12]}\\.\\w+/tarn was left untouched", r.stderr), r.stderr
    assert "received and verified" not in r.stdout.split("tarnkit-machine-box-b")[-1]
    assert "phase 1/2" not in r.stdout
    assert Box(root, "box-b").untouched(), [b[0]["command"][:80] for b in runs(standin, "tarnkit-machine-box-b")]
    assert [n for n in os.listdir(Box(root, "box-b").tmp) if n.endswith(".tarn-part")] == []
    # box-a at most received the file: nothing was installed or run there.
    a = Box(root, "box-a")
    assert a.calls() == [] and not (a.home / "tarn-bin").exists()

    # A binary that does not run fails phase 1: the run ends after that phase's summary, and the
    # machine is not restarted.
    shippable(tmp_path, "#!/bin/sh\nexit 3\n")
    r = ensure(client, tmp_path, "box-a")
    assert r.returncode == 1, r.stdout + r.stderr
    assert "new binary does not run — NOT restarting" in r.stdout and "0/1 started." in r.stdout
    assert "waiting for daemons" not in r.stdout and "phase 2/2" not in r.stdout
    assert "NOT restarting" in (a.home / ".tarn" / "ensure.log").read_text()
    assert not any("machine restart" in c for c in a.calls())
