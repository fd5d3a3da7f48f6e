"""The rescue companion fetched under a signed manifest, and the daemon's update and rescue task.
`tarn-testkeys` pins release key t1; the stand-in serves the release files from a directory
(routes_release.py) and the console's thresholds and holds from switches (routes_consolefeeds.py).
The published keplard is fake_keplard.py (routes_release.keplard_bytes); machine m-1 is PRESENT."""

import hashlib
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import HERE, SLOW_START, TARN, fake_machines
from routes_release import keplard_bytes
from test_daemon import jwt, write_credentials
from test_machine import mesh_state
from test_release_trust import TESTKEYS
from test_rescue import Box as RescueBox
from test_supervisor import wait_until
from test_update_download import Release, detached_sig, t1_seed
from test_upgrade_commit import SERVICE, build_commit
from tokens import unsigned_jwt

STANDINS = os.path.join(HERE, "..", "standins")
ASSET = "keplard-linux-amd64"
M = "m-1"
DOOR = "m-1-rescue"
PASS_MS = "1500"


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
        standin.switch(release_dir=str(self.dist), release_status={}, tamper=None, release_stream=None)
        with open(os.path.join(self.home, "credentials.json"), "w") as f:
            json.dump({"server": standin.url, "token": jwt({"sub": "u1", "workspace": "ws-1"})}, f)
        self.base = f"{standin.url}/download"

    def rescue(self, *words, binary=TESTKEYS, env=None):
        env = dict(self.tarn.env, TARNKIT_MACHINE_ID=M, PYTHONPATH=STANDINS, **(env or {}))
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


def test_an_install_killed_before_its_rename_is_finished_by_the_next(rescuer, box):
    box(M)
    publish_keplard(rescuer.dist)
    r = rescuer.rescue("start", env={"TARN_TEST_STOP_AT": "keplard-staged"})
    assert r.returncode == -signal.SIGKILL, r.stderr
    [part] = [f for f in rescuer.bin_files() if f.startswith("keplard.part-")]
    assert rescuer.bin_files() == [part]
    r = rescuer.rescue("start")
    assert r.returncode == 0 and "PRESENT" in r.stdout, r.stderr
    assert rescuer.bin_files() == ["keplard", "keplard.stamp", "keplard.trust"]
    assert rescuer.read("bin", "keplard", mode="rb") == keplard_bytes()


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
    # A server that sends without end is read only as far as the file could be.
    ("endless manifest", dict(release_stream={"keplard-manifest.json": True}), TESTKEYS,
     "the keplard manifest was REFUSED, not merely missing: GET {base}/keplard-manifest.json sent more than 65536 "
     "bytes, far more than this file ever holds, and was not read further"),
    ("endless signature", dict(release_stream={"keplard-manifest.json.sig": True}), TESTKEYS,
     "the keplard manifest was REFUSED, not merely missing: GET {base}/keplard-manifest.json.sig sent more than "
     "16384 bytes"),
    ("endless binary", dict(release_stream={ASSET: True}), TESTKEYS,
     "REFUSING {asset} from {base}/{asset}: it is longer than the {size} bytes the signed manifest pins"),
]


