"""`tarn scp` uploads into a folder every account can change (mode 777, no sticky bit) while another
account, made for the test, races them there: it moves the part files away, plants links at their
names and renames files of its own and of root's to them. Every byte goes only to the file named, or
the upload fails; no other file changes. A host without perl refuses such a folder outright."""

import os
import shutil
import subprocess
import tempfile
import time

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


# The other account's loop where it can create names but not move root's (a sticky folder): it reads
# whatever it can open, moves away and replaces with links (to root's file, or to a FIFO of its own)
# every part folder it sees, and plants links at the part names of the odd-numbered uploads before
# they start. What it read goes to its own file.
STICKY_RACER = r"""
import os, sys
folder, prefix, mine, victim, stop, count = sys.argv[1:6] + [int(sys.argv[6])]
fifo = os.path.join(mine, "fifo")
os.mkfifo(fifo)
seen = open(os.path.join(mine, "seen"), "ab")
def read(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            seen.write(os.read(fd, 1 << 20))
        finally:
            os.close(fd)
    except OSError:
        pass
for i in range(1, count, 2):
    try:
        os.symlink(fifo if i % 4 == 1 else victim, os.path.join(folder, f"{prefix}f{i}.tarn-part"))
    except OSError:
        pass
open(os.path.join(mine, "ready"), "w").close()
n = 0
while not os.path.exists(stop):
    n += 1
    try:
        names = [v for v in os.listdir(folder) if v.startswith(prefix)]
    except OSError:
        continue
    for name in names:
        path = os.path.join(folder, name)
        read(path)
        try:
            for inner in os.listdir(path):
                read(os.path.join(path, inner, "part"))
        except OSError:
            pass
        if name.endswith(".tarn-part") and not os.path.islink(path):
            try:
                os.rename(path, os.path.join(folder, f"{prefix}moved-{n}"))
            except OSError:
                pass
            try:
                os.symlink(victim if n % 2 else fifo, path)
            except OSError:
                pass
"""


def state(*paths):
    """Mode, owner, size and bytes of every file at or in `paths` (links as their target text)."""
    out = {}
    for p in paths:
        entries = [p] if not os.path.isdir(p) or os.path.islink(p) else [os.path.join(p, n) for n in os.listdir(p)]
        for e in entries:
            st = os.lstat(e)
            if os.path.islink(e):
                out[e] = ("link", os.readlink(e))
            elif os.path.isfile(e):
                with open(e, "rb") as f:
                    out[e] = (st.st_mode, st.st_uid, f.read())
    return out


