"""`tarn machine start --docker` against a real runtime (a private podman service, see
tests/standins/realdocker.py): the built tarn runs inside an image made here, joins the stand-in
with a contribution key, and is confined as promised — only the shared folder, read-only, no
capabilities, no new privileges, a read-only root. Ctrl-C on the terminal ends it cleanly; a
killed tarn leaves a container that its runtime client still ends and removes."""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tarfile
import threading
import time
from pathlib import Path

import pytest

from conftest import SLOW_START, TARN
from harness import StandinProcess, post_json
from realdocker import BUSYBOX, RealDocker
from test_daemon import jwt
from test_lend import OWNER, redeems, registered
from test_machine import mesh_state, wait_for

# A container's first start under a loaded machine, a sanitizer build inside it: allow longer.
CONTAINER_START = 180


def _bridge(rt):
    """The service's default network, on a bridge and subnet of this test's own, so its gateway is
    an address only this test listens on and no other test's containers share the bridge."""
    n = os.getpid() % 200 + 20
    gateway = f"10.231.{n}.1"
    net = os.path.join(rt.dir, "net")
    os.makedirs(net, exist_ok=True)
    with open(os.path.join(net, "podman.json"), "w") as f:
        json.dump({"name": "podman", "id": "d" * 64, "driver": "bridge", "network_interface": f"tdck{n}",
                   "created": "2026-01-01T00:00:00Z", "subnets": [{"subnet": f"10.231.{n}.0/24", "gateway": gateway}],
                   "ipv6_enabled": False, "internal": False, "dns_enabled": False,
                   "ipam_options": {"driver": "host-local"}}, f)
    return gateway


def _ldd(program):
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    paths = []
    for line in out.splitlines():
        m = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if m:
            paths.append(m.group(1))
    return paths


# tarn loads these at its first call into them, so `ldd` of the program does not list them.
LOADED_AT_FIRST_CALL = ("libssl.so.3", "libqrencode.so.4", "libz.so.1")


def _system_library(name):
    """The path the loader's cache gives for a library name."""
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (/\S+)$", line)
        if m and m.group(1) == name and "x86-64" in m.group(2):
            return m.group(3)
    raise AssertionError(f"{name} is not in the loader's cache")


def _libraries(program):
    """Every library `program` loads, at start or at its first call into one."""
    paths = _ldd(program)
    for name in LOADED_AT_FIRST_CALL:
        lib = _system_library(name)
        paths += [lib, *_ldd(lib)]
    return list(dict.fromkeys(paths))


def tarn_image(rt, server):
    """An image holding the built tarn, every library it loads, the loader and a static busybox (a
    shell and `cat` for the commands run inside); its command lends this computer to `server`."""
    root = Path(rt.dir) / "tarn-root"
    for d in ("usr/local/bin", "bin", "home/tarn", "work", "tmp", "proc", "dev", "sys", "etc"):
        (root / d).mkdir(parents=True, exist_ok=True)
    for lib in _libraries(TARN):
        dest = root / lib.lstrip("/")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(lib, dest)
    shutil.copy2(TARN, root / "usr/local/bin/tarn")
    busybox = next(b for b in BUSYBOX if os.path.exists(b))
    shutil.copy2(busybox, root / "bin/busybox")
    for applet in ("sh", "cat"):
        os.symlink("busybox", root / "bin" / applet)
    tarball = Path(rt.dir) / "tarn-image.tar"
    with tarfile.open(tarball, "w") as t:
        t.add(root, arcname=".")
    ref = "localhost/tarn-machine:1"
    cmd = ["/usr/local/bin/tarn", "machine", "start", "--server", server]
    # The sanitizer's leak check needs to trace threads, which a container without capabilities
    # refuses; the rest of its checks stay on.
    rt.podman("import", "--change", "CMD=" + json.dumps(cmd, separators=(",", ":")), "--change",
              "ENV=ASAN_OPTIONS=detect_leaks=0", str(tarball), ref)
    return ref


@pytest.fixture
def world(tarn, tmp_path):
    rt = RealDocker()
    gateway = _bridge(rt)
    with rt:
        # The bridge and its gateway exist while a container is on the network.
        rt.docker("run", "-d", "--name", "anchor", rt.image(), "/bin/sleep", "100000")
        standin = StandinProcess(args=("--bind", gateway))
        try:
            status, got = post_json(standin.url + "/auth/links", {"workspace_id": "ws-1", "label": "box"},
                                    token=jwt({"sub": "u1", "workspace": "ws-1"}))
            assert status == 200
            shared = tmp_path / "shared"
            shared.mkdir()
            (shared / "f").write_text("lent file\n")
            env = dict(tarn.env, **rt.env, TARN_SANDBOX_IMAGE=tarn_image(rt, standin.url), TARN_KEY=got["link"]["code"],
                       HOME=str(tmp_path / "user"))
            yield rt, standin, env, shared
        finally:
            standin.stop()


