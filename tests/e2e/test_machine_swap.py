"""`tarn machine swap` in front of a running daemon: candidates are small scripts printing a chosen
version line (and, asked `self check --json`, the release keys they pin). Every refusal leaves the
daemon's process and binary as they were; a consented swap ends at the self-upgrade step, which
this build does not have."""

import hashlib
import os
import shutil

import pytest

from conftest import TARN, fake_machines
from test_daemon import Daemon, jwt, write_credentials


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, jwt({"sub": "u1", "workspace": "ws-1"}))


@pytest.fixture
def daemon(tarn, tmp_path):
    # The daemon runs a copy of the build: a swap that gets as far as its known-good backup writes
    # it beside the daemon's binary, and that must be this test's folder, not the build's.
    own = tmp_path / "bin" / "tarn"
    own.parent.mkdir()
    shutil.copy2(TARN, own)
    d = Daemon(tarn, tmp_path, binary=str(own))
    yield d
    d.kill()


def candidate(tmp_path, name, version_line, keys=None):
    """A script answering `--version` with `version_line` and `self check --json …` with `keys`."""
    path = tmp_path / name
    anchors = "" if keys is None else f"""if [ "$1" = self ]; then echo '{{"trustedKeys":{keys}}}'; exit 0; fi\n"""
    path.write_text(f"#!/bin/sh\n{anchors}echo '{version_line}'\n")
    path.chmod(0o755)
    return path


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_swap_gate_in_front_of_a_running_daemon(tarn, tmp_path, daemon, standin, fake):
    ping = daemon.call({"cmd": "ping"})
    exe, commit = ping["exe"], ping["commit"]
    before = digest(exe)

    candidate(tmp_path, "bare", "tarn 0.3.1")
    r = tarn.run("machine", "swap", "./bare", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == (f"error: {tmp_path / 'bare'} reports 'tarn 0.3.1', which carries no commit — refusing to "
                        "install a binary the post-swap health gate could not identify\n")

    candidate(tmp_path, "same", f"tarn 9.9.9 ({commit})")
    r = tarn.run("machine", "swap", str(tmp_path / "same"))
    assert (r.returncode, r.stdout) == (0, f"the daemon is already serving {commit[:12]} — nothing to swap\n"), r.stderr

    # Reached through a link and a relative path: the consent names the file itself. The line is
    # the one this program prints, whose "version:" label is not the version.
    cand = candidate(tmp_path, "cand", "tarn version: 0.4.0 (0123456789abcdef)", keys='["k1"]')
    os.symlink(cand, tmp_path / "link")
    r = tarn.run("machine", "swap", "link", "--allow-downgrade", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == "[swap] candidate trusts release key(s): k1\n"
    err = r.stderr
    assert err.startswith(f"error: NOTHING HAS BEEN SWAPPED — this would replace {exe} and RESTART this computer's "
                          f"daemon.\n  {ping['version']} ({commit[:12]}) → 0.4.0 (0123456789ab)\n"), err
    assert "\nNo agent session is hosted by it, so the restart stops nothing but the daemon itself.\n" in err
    assert err.endswith(f"\nIf you meant it: tarn machine swap {cand} --yes --allow-downgrade\n"), err

    # The running daemon's binary answers no `self check --json`: its keys are unknown, so an
    # anchorless candidate is only warned about.
    bare_keys = candidate(tmp_path, "nokeys", "tarn 0.4.0 (0123456789abcdef)", keys="[]")
    # On the mesh (its own row present) with no rescue companion to stand up, there is no second
    # connection.
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "u1", "workspace": "ws-1"}))
    fake("m-1")
    r = tarn.run("machine", "swap", str(bare_keys), "--yes", env={"TARNKIT_MACHINE_ID": "m-1"}, timeout=120)
    assert r.returncode == 1
    assert f"[swap] ⚠ {bare_keys} pins no release trust anchor" in r.stderr
    assert "[swap] no live agent session is hosted by the daemon being replaced" in r.stderr
    # A near-empty home gives the preflight nothing to prove, and there is no rescue door: the
    # pipeline refuses before anything stops.
    assert "\nerror: swap ABORTED with nothing changed: refusing to stop the daemon: no second connection" \
        in r.stderr, r.stderr

    after = daemon.call({"cmd": "ping"})
    assert (after["pid"], after["exe"], digest(exe)) == (ping["pid"], exe, before)


def test_swap_without_a_daemon_and_usage(tarn, tmp_path):
    r = tarn.run("machine", "swap")
    assert r.returncode == 1 and r.stderr.startswith(
        "error: usage: tarn machine swap <path-to-tarn-binary> [--yes] [--allow-downgrade]\n")
    r = tarn.run("machine", "swap", "~/nope", env={"HOME": str(tmp_path)})
    assert r.stderr == f"error: no such file: {tmp_path}/nope\n"

    cand = candidate(tmp_path, "cand", "tarn 0.4.0 (0123456789abcdef)")
    r = tarn.run("machine", "swap", str(cand))
    sock = os.path.join(tarn.home, "daemon.sock")
    assert f"[swap] no daemon is answering {sock} — installing to this binary's own path\n" in r.stderr
    assert (f"[swap] no daemon is answering {sock} — using this binary's own build as the rollback anchor, which is "
            "only right if nothing is running\n") in r.stderr
    assert f"[swap] ⚠ could not ask {cand} which release keys it trusts" in r.stderr
    assert "error: NOTHING HAS BEEN SWAPPED — this would replace " in r.stderr


def test_a_daemon_whose_binary_was_replaced_is_refused(tarn, tmp_path, daemon, standin):
    """The daemon's file was renamed over since it started: what is at the path now is not the
    build that runs, so neither an update nor a swap is aimed at it."""
    ping = daemon.call({"cmd": "ping"})
    exe = ping["exe"]
    shutil.copy2(TARN, exe + ".new")
    os.replace(exe + ".new", exe)
    assert daemon.call({"cmd": "ping"})["exe"] == exe + " (deleted)"
    before = digest(exe)
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "u1", "workspace": "ws-1"}))
    cand = candidate(tmp_path, "cand", "tarn 0.4.0 (0123456789abcdef)")
    refusal = (f"error: the daemon runs {exe}, which was replaced on disk since it started — restart the daemon, "
               "then upgrade\n")
    for argv in (("machine", "swap", str(cand), "--yes"), ("update", "--yes")):
        r = tarn.run(*argv, timeout=120)
        assert (r.returncode, r.stderr) == (1, refusal), (argv, r.stderr)
    after = daemon.call({"cmd": "ping"})
    assert (after["pid"], digest(exe)) == (ping["pid"], before)
    assert sorted(os.listdir(os.path.dirname(exe))) == ["tarn"]
    assert not os.path.exists(os.path.join(tarn.home, "upgrade-intent"))