@pytest.mark.parametrize("place", ["group 1775", "/tmp, protected_symlinks=0", "/tmp, protected_symlinks=1"])
def test_a_racing_account_changes_nothing_on_a_host_without_perl(world, tmp_path, other_account, place):
    client, gpu = world
    uid, gid = other_account
    host_without_perl(gpu, tmp_path)
    mine = tempfile.mkdtemp(prefix="tarn-scp-theirs-")  # the other account's own folder
    os.chown(mine, uid, gid)
    beside = tempfile.mkdtemp(prefix="tarn-scp-beside-")
    os.chmod(beside, 0o755)
    victim = os.path.join(beside, "victim")
    with open(victim, "wb") as f:
        f.write(b"root's own, outside")
    os.chmod(victim, 0o600)
    prefix = f"tarn-race-{os.getpid()}-"
    links = "/proc/sys/fs/protected_symlinks"
    kept = open(links).read().strip()
    if place == "group 1775":
        folder = tempfile.mkdtemp(prefix="tarn-scp-group-")
        os.chown(folder, 0, gid)
        os.chmod(folder, 0o1775)
    else:
        folder = "/tmp"
        with open(links, "w") as f:
            f.write(place[-1])
    count = 12
    targets = [os.path.join(folder, f"{prefix}f{i}") for i in range(count)]
    try:
        # Every target is root's 0600 file already: what lands keeps that, so the other account may
        # read nothing of it, before or after.
        for t in targets + [os.path.join(folder, f"{prefix}quiet")]:
            with open(t, "wb") as f:
                f.write(b"old")
            os.chmod(t, 0o600)
        os.chown(os.path.join(folder, f"{prefix}quiet"), 4242, 4343)
        data = os.urandom(3 * 65536 + 100)
        (tmp_path / "up.bin").write_bytes(data)
        # With no one racing, an upload into the folder lands, keeping the owner and mode it replaced.
        r = scp(client, "up.bin", f"gpu:{folder}/{prefix}quiet", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        st = os.stat(os.path.join(folder, f"{prefix}quiet"))
        assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o600, 4242, 4343)

        before = state(beside)
        stop = os.path.join(mine, "stop")
        racer = subprocess.Popen(["/usr/bin/python3", "-c", STICKY_RACER, folder, prefix, mine, victim, stop,
                                  str(count)], preexec_fn=as_account(uid, gid), cwd="/")
        outcomes = []
        try:
            # Its links stand at the odd uploads' part names before the first upload starts.
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(mine, "ready")):
                assert racer.poll() is None and time.monotonic() < deadline, "the racing account never got ready"
                time.sleep(0.01)
            for t in targets:
                r = scp(client, "up.bin", f"gpu:{t}", cwd=tmp_path)
                outcomes.append((t, r.returncode, r.stderr))
        finally:
            open(stop, "w").close()
            racer.wait(timeout=60)
        landed = 0
        for t, rc, err in outcomes:
            with open(t, "rb") as f:
                got = f.read()
            st = os.lstat(t)
            assert (st.st_mode & 0o7777, st.st_uid) == (0o600, 0), t
            if rc == 0:
                landed += 1
                assert got == data, (t, err)
            else:
                # Refused, saying why, and the old file untouched.
                assert "tarn scp: " in err and got == b"old", (t, err)
        assert landed > 0, outcomes
        assert state(beside) == before
        with open(os.path.join(mine, "seen"), "rb") as f:
            seen = f.read()
        assert all(data[k:k + 64] not in seen for k in range(0, len(data) - 64, 4096))
        # The other account's own names hold only what it made.
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if name.startswith(prefix) and os.lstat(path).st_uid == uid:
                assert os.path.islink(path) or os.path.isdir(path), path
    finally:
        with open(links, "w") as f:
            f.write(kept)
        for name in os.listdir(folder):
            if name.startswith(prefix):
                path = os.path.join(folder, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.unlink(path)
        if folder != "/tmp":
            shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(mine, ignore_errors=True)
        shutil.rmtree(beside, ignore_errors=True)


# Waits for the first part folder in `sub`, then moves `sub` away and links `sub` to its own folder.
SWAPPER = r"""
import os, sys, time
parent, theirs, stop = sys.argv[1:4]
sub = os.path.join(parent, "sub")
while not os.path.exists(stop):
    try:
        if any(n.endswith(".tarn-part") for n in os.listdir(sub)):
            os.rename(sub, os.path.join(parent, "sub-away"))
            os.symlink(theirs, sub)
            break
    except OSError:
        pass
"""


def test_perls_writer_is_not_led_into_another_accounts_folder(world, tmp_path, other_account):
    client, _ = world
    uid, gid = other_account
    parent = tempfile.mkdtemp(prefix="tarn-scp-777-")
    theirs = tempfile.mkdtemp(prefix="tarn-scp-theirs-")
    try:
        os.chmod(parent, 0o777)
        os.chown(theirs, uid, gid)
        os.mkdir(os.path.join(parent, "sub"), 0o755)
        data = os.urandom(40 * 65536)
        (tmp_path / "big").write_bytes(data)
        stop = os.path.join(theirs, "stop")
        swapper = subprocess.Popen(["/usr/bin/python3", "-c", SWAPPER, parent, theirs, stop],
                                   preexec_fn=as_account(uid, gid), cwd="/")
        try:
            r = scp(client, "big", f"box:{parent}/sub/f", cwd=tmp_path)
        finally:
            open(stop, "w").close()
            swapper.wait(timeout=60)
        assert os.path.islink(os.path.join(parent, "sub")), "the swap did not happen during the upload"
        assert r.returncode == 1, r.stderr
        assert "tarn scp: " in r.stderr and "upload failed on chunk" in r.stderr, r.stderr
        assert sorted(os.listdir(theirs)) == ["stop"]

        # A link of root's in a folder only root can change is followed, into a shared folder too.
        os.symlink(parent, os.path.join(tmp_path, "via"))
        (tmp_path / "small").write_bytes(b"small")
        r = scp(client, "small", f"box:{tmp_path}/via/g", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert open(os.path.join(parent, "g"), "rb").read() == b"small"
    finally:
        shutil.rmtree(parent, ignore_errors=True)
        shutil.rmtree(theirs, ignore_errors=True)


def test_an_upload_through_a_system_link_lands(world, tmp_path):
    client, _ = world
    assert os.path.islink("/var/run") and os.lstat("/var/run").st_uid == 0
    (tmp_path / "f").write_bytes(b"through /var/run")
    name = f"tarn-scp-{os.getpid()}"
    try:
        r = scp(client, "f", f"box:/var/run/{name}", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert open(os.path.join("/run", name), "rb").read() == b"through /var/run"
    finally:
        if os.path.exists(os.path.join("/run", name)):
            os.unlink(os.path.join("/run", name))


@pytest.mark.parametrize("shared", [False, True], ids=["root's own folder", "a folder every account can change"])
def test_two_uploads_to_one_path_at_once(world, tmp_path, shared):
    client, _ = world
    folder = tmp_path / "to"
    folder.mkdir()
    if shared:
        os.chmod(folder, 0o777)
    ours = {n: os.urandom(3 * 65536 + n) for n in (1, 2)}
    for n, body in ours.items():
        (tmp_path / f"u{n}").write_bytes(body)
    for round_ in range(20):
        runs = [subprocess.Popen([TARN, "scp", f"u{n}", f"box:{folder}/t"], env=client.env, cwd=tmp_path,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for n in ours]
        results = [(p.wait(timeout=300), p.stdout.read(), p.stderr.read()) for p in runs]
        for p in runs:
            p.stdout.close()
            p.stderr.close()
        assert (folder / "t").exists() and (folder / "t").read_bytes() in ours.values(), (round_, results)
        assert any(rc == 0 for rc, _, _ in results), (round_, results)
        for rc, _, err in results:
            # The one that lost was told why.
            assert rc == 0 or "took its part file" in err or "is in the way" in err, (round_, err)
        assert sorted(os.listdir(folder)) == ["t"], (round_, results)
        (folder / "t").unlink()
