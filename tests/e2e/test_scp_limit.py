"""`tarn scp` at and past the size limit against a real daemon (machine `box` of ws-1): a copy of
exactly the limit both ways, one byte more refused on each side, a missing file and a hostile remote
path that runs nothing."""

import os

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
