"""`tarn self check` on the real binaries against the release download stand-in: what a machine
learns from a signed latest.json, every way that manifest is refused without reading as up to date,
and the release choice under holds, pins and emergency directives.

`tarn-testkeys` pins release key t1 and emergency key e1; `tarn` pins nothing."""
import base64
import datetime
import json
import os
import re
import subprocess

from test_release_manifest import TRIPLE, manifest, openssl_sig, write
from test_release_trust import rel  # noqa: F401
from test_update_policy import fake_daemon

PUBLISHED = "2026-12-01T00:00:00Z"
PUBLISHED_S = 1796083200
COMMIT = "cd" * 20


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def publish(rel, site, doc=None, key="t1"):  # noqa: F811
    """latest.json and a .sig beside it made with openssl from fixture key `key` (t2 is a fresh key)."""
    site.mkdir(exist_ok=True)
    write(site / "latest.json", doc or manifest(COMMIT))
    if key != "t1":
        made = rel.run("release", "keygen", "--id", key, "--out", str(rel.keys / f"{key}.key"))
        assert made.returncode == 0 or os.path.exists(rel.keys / f"{key}.key"), made.stderr
        os.replace(rel.keys / "t1.key", rel.keys / "t1.keep")
        os.replace(rel.keys / f"{key}.key", rel.keys / "t1.key")
        sig = dict(openssl_sig(rel, site / "latest.json"), key_id=key)
        os.replace(rel.keys / "t1.key", rel.keys / f"{key}.key")
        os.replace(rel.keys / "t1.keep", rel.keys / "t1.key")
    else:
        sig = openssl_sig(rel, site / "latest.json")
    write(site / "latest.json.sig", sig)


def check(rel, *args):  # noqa: F811
    r = rel.run_tk("self", "check", *args)
    assert r.returncode == 0, r.stderr
    return r


def home(rel):  # noqa: F811
    return rel.tk.home


def test_offer_from_a_signed_manifest(rel, standin, tmp_path):  # noqa: F811
    publish(rel, tmp_path / "site")
    standin.switch(release_dir=str(tmp_path / "site"))
    url = f"{standin.url}/download/latest.json"

    r = check(rel, "--catalog", url)
    lines = r.stdout.splitlines()
    version = re.match(r"Installed: (\S+) \(stable\)$", lines[1]).group(1)
    assert lines[0].startswith("Machine:   ")
    assert lines[2] == (f"           ^ this binary — no daemon answered {home(rel)}/daemon.sock, so this is what "
                        "WOULD run.")
    assert lines[3:5] == [f"Catalog:   {url}", "Trusts:    t1"]
    assert lines[5] == f"Catalog:   v{PUBLISHED_S} verified (signed by t1, which this build pins)"
    assert re.fullmatch(rf"update available: {re.escape(version)} \([0-9a-f]{{12}}\) → 0\.3\.0 \({COMMIT[:12]}\) "
                        r"\[normal\]", lines[7]), lines[7]
    assert re.fullmatch(r"  because: in the 100% rollout \(bucket \d+/1000\)", lines[8])
    assert any(x.startswith("Approval:  ") for x in lines) and any(x.startswith("Applies:   ") for x in lines)
    record = json.load(open(os.path.join(home(rel), "update-check.json")))
    assert list(record) == ["state", "at", "atMs", "stranded", "signedBy", "detail", "verdict", "candidateCapabilities"]
    assert (record["state"], record["detail"], record["signedBy"]) == ("checked", {"catalogVersion": PUBLISHED_S}, "t1")
    assert list(record["verdict"]) == ["state", "component", "from", "to", "deliberate", "toCommit", "fromCommit",
                                       "severity", "target", "reason", "emergency", "downgrade", "requiresApproval"]
    assert record["verdict"]["target"] == TRIPLE

    doc = json.loads(check(rel, "--catalog", url, "--json").stdout)
    assert list(doc) == ["machine", "installed", "installedCommit", "installedFrom", "invoked", "channel", "platform",
                         "catalog", "trustedKeys", "state", "catalogVersion", "verdict", "approval", "apply", "pin",
                         "catalogSignedBy", "stranded"]
    assert (doc["installedFrom"], doc["catalogSignedBy"], doc["stranded"]) == (
        "this binary (no daemon answered)", "t1", None)
    own = doc["invoked"]

    # A daemon of another build serves this state directory: that build is judged and named.
    d = fake_daemon(rel.tk, {"ok": True, "version": "0.1.0", "commit": "ef" * 20})
    try:
        doc = json.loads(check(rel, "--catalog", url, "--json").stdout)
        assert (doc["installedFrom"], doc["installed"], doc["verdict"]["from"]) == ("running daemon", "0.1.0", "0.1.0")
        text = check(rel, "--catalog", url).stdout.splitlines()
        assert text[1:4] == ["Installed: 0.1.0 (stable)",
                             f"           ^ the RUNNING DAEMON — not the binary you invoked, which is {own['version']} "
                             f"({own['commit'][:12]}).",
                             "             Re-running this command will not change that; `tarn update` will."]
    finally:
        d.kill()
        d.wait()


