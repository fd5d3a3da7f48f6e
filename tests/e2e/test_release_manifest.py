"""`tarn release sign-manifest`, `verify-manifest` and `recall` on the real binaries: the checks that
keep a harmful manifest from being signed, the answer a machine of this build would give about a
published pair, and recall entries written for signing.

`tarn-testkeys` pins the fixture release key t1; `tarn` pins nothing."""
import base64
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys

import pytest

from test_release_trust import rel  # noqa: F401

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))
from release_repo import release_repo  # noqa: E402

TRIPLE = "x86_64-unknown-linux-gnu"
AN_HOUR_AHEAD = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).strftime(
    "%Y-%m-%dT%H:%M:%SZ")


def manifest(commit, **extra):
    doc = {"version": "0.3.0", "commit": commit, "published_at": "2026-12-01T00:00:00Z",
           "targets": {TRIPLE: {"archive": "tarn-0.3.0-linux.tgz", "sha256": "a" * 64, "size": 1234}},
           "rollout": {"percent": 100, "salt": "r1"}}
    doc.update(extra)
    return doc


def write(path, doc):
    path.write_text(json.dumps(doc, indent=2) + "\n")


def sign(rel, cwd, *extra, name="latest.json"):  # noqa: F811
    return rel.run_tk("release", "sign-manifest", name, "--key", str(rel.keys / "t1.key"), "--id", "t1", *extra,
                      cwd=cwd)


def openssl_sig(rel, path):  # noqa: F811
    """A .sig record for `path` made with openssl from the fixture key t1, not by tarn."""
    seed = (rel.keys / "t1.key").read_bytes()[16:48]
    der = rel.dir / "t1.der"
    der.write_bytes(bytes.fromhex("302e020100300506032b657004220420") + seed)
    raw = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", str(der), "-in",
                          str(path)], check=True, capture_output=True).stdout
    return {"key_id": "t1", "signature": "ed25519:" + base64.urlsafe_b64encode(raw).rstrip(b"=").decode(),
            "signed_sha256": hashlib.sha256(path.read_bytes()).hexdigest()}


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    return release_repo(str(tmp_path_factory.mktemp("release-repo")))


def test_lineage_decides_whether_a_connector_manifest_is_signed(rel, repo):  # noqa: F811
    clone, tip, side = repo["clone"], repo["tip"], repo["diverged"]
    path = os.path.join(clone, "latest.json")
    sig = path + ".sig"


    def write_p(commit):
        with open(path, "w") as f:
            f.write(json.dumps(manifest(commit), indent=2) + "\n")

    write_p(tip)
    r = sign(rel, clone)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"lineage: {tip[:12]} IS origin/main — cut from the tip (#0626)\n"
                        "signed latest.json (1 target(s), version 0.3.0) → latest.json.sig\n"
                        "Publish BOTH: latest.json unchanged, and latest.json.sig beside it.\n")
    record = json.load(open(sig))
    assert list(record) == ["key_id", "signature", "signed_sha256"] and record["key_id"] == "t1"
    assert record["signed_sha256"] == hashlib.sha256(open(path, "rb").read()).hexdigest()
    os.remove(sig)

    write_p(repo["base"])
    r = sign(rel, clone)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"lineage: {repo['base'][:12]} is an ancestor of origin/main, 1 commit(s) behind the "
                               "tip — a point main reached, so installing it is a roll FORWARD (#0626)\n")
    os.remove(sig)

    write_p(side)
    r = sign(rel, clone)
    assert r.returncode == 1
    assert (f"refusing to sign: {side[:12]} is NOT an ancestor of origin/main — it DIVERGED at {repo['base'][:8]} "
            "with 1 commit(s) of main since and 1 commit(s) main lacks. Publishing this") in r.stderr
    assert not os.path.exists(sig)
    r = sign(rel, clone, "--off-main-ok")
    assert r.returncode == 0, r.stderr
    assert (f"⚠ WAIVED by --off-main-ok: {side[:12]} is NOT an ancestor of origin/main. It diverged at "
            f"{repo['base'][:8]} with 1 commit(s) of main since and 1 commit(s) main lacks.") in r.stderr
    assert os.path.exists(sig)

    # A depth-1 checkout has no main to compare against: it warns and signs.
    depth1 = repo["depth1"]
    with open(os.path.join(depth1, "latest.json"), "w") as f:
        f.write(json.dumps(manifest(tip)))
    r = sign(rel, depth1)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith(f"⚠ lineage UNCHECKED for {tip[:12]}: origin/main is not a ref in this repository "
                               "(actions/checkout defaults to fetch-depth: 1")
    assert f"git merge-base --is-ancestor {tip} origin/main" in r.stderr
    assert os.path.exists(os.path.join(depth1, "latest.json.sig"))

    # Text from the file is never an option to git, and never drives the terminal.
    with open(path, "w") as f:
        f.write(json.dumps(manifest("--output=/tmp/x\x1b[2J")))
    r = sign(rel, clone)
    assert r.returncode == 0, r.stderr
    assert "the pinned commit is not an object in this repository" in r.stderr and "\x1b" not in r.stderr


