"""Lending this computer with a contribution key: the redeem, the foreground run from a private
temporary home, and the leave that unregisters the machine and removes every trace; the refusals
before anything is served, a planted home, and the caller's own login kept out of the lent machine."""

import json
import os
import signal
import stat
import subprocess
import time
import urllib.request

import pytest

from conftest import SLOW_START, TARN
from harness import post_json
from test_daemon import jwt
from test_machine import mesh_state, wait_for

OWNER = {"user": "u1", "ws": "ws-1", "roles": ["ws-role:owner"]}


@pytest.fixture
def key(standin):
    status, got = post_json(standin.url + "/auth/links", {"workspace_id": "ws-1", "label": "lab"},
                            token=jwt({"sub": "u1", "workspace": "ws-1"}))
    assert status == 200
    return got["link"]["code"]


@pytest.fixture
def lend_env(tarn, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    (tmp_path / "user").mkdir()
    env = dict(tarn.env, TMPDIR=str(tmp), HOME=str(tmp_path / "user"))
    return env, tmp


class Lent:
    """A `tarn machine start --key` run in the background, its standard error in a file."""

    def __init__(self, env, args, tmp_path):
        self.err_path = tmp_path / f"lend-{time.monotonic_ns()}.err"
        self.err = open(self.err_path, "w")
        self.p = subprocess.Popen([TARN, "machine", "start", *args], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=self.err, text=True)

    def lines(self, n):
        return [self.p.stdout.readline() for _ in range(n)]

    def finish(self, sig=signal.SIGINT):
        self.p.send_signal(sig)
        out = self.p.stdout.read()
        self.p.wait(SLOW_START)
        self.err.close()
        return self.p.returncode, out

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.err.close()


def redeems(standin):
    return [e for e in standin.journal() if e.get("kind") == "http" and e["path"] == "/auth/links/redeem"]


def registered(standin, service):
    return service in mesh_state(standin)["services"]


def inject(standin, service, method, args, client=None):
    body = dict(service=service, method=method, args=args, client=client, timeout=20, **OWNER)
    req = urllib.request.Request(standin.url + "/_standin/mesh/call", data=json.dumps(body).encode(),
                                 method="POST", headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=40) as r:
        return json.loads(r.read())


def ws_client(standin, ws):
    return next((c["client_id"] for c in mesh_state(standin)["clients"] if c["workspace"] == ws), None)


def lend_and_serve(standin, env, tmp_path, key, *extra):
    lent = Lent(env, ["--key", key, "--server", standin.url, *extra], tmp_path)
    head = lent.lines(4)
    body = json.loads(wait_for(lambda: redeems(standin))[-1]["text"])
    service = f"tarnkit-machine-{body['machine_id']}"
    assert wait_for(lambda: registered(standin, service)), open(lent.err_path).read()
    return lent, head, body, service


def test_lend_serves_then_leaves_without_a_trace(tarn, standin, key, lend_env, tmp_path):
    env, tmp = lend_env
    lent, head, body, service = lend_and_serve(standin, env, tmp_path, key, "--name", "my box")
    try:
        assert head == ['lending this computer to ws-1 as "my box"\n',
                        "  it can run commands and agent sessions here, and nothing else — this credential "
                        "cannot read that workspace\n",
                        "  Ctrl-C (or closing this window) ends it and removes every trace\n", "\n"]
        redeem = redeems(standin)[-1]
        assert not any(k.lower() == "authorization" for k, _ in redeem["headers"])
        assert list(body) == ["code", "machine_id", "node_name", "hostname", "platform", "agents"]
        assert (body["code"], body["node_name"], body["platform"], body["agents"]) == (key, "my box", "linux", True)
        home = tmp / f"tarn-contrib-{lent.p.pid}"
        assert stat.S_IMODE(os.lstat(home).st_mode) == 0o700
        cred_path = home / "credentials.json"
        assert stat.S_IMODE(os.lstat(cred_path).st_mode) == 0o600
        cred = json.load(open(cred_path))
        assert abs(cred["access_exp"] - (time.time() + 3600)) < 120 and cred["server"] == standin.url
        info = inject(standin, service, "getMachineInfo", [], ws_client(standin, "ws-1"))
        assert info["ok"] is True, info
        assert os.listdir(tarn.home) == []
    finally:
        code, out = lent.finish()
    assert (code, out) == (0, "\nleft ws-1 — nothing is left on this computer\n"), open(lent.err_path).read()
    bare = [e for e in standin.journal() if e.get("kind") == "ws" and e["path"] == "/ws" and e["dir"] == "in"
            and "text" in e]
    frames = [json.loads(e["text"]) for e in bare]
    assert frames[0]["type"] == "connect" and frames[0]["token"] == cred["token"]
    assert any(f.get("type") == "unregister" and f.get("service_id") == service for f in frames), frames
    assert not home.exists() and os.listdir(tarn.home) == []

    # A second run is a new machine.
    lent2, _, body2, _ = lend_and_serve(standin, env, tmp_path, key)
    assert lent2.finish()[0] == 0
    assert body2["machine_id"] != body["machine_id"]


def test_refusals_before_anything_is_served(tarn, standin, key, lend_env):
    env, tmp = lend_env
    cases = [
        (["--daemon"], None, "a contributed machine runs in the foreground (its home is temporary) — drop --daemon",
         False),
        (["--workspace", "ws-2"], None, "this key is for ws-1, not ws-2 — nothing was started.\n"
         "  drop --workspace, or ask for a key to ws-2", True),
        ([], "refuse", "this key was refused: ", True),
        ([], "no_credential", "the server accepted the key but returned no credential", True),
    ]
    for extra, mode, message, asked in cases:
        standin.reset()
        standin.switch(links_redeem=mode)
        r = subprocess.run([TARN, "machine", "start", "--key", key, "--server", standin.url, *extra], env=env,
                           capture_output=True, text=True, timeout=SLOW_START)
        assert r.returncode == 1 and message in r.stderr, (extra, r.stderr)
        assert bool(redeems(standin)) == asked, extra
        if mode == "refuse":
            assert "key revoked" in r.stderr
        if extra:
            # Refused before the directory (--daemon) or with it removed (a key for another workspace).
            assert os.listdir(tmp) == [], extra
    assert os.listdir(tarn.home) == []

    # A blank key is no key: the ordinary foreground start.
    p = subprocess.Popen([TARN, "machine", "start"], env=dict(env, TARN_KEY="   "), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert p.stdout.readline().startswith("serving this computer in the foreground")
    finally:
        p.kill()
        p.wait()


def test_planted_home_is_refused_before_the_redeem(tarn, standin, key, lend_env, tmp_path):
    env, tmp = lend_env
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "keep").write_text("mine")
    r = subprocess.run(["sh", "-c", 'ln -s "$V" "$TMPDIR/tarn-contrib-$$"; exec "$TARN" machine start --key "$K" '
                        '--server "$S"'], env=dict(env, V=str(victim), TARN=TARN, K=key, S=standin.url),
                       capture_output=True, text=True, timeout=SLOW_START)
    assert r.returncode == 1 and "refusing a state directory this run did not create" in r.stderr, r.stderr
    assert redeems(standin) == []
    assert os.listdir(victim) == ["keep"] and (victim / "keep").read_text() == "mine"
    assert os.listdir(tarn.home) == []


def test_caller_login_stays_out_and_a_crash_leaves_only_private_files(tarn, standin, key, lend_env, tmp_path):
    env, tmp = lend_env
    with open(os.path.join(tarn.home, ".env"), "w") as f:
        f.write("VEXIL_TOKEN=own-token\nVEXIL_WORKSPACE=ws-own\n")
    os.chmod(os.path.join(tarn.home, ".env"), 0o600)
    # The caller's own token and workspace in its environment stay out as well as its `.env`.
    own = dict(env, VEXIL_TOKEN="env-token", VEXIL_WORKSPACE="ws-env")
    lent, _, body, service = lend_and_serve(standin, own, tmp_path, key)
    try:
        assert any(e.get("kind") == "ws" and e["path"] == "/ws-1/ws" for e in standin.journal())
        got = inject(standin, service, "bash", ["env", "/tmp"], ws_client(standin, "ws-1"))
        assert got["ok"] is True, got
        out = got["result"]["stdout"]
        assert "TARN_HOME=" in out
        for secret in ("own-token", "ws-own", "env-token", "ws-env", key):
            assert secret not in out
        home = tmp / f"tarn-contrib-{lent.p.pid}"
        os.kill(lent.p.pid, signal.SIGKILL)
        lent.p.wait()
    finally:
        lent.kill()
    assert wait_for(lambda: not registered(standin, service))
    assert stat.S_IMODE(os.lstat(home).st_mode) == 0o700
    assert stat.S_IMODE(os.lstat(home / "credentials.json").st_mode) == 0o600
    assert sorted(os.listdir(tarn.home)) == [".env"]
    assert os.listdir(tmp) == [home.name]

    lent2, _, body2, _ = lend_and_serve(standin, env, tmp_path, key)
    assert lent2.finish()[0] == 0
    assert body2["machine_id"] != body["machine_id"]
    left = {n: sorted(str(p.relative_to(tmp / n)) for p in (tmp / n).rglob("*"))
            for n in os.listdir(tmp) if n != home.name}
    assert os.listdir(tmp) == [home.name], left
