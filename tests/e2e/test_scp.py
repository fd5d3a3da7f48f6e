"""`tarn scp` against a real daemon (machine `box` of ws-1, its own exec engine) and a fake machine
`gpu` whose shell has no digest tool: verified copies both ways, the refusals that send nothing,
and a download killed while it writes. The size limit, missing files and a hostile remote path are
in test_scp_limit.py (its 32 MiB copies are a file's worth of time on a loaded machine)."""

import hashlib
import os
import signal
import subprocess

from conftest import TARN
from test_hosts import world  # noqa: F401  (fixture)
from test_machine import daemons  # noqa: F401  (fixture)
from test_ssh import runs

LIMIT = 33554432


def scp(client, *args, cwd=None):
    return subprocess.run([TARN, "scp", *args], env=client.env, cwd=cwd, capture_output=True, text=True,
                          timeout=600)


# Every tool the scripts call on a host, less perl (and, with digest=False, less sha256sum).
HOST_TOOLS = ("base64", "wc", "cut", "awk", "cat", "mkdir", "rmdir", "dirname", "rm", "mv", "ls", "id", "stat",
              "chmod", "chown", "readlink")


def host_without_perl(gpu, tmp_path, digest=True):
    """Starts the fake machine `gpu` with a PATH of HOST_TOOLS only; its scratch folder."""
    bare = tmp_path / "bin"
    bare.mkdir()
    for tool in HOST_TOOLS + (("sha256sum",) if digest else ()):
        os.symlink(subprocess.check_output(["/usr/bin/which", tool], text=True).strip(), bare / tool)
    (tmp_path / "gpu").mkdir()
    gpu(exec_ledger=True, scratch=str(tmp_path / "gpu"), env={"PATH": str(bare)})
    return tmp_path / "gpu"


def no_part_files(*dirs):
    return all(not n.endswith(".tarn-part") for d in dirs for n in os.listdir(d))


def test_round_trip_is_verified_and_chunked(world, standin, tmp_path):
    client, _ = world
    remote = tmp_path / "remote"
    data = os.urandom(5000000)
    (tmp_path / "a.bin").write_bytes(data)
    sha12 = hashlib.sha256(data).hexdigest()[:12]

    standin.reset()
    up = scp(client, "a.bin", f"box:{remote}/", cwd=tmp_path)
    assert up.returncode == 0, up.stderr
    assert up.stdout == f"5000000 bytes → box:{remote}/a.bin  (sha256 {sha12} verified)\n"
    assert up.stderr.endswith("77/77 chunks\n")
    sent = [body[0]["command"] for body in runs(standin, "tarnkit-machine-box")]
    assert len(sent) == 78
    # Only root can change the way to this folder: the shell writes, each chunk the plain append
    # with nothing but a shell test added, and perl's writer is not sent.
    assert all("__tarn_put" not in c for c in sent[1:])
    assert all("| __tarn_b64d >> \"$__T/part\" || " in c for c in sent[1:-1])

    down = scp(client, f"box:{remote}/a.bin", "b.bin", cwd=tmp_path)
    assert down.returncode == 0, down.stderr
    assert down.stdout == f"5000000 bytes → b.bin  (sha256 {sha12} verified)\n"
    assert (tmp_path / "b.bin").read_bytes() == data
    assert no_part_files(tmp_path, remote)


def test_refusals_send_nothing(world, standin, tmp_path):
    client, _ = world
    standin.reset()
    cases = [
        (["a", "b"], "neither side names a host — usage: tarn scp [flags] <src> <dst>    (exactly one side is "
                     "host:path)"),
        (["xa:/a", "yb:/b"], "host-to-host copies are not supported — bring the file here first, then send it on"),
        (["-r", "d", "box:/tmp"], "tarn scp copies one file at a time — for a directory, pipe a tar: "
                                  "`tar cz -C <dir> . | tarn ssh <host> \"tar xz -C <dest>\"`"),
        (["box:", "."], "name the file to copy, e.g. `tarn scp box:/tmp/f.txt .`"),
        (["C:\\f", "./a:b"], "neither side names a host"),
        (["one"], "usage: tarn scp [flags] <src> <dst>"),
    ]
    for words, message in cases:
        r = scp(client, *words, cwd=tmp_path)
        assert r.returncode == 1, words
        assert message in r.stderr, (words, r.stderr)
    assert [e for e in standin.journal() if e.get("path", "").endswith("/run")] == []

    r = scp(client, "--help")
    assert r.returncode == 0 and r.stdout.startswith("usage: tarn scp [flags] <src> <dst>")


