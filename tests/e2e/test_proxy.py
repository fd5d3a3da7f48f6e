"""`tarn proxy` from a client state directory: through a real daemon (machine `box` of ws-1) to a
loopback TCP peer, and against a scripted fake machine `gpu` of a shared workspace for what a real
host cannot show on demand (an older build, failing reads, undecodable data, a refused open); and
ssh itself riding the command to a loopback sshd where Debian's openssh-server is installed."""

import base64
import json
import os
import select
import socket
import signal
import subprocess
import threading
import urllib.request

import pytest

from conftest import TARN
from tcp_peer import TcpPeer, pattern
from test_hosts import TOKEN, world  # noqa: F401  (fixture)
from test_machine import daemons, wait_for  # noqa: F401  (fixture)

MIB = 1048576


def calls(standin, service):
    """(method, argument) of every call the client posted to `service`, in order."""
    prefix = f"/services/{service}/"
    out = []
    for e in standin.journal():
        path = e.get("path", "")
        if e.get("kind") == "http" and e.get("method") == "POST" and prefix in path:
            body = json.loads(e["text"])
            out.append((path.rsplit("/", 1)[1], body[0] if isinstance(body, list) and body else body))
    return out


def of(seen, method):
    return [a for m, a in seen if m == method]


def b64(data):
    return base64.b64encode(data).decode()


def proxy(client, *args, stdin=b""):
    return subprocess.run([TARN, "proxy", *args], env=client.env, input=stdin, capture_output=True, timeout=120)


def test_echo_through_a_real_host(world, standin):
    client, _ = world
    with TcpPeer("echo") as peer:
        standin.reset()
        r = proxy(client, "box", str(peer.port), stdin=b"hello")
        assert (r.returncode, r.stdout) == (0, b"hello"), r.stderr
        assert r.stderr.decode() == f"(proxy: box → 127.0.0.1:{peer.port})\n"
    seen = calls(standin, "tarnkit-machine-box")
    assert seen[0] == ("proxyOpen", {"host": "127.0.0.1", "port": peer.port})
    px = seen[1][1]["proxy"]
    writes = of(seen, "proxyWrite")
    assert writes[-1] == {"proxy": px, "data": "", "eof": True}
    assert b"".join(base64.b64decode(w["data"]) for w in writes) == b"hello"
    reads = of(seen, "proxyRead")
    assert reads and all(a["waitMs"] == 15000 and list(a) == ["proxy", "since", "waitMs"] for a in reads)
    # The close comes once, after the last read.
    assert seen[-1] == ("proxyClose", {"proxy": px}) and len(of(seen, "proxyClose")) == 1


def test_burst_arrives_whole_while_stdin_stays_open(world, standin, tmp_path):
    client, _ = world
    n = 8 * MIB
    with TcpPeer(("burst", n)) as peer:
        standin.reset()
        read_end, write_end = os.pipe()
        out = tmp_path / "out"
        try:
            with open(out, "wb") as f:
                # The host ends the stream while our input is still open: the command must not wait for it.
                r = subprocess.run([TARN, "proxy", "box", str(peer.port)], env=client.env, stdin=read_end,
                                   stdout=f, stderr=subprocess.PIPE, timeout=120)
        finally:
            os.close(read_end)
            os.close(write_end)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == pattern(n)
    assert len(of(calls(standin, "tarnkit-machine-box"), "proxyClose")) == 1