def machine_service(standin):
    redeem = wait_for(lambda: redeems(standin), CONTAINER_START)
    assert redeem, "no redeem reached the stand-in"
    service = f"tarnkit-machine-{json.loads(redeem[-1]['text'])['machine_id']}"
    assert wait_for(lambda: registered(standin, service), CONTAINER_START), mesh_state(standin)
    return service


def call(standin, service, method, args):
    client = next(c["client_id"] for c in mesh_state(standin)["clients"] if c["workspace"] == "ws-1")
    body = dict(service=service, method=method, args=args, client=client, timeout=60, **OWNER)
    status, reply = post_json(standin.url + "/_standin/mesh/call", body, timeout=90)
    assert status == 200 and reply["ok"] is True, reply
    return reply["result"]


def shell(standin, service, line):
    got = call(standin, service, "bash", [line, "/"])
    return got["exitCode"], got["stdout"] + got.get("stderr", "")


def unregistered(standin, service):
    frames = [json.loads(e["text"]) for e in standin.journal()
              if e.get("kind") == "ws" and e["dir"] == "in" and "text" in e]
    return any(f.get("type") == "unregister" and f.get("service_id") == service for f in frames)


class OnTerminal:
    """tarn on a terminal of its own, its output gathered as it comes."""

    def __init__(self, args, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve(TARN, [TARN, *args], env)
            finally:
                os._exit(127)
        self.out = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            ready, _, _ = select.select([self.fd], [], [], 1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return
            if not data:
                return
            self.out += data

    def text(self):
        return self.out.decode(errors="replace").replace("\r\n", "\n")

    def ctrl_c(self):
        os.write(self.fd, b"\x03")

    def wait(self, limit=CONTAINER_START):
        end = time.time() + limit
        while time.time() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.reader.join(5)
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.1)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        raise AssertionError(f"tarn did not end: {self.text()}")


def test_a_lent_container_is_confined_and_leaves_on_ctrl_c(tarn, world, tmp_path):
    rt, standin, env, shared = world
    term = OnTerminal(["machine", "start", "--docker", "--name", "box", "--mount", f"{shared}:ro"], env, tmp_path)
    try:
        service = machine_service(standin)
        assert term.text().startswith('lending this computer\'s compute as "tarnkit-machine-box", in a container\n')

        info = call(standin, service, "getMachineInfo", [])
        assert info["metadata"]["hostedBy"] == {"provider": "container"}, info
        assert shell(standin, service, "cat /work/shared/f") == (0, "lent file\n")
        code, _ = shell(standin, service, "echo x > /work/shared/g")
        assert code != 0 and not (shared / "g").exists()
        code, status = shell(standin, service, "cat /proc/self/status")
        assert code == 0
        assert re.search(r"^CapBnd:\s*0+$", status, re.M) and re.search(r"^NoNewPrivs:\s*1$", status, re.M), status
        code, _ = shell(standin, service, ": > /planted")
        assert code != 0

        term.ctrl_c()
        assert term.wait() == 0, term.text()
    finally:
        if term.reader.is_alive():
            try:
                os.kill(term.pid, signal.SIGKILL)
                os.waitpid(term.pid, 0)
            except OSError:
                pass
    assert term.text().endswith("\nleft the workspace — nothing is left on this computer\n"), term.text()
    assert unregistered(standin, service)
    assert rt.names() == ["anchor"]
    home = Path(tarn.home) / "docker-machines" / "tarnkit-machine-box" / "home"
    assert (home / ".tarn").is_dir() and (home / "work").is_dir()


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def test_a_killed_tarn_leaves_nothing_its_runtime_client_does_not_end(tarn, world, tmp_path):
    rt, standin, env, shared = world
    args = [TARN, "machine", "start", "--docker", "--name", "box"]
    p = subprocess.Popen(args, env=env, cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        machine_service(standin)
        [client] = _children(p.pid)
        p.kill()
        p.wait()
        assert set(rt.names()) == {"anchor", "tarnkit-machine-box"}
        os.kill(client, signal.SIGINT)
        assert wait_for(lambda: rt.names() == ["anchor"], CONTAINER_START), rt.names()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    home = Path(tarn.home) / "docker-machines" / "tarnkit-machine-box" / "home"
    assert (home / ".tarn").is_dir() and (home / "work").is_dir()

    # The next run of that name starts in the same home; without a terminal an interrupt of its
    # group still reaches the container through tarn.
    standin.reset()
    again = subprocess.Popen(args, env=env, cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        machine_service(standin)
        os.killpg(again.pid, signal.SIGINT)
        out, err = again.communicate(timeout=CONTAINER_START)
    finally:
        if again.poll() is None:
            again.kill()
            again.wait()
    assert again.returncode == 0, err
    assert out.endswith("\nleft the workspace — nothing is left on this computer\n")
    assert rt.names() == ["anchor"]