def test_a_host_without_digest_tools_cannot_verify(world, standin, tmp_path):
    client, gpu = world
    # Everything the scripts call except sha256sum, shasum and openssl.
    host_without_perl(gpu, tmp_path, digest=False)
    (tmp_path / "gpu" / "f.txt").write_text("hello")

    r = scp(client, f"gpu:{tmp_path}/gpu/f.txt", "got.txt", cwd=tmp_path)
    assert r.returncode == 1
    assert "download: expected a sha256 on the first line, got " in r.stderr
    assert "the remote has no sha256sum, shasum or openssl, so this copy cannot be verified" in r.stderr
    assert not (tmp_path / "got.txt").exists()

    (tmp_path / "a.bin").write_bytes(b"payload")
    r = scp(client, "a.bin", f"gpu:{tmp_path}/gpu/up.bin", cwd=tmp_path)
    assert r.returncode == 1
    assert f"a.bin did NOT arrive intact — gpu:{tmp_path}/gpu/up.bin was left untouched" in r.stderr
    assert not (tmp_path / "gpu" / "up.bin").exists()
    assert no_part_files(tmp_path / "gpu")


def test_a_byte_line_that_cannot_be_shown_is_a_failure_and_a_reader_that_left_ends_it_quietly(world, tmp_path):
    client, _ = world
    (tmp_path / "a.txt").write_text("hello")
    (tmp_path / "remote").mkdir()
    copies = [("a.txt", f"box:{tmp_path}/remote/up.txt", tmp_path / "remote" / "up.txt"),
              (f"box:{tmp_path}/a.txt", "down.txt", tmp_path / "down.txt")]
    for src, dst, landed in copies:
        with open("/dev/full", "wb") as full:
            r = subprocess.run([TARN, "scp", src, dst], env=client.env, cwd=tmp_path, stdout=full,
                               stderr=subprocess.PIPE, text=True, timeout=120)
        assert r.returncode == 1, (src, r.stderr)
        assert r.stderr == ("error: could not write the output to standard output (No space left on device) — the "
                            "copy itself is done\n"), r.stderr
        assert landed.read_text() == "hello"
        landed.unlink()

        # The reader closed before the line: the status of a pipeline's writer that SIGPIPE ended.
        read, write = os.pipe()
        os.close(read)
        r = subprocess.run([TARN, "scp", src, dst], env=client.env, cwd=tmp_path, stdout=write,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        os.close(write)
        assert (r.returncode, r.stderr) == (141, ""), src
        assert landed.read_text() == "hello"
        landed.unlink()


def test_a_killed_download_leaves_the_old_or_the_whole_new_file(world, tmp_path):
    client, _ = world
    new = os.urandom(LIMIT)
    (tmp_path / "src.bin").write_bytes(new)
    (tmp_path / "out.bin").write_bytes(b"old contents")
    p = subprocess.Popen([TARN, "scp", f"box:{tmp_path}/src.bin", "out.bin"], env=client.env, cwd=tmp_path,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    part = tmp_path / "out.bin.tarn-part"
    # The kill lands while the part file is being written, or after the copy when it was too quick.
    while p.poll() is None and not part.exists():
        os.sched_yield()
    p.send_signal(signal.SIGKILL)
    p.wait()
    assert (tmp_path / "out.bin").read_bytes() in (b"old contents", new)


def test_an_upload_writes_only_the_path_named(world, tmp_path):
    client, _ = world
    remote = tmp_path / "remote"
    (remote / "d").mkdir(parents=True)
    os.symlink(remote / "d", remote / "via")
    (tmp_path / "f").write_bytes(b"payload")
    # A directory named without a trailing '/', or a link to one, receives the file under its name.
    for named in ("d", "via"):
        r = scp(client, "f", f"box:{remote}/{named}", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert f"→ box:{remote}/{named}/f  (sha256" in r.stdout
        assert (remote / "d" / "f").read_bytes() == b"payload"
        (remote / "d" / "f").unlink()
    assert os.path.islink(remote / "via") and no_part_files(remote, remote / "d")

    # A link planted at the part name is not followed: its target keeps what it had.
    (tmp_path / "theirs").write_bytes(b"theirs")
    os.symlink(tmp_path / "theirs", remote / "out.tarn-part")
    r = scp(client, "f", f"box:{remote}/out", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "theirs").read_bytes() == b"theirs"
    assert (remote / "out").read_bytes() == b"payload" and not os.path.islink(remote / "out")

    # A remote path that begins with '-' is a file, not an option.
    where = client.run("ssh", "box", "pwd")
    assert where.returncode == 0, where.stderr
    home = where.stdout.strip()
    try:
        r = scp(client, "f", "box:-n", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert "→ box:./-n  (sha256" in r.stdout
        assert open(os.path.join(home, "-n"), "rb").read() == b"payload"
        r = scp(client, "box:-n", "back", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert (tmp_path / "back").read_bytes() == b"payload"
    finally:
        if os.path.exists(os.path.join(home, "-n")):
            os.unlink(os.path.join(home, "-n"))


def test_an_upload_keeps_the_mode_and_owner_it_replaces(world, tmp_path):
    client, gpu = world
    remote = tmp_path / "remote"
    remote.mkdir()
    (tmp_path / "new").write_bytes(b"#!/bin/sh\necho new\n")
    # As root the owner is kept too: an account's 0600 file stays that account's.
    owner = (4242, 4343) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
    for name, mode in (("secret", 0o600), ("run.sh", 0o750)):
        (remote / name).write_bytes(b"old")
        os.chmod(remote / name, mode)
        os.chown(remote / name, *owner)
        r = scp(client, "new", f"box:{remote}/{name}", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        st = os.stat(remote / name)
        assert (oct(st.st_mode & 0o7777), (st.st_uid, st.st_gid)) == (oct(mode), owner), name
        assert (remote / name).read_bytes() == b"#!/bin/sh\necho new\n"
    # A file made new takes the host's umask, as a shell's redirection would.
    r = scp(client, "new", f"box:{remote}/fresh", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert os.stat(remote / "fresh").st_mode & 0o777 == 0o666 & ~current_umask()

    # A host without perl writes through its shell, which keeps the mode the same way.
    host_without_perl(gpu, tmp_path)
    (remote / "plain.sh").write_bytes(b"old")
    os.chmod(remote / "plain.sh", 0o750)
    r = scp(client, "new", f"gpu:{remote}/plain.sh", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (os.stat(remote / "plain.sh").st_mode & 0o7777, (remote / "plain.sh").read_bytes()) == (
        0o750, b"#!/bin/sh\necho new\n")
    assert no_part_files(remote)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


ODD_NAMES = ["line\nfeed", "back\\slash", "it's", "-dash", "  spaced  out ", "all\\ of\n'them' -x"]


def test_any_name_copies_both_ways(world, tmp_path):
    client, _ = world
    remote = tmp_path / "remote"
    remote.mkdir()
    (tmp_path / "up").mkdir()
    (tmp_path / "down").mkdir()
    for i, name in enumerate(ODD_NAMES):
        data = os.urandom(70000 + i)  # two chunks: a later one names the part file too
        (tmp_path / "up" / name).write_bytes(data)
        r = scp(client, name, f"box:{remote}/", cwd=tmp_path / "up")
        assert r.returncode == 0, (name, r.stderr)
        assert hashlib.sha256((remote / name).read_bytes()).digest() == hashlib.sha256(data).digest(), name
        r = scp(client, f"box:{remote}/{name}", ".", cwd=tmp_path / "down")
        assert r.returncode == 0, (name, r.stderr)
        assert (tmp_path / "down" / name).read_bytes() == data, name
    assert no_part_files(remote, tmp_path / "down")


def test_names_that_are_not_text_and_long_ones_copy_both_ways(world, tmp_path):
    client, _ = world
    remote = tmp_path / "remote"
    remote.mkdir()
    for name in (b"caf\xe9 \x80\xff", b"l" * 250):
        data = os.urandom(70000)
        up, down = tmp_path / "up", tmp_path / "down"
        for d in (up, down):
            d.mkdir(exist_ok=True)
        with open(os.path.join(bytes(up), name), "wb") as f:
            f.write(data)
        r = subprocess.run([TARN, "scp", name, b"box:" + bytes(remote) + b"/"], env=client.env, cwd=up,
                           capture_output=True, timeout=600)
        assert r.returncode == 0, r.stderr
        with open(os.path.join(bytes(remote), name), "rb") as f:
            assert f.read() == data, name
        r = subprocess.run([TARN, "scp", b"box:" + bytes(remote) + b"/" + name, b"."], env=client.env, cwd=down,
                           capture_output=True, timeout=600)
        assert r.returncode == 0, r.stderr
        with open(os.path.join(bytes(down), name), "rb") as f:
            assert f.read() == data, name
    assert no_part_files(remote, tmp_path / "down")
