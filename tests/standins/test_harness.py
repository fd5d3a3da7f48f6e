"""The stand-in base: it reports its port, journals requests and frames, and takes switches."""

import json
import urllib.error
import urllib.request

import aiohttp
import asyncio


def post(url, body):
    req = urllib.request.Request(url, data=body, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def test_journal_records_requests_and_switches_change_answers(standin):
    status, body = post(standin.url + "/_probe/echo", b"hello")
    assert (status, body["body"]) == (200, "hello")

    standin.switch(echo_status=503)
    status, _ = post(standin.url + "/_probe/echo", b"\xff\x00")
    assert status == 503

    entries = [e for e in standin.journal() if e["kind"] == "http"]
    assert [e["path"] for e in entries] == ["/_probe/echo", "/_probe/echo"]
    assert entries[0]["text"] == "hello"
    assert "b64" in entries[1]  # a body that is not UTF-8 is kept exactly

    standin.reset()
    assert standin.journal() == []


def test_journal_records_websocket_frames(standin):
    async def talk():
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(standin.url.replace("http", "ws") + "/_probe/ws") as ws:
                await ws.send_str("ping")
                assert (await ws.receive()).data == "ping"
                await ws.send_bytes(b"\x01\x02")
                assert (await ws.receive()).data == b"\x01\x02"

    asyncio.run(talk())
    frames = [(e["dir"], e["type"]) for e in standin.journal() if e["kind"] == "ws"]
    assert frames == [("in", "text"), ("out", "text"), ("in", "binary"), ("out", "binary")]


def test_forked_servers_are_apart_and_end_with_the_process_that_started_them():
    import os
    import subprocess
    import time

    from harness import HERE, PYTHON, StandinProcess

    a, b = StandinProcess(), StandinProcess(switches={"echo_status": 503})
    try:
        assert a.port != b.port
        status, body = post(a.url + "/_probe/echo", b"one")
        assert (status, body["body"]) == (200, "one")
        assert [e["text"] for e in a.journal() if e["kind"] == "http"] == ["one"]
        assert b.journal() == [] and post(b.url + "/_probe/echo", b"two")[0] == 503
    finally:
        a.stop()
        b.stop()
    assert a.proc.poll() is not None and b.proc.poll() is not None

    # A test process killed outright takes the servers it started with it.
    script = ("import sys, time; sys.path.insert(0, sys.argv[1]); from harness import StandinProcess; "
              "s = StandinProcess(); print(s.proc.pid, flush=True); time.sleep(600)")
    p = subprocess.Popen([PYTHON, "-c", script, HERE], stdout=subprocess.PIPE, text=True)
    pid = int(p.stdout.readline())
    p.kill()
    p.wait()
    deadline = time.time() + 60
    while os.path.exists(f"/proc/{pid}") and time.time() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{pid}")
