"""The release catalog's manifest.

  GET /download/latest.json   the switch release_manifest (any JSON value) when it is set, else 404
"""

from aiohttp import web


def setup(app, standin):
    async def latest(request: web.Request):
        manifest = standin.switch("release_manifest")
        if manifest is None:
            return web.json_response({"error": "no release published"}, status=404)
        return web.json_response(manifest)

    app.router.add_get("/download/latest.json", latest)
