"""`tarn scp` uploads into a folder every account can change (mode 777, no sticky bit) while another
account, made for the test, races them there: it moves the part files away, plants links at their
names and renames files of its own and of root's to them. Every byte goes only to the file named, or
the upload fails; no other file changes. A host without perl refuses such a folder outright."""

import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import TARN
from test_hosts import world  # noqa: F401  (fixture)
from test_machine import daemons  # noqa: F401  (fixture)
from test_scp import host_without_perl, scp

# The other account's loop: each part file it sees is, by turns, moved away and replaced by a link
# to a victim, replaced by a victim renamed to its name, or replaced by a file of its own; the names
# of uploads still to come get links first. It runs until the stop file appears.
RACER = r"""
import os, random, sys
folder, outside, stop, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
rnd = random.Random(7)
n = 0
def victims():
    return [os.path.join(folder, v) for v in os.listdir(folder) if v.startswith("v")] + [outside]
while not os.path.exists(stop):
    n += 1
    try:
        names = os.listdir(folder)
    except OSError:
        continue
    for name in names:
        if not name.endswith(".tarn-part"):
            continue
        part = os.path.join(folder, name)
        n += 1  # every name it makes is new: a rename over one would lose what was there
        try:
            turn = rnd.randrange(3)
            os.rename(part, os.path.join(folder, f"stolen-{n}"))
            if turn == 0:
                os.symlink(rnd.choice(victims()), part)
            elif turn == 1:
                inside = [v for v in victims() if v != outside]
                if inside:
                    os.rename(rnd.choice(inside), part)
            else:
                mine = os.path.join(folder, f"mine-{n}")
                with open(mine, "w") as f:
                    f.write("theirs")
                os.rename(mine, part)
        except OSError:
            pass
    i = rnd.randrange(count)
    try:
        os.symlink(rnd.choice(victims()), os.path.join(folder, f"f{i}.tarn-part"))
    except OSError:
        pass
"""


@pytest.fixture
def other_account():
    """An account of its own, removed after the test; (uid, gid)."""
    if os.geteuid() != 0:
        pytest.skip("another account is made as root")
    name = f"tarn-scp-{os.getpid()}"
    made = subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name],
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    try:
        out = subprocess.run(["id", "-u", name], capture_output=True, text=True, check=True).stdout
        gid = subprocess.run(["id", "-g", name], capture_output=True, text=True, check=True).stdout
        yield int(out), int(gid)
    finally:
        subprocess.run(["userdel", name], capture_output=True)


def as_account(uid, gid):
    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return drop


def contents(*folders):
    """Every regular file there: path → (owner, bytes)."""
    seen = {}
    for folder in folders:
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    seen[path] = (os.lstat(path).st_uid, f.read())
    return seen


def test_a_racing_account_never_gets_a_byte_written_elsewhere(world, tmp_path, other_account):
    client, _ = world
    uid, gid = other_account
    # In the shared temporary folder: pytest's own is closed to every account but root.
    folder = tempfile.mkdtemp(prefix="tarn-scp-shared-")
    beside = tempfile.mkdtemp(prefix="tarn-scp-beside-")
    stop = os.path.join(beside, "stop")  # where the other account can see it
    try:
        os.chmod(folder, 0o777)
        os.chmod(beside, 0o755)
        outside = os.path.join(beside, "victim")
        with open(outside, "wb") as f:
            f.write(b"root's own, outside")
        for k in range(5):
            with open(os.path.join(folder, f"v{k}"), "wb") as f:
                f.write(f"root's own, inside {k}".encode())
        victims = [body for _, body in contents(folder, beside).values()]

        data = os.urandom(3 * 65536 + 100)  # four chunks: three appends to guard
        (tmp_path / "up.bin").write_bytes(data)
        count = 50
        racer = subprocess.Popen(["/usr/bin/python3", "-c", RACER, folder, outside, stop, str(count)],
                                 preexec_fn=as_account(uid, gid), cwd="/")
        outcomes = []
        try:
            for i in range(count):
                r = scp(client, "up.bin", f"box:{folder}/f{i}", cwd=tmp_path)
                outcomes.append((i, r.returncode, r.stderr))
        finally:
            open(stop, "w").close()
            try:
                racer.wait(timeout=60)
            finally:
                if racer.poll() is None:
                    racer.kill()
                    racer.wait()

        for i, rc, err in outcomes:
            target = os.path.join(folder, f"f{i}")
            if rc == 0:
                # A success is the bytes sent, under the name named.
                with open(target, "rb") as f:
                    assert f.read() == data, (i, err)
            else:
                assert ("upload failed on chunk" in err or "could not put the file in place" in err), (i, err)
        # Every file there was is somewhere still, whole and with nothing added, wherever the other
        # account moved it; the files it made hold what it wrote.
        after = contents(folder, beside)
        for body in victims:
            grown = [path for path, (_, b) in after.items() if b != body and b.startswith(body)]
            assert grown == [] and any(b == body for _, b in after.values()), (body, grown)
        for path, (owner, body) in after.items():
            assert owner != uid or body == b"theirs", path
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(beside, ignore_errors=True)


def test_a_host_without_perl_refuses_a_folder_others_can_change(world, tmp_path):
    client, gpu = world
    host_without_perl(gpu, tmp_path)
    (tmp_path / "f").write_bytes(b"payload")
    shared = tmp_path / "shared"
    sticky = tmp_path / "sticky"
    for folder, mode in ((shared, 0o777), (sticky, 0o1777)):
        folder.mkdir()
        os.chmod(folder, mode)
    r = scp(client, "f", f"gpu:{shared}/f", cwd=tmp_path)
    assert r.returncode == 1
    assert (f"tarn scp: {shared} is a folder other accounts can change, and this host has no writer that refuses "
            f"a file they swap in (perl) — upload into a folder of your own") in r.stderr, r.stderr
    assert "upload failed on chunk 1/1 (remote exit 1)" in r.stderr
    assert os.listdir(shared) == []
    # With the sticky bit no other account can move or replace what this one made there.
    r = scp(client, "f", f"gpu:{sticky}/f", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (sticky / "f").read_bytes() == b"payload"
