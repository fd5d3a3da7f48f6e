"""The stand-in for the outside services tarn talks to (the vexil server and its peers).

One aiohttp server on an ephemeral loopback port. It records every HTTP request and every
WebSocket frame in a journal that tests read, and takes scenario switches from the test. Routes
come from the `routes_*.py` modules beside this file: each defines `setup(app, standin)` and adds
its own endpoints, so areas grow without touching each other.

Run: /usr/bin/python3 tests/standins/server.py [--tls CERT KEY] [--switch NAME=JSON ...] [--routes A,B]
     [--bind ADDR]
`--routes` serves only the named modules (`--routes guardian` for routes_guardian.py). A module
that sets OWN_PORT = True stands for a service of its own address and is served only when named.
`--bind` listens on ADDR in place of loopback: only a test's own container network's gateway, so
what runs in its containers can reach the stand-in.
It prints one JSON line on standard output, {"port": N}, once it listens, then serves until it is
terminated or its standard input closes.

Control endpoints (never part of the real server's surface):
  GET  /_standin/journal          the journal as a JSON array
  POST /_standin/reset            clears the journal
  POST /_standin/switch           merges a JSON object into the switches
  GET  /_standin/switches         the switches
Switch of the journal itself: journal_ws_most N journals a WebSocket payload over N bytes as its
"size" and "cut": true alone.
"""

import argparse
import asyncio
import base64
import importlib.util
import json
import os
import ssl
import time

from aiohttp import web

from serving import request_entry, serve

HERE = os.path.dirname(os.path.abspath(__file__))


def _body_repr(data: bytes):
    try:
        return {"text": data.decode("utf-8")}
    except UnicodeDecodeError:
        return {"b64": base64.b64encode(data).decode("ascii")}


class Standin:
    """Shared state handed to every route module."""

    def __init__(self):
        self.journal = []
        self.switches = {}
        # Free-form per-module state, keyed by module name.
        self.state = {}

    def switch(self, name, default=None):
        return self.switches.get(name, default)

    def record(self, entry: dict):
        entry.setdefault("t", time.time())
        self.journal.append(entry)

    def record_ws(self, path: str, direction: str, kind: str, data):
        """direction: "in" (from tarn) or "out" (to tarn); kind: "text", "binary" or "close"."""
        entry = {"kind": "ws", "path": path, "dir": direction, "type": kind}
        most = self.switch("journal_ws_most")
        if most is not None and data is not None and len(data) > most:
            # A test of long entries reads them from the logs themselves: kept whole, each read of
            # them would grow the journal by as much again.
            entry.update(size=len(data), cut=True)
        elif isinstance(data, (bytes, bytearray)):
            entry["b64"] = base64.b64encode(bytes(data)).decode("ascii")
        elif data is not None:
            entry["text"] = data
        self.record(entry)


def build_app(standin: Standin, only=None) -> web.Application:
    @web.middleware
    async def journal_mw(request: web.Request, handler):
        if not request.path.startswith("/_standin/"):
            body = await request.read() if request.can_read_body else b""
            entry = request_entry("http", request)
            entry.update(_body_repr(body))
            standin.record(entry)
        return await handler(request)

    app = web.Application(middlewares=[journal_mw], client_max_size=256 * 1024 * 1024)
    app["standin"] = standin

    async def journal(_req):
        return web.json_response(standin.journal)

    async def reset(_req):
        standin.journal.clear()
        return web.json_response({"ok": True})

    async def set_switch(req):
        standin.switches.update(await req.json())
        return web.json_response(standin.switches)

    async def get_switches(_req):
        return web.json_response(standin.switches)

    app.router.add_get("/_standin/journal", journal)
    app.router.add_post("/_standin/reset", reset)
    app.router.add_post("/_standin/switch", set_switch)
    app.router.add_get("/_standin/switches", get_switches)

    for name, mod in route_modules():
        if (only is None and not getattr(mod, "OWN_PORT", False)) or (only and name[7:-3] in only):
            mod.setup(app, standin)
    return app


def route_modules():
    """Each `routes_*.py` beside this file, executed afresh, as (file name, module)."""
    for name in sorted(os.listdir(HERE)):
        if name.startswith("routes_") and name.endswith(".py"):
            found = importlib.util.spec_from_file_location(name[:-3], os.path.join(HERE, name))
            mod = importlib.util.module_from_spec(found)
            found.loader.exec_module(mod)
            yield name, mod


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--switch", action="append", default=[], metavar="NAME=JSON")
    ap.add_argument("--routes", default=None, metavar="A,B")
    ap.add_argument("--bind", default="127.0.0.1", metavar="ADDR")
    args = ap.parse_args()

    standin = Standin()
    for s in args.switch:
        k, _, v = s.partition("=")
        standin.switches[k] = json.loads(v)

    app = build_app(standin, args.routes.split(",") if args.routes else None)
    ctx = None
    if args.tls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
    await serve([app], ssl_context=ctx, host=args.bind)


if __name__ == "__main__":
    asyncio.run(main())