@pytest.mark.parametrize("case,switches,binary,text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_a_fresh_home_installs_nothing_it_cannot_pin(rescuer, box, case, switches, binary, text):
    box(M)
    publish_keplard(rescuer.dist)
    rescuer.standin.switch(**switches)
    rescuer.standin.reset()
    r = rescuer.rescue("start", binary=binary or TARN)
    assert r.returncode == 1, r.stderr
    want = "rescue: NO second connection — " + text.format(asset=ASSET, base=rescuer.base, size=len(keplard_bytes()))
    assert want in r.stdout, r.stdout
    if case in ("tampered", "endless binary"):
        assert ". Nothing was written. These are not the published bytes (#0509)" in r.stdout
    else:
        assert downloads(rescuer.standin, ASSET) == []
    if case == "keyless build":
        assert downloads(rescuer.standin) == []
    assert rescuer.bin_files() == []
    assert not os.path.exists(rescuer.path("rescue", "rescue.pid"))


class Daemon(Release):
    """A supervised `tarn-testkeys` daemon (A) whose update task passes every PASS_MS, against the
    stand-in's catalog, console and download service; B is published to every machine when a test
    asks. Its login lasts a month: a rescue door refuses a token too short for an upgrade window."""

    def __init__(self, tarn, tmp_path, standin):
        super().__init__(tarn, tmp_path, standin)
        self.tarn = tarn
        write_credentials(self.home, server=standin.url,
                          token=unsigned_jwt(workspace="ws-1", exp=int(time.time()) + 30 * 86400))
        self.env.update(TARN_CATALOG_URL=f"{standin.url}/download/latest.json", TARN_CONSOLE_URL=standin.url + "/",
                        TARN_TEST_UPDATE_PASS_MS=PASS_MS, PYTHONPATH=STANDINS)

    def publish(self, **kw):
        # A release whose rollout reaches nobody is never offered, however the daemon is asked.
        super().publish(rollout={"percent": 100, "salt": "task"}, **kw)

    def wait_log(self, text, count=1, timeout=SLOW_START):
        got = wait_until(lambda: self.log().count(text) >= count, timeout=timeout)
        assert got, self.log()

    def wait_registered(self):
        """Until the stand-in lists this machine's service. The update task runs its first pass
        while the mesh link may still be connecting, so none of its log lines says the machine is
        in the roster yet."""
        got = wait_until(lambda: SERVICE in mesh_state(self.standin)["services"], timeout=SLOW_START)
        assert got, self.log()

    def json(self, name):
        with open(self.path(name)) as f:
            return json.load(f)


@pytest.fixture
def daemon(tarn, tmp_path, standin):
    d = Daemon(tarn, tmp_path, standin)
    yield d
    kill_door(d.home)
    d.cleanup()


HOLDS = {"generation": 7, "holds": [], "note": "nothing held"}


def test_each_pass_refreshes_the_console_caches_checks_and_publishes(daemon):
    daemon.standin.switch(release_holds={"body": HOLDS}, pressure_thresholds={"body": {}})
    with open(daemon.path("update-policy.json"), "w") as f:
        json.dump({"auto": "off"}, f)
    daemon.publish()
    daemon.start()
    daemon.wait_log("[tarnkit:update] catalog v")
    console = daemon.standin.url
    assert ("[tarnkit:pressure] threshold refresh skipped — "
            f"{console}/machine/pressure-thresholds returned a body that set NO threshold field (the central "
            "thresholds cache parsed but set NO field — using built-in defaults) — cache left unchanged") \
        in daemon.log()
    assert not os.path.exists(daemon.path("pressure-thresholds.json"))
    with open(daemon.path("release-holds.json")) as f:
        assert f.read() == json.dumps(HOLDS, indent=2) + "\n"
    # The apply decision follows the check in the same pass.
    daemon.wait_log("[tarnkit:update] not applying: connector ")

    before = open(daemon.path("release-holds.json"), "rb").read()
    daemon.standin.switch(release_holds={"body": {}},
                          pressure_thresholds={"body": {"swapPctTight": 50, "gatesStop": 6}})
    daemon.wait_log(f"[tarnkit:update] release-hold refresh skipped — {console}/release/holds returned no `holds` "
                    "array — cache left unchanged")
    assert open(daemon.path("release-holds.json"), "rb").read() == before
    assert wait_until(lambda: os.path.exists(daemon.path("pressure-thresholds.json")))
    assert daemon.json("pressure-thresholds.json") == {"swapPctTight": 50, "gatesStop": 6}

    daemon.wait_registered()
    state = wait_until(lambda: daemon.mesh_call("getUpdateState", []).get("result"), timeout=SLOW_START)
    assert state["checkState"] == "checked", state
    assert state["verdict"]["to"] == daemon.version and state["approval"]["state"] == "awaiting-approval"


def test_a_manifest_dated_past_the_clock_is_refused_by_the_pass_and_the_next_genuine_one_applies(daemon):
    with open(daemon.path("update-policy.json"), "w") as f:
        json.dump({"auto": "off"}, f)
    daemon.publish(published_at="2999-01-01T00:00:00Z")
    daemon.start()
    daemon.wait_log("[tarnkit:update] check state: unverified")
    detail = daemon.json("update-check.json")["detail"]
    assert detail.startswith("the release manifest is dated 2999-01-01T00:00:00Z (`published_at`), more than a day "
                             "past this machine's clock ("), detail
    assert not os.path.exists(daemon.path("catalog-state.json"))
    daemon.publish()
    daemon.wait_log("[tarnkit:update] catalog v1796083200 checked")
    assert daemon.json("catalog-state.json")["highestCatalogVersion"] == 1796083200


def test_an_approved_offer_is_counted_then_applied(daemon):
    daemon.start()
    daemon.publish()
    applying = (f"[tarnkit:update] applying connector {daemon.version} automatically" + " " * 34
                + "(attempt 1 of 4) — approved by: auto-approved")
    daemon.wait_log(applying)
    attempts = daemon.json("update-attempts.json")["attempts"]
    assert [(a["component"], a["version"], a["count"]) for a in attempts] == [("connector", daemon.version, 1)]
    daemon.serving(daemon.commit_b, timeout=180)


def test_an_attempt_the_ledger_cannot_count_is_not_made(daemon):
    os.makedirs(daemon.path(os.path.join("update-attempts.json", "blocked")))
    daemon.start()
    daemon.publish()

    def unrecordable():
        try:
            entries = daemon.json("incidents.json")
        except (OSError, ValueError):
            return None
        entries = entries.get("incidents", entries) if isinstance(entries, dict) else entries
        return [e for e in entries if e.get("cause") == "update.attempt.unrecordable"]

    [entry] = wait_until(unrecordable)
    full = (f"[tarnkit:update] NOT applying connector {daemon.version}: could not record the" + " " * 34
            + f"attempt ({daemon.path('update-attempts.json')}: Is a directory) — proceeding would retry it every 30 "
            "min unbounded")
    # An incident keeps 240 bytes of its text; a long temporary path pushes the end past them.
    text = entry["lastText"]
    assert text == full or (text.endswith("…") and full.startswith(text[:-1])), (text, full)
    assert "[tarnkit:update] applying" not in daemon.log()
    assert not os.path.exists(daemon.path("upgrade.log"))
    assert daemon.answer()["commit"] == daemon.commit_a


def test_rescue_upkeep_ends_an_outlived_window_and_keeps_the_always_on_door_up(daemon):
    publish_keplard(daemon.dist)
    daemon.start()
    daemon.wait_log("[tarnkit:update] check state: ")
    daemon.wait_registered()
    r = daemon.run("rescue", "start", timeout=180)
    assert r.returncode == 0 and r.stdout.startswith(f"rescue: {DOOR} is PRESENT"), r.stderr + r.stdout
    with open(daemon.path("rescue/rescue.expires"), "w") as f:
        f.write(str(int(time.time()) - 100))
    daemon.wait_log(f"[rescue] {DOOR} has outlived its window by ")
    assert ("s — standing it down. The daemon running this line IS this machine's primary link, so the node it "
            "was insuring is no longer needed.") in daemon.log()
    assert wait_until(lambda: [f for f in RescueBox(daemon.tarn, daemon.standin).frames() if f.get("type") == "unregister"
                               and f.get("service_id") == f"tarnkit-machine-{DOOR}"])
    assert wait_until(lambda: not os.path.exists(daemon.path("rescue")))

    # Always on, with no door running: the next pass stands one up, and again once it is killed.
    os.makedirs(daemon.path("rescue"))
    with open(daemon.path("rescue/persistent"), "w") as f:
        f.write("always-on")
    restarting = "[rescue] always-on door: restarting — the rescue node is not running"
    present = f"[rescue] always-on door: rescue: {DOOR} is PRESENT "
    daemon.wait_log(present, timeout=180)
    assert restarting in daemon.log()
    killed = kill_door(daemon.home)
    assert killed
    daemon.wait_log(present, count=2, timeout=180)
    assert daemon.log().count(restarting) >= 2
    assert door_pid(daemon.home) != killed



def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status", "rb") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(b"VmHWM:"))


def test_an_endless_manifest_server_costs_the_daemon_no_more_than_its_bound(daemon):
    """The always-on door's pass fetches the keplard manifest from a server that never stops
    sending: refused at its bound each time, nothing written, and the daemon's peak memory grows
    by no more than the bound (with room for what the sanitizers keep)."""
    publish_keplard(daemon.dist)
    daemon.start()
    daemon.wait_log("[tarnkit:update] check state: ")
    daemon.wait_registered()
    pid = daemon.answer()["pid"]
    before = peak_rss_kib(pid)
    daemon.standin.switch(release_stream={"keplard-manifest.json": True})
    os.makedirs(daemon.path("rescue"))
    with open(daemon.path("rescue/persistent"), "w") as f:
        f.write("always-on")
    refused = (f"[rescue] always-on door: rescue: NO second connection — the keplard manifest was REFUSED, not merely "
               f"missing: GET {daemon.standin.url}/download/keplard-manifest.json sent more than 65536 bytes")
    daemon.wait_log(refused, count=3, timeout=180)
    assert daemon.answer()["pid"] == pid
    assert peak_rss_kib(pid) - before <= 64 + 16 * 1024, (before, peak_rss_kib(pid))
    assert not os.path.exists(daemon.path(os.path.join("bin", "keplard")))
    assert downloads(daemon.standin, ASSET) == []
