"""The agent vendors' and the jq project's download hosts, for the runtime and tool installers
(tarn reaches them here through TARN_VENDOR_BASE).

  GET /install.sh                          the claude installer script: it writes $HOME/.local/bin/claude,
                                           which answers --version with the latest release
  GET /claude-code-releases/latest         the latest claude release as plain text
                                           (switch claude_latest, default 2.1.294)
  GET /jqlang/jq/releases/download/{tag}/{asset}
                                           a jq asset: a small program that answers --version
                                           (switch jq_status: answer that HTTP status instead)
"""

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

    async def claude_latest(_request):
        return web.Response(text=latest() + "\n", content_type="text/plain")

    async def jq_asset(_request):
        status = standin.switch("jq_status")
        if status:
            return web.Response(status=int(status), text="not here")
        return web.Response(body=JQ_ASSET, content_type="application/octet-stream")

    app.router.add_get("/install.sh", install_sh)
    app.router.add_get("/claude-code-releases/latest", claude_latest)
    app.router.add_get("/jqlang/jq/releases/download/{tag}/{asset}", jq_asset)
