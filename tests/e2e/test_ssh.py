"""`tarn ssh` against a real daemon (machine `box` of ws-1) and a fake machine `gpu` of a shared
workspace: output and exit codes, piped input up to 1 MiB (a command text past Linux's argument
limit), the wait for a silent pipe, and the refusals that dispatch nothing."""

import base64
import hashlib
import json
import os
import re
import subprocess
import time
import urllib.request

import pytest

from conftest import TARN, logged_in_client
from test_hosts import TOKEN, WS2_TOKEN, world  # noqa: F401  (fixture)
from test_lend import registered
from test_machine import connected, daemons, login, wait_for  # noqa: F401  (fixture)


def runs(standin, service):
    return [json.loads(e["text"]) for e in standin.journal()
            if e.get("kind") == "http" and e.get("method") == "POST"
            and e.get("path", "").endswith(f"/services/{service}/run")]


def ssh(client, *args, stdin=b""):
    """tarn ssh with `stdin` piped in (bytes), output as bytes."""
    return subprocess.run([TARN, "ssh", *args], env=client.env, input=stdin, capture_output=True, timeout=120)


def test_output_exit_code_and_piped_input(world, standin):
    client, gpu = world
    gpu(exec_ledger=True)
    r = ssh(client, "box", "echo hi; echo err >&2; exit 3")
    assert r.returncode == 3, r.stderr
    assert (r.stdout, r.stderr) == (b"hi\n", b"err\n")

    standin.reset()
    r = ssh(client, "gpu", "true")
    assert r.returncode == 0, r.stderr
    [call] = [e for e in standin.journal() if e.get("path") == "/ws-2/services/tarnkit-machine-gpu/run"]
    assert ["authorization", f"Bearer {WS2_TOKEN}"] in call["headers"]

    r = ssh(client, "box", "cat", stdin=b"abc")
    assert (r.returncode, r.stdout) == (0, b"abc"), r.stderr
    assert ssh(client, "box", "cat").stdout == b""

    # A whole mebibyte makes a command text ten times Linux's longest argument.
    data = os.urandom(1048576)
    r = ssh(client, "box", "sha256sum", stdin=data)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split()[0] == hashlib.sha256(data).hexdigest()

    standin.reset()
    r = ssh(client, "box", "sha256sum", stdin=data + b"x")
    assert r.returncode == 1
    assert (b"stdin is over the 1048576-byte limit \xe2\x80\x94 copy the file with `tarn scp` and read it on the host "
            b"instead") in r.stderr
    assert runs(standin, "tarnkit-machine-box") == []