def test_refusals_never_read_as_up_to_date(rel, standin, tmp_path):  # noqa: F811
    site = tmp_path / "site"
    publish(rel, site)
    standin.switch(release_dir=str(site), release_status={"latest.json.sig": 404})
    url = f"{standin.url}/download/latest.json"
    r = check(rel, "--catalog", url)
    assert (f"\n✗ no detached signature at {url}.sig (catalog fetch failed: HTTP 404) — refusing to act on an "
            "unsigned release manifest\n  This is NOT 'up to date' — the release manifest was refused.\n") in r.stdout

    publish(rel, site, key="t2")
    standin.switch(release_status={})
    doc = json.loads(check(rel, "--catalog", url, "--json").stdout)
    assert (doc["state"], doc["catalogSignedBy"], doc["stranded"]["cause"]) == ("unverified", "t2", "key-rotated-out")
    r = check(rel, "--catalog", url)
    assert "\n⛔ STRANDED: the live catalog is signed by t2, which this build does not pin" in r.stdout
    assert "   cause:  key-rotated-out\n   pinned: t1\n   signed: t2\n   NOT RECOVERABLE BY WAITING — " in r.stdout

    # A manifest older than one already accepted is a replay.
    publish(rel, site)
    with open(os.path.join(home(rel), "catalog-state.json"), "w") as f:
        json.dump({"highestCatalogVersion": PUBLISHED_S + 1}, f)
    r = check(rel, "--catalog", url)
    assert (f"✗ catalog_version went BACKWARDS ({PUBLISHED_S} after {PUBLISHED_S + 1}) — refusing a replayed "
            "catalog\n  This is NOT 'up to date' — the release manifest was refused.\n") in r.stdout

    standin.stop()
    r = check(rel, "--catalog", url)
    assert r.stdout.endswith("  This is NOT 'up to date' — this machine's update state is unknown.\n")
    assert json.load(open(os.path.join(home(rel), "update-check.json")))["state"] == "unreachable"


