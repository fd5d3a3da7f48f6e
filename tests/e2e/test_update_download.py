"""`tarn update` and `tarn __self_upgrade` against the stand-in's download service: a release is
believed only through its detached signature (release key t1, pinned by `tarn-testkeys`), its
archive only through the manifest's sha256 pin and the commit the unpacked binary reports. A is
`tarn-testkeys`; B is the same program with its commit bytes rewritten (see test_upgrade_commit.py)."""

import base64
import glob
import hashlib
import io
import json
import os
import shutil
import signal
import subprocess
import tarfile

import pytest

from conftest import SLOW_START
from test_release_trust import TESTKEYS
from test_upgrade_commit import Upgrade, version_line
from test_upgrade_swap import in_order, same_bytes, script
from test_supervisor import wait_until
from test_upgrade_swap_crash import live_pids

TRIPLE = "x86_64-unknown-linux-gnu"
KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "keys")
ARCHIVE = "tarn-b-linux.tar.gz"


def detached_sig(document: bytes, kid: str, seed: bytes, work) -> dict:
    """The .sig record of `document`, made with openssl from an Ed25519 seed (not by tarn)."""
    der, doc = work / f"{kid}.der", work / "signed.bin"
    der.write_bytes(bytes.fromhex("302e020100300506032b657004220420") + seed)
    doc.write_bytes(document)
    raw = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", str(der), "-in",
                          str(doc)], check=True, capture_output=True).stdout
    return {"key_id": kid, "signature": "ed25519:" + base64.urlsafe_b64encode(raw).rstrip(b"=").decode(),
            "signed_sha256": hashlib.sha256(document).hexdigest()}


def t1_seed() -> bytes:
    with open(os.path.join(KEYS, "t1.key"), "rb") as f:
        return f.read()[16:48]


class Release(Upgrade):
    """An Upgrade whose A is `tarn-testkeys`, with a directory the stand-in serves as /download/."""

    def __init__(self, tarn, tmp_path, standin):
        super().__init__(tarn, tmp_path, standin)
        if not os.path.exists(TESTKEYS):
            pytest.skip("tarn-testkeys is not built")
        for p in (self.bin, self.known_good, self.cand):
            os.remove(p)
        shutil.copy2(TESTKEYS, self.bin)
        os.link(self.bin, self.known_good)
        with open(TESTKEYS, "rb") as f:
            data = f.read()
        with open(self.cand, "wb") as f:
            f.write(data.replace(self.commit_a.encode(), self.commit_b.encode()))
        os.chmod(self.cand, 0o755)
        del data
        self.version_a, self.version_b = version_line(self.bin), version_line(self.cand)
        self.version = self.version_b.split()[2]
        self.dist = tmp_path / "dist"
        self.dist.mkdir()
        standin.reset()
        standin.switch(release_dir=str(self.dist), release_manifest=None, release_status={}, tamper=None)

    def publish(self, commit=None, member="tarn", kid="t1", seed=None, signed=True, targets=None, rollout=None,
                published_at="2026-12-01T00:00:00Z"):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as t:
            t.add(self.cand, arcname=member)
        body = buf.getvalue()
        (self.dist / ARCHIVE).write_bytes(body)
        doc = {"version": self.version, "commit": commit or self.commit_b, "published_at": published_at,
               "targets": targets or {TRIPLE: {"archive": ARCHIVE, "sha256": hashlib.sha256(body).hexdigest(),
                                               "size": len(body)}}}
        if rollout is not None:
            doc["rollout"] = rollout
        text = (json.dumps(doc, indent=2) + "\n").encode()
        (self.dist / "latest.json").write_bytes(text)
        sig = self.dist / "latest.json.sig"
        if signed:
            sig.write_text(json.dumps(detached_sig(text, kid, seed or t1_seed(), self.dist)))
        elif sig.exists():
            sig.unlink()

    def archive_fetched(self):
        return [e for e in self.standin.journal() if ARCHIVE in json.dumps(e)]


@pytest.fixture
def rel(tarn, tmp_path, standin):
    r = Release(tarn, tmp_path, standin)
    yield r
    r.cleanup()


def test_update_describes_then_installs_the_signed_release(rel):
    rel.start()
    rel.publish()
    a12, b12 = rel.commit_a[:12], rel.commit_b[:12]
    r = rel.run("update")
    assert r.returncode == 1, r.stderr
    assert f"Release:  {rel.version} ({b12})\nTarget:   {TRIPLE}\n" in r.stdout
    assert r.stdout.startswith("Machine:  ") and f"({a12})" in r.stdout.splitlines()[0]
    assert "an update is available and NOTHING HAS BEEN INSTALLED." in r.stderr
    assert "If you meant it: tarn update --yes" in r.stderr
    assert not rel.archive_fetched()

    r = rel.run("update", "--yes", timeout=400)
    assert r.returncode == 0, r.stderr
    in_order(r.stderr, f"[update] downloading {rel.version}", f"[update] verifying {rel.version}",
             f"[selfupgrade] terminal: LIVE — {b12} is serving")
    assert f"updated — {b12} is serving, rescue node stood down" in r.stdout
    rel.serving(rel.commit_b)
    assert same_bytes(rel.bin, rel.cand)


