"""A model gateway's model list (`GET /v1/models`), as an agent's context probe asks it.

Switches: gateway_models (the `data` list, default one claude model at 200000 input tokens),
gateway_status (default 200), gateway_delay_ms (answer late), gateway_nonjson (a body that is not
JSON). The request and its headers are in the journal like every request."""

import asyncio

from aiohttp import web


def setup(app, standin):
    async def models(request: web.Request):
        delay = int(standin.switch("gateway_delay_ms", 0))
        if delay:
            await asyncio.sleep(delay / 1000.0)
        status = int(standin.switch("gateway_status", 200))
        if standin.switch("gateway_nonjson", False):
            return web.Response(status=status, text="<html>not a model list</html>")
        data = standin.switch("gateway_models",
                              [{"id": "claude-sonnet-fake", "max_input_tokens": 200000, "type": "model"}])
        return web.json_response({"data": data, "has_more": False}, status=status)

    app.router.add_get("/v1/models", models)
