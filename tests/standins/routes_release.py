"""The release server's download service.

  GET /download/latest.json   the switch release_manifest (any JSON value) when it is set, else as
                              any other file below
  GET /download/<path>        the file <path> under the directory of switch release_dir, else 404;
                              so also the rescue companion's keplard-manifest.json, its .sig and
                              the binary keplard-linux-amd64 (see keplard_bytes)

Switches for the faults a publisher meets:
  release_status   {"<path>": status}: that path answers the status (404, 500, ...) instead
  tamper           true (latest.json) or a path: that file is served with one byte changed, as a
                   manifest republished after it was signed
  release_stream   {"<path>": true}: that path answers 200 and sends bytes without end, until the
                   client goes away
"""

import os

from aiohttp import web

HERE = os.path.dirname(os.path.abspath(__file__))


def keplard_bytes() -> bytes:
    """The published companion: fake_keplard.py as it is, made a program by an interpreter line. It
    finds fake_machine.py through PYTHONPATH (the standins directory) in the environment it runs in."""
    with open(os.path.join(HERE, "fake_keplard.py"), "rb") as f:
        return b"#!/usr/bin/python3\n" + f.read()


def tampered(body: bytes) -> bytes:
    """The body with its first digit changed (else its last byte), so it still reads the same."""
    for i, c in enumerate(body):
        if 0x30 <= c <= 0x39:
            return body[:i] + (b"1" if c != 0x31 else b"2") + body[i + 1:]
    return body[:-1] + bytes([body[-1] ^ 1]) if body else b"x"


def setup(app, standin):
    async def download(request: web.Request):
        path = request.match_info["path"]
        status = (standin.switch("release_status") or {}).get(path)
        if status:
            return web.json_response({"error": f"status {status} asked for"}, status=int(status))
        if (standin.switch("release_stream") or {}).get(path):
            resp = web.StreamResponse(status=200, headers={"content-type": "application/octet-stream"})
            await resp.prepare(request)
            chunk = b" " * 65536
            try:
                while True:
                    await resp.write(chunk)
            except (ConnectionError, RuntimeError):
                pass
            return resp
        manifest = standin.switch("release_manifest")
        if path == "latest.json" and manifest is not None:
            return web.json_response(manifest)
        root = standin.switch("release_dir")
        if not root:
            return web.json_response({"error": "no release published"}, status=404)
        root = os.path.realpath(root)
        file = os.path.realpath(os.path.join(root, path))
        if not file.startswith(root + os.sep) or not os.path.isfile(file):
            return web.json_response({"error": "no such file"}, status=404)
        with open(file, "rb") as f:
            body = f.read()
        tamper = standin.switch("tamper")
        if tamper is True and path == "latest.json" or tamper == path:
            body = tampered(body)
        return web.Response(body=body, content_type="application/octet-stream")

    app.router.add_get("/download/{path:.+}", download)