# Each refusal: what is published, and the text after "update ABORTED with nothing changed: ".
REFUSALS = [
    ("unsigned", dict(signed=False), "no detached signature at "),
    ("foreign key", dict(kid="t2", seed=bytes(range(32))), "catalog is signed by key_id t2, which this build does not pin"),
    ("subfolder", dict(member="bin/tarn"), "archive did not contain a root-level 'tarn'"),
]


@pytest.mark.parametrize("case,publish,text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_update_refuses_what_it_cannot_prove(rel, case, publish, text):
    rel.publish(**publish)
    r = rel.run("update", "--yes")
    assert r.returncode == 1, r.stderr
    assert f"update ABORTED with nothing changed: {text}" in r.stderr, r.stderr
    if case == "unsigned":
        assert "latest.json.sig (" in r.stderr and "refusing to act on an unsigned release manifest" in r.stderr
        assert not rel.archive_fetched()
    assert version_line(rel.bin) == rel.version_a


def test_update_refuses_an_archive_off_its_pin_and_knows_when_it_is_current(rel):
    rel.publish()
    rel.standin.switch(tamper=ARCHIVE)
    r = rel.run("update", "--yes")
    assert r.returncode == 1 and "does not match the manifest pin" in r.stderr, r.stderr
    assert "; refusing to install" in r.stderr and version_line(rel.bin) == rel.version_a

    rel.publish(commit=rel.commit_a)
    r = rel.run("update", "--yes")
    assert r.returncode == 0, r.stderr
    assert "Already on the published build — nothing to update." in r.stdout


def test_unattended_entry_records_a_release_it_can_never_install(rel):
    rel.publish(targets={"aarch64-apple-darwin": {"archive": ARCHIVE, "sha256": "a" * 64}})
    env = dict(TARN_UPGRADE_SERVER=rel.standin.url, TARN_UPGRADE_BIN=rel.bin, TARN_UPGRADE_SOCK=rel.path("daemon.sock"),
               TARN_UPGRADE_HOME=rel.home, TARN_UPGRADE_FROM_COMMIT=rel.commit_a, TARN_UPGRADE_FROM_VERSION=rel.version)
    r = rel.run("__self_upgrade", env=env)
    assert r.returncode == 0, r.stderr
    assert f"[tarnkit:upgrade] starting: target={TRIPLE} from={rel.commit_a}" in r.stderr
    status = json.loads(rel.read("upgrade-status.json"))
    assert status["phase"] == "failed"
    assert "release manifest has no archive for this machine's target" in status["detail"], status
    incidents = json.loads(rel.read("incidents.json"))["incidents"]
    assert any(i.get("cause") == "upgrade.release.archive_missing" for i in incidents), incidents


def test_upgrade_connector_starts_a_verified_upgrade(rel):
    rel.start()
    rel.publish()
    assert wait_until(lambda: rel.mesh_call("getMachineInfo", []).get("result")), rel.log()
    reply = rel.mesh_call("upgradeConnector", [{"force": True}])
    assert reply.get("result") == {"from": rel.version}, reply
    rel.serving(rel.commit_b, timeout=180)
    assert wait_until(lambda: "[selfupgrade] terminal: LIVE" in (rel.read("upgrade.log") or ""), timeout=180)
    assert wait_until(lambda: json.loads(rel.read("upgrade-status.json")).get("phase") == "live", timeout=180)


def test_an_update_killed_after_its_unpack_leaves_the_daemon_and_its_folder_is_swept(rel):
    """Nothing is stopped before the preflight: the daemon goes on serving A, and the next upgrade's
    preflight removes the download folder the dead command left."""
    rel.start()
    rel.publish()
    cmd = subprocess.Popen([rel.bin, "update", "--yes"], env=dict(rel.env, TARN_TEST_STOP_AT="download-unpacked"),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rel.procs.append(cmd)
    assert cmd.wait(timeout=400) == -signal.SIGKILL
    left = glob.glob(os.path.join(rel.env.get("TMPDIR") or "/tmp", f"tarn-upgrade-{cmd.pid}-*"))
    try:
        assert left
        assert rel.answer()["commit"] == rel.commit_a
        r = rel.run("update", "--yes", timeout=400)
        assert r.returncode == 0, r.stderr
        assert not any(os.path.exists(p) for p in left)
        rel.serving(rel.commit_b)
    finally:
        for p in left:
            shutil.rmtree(p, ignore_errors=True)


def test_an_unattended_upgrade_killed_between_stop_and_start_leaves_a_daemon(rel):
    rel.start()
    rel.publish()
    env = dict(rel.env, TARN_UPGRADE_SERVER=rel.standin.url, TARN_UPGRADE_TARGET=TRIPLE, TARN_UPGRADE_BIN=rel.bin,
               TARN_UPGRADE_SOCK=rel.path("daemon.sock"), TARN_UPGRADE_HOME=rel.home,
               TARN_UPGRADE_FROM_COMMIT=rel.commit_a, TARN_UPGRADE_FROM_VERSION=rel.version,
               TARN_TEST_PAUSE_AT="restart-stopped")
    cmd = subprocess.Popen([rel.bin, "__self_upgrade"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    rel.procs.append(cmd)
    assert wait_until(lambda: os.path.exists(rel.path("test-pause.reached")) or cmd.poll() is not None, timeout=300)
    assert cmd.poll() is None and rel.answer() is None
    os.kill(cmd.pid, signal.SIGKILL)
    cmd.wait(timeout=60)
    os.remove(rel.path("test-pause.reached"))
    rel.serving(rel.commit_b, timeout=120)


# Where the unattended run is cut: killed just after the step, or held at it and killed there (the
# rollback's stop with a release whose daemon never starts).
SELF_UPGRADE_SEAMS = [("TARN_TEST_STOP_AT", s) for s in
                      ("download-unpacked", "backup", "status", "intent", "swap", "drain", "restart", "verify")] + \
                     [("TARN_TEST_PAUSE_AT", "preflight-started"), ("TARN_TEST_PAUSE_AT", "rollback-stopped")]


@pytest.mark.parametrize("switch,step", SELF_UPGRADE_SEAMS, ids=[s for _, s in SELF_UPGRADE_SEAMS])
def test_an_unattended_upgrade_killed_at_any_seam_leaves_a_daemon_and_nothing_of_it(rel, tmp_path, switch, step):
    rel.start()
    if step == "rollback-stopped":
        b = rel.cand
        rel.cand = script(tmp_path, "never-starts", f"""[ "$1 $2" = "daemon start" ] && [ -z "$TARN_IN_PREFLIGHT" ] && exit 1
exec {b} "$@"
""")
        rel.publish()
        rel.cand = b
    else:
        rel.publish()
    env = dict(rel.env, TARN_UPGRADE_SERVER=rel.standin.url, TARN_UPGRADE_TARGET=TRIPLE, TARN_UPGRADE_BIN=rel.bin,
               TARN_UPGRADE_SOCK=rel.path("daemon.sock"), TARN_UPGRADE_HOME=rel.home,
               TARN_UPGRADE_FROM_COMMIT=rel.commit_a, TARN_UPGRADE_FROM_VERSION=rel.version, **{switch: step})
    said = tmp_path / "self-upgrade.err"
    with open(said, "wb") as err:
        cmd = subprocess.Popen([rel.bin, "__self_upgrade"], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    rel.procs.append(cmd)
    if switch == "TARN_TEST_PAUSE_AT":
        assert wait_until(lambda: os.path.exists(rel.path("test-pause.reached")) or cmd.poll() is not None,
                          timeout=300)
        assert cmd.poll() is None
        os.kill(cmd.pid, signal.SIGKILL)
        os.remove(rel.path("test-pause.reached"))
    # A run that ends by itself before its seam says why in its status and on its standard error.
    assert cmd.wait(timeout=400) == -signal.SIGKILL, (cmd.returncode, rel.read("upgrade-status.json"),
                                                      said.read_bytes()[-3000:].decode(errors="replace"))
    reply = wait_until(lambda: (lambda a: a if a and a.get("commit") in (rel.commit_a, rel.commit_b) else None)(
        rel.answer()), timeout=60 + SLOW_START)
    assert reply, rel.log()
    assert same_bytes(rel.bin, rel.known_good) or same_bytes(rel.bin, rel.cand)

    def of_the_attempt():
        return live_pids(lambda argv, environ: (b"__self_upgrade" in argv and
                                                f"TARN_UPGRADE_HOME={rel.home}".encode() in environ) or
                         (b"__restart_daemon" in argv and any(rel.home.encode() in a for a in argv)) or
                         any(e.startswith(f"TARN_HOME=/tmp/tarn-preflight-{cmd.pid}-".encode()) for e in environ))

    assert wait_until(lambda: not of_the_attempt()), of_the_attempt()
    tmp = rel.env.get("TMPDIR") or "/tmp"
    for p in glob.glob(f"/tmp/tarn-preflight-{cmd.pid}-*") + glob.glob(f"{tmp}/tarn-upgrade-{cmd.pid}-*"):
        shutil.rmtree(p, ignore_errors=True)
