"""`tarn release`: keys, signed catalogs and emergency directives, checked on the real binaries.

`tarn` is the default build (it pins no key); `tarn-testkeys` is the same program linked with the
fixture keys of tests/fixtures/keys pinned (release key t1, emergency key e1)."""
import base64
import http.server
import json
import os
import re
import shutil
import subprocess
import threading

import pytest

from conftest import TARN, Tarn

TESTKEYS = os.path.join(os.path.dirname(TARN), "tarn-testkeys")
KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "keys")
CATALOG = {
    "catalog_version": 7,
    "valid_until": "2099-01-01T00:00:00Z",
    "channels": {"stable": {"connector": "0.3.0"}},
    "releases": [{"component": "connector", "version": "0.3.0"}],
}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


@pytest.fixture
def rel(tmp_path):
    """A Tarn for each binary, a working directory outside any checkout, and the fixture keys."""
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    keys = tmp_path / "keys"
    shutil.copytree(KEYS, keys)

    class Rel:
        pass

    r = Rel()
    r.dir, r.keys = work, keys
    r.tarn = Tarn(home)
    r.tk = Tarn(home)

    def run_tk(*args, **kw):
        e = dict(r.tk.env)
        return subprocess.run([TESTKEYS, *args], env=e, cwd=kw.get("cwd", work), capture_output=True, text=True,
                              timeout=60)

    r.run = lambda *a, **kw: r.tarn.run(*a, cwd=kw.pop("cwd", work), **kw)
    r.run_tk = run_tk
    return r


def write_catalog(path, doc):
    path.write_text(json.dumps(doc))


def sign(rel, src="cat.json", out="cat.env", key="t1", kid="t1"):
    return rel.run("release", "sign", src, "--key", str(rel.keys / f"{key}.key"), "--id", kid, "--out", out)


def test_keygen_writes_once_and_never_inside_a_checkout(rel):
    key = rel.dir / "rel.key"
    r = rel.run("release", "keygen", "--id", "t1", "--out", str(key))
    assert r.returncode == 0, r.stderr
    assert f"private key → {key} (mode 600 — keep it off the MACHINES)" in r.stdout
    assert re.search(r"^  TARN_CATALOG_KEYS=t1:[0-9a-f]{64} .*# release key$", r.stdout, re.M)
    assert re.search(r"^  TARN_EMERGENCY_KEYS=t1:[0-9a-f]{64} .*# emergency key$", r.stdout, re.M)
    st = os.stat(key)
    assert (st.st_mode & 0o777, st.st_size) == (0o600, 83)
    before = key.read_bytes()
    # The pin printed is the key written: the last 32 bytes of the document.
    assert f"t1:{before[51:].hex()} " in r.stdout

    again = rel.run("release", "keygen", "--id", "t1", "--out", str(key))
    assert again.returncode == 1
    assert f"{key} already exists — refusing to overwrite a signing key." in again.stderr
    assert key.read_bytes() == before

    repo = rel.dir / "repo"
    (repo / "sub").mkdir(parents=True)
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    inside = rel.run("release", "keygen", "--id", "t1", "--out", "k.key", cwd=repo / "sub")
    assert inside.returncode == 1
    assert f"refusing to write a signing key inside the git repository at {os.path.realpath(repo)} — " in inside.stderr
    assert not (repo / "sub" / "k.key").exists()

    # Without --out the key is printed once as base64, and a signer reads that form too.
    printed = rel.run("release", "keygen", "--id", "t2")
    text_key = printed.stdout.splitlines()[1]
    assert len(base64.b64decode(text_key)) == 83
    (rel.dir / "t2.b64").write_text(text_key + "\n")
    write_catalog(rel.dir / "cat.json", CATALOG)
    r = rel.run("release", "sign", "cat.json", "--key", "t2.b64", "--id", "t2")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["key_id"] == "t2"


def test_signed_catalog_verifies_only_as_signed(rel):
    write_catalog(rel.dir / "cat.json", CATALOG)
    r = sign(rel)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "signed catalog → cat.env\n"
    v = rel.run_tk("release", "verify", "cat.env")
    assert v.returncode == 0, v.stderr
    assert v.stdout == ("✓ catalog v7 verified — 1 release(s), 0 recall(s), valid until 2099-01-01T00:00:00Z\n"
                        "  stable   connector 0.3.0\n")

    env = json.loads((rel.dir / "cat.env").read_text())
    payload = unb64url(env["payload"]).replace(b"0.3.0", b"0.3.1")
    (rel.dir / "tampered.env").write_text(json.dumps(dict(env, payload=b64url(payload))))
    t = rel.run_tk("release", "verify", "tampered.env")
    assert (t.returncode, t.stderr) == (1, "error: catalog signature does not verify — refusing it\n")

    # A padded payload is not the bytes that were signed: refused before any key is tried.
    (rel.dir / "padded.env").write_text(json.dumps(dict(env, payload=env["payload"] + "=")))
    p = rel.run_tk("release", "verify", "padded.env")
    assert p.returncode == 1
    assert p.stderr.startswith("error: malformed catalog: payload is not base64url: ")

    keyless = rel.run("release", "verify", "cat.env")
    assert keyless.returncode == 1
    assert keyless.stderr.startswith("error: this build trusts no release key (TARN_CATALOG_KEYS was empty at build "
                                     "time), ")

    # `show` decodes without judging, even under a key nobody pins.
    sign(rel, key="e1", kid="someone", out="other.env")
    s = rel.run("release", "show", "other.env")
    assert s.returncode == 0, s.stderr
    assert s.stdout.startswith("key_id:    someone\nsignature: ed25519:")
    assert "--- payload ---\n{\n  \"catalog_version\": 7," in s.stdout