def test_a_silent_pipe_is_refused_and_a_slow_one_waited_for(world, standin):
    client, _ = world
    standin.reset()
    read_end, write_end = os.pipe()
    try:
        r = subprocess.run([TARN, "ssh", "--stdin-wait", "1", "box", "true"], env=client.env, stdin=read_end,
                           capture_output=True, text=True, timeout=60)
    finally:
        os.close(read_end)
    assert r.returncode == 1
    assert "stdin is a pipe that produced nothing in 1s, so this command never got as far as dialling" in r.stderr
    # Not even the host listing was asked for.
    assert not [e for e in standin.journal() if "/services" in e.get("path", "")]
    os.close(write_end)

    read_end, write_end = os.pipe()
    p = subprocess.Popen([TARN, "ssh", "--stdin-wait", "1", "box", "cat"], env=client.env, stdin=read_end,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(read_end)
    os.write(write_end, b"x")
    time.sleep(3)  # the producer pauses past the window after its first byte
    os.close(write_end)
    out, err = p.communicate(timeout=120)
    assert (p.returncode, out) == (0, b"x"), err


def test_refusals_dispatch_nothing(world, standin):
    client, _ = world
    standin.switch(services_extra=[
        {"id": "tarnkit-machine-old", "config": {"type": "tarnkit-machine"}, "presence": ""},
        {"id": "tarnkit-machine-bob", "config": {"type": "tarnkit-machine"}, "presence": "PRESENT"}])
    standin.reset()
    cases = [
        (["box", "--cwd", "/tmp", "ls"], "You probably meant:\n\n    tarn ssh --cwd /tmp box 'ls'\n\nFlags:"),
        (["box"], 'tarn ssh has no interactive shell — give it a command, e.g. `tarn ssh box "uname -a"`'),
        (["old", "true"], "machine 'old' is unreachable — its tarn daemon is not connected. Use --force to dial anyway."),
        (["--probe", "box", "ls"], "tarn ssh --probe runs nothing — drop the command, or drop --probe"),
        (["bo", "true"], "'bo' matches 2 nodes (bob (machine), box (machine)) — name one exactly"),
        ([], "usage: tarn ssh [flags] <host> <command>…    (see hosts with `tarn hosts`)"),
    ]
    for args, text in cases:
        r = client.run("ssh", *args, input="")
        assert r.returncode == 1, args
        assert text in r.stderr, (args, r.stderr)
    assert not [e for e in standin.journal() if e.get("path", "").endswith("/run")]

    r = client.run("ssh", "root@box", "echo", "on", "box", input="")
    assert (r.returncode, r.stdout) == (0, "on box\n"), r.stderr
    assert r.stderr.count("(ignoring user 'root' — a tarn provider runs as the account that attached it)") == 1

    # Nothing to reach a host with: no login, no attachment.
    r = client.run("ssh", "box", "true", env={"TARN_HOME": client.home + "-none"}, input="")
    assert (r.returncode, r.stderr) == (1, "error: not attached to any workspace — run `tarn login` first\n")

    r = client.run("ssh", "--help", "box", input="")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[0] == "usage: tarn ssh [flags] <host> <command>…    (see hosts with `tarn hosts`)"
    assert lines[4:6] == [
        "  -w, --workspace <ws>    Which attached workspace to use (default: $TARNKIT_WORKSPACE, else",
        "                          `tarn workspace select`, else your default; `tarn workspace current` shows which)."]
    assert lines[-1] == "  Copy files with `tarn scp`; for a box that runs sshd, `tarn proxy` gives you real ssh."


def replies(standin):
    """The results of the calls the daemon answered, as any JSON reader reads them."""
    out = []
    for e in standin.journal():
        if e.get("kind") == "ws" and e.get("dir") == "in" and e.get("type") == "text":
            frame = json.loads(e["text"])
            if frame.get("type") == "reply" and isinstance(frame.get("result"), dict):
                out.append(frame["result"])
    return out


def box_call(standin, method, request):
    """One call of a method of machine `box`, posted as any client posts it."""
    req = urllib.request.Request(f"{standin.url}/ws-1/services/tarnkit-machine-box/{method}",
                                 data=json.dumps([request]).encode(), method="POST",
                                 headers={"content-type": "application/json", "authorization": f"Bearer {TOKEN}"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())["result"]


def test_output_that_is_not_text_arrives_unchanged(world, standin):
    client, _ = world
    standin.reset()
    r = ssh(client, "box", 'f=$(mktemp); head -c 4096 /dev/urandom >"$f"; cat "$f"; sha256sum <"$f" >&2; rm -f "$f"')
    assert r.returncode == 0, r.stderr
    assert len(r.stdout) == 4096
    assert hashlib.sha256(r.stdout).hexdigest() == r.stderr.decode().split()[0]
    [exec_id] = [a["execId"] for a in replies(standin) if "execId" in a]

    # A client from before `base64` asks without it and reads what it always read: text that counts
    # up to what the host logged, so it neither fails nor claims a loss. A newer one gets the bytes.
    for asks in (False, True):
        request = {"exec": exec_id, "since": 0, **({"base64": True} if asks else {})}
        entries = [e.get("body", e) for e in box_call(standin, "execTail", request)["entries"]]
        [exit_record] = [b for b in entries if b.get("exit") is True]
        output = [b for b in entries if "data" in b or "base64" in b]
        assert exit_record["bytes"] == len(r.stdout) + len(r.stderr)
        stdout = [b for b in output if b.get("stream") == "stdout"]
        assert b"".join(base64.b64decode(b["base64"]) if "base64" in b else b["data"].encode()
                        for b in stdout) == r.stdout
        if not asks:
            assert all("data" in b for b in output)
            assert sum(len(b["data"].encode()) for b in output) == exit_record["logged"] > 4096 + len(r.stderr)
        else:
            assert all("data" not in b for b in stdout)


def test_output_the_host_cut_at_its_cap_is_a_loss(world):
    client, _ = world
    cut = re.compile(r"^error: tarn ssh: output was TRUNCATED by the host: it keeps at most (\d+) bytes of a run's "
                     r"output and cut (\d+) bytes past that cap — (\d+) bytes arrived\. Re-run with --allow-truncated "
                     r"to accept partial output\.$")
    total = 100000000
    r = subprocess.run([TARN, "ssh", "box", f"head -c {total} /dev/zero"], env=client.env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=600)
    assert r.returncode == 65, r.stderr
    [line] = [line for line in r.stderr.decode().splitlines() if not line.startswith("tarn ssh: waiting on ")]
    m = cut.match(line)
    assert m, line
    cap, dropped, arrived = map(int, m.groups())
    assert (cap + dropped, arrived, len(r.stdout)) == (total, cap, cap)

    # Accepted, the cut is still said, and the command's own exit code ends the run.
    r = subprocess.run([TARN, "ssh", "-q", "--allow-truncated", "box", f"head -c {total} /dev/zero"],
                       env=client.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode() == line.replace("error: tarn ssh: ", "warning: ") + "\n"


@pytest.fixture
def capped(tarn, tmp_path, standin, daemons):
    """A client, and the daemon `box` keeping at most 4096 bytes of a run's output."""
    login(tarn, standin)
    d = daemons({"TARNKIT_MACHINE_ID": "box", "TARN_EXEC_MAX_OUTPUT_BYTES": "4096"})
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    assert wait_for(lambda: registered(standin, "tarnkit-machine-box")), d.lines()
    return logged_in_client(tmp_path, standin, TOKEN)


def test_every_caller_is_told_of_a_cut_in_its_own_words(capped, tmp_path):
    client = capped
    big = "head -c 10000 /dev/zero"
    # tarn ssh has --allow-truncated: it is advised, and takes the cut output.
    r = client.run("ssh", "box", big)
    assert r.returncode == 65 and "Re-run with --allow-truncated" in r.stderr, r.stderr
    assert client.run("ssh", "--allow-truncated", "box", big).returncode == 0
    # tarn machine run has no such flag: the cut is said, under its own name, with that it ran.
    r = client.run("machine", "run", "-m", "box", big)
    assert r.returncode == 65, r.stderr
    assert r.stderr.startswith("error: tarn machine run: output was TRUNCATED by the host: it keeps at most 4096 "
                               "bytes"), r.stderr
    assert "The command ran" in r.stderr and "--allow-truncated" not in r.stderr and "tarn ssh" not in r.stderr
    # A download past the cap says the file is more than the host sends, naming the cap.
    (tmp_path / "f").write_bytes(os.urandom(5000))
    r = client.run("scp", f"box:{tmp_path}/f", "got", cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    assert (f"tarn scp: box:{tmp_path}/f is more than box will send: its exec engine keeps at most 4096 bytes of a "
            f"run's output") in r.stderr, r.stderr
    assert "--allow-truncated" not in r.stderr and not (tmp_path / "got").exists()


def test_output_that_cannot_be_written_fails_and_a_reader_that_left_ends_it_quietly(world):
    client, _ = world
    with open("/dev/full", "wb") as full:
        r = subprocess.run([TARN, "ssh", "box", "seq 100000"], env=client.env, stdout=full, stderr=subprocess.PIPE,
                           timeout=120)
    assert r.returncode == 1, r.stderr
    assert b"error: could not write the output to standard output (No space left on device)" in r.stderr

    # More than a pipe holds, so the write after the reader left fails as `| head -1` makes it.
    p = subprocess.Popen([TARN, "ssh", "box", "seq 200000"], env=client.env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    assert p.stdout.readline() == b"1\n"
    p.stdout.close()
    err = p.stderr.read()
    assert (p.wait(timeout=120), err) == (141, b"")


def test_any_bytes_come_back_as_they_went(world):
    """Text and bytes that are not text, each piece at the edge of a 32-byte block, of a 64-byte
    line and of a 4096-byte read, come back from `cat` byte for byte, ending mid-character too."""
    client, _ = world
    text = ["\u00e9", "\u20ac", "\U0001f600", "\U0010ffff", "\u2028", "\u2029", "\ufeff", "\x00", "\x7f", "\x1b[1m",
            "\"\\", "\t\r"]
    broken = [b"\xc0", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff", b"\xe2\x82", b"\x80"]
    for pieces in ([t.encode() for t in text], broken, [t.encode() for t in text] + broken):
        data = b""
        for piece in pieces:
            for edge in (32, 64, 4096):
                for shift in range(-3, 2):
                    pad = (edge + shift - len(data) % edge) % edge
                    data += b"a" * pad + piece
        data += b"x" * 31 + b"\n" + b"y" * 63 + b"\n" + b"\xf0\x9f\x98"  # lines of 32 and 64, then a cut character
        r = ssh(client, "box", "cat", stdin=data)
        assert r.returncode == 0, r.stderr
        assert r.stdout == data, next(i for i, (a, b) in enumerate(zip(r.stdout + b"\0", data)) if a != b)