def test_a_build_without_keys_is_stranded_and_fetches_nothing(rel, standin):  # noqa: F811
    url = f"{standin.url}/download/latest.json"
    r = rel.run("self", "check", "--catalog", url)
    assert r.returncode == 0, r.stderr
    assert "Trusts:    (no release key pinned in this build)\n" in r.stdout
    assert r.stdout.endswith(
        "\n   cause:  no-anchor\n   pinned: (nothing — this build pins NO release key)\n"
        "   signed: (the live manifest named no key id this command could read)\n"
        "   NOT RECOVERABLE BY WAITING — carry an anchored binary to this machine and install it with `tarn machine "
        "swap <binary> --yes` — adding `--accept-session-restart` if this box hosts agent sessions, because the restart "
        "stops them (they resume on the same transcript; a turn in flight is redone). `tarn update` cannot help, "
        "because it needs the catalog this build cannot verify\n"
        "  Build with TARN_CATALOG_KEYS=<key_id>:<hex> to trust a release key.\n")
    assert "\n✗ this build trusts no release key" in r.stdout
    assert not [e for e in standin.journal() if "download" in json.dumps(e)]
    check(rel, "--catalog", url)  # a keyed build does ask, so the journal would have shown a request
    assert [e for e in standin.journal() if "download" in json.dumps(e)]
    # The probe `tarn machine swap` runs on a candidate reads its keys even with nothing to check.
    doc = json.loads(rel.run_tk("self", "check", "--json", "--catalog", "/nonexistent/latest.json").stdout)
    assert (doc["trustedKeys"], doc["state"]) == (["t1"], "unreachable")


