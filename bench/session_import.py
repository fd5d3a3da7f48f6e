#!/usr/bin/python3
"""Importing a session of 5,000 messages against a Python client appending the same entries, in
one run.

The log stand-in serves both. Each round `tarn session import` brings a fresh session of a bundle
into the workspace (state document, key check, the ids already present, every message appended
with its id as the idempotency key and awaited, the registry row), and a Python client opens the
same kind of chat log and appends the same log values one after another, awaiting each answer. The
two alternate which goes first. Figures are messages per second.

Usage: /usr/bin/python3 bench/session_import.py [path/to/tarn] [ROUNDS] [MESSAGES]
       (default build/release/tarn, 3 rounds, 5000 messages)
"""

import asyncio
import json
import pathlib
import subprocess
import tempfile

import aiohttp

from benchkit import arg, end_all, medians, tarn_path
import mkbundle  # noqa: E402 (benchkit puts the stand-ins on the path)
from conftest import Tarn
from harness import StandinProcess
from tokens import unsigned_jwt
from wire_common import frame

TARN_BIN = tarn_path()
ROUNDS = arg(2, 3)
MESSAGES = arg(3, 5000)


async def append_all(url, token, transcript):
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(url, headers={"Authorization": f"Bearer {token}"}) as ws:
            await ws.send_str(json.dumps({"type": "connect", "token": token}))
            assert json.loads((await ws.receive()).data)["type"] == "connected"
            with open(transcript) as f:
                for rid, line in enumerate(f):
                    m = json.loads(line)
                    value = {"id": m["id"], "localId": m.get("localId"), "createdAt": m.get("createdAt", 0),
                             "content": m.get("content")}
                    body = json.dumps(value, separators=(",", ":")).encode()
                    await ws.send_bytes(frame({"op": "append", "rid": f"a{rid}", "idem": m["id"]}, body))
                    reply = json.loads((await ws.receive()).data)
                    assert reply["type"] == "appended", reply


def main():
    standin = StandinProcess()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="session-import-"))
    try:
        token = unsigned_jwt(workspace="ws-1")
        (tmp / "home").mkdir()
        (tmp / "home" / "credentials.json").write_text(json.dumps({"server": standin.url, "token": token}))
        (tmp / "home" / "machine-id").write_text("m1\n")
        tarn = Tarn(tmp / "home")
        messages = mkbundle.messages_of(MESSAGES)
        rounds = {"tarn": 0, "python": 0}

        def bundle(name):
            return mkbundle.make_bundle(str(tmp / name), [mkbundle.session(name, messages, "/p")])

        def importing():
            rounds["tarn"] += 1
            b = bundle(f"t{rounds['tarn']}")
            r = subprocess.run([TARN_BIN, "session", "import", b], env=tarn.env, capture_output=True, text=True)
            assert r.returncode == 0 and f"appended {MESSAGES}" in r.stdout, r.stderr
            standin.reset()

        def python_client():
            rounds["python"] += 1
            name = f"p{rounds['python']}"
            b = bundle(name)
            ws_url = standin.url.replace("http://", "ws://") + f"/ws-1/logs/chat-{name}"
            asyncio.run(append_all(ws_url, token, pathlib.Path(b) / "sessions" / name / "messages.jsonl"))
            standin.reset()

        times = medians({"tarn": importing, "python": python_client}, ROUNDS)
        ours, theirs = MESSAGES / times["tarn"], MESSAGES / times["python"]
        print(f"{MESSAGES} messages, {ROUNDS} rounds (median; bundle writing included on both sides)")
        print(f"tarn session import   {ours:10.0f} messages/s")
        print(f"python append client  {theirs:10.0f} messages/s")
        print(f"ratio                 {ours / theirs:10.2f}x")
    finally:
        end_all(standin=standin, folders=[tmp])


if __name__ == "__main__":
    main()
