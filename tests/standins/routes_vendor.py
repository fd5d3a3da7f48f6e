"""The agent vendors' and the jq project's download hosts, for the runtime and tool installers
(tarn reaches them here through TARN_VENDOR_BASE).

  GET /install.sh                          the claude installer script: it writes $HOME/.local/bin/claude,
                                           which answers --version with the latest release
  GET /claude-code-releases/latest         the latest claude release as plain text
                                           (switch claude_latest, default 2.1.294)
  GET /@openai/codex/latest                the npm registry document of codex's latest release,
  GET /@mariozechner/pi-coding-agent/latest  and of pi's: {"version": …} (switches codex_latest,
                                           default 0.161.0, and pi_latest, default 1.1.0)
      each latest route also reads, with its runtime's prefix ("claude_", "codex_", "pi_"):
        <p>latest_delay   seconds to wait before answering
        <p>latest_status  answer that HTTP status instead
        <p>latest_body    answer this text as the whole body (a document without `version`, say)
  GET /jqlang/jq/releases/download/{tag}/{asset}
                                           a jq asset: a small program that answers --version
                                           (switch jq_status: answer that HTTP status instead)
"""

import asyncio

from aiohttp import web

JQ_ASSET = b"#!/bin/sh\n# stand-in jq\n[ \"$1\" = --version ] && echo jq-1.7.1\nexit 0\n"


def claude_installer(version: str) -> str:
    return (
        "#!/bin/bash\n"
        "set -e\n"
        'mkdir -p "$HOME/.local/bin"\n'
        "cat >\"$HOME/.local/bin/claude\" <<'AGENT'\n"
        "#!/bin/sh\n"
        'if [ -n "${FAKE_LOG:-}" ]; then echo "claude $*" >>"$FAKE_LOG"; fi\n'
        f'case "${{1:-}}" in --version|-v) echo "{version} (Claude Code)" ;; esac\n'
        "exit 0\n"
        "AGENT\n"
        'chmod 755 "$HOME/.local/bin/claude"\n'
        'echo "Claude Code installed to $HOME/.local/bin/claude"\n'
    )


def setup(app, standin):
    def latest():
        return str(standin.switch("claude_latest", "2.1.294"))

    async def install_sh(_request):
        return web.Response(text=claude_installer(latest()), content_type="text/plain")

    def latest_route(prefix, default, npm):
        async def handler(_request):
            delay = standin.switch(prefix + "latest_delay")
            if delay:
                await asyncio.sleep(float(delay))
            status = standin.switch(prefix + "latest_status")
            if status:
                return web.Response(status=int(status), text="unavailable")
            body = standin.switch(prefix + "latest_body")
            if body is not None:
                return web.Response(text=str(body), content_type="text/plain")
            version = str(standin.switch(prefix + "latest", default))
            if npm:
                return web.json_response({"name": prefix.rstrip("_"), "version": version})
            return web.Response(text=version + "\n", content_type="text/plain")
        return handler

    claude_latest = latest_route("claude_", "2.1.294", False)

    async def jq_asset(_request):
        status = standin.switch("jq_status")
        if status:
            return web.Response(status=int(status), text="not here")
        return web.Response(body=JQ_ASSET, content_type="application/octet-stream")

    app.router.add_get("/install.sh", install_sh)
    app.router.add_get("/claude-code-releases/latest", claude_latest)
    app.router.add_get("/@openai/codex/latest", latest_route("codex_", "0.161.0", True))
    app.router.add_get("/@mariozechner/pi-coding-agent/latest", latest_route("pi_", "1.1.0", True))
    app.router.add_get("/jqlang/jq/releases/download/{tag}/{asset}", jq_asset)