def directive(rel, hours, tmp_path):  # noqa: F811
    """An emergency directive for connector 0.3.0 signed with e1, made by hand so its window is free."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    fmt = "%Y-%m-%dT%H:%M:%SZ"
    payload = json.dumps({"emergency": {"component": "connector", "version": "0.3.0", "reason": "cve", "issued_at":
                                        now.strftime(fmt), "expires_at": (now + datetime.timedelta(hours=hours))
                                        .strftime(fmt), "issued_by": "ops"}}).encode()
    seed = (rel.keys / "e1.key").read_bytes()[16:48]
    der, raw = tmp_path / "e1.der", tmp_path / "payload"
    der.write_bytes(bytes.fromhex("302e020100300506032b657004220420") + seed)
    raw.write_bytes(payload)
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", str(der), "-in",
                          str(raw)], check=True, capture_output=True).stdout
    return {"payload": b64url(payload), "key_id": "e1", "signature": "ed25519:" + b64url(sig)}


def test_choice_under_holds_pins_and_directives(rel, standin, tmp_path):  # noqa: F811
    site = tmp_path / "site"
    publish(rel, site)
    standin.switch(release_dir=str(site))
    url = f"{standin.url}/download/latest.json"
    state = home(rel)
    tomorrow = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
    with open(os.path.join(state, "release-holds.json"), "w") as f:
        json.dump({"holds": [{"component": "connector", "version": "0.3.0", "until": tomorrow, "by": "ops",
                              "reason": "flaky"}]}, f)
    r = check(rel, "--catalog", url)
    assert f"[tarnkit:update] central hold in force: connector 0.3.0 is HELD until {tomorrow} by ops: flaky" in r.stderr
    assert (f"BLOCKED: connector 0.3.0 is HELD until {tomorrow} by ops: flaky — the rollout of this version is halted "
            "centrally, so this machine is not installing it.") in r.stdout

    # A pin is deliberate: the hold does not stop it.
    assert rel.run_tk("update", "--pin", "0.3.0").returncode == 0
    r = check(rel, "--catalog", url)
    assert "Pinned:    0.3.0\n" in r.stdout and "  because: pinned to 0.3.0 by workspace policy\n" in r.stdout
    assert rel.run_tk("update", "--unpin").returncode == 0
    os.remove(os.path.join(state, "release-holds.json"))

    made = rel.run("release", "emergency", "--component", "connector", "--version", "0.3.0", "--reason", "cve",
                   "--key", str(rel.keys / "e1.key"), "--id", "e1", "--expires-in", "24",
                   "--out", os.path.join(state, "emergency.json"))
    assert made.returncode == 0, made.stderr
    r = check(rel, "--catalog", url)
    assert "  ⚠ EMERGENCY: a verified break-glass directive" in r.stdout
    with open(os.path.join(state, "emergency.json"), "w") as f:
        json.dump(directive(rel, 73, tmp_path), f)
    r = check(rel, "--catalog", url)
    assert ("[tarnkit:update] an emergency directive is present but was REFUSED: emergency directive rejected: "
            "window 73h exceeds the 72h hard cap") in r.stderr
    assert "EMERGENCY" not in r.stdout and "  because: in the 100% rollout" in r.stdout
    os.remove(os.path.join(state, "emergency.json"))

    arm = manifest(COMMIT)
    arm["targets"] = {"aarch64-unknown-linux-gnu": arm["targets"][TRIPLE]}
    publish(rel, site, arm)
    r = check(rel, "--catalog", url)
    assert "BLOCKED: connector 0.3.0 publishes no x86_64-unknown-linux-musl artifact" in r.stdout

    r = rel.run_tk("self", "chek")
    assert r.returncode != 0 and "Unknown self command: chek" in r.stderr
    assert rel.run_tk("self").stdout.startswith("tarn self — this machine's own software\n")
    assert rel.run_tk("self", "check", "--yes").returncode != 0


def test_a_manifest_dated_past_the_clock_is_refused_and_sets_no_floor(rel, standin, tmp_path):  # noqa: F811
    """Signed by hand (sign-manifest refuses it) and dated 2999: refused, naming the date and the clock,
    catalog-state.json unchanged, and the next genuine manifest applies. A floor that an earlier build
    took from such a manifest is not kept: said once, and set again by the manifest that verifies."""
    site = tmp_path / "site"
    standin.switch(release_dir=str(site))
    url = f"{standin.url}/download/latest.json"
    state = os.path.join(home(rel), "catalog-state.json")
    publish(rel, site)
    check(rel, "--catalog", url)
    before = open(state).read()

    publish(rel, site, manifest(COMMIT, published_at="2999-01-01T00:00:00Z"))
    r = check(rel, "--catalog", url)
    m = re.search(r"\n✗ the release manifest is dated 2999-01-01T00:00:00Z \(`published_at`\), more than a day past "
                  r"this machine's clock \((\S+)\) — refusing it: that date would become the floor, and every genuine "
                  r"manifest after it would be refused as older\n  This is NOT 'up to date' — the release manifest "
                  r"was refused\.\n", r.stdout)
    assert m, r.stdout
    clock = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - clock).total_seconds()) < 600
    assert open(state).read() == before

    # A date that is no timestamp (words after the seconds; an offset) would make the manifest the
    # oldest there is, replayable for ever: refused too. Without the member it reads as before.
    for date in ("2026-12-01T00:00:00 or later Z", "2026-12-01T00:00:00+05:00"):
        publish(rel, site, manifest(COMMIT, published_at=date))
        r = check(rel, "--catalog", url)
        assert (f"\n✗ the release manifest is dated '{date}' (`published_at`), which is not a UTC timestamp of 1970 "
                "or later") in r.stdout, r.stdout
        assert open(state).read() == before
    undated = manifest(COMMIT)
    del undated["published_at"]
    publish(rel, site, undated)
    assert "Catalog:   v0 verified" in check(rel, "--catalog", url).stdout
    assert json.load(open(state))["highestCatalogVersion"] == json.loads(before)["highestCatalogVersion"]

    publish(rel, site)
    assert f"Catalog:   v{PUBLISHED_S} verified" in check(rel, "--catalog", url).stdout

    with open(state, "w") as f:
        json.dump({"highestCatalogVersion": 32472144000}, f)
    r = check(rel, "--catalog", url)
    assert f"Catalog:   v{PUBLISHED_S} verified" in r.stdout
    assert (f"[tarnkit:update] {state} holds highestCatalogVersion 32472144000 (2999-01-01T00:00:00Z), more than a "
            "day past this machine's clock (") in r.stderr
    assert "not taking it as the floor; the manifest that verifies now sets it again" in r.stderr
    assert json.load(open(state))["highestCatalogVersion"] == PUBLISHED_S
    r = check(rel, "--catalog", url)
    assert "highestCatalogVersion" not in r.stderr and f"Catalog:   v{PUBLISHED_S} verified" in r.stdout
