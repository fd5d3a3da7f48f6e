"""What every daemon's update task reads from the console without a credential: the memory-pressure
thresholds and the central release holds.

  GET /machine/pressure-thresholds   switch `pressure_thresholds`
  GET /release/holds                 switch `release_holds`

Each switch is {"status": N, "body": <any JSON value>} (status 200 when absent) or absent, which
answers 404 {"error": "not set"}. A body that is a text is sent as those bytes, not as JSON, so a
test can serve what is not JSON at all. Requests land in the server's journal.
"""

import json

from aiohttp import web


def setup(app, standin):
    def answer(name):
        async def handler(_request):
            feed = standin.switch(name)
            if feed is None:
                return web.json_response({"error": "not set"}, status=404)
            status = int(feed.get("status", 200))
            body = feed.get("body")
            if isinstance(body, str):
                return web.Response(text=body, status=status, content_type="application/json")
            return web.Response(text=json.dumps(body), status=status, content_type="application/json")
        return handler

    app.router.add_get("/machine/pressure-thresholds", answer("pressure_thresholds"))
    app.router.add_get("/release/holds", answer("release_holds"))
