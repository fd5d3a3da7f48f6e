"""A real container runtime for one test: a private `podman system service` (Debian's podman with
runc, installed by scripts/setup) serving the Docker API on a socket in a temporary folder, with its
own storage, run state and network configuration there too, so nothing of the machine's is used or
changed. `docker` (podman-docker, or any Docker CLI) reaches it through DOCKER_HOST and
CONTAINER_HOST, which `env` gives.

    with RealDocker() as rt:          # pytest.skip()s, saying why, where `podman info` fails
        image = rt.image("tarn-test", "1")       # localhost/tarn-test:1, imported from a tarball
        rt.docker("run", "-d", "--network", "none", "--name", "c", image, "/bin/sleep", "1000")
        subprocess.run([...], env=dict(os.environ, **rt.env))

Images are made here, never pulled: a tarball holding busybox-static (or, where it is missing, the
host's /usr mounted read-only at run time), imported with `podman import`. On leaving, the
containers, networks and images are removed, the service is ended by its pid, the exec monitors
still waiting out their delay are killed (their clean-up would make the folder again), and the
storage's overlay mount is undone before the folder goes.

Rootful podman keeps some network state machine-wide whatever the flags say (its network lock and
the default bridge with its address range), so two services of two test files can hand out one
address twice or trip over each other's bridge. One service runs at a time on the machine: a
second waits on a lock file in /tmp for the first to close.
"""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time

BUSYBOX = ("/bin/busybox", "/usr/bin/busybox")
MACHINE_LOCK = "/tmp/tarn-tests-podman.lock"
APPLETS = ("sh", "sleep", "cat", "ls", "true")


class Unavailable(Exception):
    pass


def _skip(why):
    import pytest
    pytest.skip(f"no container runtime here: {why}")


