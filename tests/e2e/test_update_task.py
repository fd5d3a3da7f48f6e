"""The rescue companion fetched under a signed manifest, and the daemon's update and rescue task.
`tarn-testkeys` pins release key t1; the stand-in serves the release files from a directory
(routes_release.py) and the console's thresholds and holds from switches (routes_consolefeeds.py).
The published keplard is fake_keplard.py (routes_release.keplard_bytes); machine m-1 is PRESENT."""

import hashlib
import json
import os
import signal
import subprocess

import pytest

from conftest import HERE, TARN, fake_machines
from routes_release import keplard_bytes
from test_daemon import jwt
from test_release_trust import TESTKEYS
from test_update_download import detached_sig, t1_seed
from test_upgrade_commit import build_commit

STANDINS = os.path.join(HERE, "..", "standins")
ASSET = "keplard-linux-amd64"
M = "m-1"
DOOR = "m-1-rescue"


def publish_keplard(dist, body=None):
    """keplard-manifest.json pinning the companion, signed by t1, with the companion beside it."""
    body = body if body is not None else keplard_bytes()
    (dist / ASSET).write_bytes(body)
    doc = {"version": "9.9.9-test", "commit": "k1", "published_at": "2026-12-01T00:00:00Z",
           "artifacts": {ASSET: {"sha256": hashlib.sha256(body).hexdigest(), "size": len(body)}}}
    text = (json.dumps(doc, indent=2) + "\n").encode()
    (dist / "keplard-manifest.json").write_bytes(text)
    (dist / "keplard-manifest.json.sig").write_text(json.dumps(detached_sig(text, "t1", t1_seed(), dist)))
    return hashlib.sha256(body).hexdigest()


def downloads(standin, name=None):
    return [e["path"] for e in standin.journal()
            if e.get("kind") == "http" and e.get("path", "").startswith("/download/")
            and (name is None or e["path"] == f"/download/{name}")]


def door_pid(home):
    try:
        with open(os.path.join(home, "rescue", "rescue.pid")) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def kill_door(home):
    pid = door_pid(home)
    if pid:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    return pid


class Rescuer:
    """A fresh home logged in to the stand-in, where `tarn rescue` runs as the given build."""

    def __init__(self, tarn, tmp_path, standin):
        if not os.path.exists(TESTKEYS):
            pytest.skip("tarn-testkeys is not built")
        self.tarn, self.standin, self.home = tarn, standin, tarn.home
        self.dist = tmp_path / "dist"
        self.dist.mkdir()
        standin.switch(release_dir=str(self.dist), release_status={}, tamper=None)
        with open(os.path.join(self.home, "credentials.json"), "w") as f:
            json.dump({"server": standin.url, "token": jwt({"sub": "u1", "workspace": "ws-1"})}, f)
        self.base = f"{standin.url}/download"

    def rescue(self, *words, binary=TESTKEYS):
        env = dict(self.tarn.env, TARNKIT_MACHINE_ID=M, PYTHONPATH=STANDINS)
        return subprocess.run([binary, "rescue", *words], env=env, capture_output=True, text=True, timeout=180)

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def read(self, *parts, mode="r"):
        with open(self.path(*parts), mode) as f:
            return f.read()

    def bin_files(self):
        d = self.path("bin")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []


@pytest.fixture
def box(tarn, tmp_path, standin):
    yield from fake_machines(standin, jwt({"sub": "u1", "workspace": "ws-1"}))


@pytest.fixture
def rescuer(tarn, tmp_path, standin):
    r = Rescuer(tarn, tmp_path, standin)
    yield r
    kill_door(r.home)


