"""What a hosting computer tells the server about itself and the machines it makes.

POST /auth/events/machine-created   a host reports a machine it provisioned, and who enrolled it
POST /auth/hosts/self-register      a host announces itself to its owner's index

Both answer 200 {}; switch `hosting_events_status` (a number) answers that status instead, with
{"error": "hosting event refused"}. The body and the Authorization header reach the journal through
the server's request journal; GET /_standin/hosting/events lists them decoded, oldest first, as
{path, authorization, body}.
"""

import json

from aiohttp import web


def setup(app: web.Application, standin) -> None:
    events = standin.state.setdefault("hosting", {"events": []})["events"]

    async def event(request: web.Request):
        raw = await request.read()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        events.append({"path": request.path, "authorization": request.headers.get("Authorization"), "body": body})
        status = standin.switch("hosting_events_status")
        if status:
            return web.json_response({"error": "hosting event refused"}, status=int(status))
        return web.json_response({})

    async def listed(_request: web.Request):
        return web.json_response(events)

    app.router.add_post("/auth/events/machine-created", event)
    app.router.add_post("/auth/hosts/self-register", event)
    app.router.add_get("/_standin/hosting/events", listed)
