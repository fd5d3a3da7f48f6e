"""Test control of the document stand-in's store (never part of the real server's surface):

  GET /_standin/docs/<ws>/<name>   {"doc": <document or null>, "version": N}
  PUT /_standin/docs/<ws>/<name>   body: the document; replaces it and raises its version by one
"""

from aiohttp import web


def setup(app, standin):
    docs = standin.state.setdefault("docs", {})

    def key(request):
        return (request.match_info["ws"], request.match_info["name"])

    async def read(request):
        cur = docs.get(key(request), {"doc": None, "version": 0})
        return web.json_response({"doc": cur["doc"], "version": cur["version"]})

    async def preset(request):
        cur = docs.setdefault(key(request), {"doc": None, "version": 0})
        cur["doc"] = await request.json()
        cur["version"] += 1
        return web.json_response({"doc": cur["doc"], "version": cur["version"]})

    app.router.add_get("/_standin/docs/{ws}/{name:.+}", read)
    app.router.add_put("/_standin/docs/{ws}/{name:.+}", preset)