@pytest.mark.parametrize("doc,flags,verdict", [
    (manifest("c", rollout={"percent": 0, "salt": "x"}), (),
     "refusing to sign: this manifest sets `rollout.percent` to 0 — absent or zero reaches NO machine"),
    (manifest("c", rollout={"percent": 0, "salt": "x", "include": {"machines": ["m1"]}}), (), None),
    ({k: v for k, v in manifest("c").items() if k != "rollout"}, (),
     "refusing to sign: this manifest has no `rollout` block — "),
    # Only the rollout refusal is waived: the lineage check still runs (and warns outside a checkout).
    (manifest("c", rollout={"percent": 0}), ("--allow-no-rollout",), None),
    (manifest("c", targets={}), (), "refusing to sign: latest.json names no targets"),
    # A machine reads an undated manifest as the oldest catalog, which its rollback check lets in.
    ({k: v for k, v in manifest("c").items() if k != "published_at"}, (),
     "refusing to sign: latest.json has no `published_at` — an undated manifest passes every machine's rollback "
     "check and can be replayed for ever"),
    (manifest("c", published_at="2026-12-01 00:00:00"), (), "refusing to sign: latest.json has no `published_at`"),
    # A machine that accepted a far-future date would refuse every later genuine manifest as older.
    (manifest("c", published_at="2999-01-01T00:00:00Z"), (),
     "refusing to sign: latest.json is dated `published_at` 2999-01-01T00:00:00Z, more than a day ahead of this "
     "computer's clock ("),
    (manifest("c", published_at=AN_HOUR_AHEAD), (), None),
    ({"published_at": "2999-01-01T00:00:00Z", "artifacts": {"keplard-linux-amd64": {"sha256": "a" * 64, "size": 10}}},
     (), "refusing to sign: latest.json is dated `published_at` 2999-01-01T00:00:00Z"),
    (manifest("c", targets={TRIPLE: {"archive": "a"}}), (),
     "refusing to sign: latest.json is not a release manifest (missing member `sha256` in struct TargetEntry)"),
    (dict(manifest("c"), artifacts={}), (), "latest.json has BOTH a `targets` and an `artifacts` map, so which"),
    ({"artifacts": {"keplard-linux-amd64": {"sha256": "AB" * 32, "size": 10}}}, (),
     "refusing to sign latest.json: artifact keplard-linux-amd64 has " + "AB" * 32 + " where a sha256 belongs — "),
    ({"artifacts": {}}, (), "refusing to sign latest.json: it names NO artifacts — "),
], ids=["percent-0", "include-list", "no-rollout", "allow-no-rollout", "no-targets", "undated", "unreadable-date",
        "far-future", "hour-ahead", "keplard-far-future",
        "bad-target", "both-maps",
        "keplard-upper-hex", "keplard-empty"])
def test_document_checks_come_before_the_key(rel, doc, flags, verdict):  # noqa: F811
    write(rel.dir / "latest.json", doc)
    # No --key at all: a refused document never gets as far as asking for one.
    r = rel.run_tk("release", "sign-manifest", "latest.json", "--id", "t1", *flags)
    assert r.returncode == 1
    if verdict:
        assert verdict in r.stderr
    else:
        assert "error: --key <file> is required" in r.stderr
        assert "lineage UNCHECKED for c: this is not a git repository" in r.stderr
        assert sign(rel, rel.dir, *flags).returncode == 0
    assert os.path.exists(rel.dir / "latest.json.sig") == (verdict is None)


def test_keplard_manifest_signed_and_verified_with_its_pins(rel):  # noqa: F811
    digest = hashlib.sha256(b"keplard").hexdigest()
    write(rel.dir / "keplard-manifest.json",
          {"version": "2.1.0", "commit": "0123456789abcdef0123", "artifacts": {
              "keplard-linux-amd64": {"sha256": digest, "size": 4096}, "keplard-darwin-arm64": {"sha256": digest,
                                                                                              "size": 4000}}})
    r = sign(rel, rel.dir, "--out", "k.sig", name="keplard-manifest.json")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("signed keplard manifest keplard-manifest.json (2 artifact(s), version 2.1.0, commit "
                        "0123456789ab) → k.sig\n"
                        f"  keplard-darwin-arm64         {digest[:16]} (4000 bytes)\n"
                        f"  keplard-linux-amd64          {digest[:16]} (4096 bytes)\n"
                        "Publish BOTH: keplard-manifest.json unchanged, and k.sig beside it.\n")
    v = rel.run_tk("release", "verify-manifest", "keplard-manifest.json", "k.sig")
    assert v.returncode == 0, v.stderr
    assert v.stdout.startswith("✓ keplard manifest verified against pinned key(s) t1 — version 2.1.0 (2 artifact(s), "
                               "published ?)\n  manifest sha256 ")
    assert f"  keplard-linux-amd64          {digest[:16]} (4096 bytes)\n" in v.stdout

    with open(rel.dir / "keplard-manifest.json", "a") as f:
        f.write(" ")
    v = rel.run_tk("release", "verify-manifest", "keplard-manifest.json", "k.sig")
    assert v.returncode == 1
    assert ("✗ keplard manifest at keplard-manifest.json does NOT verify: catalog signature does not verify — "
            "refusing it\nmanifest sha256 ") in v.stderr
    assert "If those two digests differ the pair is about DIFFERENT BYTES" in v.stderr


