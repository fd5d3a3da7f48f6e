"""Serving a stand-in: listen on ephemeral loopback ports, report them as one JSON line on standard
output, and serve until the test closes our standard input."""

import asyncio
import json
import sys

from aiohttp import web


def request_entry(kind, request):
    """A journal entry naming a request: its kind, method, path, query and headers as sent."""
    return {
        "kind": kind,
        "method": request.method,
        "path": request.path,
        "query": request.query_string,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
    }


async def serve(apps, names=("port",), ssl_context=None, host="127.0.0.1"):
    """`apps` and `names` pair up: each app's port is reported under its name. Another `host` than
    loopback (a container network's gateway, so a container can reach the stand-in) is reported
    too, as "host"."""
    runners, ready = [], {}
    for app, name in zip(apps, names):
        runner = web.AppRunner(app, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, host, 0, ssl_context=ssl_context)
        await site.start()
        runners.append(runner)
        ready[name] = site._server.sockets[0].getsockname()[1]
    if host != "127.0.0.1":
        ready["host"] = host
    print(json.dumps(ready), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for runner in runners:
        await runner.cleanup()