@pytest.mark.parametrize("doc, signs, verdict", [
    ({k: v for k, v in CATALOG.items() if k != "valid_until"}, False,
     "refusing to sign: malformed catalog: missing valid_until (the staleness defence)"),
    (dict(CATALOG, valid_until="2000-01-01T00:00:00Z"), True,
     "catalog expired at 2000-01-01T00:00:00Z — cannot check for updates"),
])
def test_catalog_defences(rel, doc, signs, verdict):
    write_catalog(rel.dir / "cat.json", doc)
    r = sign(rel)
    if not signs:
        assert (r.returncode, r.stderr) == (1, f"error: {verdict}\n")
        assert not (rel.dir / "cat.env").exists()
        return
    assert r.returncode == 0, r.stderr
    v = rel.run_tk("release", "verify", "cat.env")
    assert v.returncode == 1
    assert v.stderr.startswith(f"error: {verdict}")


def test_signatures_interoperate_with_openssl(rel):
    seed_and_public = (rel.keys / "t1.key").read_bytes()
    seed, public = seed_and_public[16:48], seed_and_public[51:]
    (rel.dir / "pub.der").write_bytes(bytes.fromhex("302a300506032b6570032100") + public)
    (rel.dir / "priv.der").write_bytes(bytes.fromhex("302e020100300506032b657004220420") + seed)

    write_catalog(rel.dir / "cat.json", CATALOG)
    assert sign(rel).returncode == 0
    env = json.loads((rel.dir / "cat.env").read_text())
    (rel.dir / "payload").write_bytes(unb64url(env["payload"]))
    (rel.dir / "sig").write_bytes(unb64url(env["signature"][len("ed25519:"):]))
    ok = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey", "pub.der",
                         "-in", "payload", "-sigfile", "sig"], cwd=rel.dir, capture_output=True, text=True)
    assert ok.returncode == 0, ok.stdout + ok.stderr

    (rel.dir / "payload2").write_bytes(json.dumps(dict(CATALOG, catalog_version=8)).encode())
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", "priv.der",
                    "-in", "payload2", "-out", "sig2"], cwd=rel.dir, check=True, capture_output=True)
    foreign = {"payload": b64url((rel.dir / "payload2").read_bytes()), "key_id": "t1",
               "signature": "ed25519:" + b64url((rel.dir / "sig2").read_bytes())}
    (rel.dir / "foreign.env").write_text(json.dumps(foreign))
    v = rel.run_tk("release", "verify", "foreign.env")
    assert v.returncode == 0, v.stderr
    assert v.stdout.startswith("✓ catalog v8 verified")


def test_emergency_directive(rel):
    base = ["release", "emergency", "--component", "connector", "--version", "1.2.3", "--reason", "fix"]
    e1 = ["--key", str(rel.keys / "e1.key"), "--id", "e1"]
    capped = rel.run(*base, *e1, "--expires-in", "73")
    assert (capped.returncode, capped.stderr) == (1, "error: --expires-in must be between 1 and 72 hours (the hard cap)\n")

    r = rel.run(*base, *e1, "--expires-in", "48h", "--out", "d.json")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "emergency directive → d.json\n"
    assert "\n⚠ This directive OVERRIDES each machine's own update policy for connector 1.2.3,\n  for 48h — " in r.stderr
    inner = json.loads(unb64url(json.loads((rel.dir / "d.json").read_text())["payload"]))["emergency"]
    assert list(inner) == ["component", "version", "reason", "issued_at", "expires_at", "issued_by"]

    v = rel.run_tk("release", "verify", "d.json", "--emergency")
    assert v.returncode == 0, v.stderr
    assert v.stdout == (f"✓ emergency directive verified: connector 1.2.3 — fix "
                        f"(issued by unknown, expires {inner['expires_at']})\n")

    # The same directive under the release key: emergency keys are a set of their own.
    wrong = rel.run(*base, "--key", str(rel.keys / "t1.key"), "--id", "t1")
    assert wrong.returncode == 0, wrong.stderr
    (rel.dir / "t.json").write_text(wrong.stdout)
    w = rel.run_tk("release", "verify", "t.json", "--emergency")
    assert (w.returncode, w.stderr) == (1, "error: catalog is signed by key_id t1, which this build does not pin "
                                           "(unshipped key rotation, or a forgery)\n")


class _Refuse(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(500)
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test_sources_and_words(rel):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Refuse)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        r = rel.run("release", "show", f"http://127.0.0.1:{server.server_address[1]}/x")
    finally:
        server.shutdown()
    assert (r.returncode, r.stderr) == (1, "error: catalog fetch failed: HTTP 500\n")

    frob = rel.run("release", "frob")
    assert frob.returncode == 1
    assert frob.stderr.startswith("Unknown release command: frob\n")
    assert frob.stderr.endswith("error: unknown release command: frob\n")
    assert frob.stdout.startswith("tarn release — publish and inspect the signed update catalog\n")

    bare = rel.run("release")
    assert bare.returncode == 0 and bare.stdout == frob.stdout


def test_show_prints_a_foreign_payload_as_inert_text(rel):
    """`show` reads envelopes from anyone: a payload that is not JSON is printed as text, with
    nothing in it able to drive the terminal."""
    env = {"payload": b64url(b"\x1b]0;owned\x07plain \xff text"), "key_id": "k\x1b[2J", "signature": "ed25519:x"}
    (rel.dir / "odd.env").write_text(json.dumps(env))
    r = rel.run("release", "show", "odd.env")
    assert r.returncode == 0, r.stderr
    assert "\x1b" not in r.stdout and "\x07" not in r.stdout
    assert "plain \ufffd text" in r.stdout.split("--- payload ---\n")[1]
    assert r.stdout.startswith("key_id:    k\\x1b[2J\n")