def host_read(standin, px):
    """A proxyRead on `px` posted as this client would, after the command ended: the reply or error."""
    req = urllib.request.Request(
        f"{standin.url}/ws-1/services/tarnkit-machine-box/proxyRead",
        data=json.dumps([{"proxy": px, "since": 0, "waitMs": 0}]).encode(), method="POST",
        headers={"content-type": "application/json", "authorization": f"Bearer {TOKEN}"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read().decode()
    except urllib.error.HTTPError as e:
        return e.read().decode()


def test_a_consumer_that_goes_away_ends_the_command_and_releases_the_host(world, standin):
    client, _ = world
    with TcpPeer(("burst", 32 * MIB)) as peer:
        standin.reset()
        p = subprocess.Popen([TARN, "proxy", "box", str(peer.port)], env=client.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert p.stdout.read(1) == pattern(1)
            p.stdout.close()  # as `head -c 1` exiting; our input stays open
            assert p.wait(timeout=60) == 0
        finally:
            p.stdin.close()
            p.kill()
            p.wait()
        seen = calls(standin, "tarnkit-machine-box")
        [close] = of(seen, "proxyClose")
        assert "no such proxy" in host_read(standin, close["proxy"])


def test_refusals_before_anything_is_opened(world, standin):
    client, _ = world
    standin.reset()
    for word in ("65536", "ssh", "-1", "+"):
        r = proxy(client, "box", word)
        assert r.returncode == 1
        assert f"'{word}' is not a port number".encode() in r.stderr
    assert of(calls(standin, "tarnkit-machine-box"), "proxyOpen") == []
    r = proxy(client)
    assert r.returncode == 1 and b"usage: tarn proxy [flags] <host> [port]    (default port 22)" in r.stderr
    r = proxy(client, "--help")
    assert r.returncode == 0 and r.stdout.startswith(b"usage: tarn proxy [flags] <host> [port]")


def test_an_older_host_is_named(world):
    client, gpu = world
    gpu()  # answers every method it lacks with "unknown method …"
    r = proxy(client, "gpu", "22")
    assert r.returncode == 1
    assert ("gpu does not support `tarn proxy` (it is running an older tarn) — restart the keplard/daemon with a "
            "current build, or use `tarn ssh` instead").encode() in r.stderr


def test_open_refused_or_without_an_id(world, standin):
    client, gpu = world
    gpu(script={"proxyOpen": [{"error": "proxyOpen: cannot reach 10.0.0.5:8080: refused"}, {"result": {"ok": True}}]})
    standin.reset()
    r = proxy(client, "--to", "10.0.0.5", "gpu", "8080")
    assert r.returncode == 1 and b"cannot reach 10.0.0.5:8080: refused" in r.stderr
    assert calls(standin, "tarnkit-machine-gpu") == [("proxyOpen", {"host": "10.0.0.5", "port": 8080})]
    r = proxy(client, "gpu")
    assert r.returncode == 1 and b"proxyOpen did not return a proxy id" in r.stderr


def test_three_failed_reads_are_retried_and_bad_data_skipped(world, standin):
    client, gpu = world
    err = {"error": "proxyRead: boom"}
    gpu(script={"proxyOpen": [{"result": {"proxy": "p1"}}], "proxyWrite": [{"result": {"ok": True}}],
                "proxyClose": [{"result": {"ok": True}}],
                "proxyRead": [err, err, err, {"result": {"data": "!!!", "seq": 9}},
                              {"result": {"data": b64(b"hi"), "seq": 2}},
                              {"result": {"data": b64(b"!"), "eof": True}}]})
    standin.reset()
    r = proxy(client, "gpu")
    assert (r.returncode, r.stdout) == (0, b"hi!"), r.stderr
    assert b"read failed" not in r.stderr
    seen = calls(standin, "tarnkit-machine-gpu")
    # Undecodable data leaves the position where it was.
    assert [a["since"] for a in of(seen, "proxyRead")] == [0, 0, 0, 0, 0, 2]
    assert seen[-1] == ("proxyClose", {"proxy": "p1"})


def test_four_failed_reads_end_the_stream_but_not_the_command(world, standin):
    client, gpu = world
    gpu(script={"proxyOpen": [{"result": {"proxy": "p1"}}], "proxyWrite": [{"result": {"ok": True}}],
                "proxyClose": [{"result": {"ok": True}}], "proxyRead": [{"error": "proxyRead: boom"}]})
    standin.reset()
    r = proxy(client, "gpu")
    assert r.returncode == 0, r.stderr
    last = r.stderr.decode().splitlines()[-1]
    assert last.startswith("[proxy] read failed: ") and "proxyRead: boom" in last, r.stderr
    seen = calls(standin, "tarnkit-machine-gpu")
    assert len(of(seen, "proxyRead")) == 4 and seen[-1] == ("proxyClose", {"proxy": "p1"})



SSHD = "/usr/sbin/sshd"
SANITIZER = (b"ERROR: AddressSanitizer", b"runtime error:", b"ERROR: LeakSanitizer")


def clean(stderr):
    return not any(m in stderr for m in SANITIZER)


def links_to(port):
    """Established TCP connections to loopback `port` (the host daemon's side of each proxy)."""
    n = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                    n += 1
    return n


@pytest.fixture
def sshd(tmp_path):
    """A real sshd on a loopback port with its own config and keys; yields (port, ssh argv prefix)."""
    if os.geteuid() != 0:
        pytest.skip("sshd runs as root")
    # scripts/setup installs it: as root (as CI runs), a missing sshd is a fault of the machine, not a skip.
    assert os.path.exists(SSHD), f"{SSHD} is missing: run scripts/setup"
    for name in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / name)], check=True)
    probe = socket.create_server(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    config = tmp_path / "sshd_config"
    config.write_text(f"ListenAddress 127.0.0.1:{port}\nHostKey {tmp_path / 'host'}\n"
                      f"AuthorizedKeysFile {tmp_path / 'user.pub'}\nStrictModes no\nUsePAM no\n"
                      f"PasswordAuthentication no\nPermitRootLogin prohibit-password\nPidFile none\n"
                      f"MaxStartups 100\n")
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege separation directory
    server = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)], stderr=subprocess.PIPE, text=True)
    try:
        for line in server.stderr:
            if "Server listening on" in line:
                break
        threading.Thread(target=server.stderr.read, daemon=True).start()  # keeps its pipe from filling
        yield port, ["ssh", "-F", "/dev/null", "-i", str(tmp_path / "user"), "-o", "BatchMode=yes",
                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                     "-o", f"ProxyCommand={TARN} proxy --to 127.0.0.1 %h {port}"]
    finally:
        server.kill()
        server.wait()