def test_a_pinned_companion_is_cached_stamped_and_trusted_then_kept_over_refusals(rescuer, box):
    box(M)
    sha = publish_keplard(rescuer.dist)
    r = rescuer.rescue("start")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"rescue: {DOOR} is PRESENT in the mesh"), r.stdout
    lines = r.stderr.splitlines()
    pinned = f"[rescue] keplard download is PINNED to {sha} by a signed manifest (#0509)"
    cached = f"[rescue] cached {ASSET} at {rescuer.path('bin', 'keplard')} — keplard 9.9.9-test"
    first = ("[rescue] a signed keplard manifest verified here for the first time — its absence will be REFUSED "
             "from now on (#0509)")
    assert [l for l in lines if l in (pinned, cached, first)] == [pinned, cached, first], r.stderr
    commit = build_commit()
    assert rescuer.read("bin", "keplard.stamp") == f"{commit}\nkeplard 9.9.9-test\n"
    assert rescuer.read("bin", "keplard.trust") == f"{commit}\nkeplard 9.9.9-test\nkeplard-manifest.json\n"
    assert rescuer.read("bin", "keplard", mode="rb") == keplard_bytes()
    assert rescuer.bin_files() == ["keplard", "keplard.stamp", "keplard.trust"]

    rescuer.standin.reset()
    r = rescuer.rescue("start")
    assert r.returncode == 0 and "PRESENT" in r.stdout, r.stderr
    assert downloads(rescuer.standin) == []

    # Another build's stamp and bytes off their pin: the cache stays, byte for byte.
    assert rescuer.rescue("stop").returncode == 0
    os.remove(rescuer.path("bin", "keplard.stamp"))
    rescuer.standin.switch(tamper=ASSET)
    r = rescuer.rescue("start")
    assert r.returncode == 0 and "PRESENT" in r.stdout, r.stderr
    assert ("[rescue] re-fetching the keplard: the cached keplard carries no connector stamp, so nothing knows how "
            "old it is (#0495)") in r.stderr
    assert (f"[rescue] keeping the cached keplard: REFUSING {ASSET} from {rescuer.base}/{ASSET}: it hashes to ") \
        in r.stderr, r.stderr
    assert f"but the signed manifest pins {sha}. Nothing was written." in r.stderr
    assert rescuer.read("bin", "keplard", mode="rb") == keplard_bytes()
    assert rescuer.bin_files() == ["keplard", "keplard.trust"]

    # A home that verified once refuses a withheld signature, and asks for no binary.
    assert rescuer.rescue("stop").returncode == 0
    rescuer.standin.switch(tamper=None, release_status={"keplard-manifest.json.sig": 404})
    rescuer.standin.reset()
    r = rescuer.rescue("start")
    assert r.returncode == 0 and "PRESENT" in r.stdout, r.stderr
    m = f"{rescuer.base}/keplard-manifest.json"
    assert (f"[rescue] keeping the cached keplard: a signed keplard manifest HAS verified for this home before, and "
            f"now: {m} is published but {m}.sig is NOT — a manifest with no detached signature is unverifiable") \
        in r.stderr, r.stderr
    assert downloads(rescuer.standin, ASSET) == []


# What is published, the build asking, and the text after "rescue: NO second connection — ".
REFUSALS = [
    ("tampered", dict(tamper=ASSET), TESTKEYS, "REFUSING {asset} from {base}/{asset}: it hashes to "),
    ("manifest 500", dict(release_status={"keplard-manifest.json": 500}), TESTKEYS,
     "the keplard manifest could not be verified: GET {base}/keplard-manifest.json returned 500 — state UNKNOWN, "
     "which is NOT the same as unpublished. Refusing to download unverified bytes — a rescue door runs with this "
     "machine's token"),
    ("keyless build", {}, None,
     "the keplard manifest could not be verified: this build pins NO release keys, so it cannot verify an keplard "
     "manifest — it would refuse a correct one just as readily as a forged one. Refusing to download unverified "
     "bytes"),
]


@pytest.mark.parametrize("case,switches,binary,text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_a_fresh_home_installs_nothing_it_cannot_pin(rescuer, box, case, switches, binary, text):
    box(M)
    publish_keplard(rescuer.dist)
    rescuer.standin.switch(**switches)
    rescuer.standin.reset()
    r = rescuer.rescue("start", binary=binary or TARN)
    assert r.returncode == 1, r.stderr
    want = "rescue: NO second connection — " + text.format(asset=ASSET, base=rescuer.base)
    assert want in r.stdout, r.stdout
    if case == "tampered":
        assert ". Nothing was written. These are not the published bytes (#0509)" in r.stdout
    else:
        assert downloads(rescuer.standin, ASSET) == []
    if case == "keyless build":
        assert downloads(rescuer.standin) == []
    assert rescuer.bin_files() == []
    assert not os.path.exists(rescuer.path("rescue", "rescue.pid"))