def test_verify_manifest_answers_as_a_machine_would(rel, standin, tmp_path):  # noqa: F811
    site = tmp_path / "site"
    site.mkdir()
    write(site / "latest.json", manifest("c"))
    assert sign(rel, site).returncode == 0
    served = hashlib.sha256((site / "latest.json").read_bytes()).hexdigest()
    standin.switch(release_dir=str(site))
    url = f"{standin.url}/download/latest.json"

    r = rel.run_tk("release", "verify-manifest", url)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("✓ manifest verified against pinned key(s) t1 — connector 0.3.0 (1 target(s), published "
                        "2026-12-01T00:00:00Z)\n"
                        f"  manifest sha256 {served}\n"
                        f"  {TRIPLE:<28} tarn-0.3.0-linux.tgz (1234 bytes)\n")

    standin.switch(tamper=True)
    r = rel.run_tk("release", "verify-manifest", url)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0] == f"error: ✗ {url} does NOT verify against t1: catalog signature does not verify — refusing it"
    assert re.fullmatch(r"  the manifest served is sha256 [0-9a-f]{64}", lines[1]) and served not in lines[1]
    assert lines[2] == f"  the signature covers    sha256 {served}"
    assert lines[3].startswith("  → these are DIFFERENT bytes. The manifest was republished without being re-signed")

    standin.switch(tamper=False, release_status={"latest.json.sig": 404})
    r = rel.run_tk("release", "verify-manifest", url)
    assert r.returncode == 1
    assert (f"no detached signature at {url}.sig (catalog fetch failed: HTTP 404) — a manifest alone is "
            "unverifiable") in r.stderr

    # A correctly signed document with both maps is not accepted as either.
    both = site / "both.json"
    write(both, dict(manifest("c"), artifacts={}))
    write(site / "both.json.sig", openssl_sig(rel, both))
    r = rel.run_tk("release", "verify-manifest", str(both))
    assert r.returncode == 1
    assert r.stderr.startswith(f"error: ✗ {both} does NOT verify against t1: malformed catalog: {both} has BOTH a "
                               "`targets` and an `artifacts` map")

    standin.switch(release_status={})
    r = rel.run("release", "verify-manifest", url)
    assert r.returncode == 1
    assert r.stderr == (f"error: this build pins NO release keys, so it cannot verify {url} — it would reject every "
                        "manifest, including a correct one.\n"
                        "Rebuild with TARN_CATALOG_KEYS set (see tools/build-release-targets.sh).\n")


def test_recall_writes_one_entry_into_a_copy(rel):  # noqa: F811
    write(rel.dir / "latest.json", manifest("c", recalls=[{"component": "keplard", "version": "0.3.0",
                                                            "reason": "other"}]))
    before = (rel.dir / "latest.json").read_bytes()
    r = rel.run_tk("release", "recall", "latest.json", "--version", "0.3.0", "--reason", "bad")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "· 0.3.0 is the version this manifest currently OFFERS — recalling it stops further adoption.\n"
        "· ⚠ NO --to GIVEN: this stops further adoption but moves nobody back. A machine already on the bad build "
        "STAYS on it. Pass --to <version> to roll them off it.\n"
        "· component: connector\n\n"
        "wrote latest.json.recalled\n"
        "NOT SIGNED YET — nothing changes until it is. Next:\n"
        "  tarn release sign-manifest latest.json.recalled --key <file> --id <key-id>\n"
        "  then publish, then confirm with: tarn release show <url>\n")
    r = rel.run_tk("release", "recall", "latest.json.recalled", "--version", "0.3.0", "--reason", "worse", "--to",
                   "0.2.9", "--out", "again.json")
    assert r.returncode == 0, r.stderr
    assert "· machines on 0.3.0 will be moved to 0.2.9.\n" in r.stdout
    doc = json.load(open(rel.dir / "again.json"))
    assert doc["recalls"] == [{"component": "keplard", "version": "0.3.0", "reason": "other"},
                              {"component": "connector", "version": "0.3.0", "reason": "worse", "target": "0.2.9"}]
    assert list(doc)[:5] == ["version", "commit", "published_at", "targets", "rollout"]
    assert (rel.dir / "latest.json").read_bytes() == before

    r = rel.run_tk("release", "recall", "latest.json", "--version", "0.2.0", "--reason", "old", "--out", "o.json")
    assert "· 0.2.0 is NOT the version this manifest offers (0.3.0) — the recall is a backstop" in r.stdout
    assert rel.run_tk("release", "recall", "latest.json", "--reason", "x").stderr == (
        "error: --version <the build being pulled> is required\n")
    # The first word not beginning with "--" is the manifest, whatever stands before it.
    r = rel.run_tk("release", "recall", "--version", "1.2.3", "latest.json", "--reason", "x")
    assert r.returncode == 1 and "1.2.3: No such file or directory" in r.stderr