def test_ssh_rides_the_proxy_again_and_again(world, sshd):
    client, _ = world
    port, ssh = sshd
    r = subprocess.run([*ssh, "root@box", "echo", "rode"], env=client.env, capture_output=True, timeout=120)
    assert (r.returncode, r.stdout) == (0, b"rode\n"), r.stderr
    # ssh ends its ProxyCommand with SIGHUP: each stream must still be closed on the host, or the
    # host's limit of 32 open proxies locks every later connection out.
    for i in range(100):
        r = subprocess.run([*ssh, "root@box", "true"], env=client.env, capture_output=True, timeout=120)
        assert r.returncode == 0 and clean(r.stderr), (i, r.stderr)
    assert wait_for(lambda: links_to(port) == 0), links_to(port)


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM, signal.SIGINT])
def test_a_signal_closes_the_stream_on_the_host(world, standin, sshd, sig):
    client, _ = world
    port, _ = sshd
    standin.reset()
    p = subprocess.Popen([TARN, "proxy", "box", str(port)], env=client.env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert p.stdout.readline().startswith(b"SSH-2.0-")  # sshd's greeting: the stream is up
        assert links_to(port) == 1
        p.send_signal(sig)
        assert p.wait(timeout=60) == 0
        assert clean(p.stderr.read())
    finally:
        p.kill()
        p.wait()
        p.stdin.close()
    assert wait_for(lambda: links_to(port) == 0)
    assert len(of(calls(standin, "tarnkit-machine-box"), "proxyClose")) == 1


def test_a_host_that_stopped_answering_does_not_hold_the_end(world, sshd):
    client, gpu = world
    port, _ = sshd
    d = gpu.box
    p = subprocess.Popen([TARN, "proxy", "box", str(port)], env=client.env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert p.stdout.readline().startswith(b"SSH-2.0-")
        # The host daemon stops answering (its link stays up), then ssh ends its transport.
        os.kill(d.pid, signal.SIGSTOP)
        try:
            p.send_signal(signal.SIGTERM)
            assert p.wait(timeout=5) == 0
        finally:
            os.kill(d.pid, signal.SIGCONT)
        assert clean(p.stderr.read())
    finally:
        p.kill()
        p.wait()
        p.stdin.close()


def test_ssh_killed_outright_ends_its_proxy_while_the_host_is_silent(world, sshd, tmp_path):
    """SIGKILL sends the proxy nothing, and with its host stopped no call of its returns: it must see
    for itself that the ssh it served is gone."""
    client, gpu = world
    port, ssh = sshd
    pidfile = tmp_path / "proxy.pid"
    ssh = [w if not w.startswith("ProxyCommand=") else
           f"ProxyCommand=sh -c 'echo $$ > {pidfile}; exec {TARN} proxy --to 127.0.0.1 %h {port}'" for w in ssh]
    d = gpu.box
    s = subprocess.Popen([*ssh, "root@box", "sleep", "300"], env=client.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: links_to(port) == 1 and pidfile.exists() and pidfile.read_text().strip())
        proxy_end = os.pidfd_open(int(pidfile.read_text()))
        os.kill(d.pid, signal.SIGSTOP)
        try:
            s.kill()
            s.wait()
            ended, _, _ = select.select([proxy_end], [], [], 5)
            assert ended, "tarn proxy outlived its ssh by 5 s"
        finally:
            os.kill(d.pid, signal.SIGCONT)
            os.close(proxy_end)
    finally:
        s.kill()
        s.wait()


def flood(pipe):
    """Writes to the command's input until it goes away, so its reader is busy whenever it ends."""
    try:
        while True:
            pipe.write(b"x" * 65536)
            pipe.flush()
    except (OSError, ValueError):
        pass


@pytest.mark.parametrize("end", ["host killed", "peer hangs up"])
def test_the_host_side_ending_first_leaves_a_clean_exit(world, standin, end):
    client, gpu = world
    d = gpu.box
    standin.switch(services_call_timeout=3)  # the relay gives up on the killed host's calls soon
    with TcpPeer("echo" if end == "host killed" else ("hangup", 4 * MIB)) as peer:
        p = subprocess.Popen([TARN, "proxy", "box", str(peer.port)], env=client.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        feeder = threading.Thread(target=flood, args=(p.stdin,), daemon=True)
        feeder.start()
        try:
            if end == "host killed":
                assert p.stdout.read(65536)  # bytes are coming back: mid-copy
                d.kill()
            threading.Thread(target=p.stdout.read, daemon=True).start()
            assert p.wait(timeout=120) == 0
            err = p.stderr.read()
            assert clean(err), err.decode(errors="replace")
        finally:
            p.kill()
            p.wait()
