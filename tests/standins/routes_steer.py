"""The console's steering service: `POST /v1/decide` and `GET /v1/health`.

Each decide request takes the next decision of a scripted queue (switch steer_decisions, a list of
answers; when it is empty the answer is {"action": "stop", "note": "queue empty"}). Switches:
steer_status (answer this status with {"error": ...}), steer_refuse (401 unless the request
carries a bearer token), steer_delay_ms (answer late). Requests and their bodies are in the journal."""

import asyncio

from aiohttp import web


def setup(app, standin):
    async def decide(request):
        delay = int(standin.switch("steer_delay_ms", 0))
        if delay:
            await asyncio.sleep(delay / 1000.0)
        if standin.switch("steer_refuse") and not request.headers.get("Authorization", "").startswith("Bearer "):
            return web.json_response({"error": "unauthorized"}, status=401)
        status = int(standin.switch("steer_status", 200))
        if status != 200:
            return web.json_response({"error": "steering is down"}, status=status)
        queue = standin.switches.setdefault("steer_decisions", [])
        answer = queue.pop(0) if queue else {"action": "stop", "note": "queue empty"}
        return web.json_response(answer)

    async def health(request):
        return web.json_response({"ok": True})

    app.router.add_post("/v1/decide", decide)
    app.router.add_get("/v1/health", health)
