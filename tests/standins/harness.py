"""Starts and stops the stand-in server for Python tests, and reads its journal."""

import json
import os
import select
import signal
import socket
import subprocess
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


class _Forked:
    """A stand-in server the zygote forked: what the harness uses of a Popen (the pid, the two
    pipes, poll, wait and kill). The exit status is not known here, so an ended server reads as 0."""

    def __init__(self, pid, pidfd, stdin, stdout):
        self.pid, self._pidfd, self.stdin, self.stdout = pid, pidfd, stdin, stdout
        self.returncode = None

    def _ended(self, timeout):
        if self.returncode is None and select.select([self._pidfd], [], [], timeout)[0]:
            self.returncode = 0
            os.close(self._pidfd)
        return self.returncode is not None

    def poll(self):
        return self.returncode if self._ended(0) else None

    def wait(self, timeout=None):
        if not self._ended(timeout):
            raise subprocess.TimeoutExpired("stand-in server", timeout)
        return self.returncode

    def kill(self):
        if not self._ended(0):
            try:
                signal.pidfd_send_signal(self._pidfd, signal.SIGKILL)
            except ProcessLookupError:  # it ended since
                pass

    def __del__(self):
        if self.returncode is None:
            os.close(self._pidfd)


_zygote = {}


def _forked_server(args):
    """Starts server.py with `args` by the zygote of this process (started on first use, ended with
    it: its standard input is this process's pipe)."""
    z = _zygote.get("proc")
    if z is None or z.poll() is not None:
        folder = tempfile.mkdtemp(prefix="standin-zygote-")
        path = os.path.join(folder, "socket")
        z = subprocess.Popen([PYTHON, os.path.join(HERE, "zygote.py"), path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        if not z.stdout.readline():
            z.kill()
            raise RuntimeError("the stand-in zygote did not start")
        _zygote.update(proc=z, path=path)
    child_in, our_in = os.pipe()
    our_out, child_out = os.pipe()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.connect(_zygote["path"])
            request = {"argv": list(args), "env": dict(os.environ), "cwd": os.getcwd()}
            socket.send_fds(conn, [json.dumps(request).encode()], [child_in, child_out])
            msg, fds, _, _ = socket.recv_fds(conn, 64, 1)
    finally:
        os.close(child_in)
        os.close(child_out)
    if not fds:
        os.close(our_in)
        os.close(our_out)
        raise RuntimeError("stand-in server did not start")
    return _Forked(int(msg), fds[0], os.fdopen(our_in, "w"), os.fdopen(our_out))


class StandinProcess:
    def __init__(self, tls=None, switches=None, script="server.py", args=()):
        args = list(args)
        if tls:
            args += ["--tls", tls[0], tls[1]]
        for k, v in (switches or {}).items():
            args += ["--switch", f"{k}={json.dumps(v)}"]
        if script == "server.py":
            self.proc = _forked_server(args)
        else:
            self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, script), *args], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.kill()
            raise RuntimeError("stand-in server did not start")
        self.ready = json.loads(line)
        self.port = self.ready["port"]
        self.host = self.ready.get("host", "127.0.0.1")
        self.scheme = "https" if tls else "http"

    @property
    def url(self):
        return f"{self.scheme}://{self.host}:{self.port}"

    def _control(self, method, path, body=None):
        # The control surface is always reached over plain HTTP on the same port unless TLS is on;
        # with TLS the caller's trust must include the test authority, so skip verification here.
        import ssl
        ctx = ssl._create_unverified_context() if self.scheme == "https" else None
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        # A bound for a stand-in that stopped answering; a loaded machine can take seconds for a
        # call that carries a large message.
        with urllib.request.urlopen(req, context=ctx, timeout=120) as r:
            return json.loads(r.read())

    def journal(self):
        return self._control("GET", "/_standin/journal")

    def reset(self):
        self._control("POST", "/_standin/reset", {})

    def switch(self, **switches):
        return self._control("POST", "/_standin/switch", switches)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except Exception:
                self.proc.kill()
                self.proc.wait()


def post_json(url, body, token=None, timeout=10):
    """POSTs a JSON body (with a bearer token when given), waiting `timeout` seconds for the answer;
    returns (status, parsed answer)."""
    import urllib.error
    headers = {"content-type": "application/json"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST", headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())
