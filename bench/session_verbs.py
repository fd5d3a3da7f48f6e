#!/usr/bin/python3
"""`tarn session send` end to end beside one `curl` POST of the same call, and `tarn session
messages` of a 200-row sealed log beside a raw read of the log's bytes.

send: a fake machine lists the session and answers `sendMessage` as delivered. tarn reads the
roster, finds the session's machine and posts the turn; the baseline is one `curl` posting the same
`sessionRPC` body to the same stand-in. The difference is the roster read, the location and the
process start.

messages: a session sealed under the workspace key (this client's device admitted), its chat log
holding 200 sealed rows. tarn opens the state document, fetches the keyring, opens the session key
and every row; the baseline reads the same 200 rows over the log socket without opening them.

Usage: /usr/bin/python3 bench/session_verbs.py [path/to/tarn]   (default: build/release/tarn)
"""

import asyncio
import base64
import json
import os
import subprocess
import tempfile
import urllib.request

import aiohttp

from benchkit import best_of, end_all, fake_machine, tarn_path  # first: it puts the stand-ins on the path
import e2e_box
from daemonrun import clean_env, state_folder
from harness import StandinProcess
from routes_auth import workspace_key
from session_list import TOKEN

RUNS = int(os.environ.get("BENCH_RUNS", "5"))
ROWS = 200


def control(standin, method, path, body):
    req = urllib.request.Request(standin.url + path, data=json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=10).read())


def client_home(standin):
    """A state directory with the credential and a device identity the stand-in wraps keys for."""
    from cryptography.hazmat.primitives.asymmetric import ec
    home = state_folder(tempfile.mkdtemp(prefix="tarn-bench-"), {"server": standin.url, "token": TOKEN})
    key = ec.generate_private_key(ec.SECP256R1())
    with open(os.path.join(home, "device-identity.key"), "w") as f:
        f.write(f"{key.private_numbers().private_value:064x}")
    os.chmod(os.path.join(home, "device-identity.key"), 0o600)
    standin.switch(wk_devices=[e2e_box.public_bytes(key).hex()])
    return home, clean_env(TARN_HOME=home)


def sealed_session(standin, sid):
    dek = os.urandom(32)
    sealed = e2e_box.seal(workspace_key("ws-1", 1), dek, f"tarnkit/e2ee/session-dek/v2:{sid}")
    control(standin, "PUT", f"/_standin/docs/ws-1/session-{sid}",
            {"e2ee": {"v": 2, "epoch": 1, "dek": base64.b64encode(sealed).decode()}})
    entries = []
    for i in range(1, ROWS + 1):
        row = {"id": f"m{i}", "createdAt": i, "content": {"role": "user" if i % 2 else "agent",
                                                          "content": {"type": "text", "text": f"message {i} " * 20}}}
        box = e2e_box.seal(dek, json.dumps(row).encode(), f"ws-1/chat-{sid}")
        entries.append({"body_b64": base64.b64encode(box).decode(), "enc": "e2e"})
    control(standin, "POST", f"/_standin/logs/ws-1/chat-{sid}", {"entries": entries})


async def raw_read(standin, sid):
    url = standin.url.replace("http", "ws", 1) + f"/ws-1/logs/chat-{sid}"
    got = 0
    async with aiohttp.ClientSession() as s, s.ws_connect(url) as ws:
        await ws.send_str(json.dumps({"type": "connect", "token": TOKEN}))
        await ws.receive()
        await ws.send_str(json.dumps({"op": "read", "rid": "r1", "limit": ROWS, "afterSeq": 0}))
        async for msg in ws:
            if msg.type == aiohttp.WSMsgType.BINARY:
                got += 1
            elif msg.type == aiohttp.WSMsgType.TEXT and json.loads(msg.data).get("type") == "page_end":
                break
    assert got == ROWS, got


def main():
    tarn = tarn_path()
    standin = StandinProcess()
    fake = None
    home = None
    try:
        sid = "bench-s1"
        row = {"sessionId": sid, "directory": "/w", "metadata": {"flavor": "claude", "lifecycleState": "idle"}}
        script = {"sessionRPC:sendMessage": [{"result": {"seq": 1, "delivered": True, "midTurn": False}}]}
        fake = fake_machine(standin, TOKEN, "--name", "b", "--rows", json.dumps([row]), "--script", json.dumps(script))
        home, env = client_home(standin)
        body = json.dumps([sid, "sendMessage", {"content": {"role": "user", "content": {"type": "text",
                                                                                           "text": "hello"}},
                                                "idemKey": "0123456789"}])

        def curl():
            subprocess.run(["curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", f"Authorization: Bearer {TOKEN}",
                            "-H", "content-type: application/json", "--data", body,
                            f"{standin.url}/ws-1/services/tarnkit-machine-b/sessionRPC"], check=True)

        def send():
            r = subprocess.run([tarn, "session", "send", sid, "hello"], env=env, capture_output=True, text=True)
            assert r.returncode == 0 and r.stdout.startswith(f"sent to {sid}"), r.stderr

        sealed_session(standin, "bench-sealed")

        def messages():
            r = subprocess.run([tarn, "session", "messages", "bench-sealed"], env=env, capture_output=True, text=True)
            assert r.returncode == 0 and len(r.stdout.splitlines()) == ROWS, r.stderr

        def raw():
            asyncio.run(raw_read(standin, "bench-sealed"))

        print(f"{'case':<26} {'baseline':>9} {'tarn':>8} {'tarn/baseline':>13}")
        for name, base_fn, tarn_fn in (("send (one curl POST)", curl, send),
                                       (f"messages, {ROWS} sealed rows", raw, messages)):
            base_s = best_of(base_fn, RUNS)
            tarn_s = best_of(tarn_fn, RUNS)
            print(f"{name:<26} {base_s:>8.3f}s {tarn_s:>7.3f}s {tarn_s / base_s:>13.2f}")
    finally:
        end_all([fake], standin, [home])


if __name__ == "__main__":
    main()
