"""A local mesh service for the federation tests: connects to /<ws>/ws of a mesh stand-in and
registers `svc` with the methods `echo` (answers its arguments) and `secret` (answers
{"ok": 1, "token": "t"}); any other method fails with "unknown method".

    fed_service.py --url http://127.0.0.1:PORT [--ws default]

Prints {"ready": "svc"} once registered; runs until stdin closes or it is killed.
"""

import argparse
import asyncio
import json
import sys

import aiohttp


def answer(frame):
    method = frame.get("method")
    if method == "echo":
        return {"ok": True, "result": frame.get("args")}
    if method == "secret":
        return {"ok": True, "result": {"ok": 1, "token": "t"}}
    return {"ok": False, "error": {"message": "unknown method"}}


async def serve(args, ready):
    url = args.url.replace("http", "ws", 1) + f"/{args.ws}/ws"
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url, max_msg_size=0) as ws:
            await ws.send_str(json.dumps({"type": "connect"}))
            await ws.send_str(json.dumps({"type": "register", "rid": "r1", "service": {
                "id": "svc", "name": "svc", "config": {"kind": "fed-test"}, "methods": ["echo", "secret"]}}))
            async for msg in ws:
                if msg.type != aiohttp.WSMsgType.TEXT:
                    continue
                frame = json.loads(msg.data)
                kind = frame.get("type")
                if kind == "registered":
                    ready.set()
                elif kind == "call":
                    reply = {"type": "reply", "cid": frame.get("cid")}
                    reply.update(answer(frame))
                    await ws.send_str(json.dumps(reply))
                elif kind == "ping":
                    await ws.send_str(json.dumps({"type": "pong"}))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--ws", default="default")
    args = ap.parse_args()
    ready = asyncio.Event()
    task = asyncio.ensure_future(serve(args, ready))
    await asyncio.wait_for(ready.wait(), 30)
    print(json.dumps({"ready": "svc"}), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
