"""The workspace's search service (`GET /search`), as the web-search tool server asks it.

Answers only a request with a bearer credential (401 otherwise). Switches: search_status (default
200), search_answer (the JSON answer, default two results from two backends), search_oversize (a
result set far beyond the tool's output cap). Each request is journalled twice: as
every request, and as kind "search" with `raw`, the request target as sent (still percent-encoded)."""

from aiohttp import web


def default_answer():
    return {
        "results": [
            {"title": "First", "url": "https://one.example/", "snippet": "the first hit", "engines": ["a", "b"]},
            {"url": "https://two.example/"},
        ],
        "answered": [{"name": "a", "count": 2}, {"name": "b"}],
    }


def setup(app, standin):
    async def search(request: web.Request):
        standin.record({"kind": "search", "raw": request.raw_path})
        if not request.headers.get("Authorization", "").startswith("Bearer "):
            return web.json_response({"error": "unauthorized"}, status=401)
        status = int(standin.switch("search_status", 200))
        if status != 200:
            return web.json_response({"error": "search backend down"}, status=status)
        if standin.switch("search_oversize", False):
            hit = {"title": "Big", "url": "https://big.example/", "snippet": "é" * 600, "engines": ["a"]}
            return web.json_response({"results": [hit] * 200, "answered": [{"name": "a", "count": 200}]})
        return web.json_response(standin.switch("search_answer", default_answer()))

    app.router.add_get("/search", search)
