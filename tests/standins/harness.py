"""Starts and stops the stand-in server for Python tests, and reads its journal."""

import json
import os
import subprocess
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


class StandinProcess:
    def __init__(self, tls=None, switches=None, script="server.py", args=()):
        cmd = [PYTHON, os.path.join(HERE, script), *args]
        if tls:
            cmd += ["--tls", tls[0], tls[1]]
        for k, v in (switches or {}).items():
            cmd += ["--switch", f"{k}={json.dumps(v)}"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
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