class RealDocker:
    def __init__(self, skip=_skip):
        # A short folder: the socket's path must fit a sockaddr_un.
        self.dir = tempfile.mkdtemp(prefix="rd-", dir="/tmp")
        self.sock = os.path.join(self.dir, "podman.sock")
        self.flags = ["--root", os.path.join(self.dir, "root"), "--runroot", os.path.join(self.dir, "runroot"),
                      "--network-config-dir", os.path.join(self.dir, "net")]
        self.env = {"DOCKER_HOST": f"unix://{self.sock}", "CONTAINER_HOST": f"unix://{self.sock}"}
        self.proc = None
        self.lock = None
        self.skip = skip

    def __enter__(self):
        # Held until close(); the lock goes with the process should the test be killed.
        self.lock = open(MACHINE_LOCK, "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if not shutil.which("podman"):
            self._give_up("podman is not installed (scripts/setup installs it)")
        info = self.podman("info", "--format", "{{.Host.OCIRuntime.Name}}", check=False)
        if info.returncode != 0:
            self._give_up(f"`podman info` failed: {info.stderr.strip()[:300]}")
        self.log = open(os.path.join(self.dir, "service.log"), "w")
        self.proc = subprocess.Popen(["podman", *self.flags, "system", "service", "--time=0", f"unix://{self.sock}"],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 60
        while True:
            if self.proc.poll() is not None:
                self._give_up(f"the podman service ended at once: {self._service_log()}")
            if os.path.exists(self.sock) and self.docker("version", "--format", "{{.Server.Version}}",
                                                         check=False).returncode == 0:
                break
            if time.monotonic() > deadline:
                self._give_up(f"the podman service did not answer within 60s: {self._service_log()}")
            time.sleep(0.1)
        return self

    def __exit__(self, *exc):
        self.close()

    def _service_log(self):
        try:
            with open(os.path.join(self.dir, "service.log")) as f:
                return f.read()[-500:]
        except OSError:
            return ""

    def _give_up(self, why):
        self.close()
        self.skip(why)
        raise Unavailable(why)

    def podman(self, *args, check=True, timeout=120):
        """Local podman on the same storage as the service (image import, clean-up)."""
        env = {k: v for k, v in os.environ.items() if k not in ("CONTAINER_HOST", "DOCKER_HOST")}
        r = subprocess.run(["podman", *self.flags, *args], capture_output=True, text=True, env=env, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError(f"podman {' '.join(args)}: {r.stderr}")
        return r

    def docker(self, *args, check=True, timeout=120):
        """The `docker` command on PATH, pointed at this service."""
        r = subprocess.run(["docker", *args], capture_output=True, text=True, env=dict(os.environ, **self.env),
                           timeout=timeout, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError(f"docker {' '.join(args)}: {r.stderr}")
        return r

    def image(self, name="tarn-test", tag="1", host_usr=False):
        """localhost/<name>:<tag>, imported from a tarball made here; its `/bin/sleep` works. With
        `host_usr` its bin, lib and lib64 lead into /usr, which a run mounts from the host (so the
        host's own programs, python3 among them, run inside)."""
        ref = f"localhost/{name}:{tag}"
        root = os.path.join(self.dir, f"image-{name}")
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        busybox = None if host_usr else next((b for b in BUSYBOX if os.path.exists(b) and _static(b)), None)
        if busybox:
            shutil.copy2(busybox, os.path.join(root, "bin", "busybox"))
            for applet in APPLETS:
                os.symlink("busybox", os.path.join(root, "bin", applet))
        else:
            # Without a static busybox the host's own programs serve, their /usr mounted read-only.
            os.makedirs(os.path.join(root, "usr"), exist_ok=True)
            for link in ("bin", "lib", "lib64"):
                shutil.rmtree(os.path.join(root, link), ignore_errors=True)
                os.symlink(f"usr/{link}", os.path.join(root, link))
        tarball = os.path.join(self.dir, f"{name}.tar")
        with tarfile.open(tarball, "w") as t:
            t.add(root, arcname=".")
        self.podman("import", tarball, ref)
        self.host_usr = not busybox
        return ref

    # --- a service image: busybox applets and the command the image runs by default ---
    def service_image(self, ref, applets, cmd):
        """`ref` imported from a tarball of busybox-static with `applets` linked to it, `cmd` (an
        argument list) its default command: a stand-in for a service image that is never pulled."""
        busybox = next((b for b in BUSYBOX if os.path.exists(b) and _static(b)), None)
        if busybox is None:
            self._give_up("no static busybox to build a service image from")
        root = os.path.join(self.dir, "service-" + ref.replace("/", "_").replace(":", "_"))
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        shutil.copy2(busybox, os.path.join(root, "bin", "busybox"))
        for applet in applets:
            os.symlink("busybox", os.path.join(root, "bin", applet))
        tarball = root + ".tar"
        with tarfile.open(tarball, "w") as t:
            t.add(root, arcname=".")
        self.podman("import", "--change", "CMD=" + json.dumps(cmd, separators=(",", ":")), tarball, ref)
        return ref
    # --- end of service image ---

    # --- the proxy image: the host's own nginx and busybox's tools ---
    def nginx_image(self, ref="nginx:alpine"):
        """`ref` imported from a tarball holding the host's nginx (Debian's, with the libraries it
        links) and busybox-static with the tools a sandbox's doctor probes with (nslookup, nc, wget),
        its /tmp world-writable as the real image's is: the sidecar and relay image, never pulled."""
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        busybox = next((b for b in BUSYBOX if os.path.exists(b) and _static(b)), None)
        if not os.path.exists(nginx) or busybox is None:
            self._give_up("no nginx or static busybox to build the proxy image from")
        root = os.path.join(self.dir, "nginx-root")
        for d in ("bin", "usr/sbin", "etc/nginx", "tmp", "run", "var/lib/nginx", "var/log/nginx", "usr/share/nginx"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        shutil.copy2(nginx, os.path.join(root, "usr/sbin/nginx"))
        _copy_libraries(nginx, root)
        shutil.copy2(busybox, os.path.join(root, "bin", "busybox"))
        for applet in ("sh", "rm", "nslookup", "nc", "wget", "httpd", "sleep", "cat", "printf", "sed", "id", "ip", "ls"):
            os.symlink("busybox", os.path.join(root, "bin", applet))
        os.symlink("/usr/sbin/nginx", os.path.join(root, "bin", "nginx"))
        with open(os.path.join(root, "etc/passwd"), "w") as f:
            f.write("root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n")
        with open(os.path.join(root, "etc/group"), "w") as f:
            f.write("root:x:0:\nnogroup:x:65534:\n")
        tarball = root + ".tar"
        with tarfile.open(tarball, "w") as t:
            t.add(root, arcname=".")
        self.podman("import", tarball, ref)
        return ref
    # --- end of the proxy image ---

    def program_image(self, ref, program, cmd):
        """`ref` imported from a tarball holding `program` (one of this build's, at /program) with the
        libraries it links and nothing else, `cmd` its default command: a tenant image that runs a
        stand-in of our own."""
        root = os.path.join(self.dir, "program-" + ref.replace("/", "_").replace(":", "_"))
        os.makedirs(os.path.join(root, "tmp"), exist_ok=True)
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        shutil.copy2(program, os.path.join(root, "program"))
        _copy_libraries(program, root)
        tarball = root + ".tar"
        with tarfile.open(tarball, "w") as t:
            t.add(root, arcname=".")
        self.podman("import", "--change", "CMD=" + json.dumps(cmd, separators=(",", ":")), tarball, ref)
        return ref

    def run_args(self):
        """What `docker run` needs for the imported image: no network, and /usr when it has no busybox."""
        return ["--network", "none"] + (["-v", "/usr:/usr:ro"] if getattr(self, "host_usr", False) else [])

    def names(self):
        return [n for n in self.docker("ps", "-a", "--format", "{{.Names}}").stdout.split() if n]

    def close(self):
        if self.proc is not None:
            for args in (("rm", "-f", "-a"), ("network", "prune", "-f"), ("rmi", "-a", "-f")):
                try:
                    self.podman(*args, check=False, timeout=60)
                except subprocess.TimeoutExpired:
                    pass
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
            self.log.close()
            self._end_exec_monitors()
        self._remove_folder()
        if self.lock is not None:
            self.lock.close()
            self.lock = None

    def _mounts_under(self):
        # From the mount table: the storage mounts its overlay folder on itself, on the same file
        # system, which os.path.ismount cannot tell from a plain folder.
        top = self.dir + "/"
        found = []
        with open("/proc/self/mountinfo") as f:
            for line in f:
                point = line.split()[4].replace("\\040", " ")
                if point.startswith(top):
                    found.append(point)
        return sorted(found, key=len, reverse=True)

    def _remove_folder(self):
        # Each mount under the folder is undone first (the deepest first), or the folder cannot go.
        # One still busy a moment after the processes that used it were killed is detached then, as
        # the folder under it goes either way and a mount left behind outlives every run.
        deadline = time.monotonic() + 10
        while True:
            for point in self._mounts_under():
                if subprocess.run(["umount", point], capture_output=True).returncode != 0:
                    subprocess.run(["umount", "-l", point], capture_output=True)
            shutil.rmtree(self.dir, ignore_errors=True)
            if not os.path.lexists(self.dir) or time.monotonic() > deadline:
                return
            time.sleep(0.1)

    def _end_exec_monitors(self):
        # Every `docker exec` leaves a conmon behind that waits out podman's exit delay (300 s) after
        # the command ends, then runs `podman container cleanup` on this folder's storage, which
        # makes the folder and its overlay mount again after close() removed them (and so does a
        # conmon ended with SIGTERM, at once). With the containers gone nothing is left for either to
        # do: every conmon or podman naming this runtime's own folder is killed outright, and the
        # folder is removed once none is left.
        mark = (self.dir + "/").encode()
        deadline = time.monotonic() + 10
        while True:
            left = []
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) == os.getpid():
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        args = f.read().split(b"\0")
                except OSError:
                    continue
                if os.path.basename(args[0]) in (b"conmon", b"podman") and any(mark in a for a in args[1:]):
                    left.append(int(pid))
            if not left or time.monotonic() > deadline:
                return
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)


def _copy_libraries(program, root):
    """Copies every library `program` links (as ldd names them) to the same place below `root`."""
    libs = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    for line in libs.splitlines():
        words = line.split()
        lib = words[2] if "=>" in words and len(words) > 2 else (words[0] if words else "")
        if lib.startswith("/"):
            dest = os.path.join(root, lib.lstrip("/"))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy2(os.path.realpath(lib), dest)


def _static(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    # A dynamically linked ELF names its interpreter; a static one has none.
    return b"/lib64/ld-linux" not in head and b"/lib/ld-linux" not in head

