"""`tarn scp` at and past the size limit against a real daemon (machine `box` of ws-1): a copy of
exactly the limit both ways, one byte more refused on each side, a missing file and a hostile remote
path that runs nothing."""

import os
import subprocess

from conftest import TARN
from test_hosts import world  # noqa: F401  (fixture)
from test_machine import daemons  # noqa: F401  (fixture)
from test_scp import LIMIT, scp
from test_ssh import runs


def test_the_limit_missing_files_and_a_hostile_path(world, standin, tmp_path):
    client, _ = world
    remote = tmp_path / "remote"
    remote.mkdir()
    (tmp_path / "cap.bin").write_bytes(os.urandom(LIMIT))
    up = scp(client, "cap.bin", f"box:{remote}/", cwd=tmp_path)
    assert up.returncode == 0, up.stderr
    os.mkdir(tmp_path / "back")
    down = scp(client, f"box:{remote}/cap.bin", "back/", cwd=tmp_path)
    assert down.returncode == 0, down.stderr
    assert (tmp_path / "back" / "cap.bin").read_bytes() == (tmp_path / "cap.bin").read_bytes()

    with open(tmp_path / "cap.bin", "ab") as f:
        f.write(b"x")
    standin.reset()
    up = scp(client, "cap.bin", "box:/tmp/", cwd=tmp_path)
    assert up.returncode == 1
    assert "cap.bin is 33554433 bytes, over the 33554432-byte limit for one copy" in up.stderr
    assert runs(standin, "tarnkit-machine-box") == []
    os.rename(tmp_path / "cap.bin", remote / "big.bin")
    down = scp(client, f"box:{remote}/big.bin", ".", cwd=tmp_path)
    assert down.returncode == 65
    assert f"tarn scp: {remote}/big.bin is 33554433 bytes, over the 33554432-byte cap" in down.stderr
    assert not (tmp_path / "big.bin").exists()

    missing = scp(client, f"box:{remote}/missing", ".", cwd=tmp_path)
    assert (missing.returncode, missing.stderr) == (66, f"tarn scp: no such file: {remote}/missing\n")

    hostile = f'{remote}/a"b$(touch {remote}/pwned)`touch {remote}/pwned2`'
    r = scp(client, f"box:{hostile}", ".", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (66, f"tarn scp: no such file: {hostile}\n")
    assert sorted(os.listdir(remote)) == ["big.bin", "cap.bin"]


def peak_mib(client, *args, cwd):
    """The peak resident size of one tarn run, in MiB, with the sanitizer's quarantine off (freed
    memory then counts as freed)."""
    env = dict(client.env)
    quiet = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    env["ASAN_OPTIONS"] = f"{env['ASAN_OPTIONS']}:{quiet}" if env.get("ASAN_OPTIONS") else quiet
    p = subprocess.Popen([TARN, *args], env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    assert p.returncode == 0, args
    return usage.ru_maxrss / 1024


def test_a_download_is_never_held_whole(world, tmp_path):
    client, _ = world
    data = os.urandom(LIMIT)
    (tmp_path / "cap.bin").write_bytes(data)
    base = peak_mib(client, "--version", cwd=tmp_path)
    got = peak_mib(client, "scp", f"box:{tmp_path}/cap.bin", "got.bin", cwd=tmp_path)
    # Decoded into its part file as it arrives: far less than the file itself on top of the program.
    assert got - base < 16, (base, got)
    assert (tmp_path / "got.bin").read_bytes() == data


def test_a_host_that_sends_past_the_limit_is_not_followed(world, tmp_path):
    client, gpu = world
    # A host whose `wc` says every file is one byte: its script no longer refuses the large one.
    bare = tmp_path / "bin"
    bare.mkdir()
    for tool in ("base64", "cut", "awk", "cat", "mkdir", "dirname", "rm", "mv", "sha256sum"):
        os.symlink(subprocess.check_output(["/usr/bin/which", tool], text=True).strip(), bare / tool)
    (bare / "wc").write_text("#!/bin/sh\necho 1\n")
    (bare / "wc").chmod(0o755)
    (tmp_path / "gpu").mkdir()
    gpu(exec_ledger=True, scratch=str(tmp_path / "gpu"), env={"PATH": str(bare)})
    (tmp_path / "gpu" / "big.bin").write_bytes(os.urandom(LIMIT + 1))

    r = scp(client, f"gpu:{tmp_path}/gpu/big.bin", "got.bin", cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    assert f"sent more than the {LIMIT}-byte limit for one copy — refused, nothing kept" in r.stderr
    assert not [n for n in os.listdir(tmp_path) if n.startswith("got.bin")]
