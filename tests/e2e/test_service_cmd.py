"""`tarn service` against a real daemon logged in to the mesh stand-in, its tunnels provisioned and
attached at the edge stand-in: expose prints the public URL, list shows the tunnel, delete stops
it; flags other than --port are refused before anything is sent. The logged-in daemon's file
service listens on loopback, and with the wanted marker its files tunnel is published at start."""

import json
import os
import re
import urllib.error
import urllib.request

import pytest

from harness import StandinProcess
from test_daemon import jwt, write_credentials
from test_machine import client_of, connected, daemons, inject, login, wait_for  # noqa: F401
from test_process import daemon  # noqa: F401  (fixture)

USAGE = ("tarn service \u2014 Expose local services via the daemon's reverse tunnels\n\n"
         "Usage:\n"
         "  tarn service expose <name> --port <port>   Expose a local port via tunnel\n"
         "  tarn service list                          List active daemon-managed tunnels\n"
         "  tarn service delete <name>                 Stop a tunnel\n\n"
         "Aliases: svc (family), tunnel (expose), ls (list), rm (delete)\n\n")
LISTENING = re.compile(r"^\[tarnkit\] file service listening on 127\.0\.0\.1:(\d+) \(tunnel on demand\)$")


@pytest.fixture
def edge():
    s = StandinProcess(script="tunnel_edge.py")
    yield s
    s.stop()


@pytest.fixture
def mesh(edge):
    s = StandinProcess(switches={"auth_tunnel_host": f"127.0.0.1:{edge.port}"})
    yield s
    s.stop()


def logged_in(tarn, mesh):
    write_credentials(tarn.home, server=mesh.url, token=jwt({"sub": "u1", "workspace": "ws-1"}))


def test_expose_list_delete(tarn, mesh, edge, daemon):
    logged_in(tarn, mesh)
    daemon()
    public = f"http://127.0.0.1:{edge.port}"

    r = tarn.run("service", "expose", "w", "--port", "8000", "--json")
    assert (r.returncode, r.stderr) == (
        1, "error: `--json` is not a `tarn service expose` flag \u2014 the only flag is `--port <port>`.\n")
    assert tarn.run("service", "expose", "w").stderr == "error: usage: tarn service expose <name> --port <port>\n"
    assert not [e for e in mesh.journal() if e.get("path") == "/auth/tunnels"]

    r = tarn.run("service", "expose", "w", "--port", "8000")
    assert (r.returncode, r.stdout) == (0, "Tunnel 'w' registered with daemon \u2014 supervised + restart-persistent.\n"
                                           f"  public: {public}\nTo stop: tarn service delete w\n"), r.stderr
    assert wait_for(lambda: "\u2713" in tarn.run("svc", "ls").stdout)
    assert tarn.run("service", "list").stdout == (
        f"Daemon-managed tunnels:\n  \u2713 w (127.0.0.1:8000) \u2014 connected  {public}\n")

    r = tarn.run("svc", "rm", "w")
    assert (r.returncode, r.stdout) == (0, "Stopped tunnel 'w'.\n"), r.stderr
    listed = tarn.run("service", "list").stdout
    assert re.fullmatch(r"No tunnels published\. Publish one with: tarn service expose <name> --port <port>\n  The "
                        r"built-in file service is listening on 127\.0\.0\.1:\d+ and publishes its own tunnel on first "
                        r"use \u2014 nothing is missing here\.\n", listed), listed
    assert tarn.run("service", "delete", "w").returncode == 1


def test_usage_and_unknown_words(tarn):
    for words in ([], ["--help"], ["list", "-h"]):
        r = tarn.run("service", *words)
        assert (r.returncode, r.stdout) == (0, USAGE), words
    r = tarn.run("service", "lst")
    assert r.returncode == 1 and r.stderr.startswith("Unknown service command: lst\n"), r.stderr
    assert USAGE in r.stdout


def test_file_service_listens_and_publishes_its_wanted_tunnel(tarn, mesh, edge, daemon):
    logged_in(tarn, mesh)
    with open(os.path.join(tarn.home, "files-tunnel-wanted"), "w") as f:
        f.write("a safe channel on this machine publishes over this tunnel\n")
    d = daemon(env={"TARNKIT_MACHINE_ID": "m-1"})
    public = f"http://127.0.0.1:{edge.port}"
    assert d.wait_for_line(f"[tarnkit] channels are reachable again at {public}"), d.lines()
    port = next(int(m.group(1)) for m in map(LISTENING.match, d.lines()) if m)
    provisions = [json.loads(e["text"]) for e in mesh.journal() if e.get("path") == "/auth/tunnels"]
    assert len(provisions) == 1
    assert re.fullmatch(r"tarnkit-files-m-1-[0-9a-f]{8}", provisions[0]["name"]), provisions
    listed = d.call({"cmd": "list"})
    assert [t["name"] for t in listed["tunnels"]] == [provisions[0]["name"]]
    assert listed["file_service"]["port"] == port and listed["file_service"]["published"] is True

    # The listener serves the local API: a request without a token is refused like any other.
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/fs/list", timeout=10)
    assert e.value.code == 404 and json.loads(e.value.read()) == {"success": False, "error": "not found"}


def test_serve_machine_methods(tarn, tmp_path, standin, daemons):  # noqa: F811
    login(tarn, standin)
    with open(os.path.join(tarn.home, "machine-metadata.json"), "w") as f:
        json.dump({"sharing": {"enabled": True, "owner": "ann@x.io"}}, f)
    d = daemons()
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    site = tmp_path / "site"
    site.mkdir()
    assert tarn.run("serve", "docs", str(site)).returncode == 0
    app = tmp_path / "app.json"
    app.write_text(json.dumps({"name": "app", "directory": str(site),
                               "process": {"run": "true", "listen": 1, "wakeOnRequest": True,
                                           "env": {"SECRET": "s3cret"}}}))
    assert tarn.run("serve", "apply", str(app)).returncode == 0

    def machine(method, *args, **caller):
        client = wait_for(lambda: client_of(standin, "ws-1"))
        status, reply = inject(standin, service="tarnkit-machine-m-1", method=method, args=list(args), client=client,
                               **caller)
        assert status == 200, reply
        return reply

    # A caller of another workspace whose grant gives view: no link tokens, URLs or tunnels, env masked.
    guest = {"user": "g@x", "ws": "ws-5", "roles": ["grant:machine:m-1:view"]}
    listed = machine("serviceList", **guest)["result"]["services"]
    health = machine("serveTunnelHealth", **guest)["result"]
    assert health["healthy"] is True and health["mountCount"] == 2
    for mounts in (listed["mounts"], health["mounts"]):
        assert [m["name"] for m in mounts] == ["app", "docs"]
        for m in mounts:
            assert not {"linkToken", "tunnel", "url", "localUrl", "directory"} & set(m), m
        assert mounts[0]["process"]["env"] == {"SECRET": "***"}
    # The owner (here the server's own call, without a user) sees them whole.
    owned = machine("serviceList")["result"]["services"]["mounts"]
    assert all(len(m["linkToken"]) == 22 for m in owned) and owned[0]["process"]["env"] == {"SECRET": "s3cret"}

    docs = machine("serviceGet", "docs", **guest)["result"]["service"]
    assert docs["name"] == "docs" and machine("serviceGet", {"name": "docs"}, **guest)["result"]["service"] == docs
    assert machine("serviceGet", "nope")["result"] == {"ok": True, "service": None}
    refused = machine("serviceGet", "")
    assert refused["ok"] is False and refused["error"] == {"message": "serviceGet: 'name' is required",
                                                           "code": "invalid_args"}, refused
    assert machine("wakeTunnel", 42)["error"]["message"] == "wakeTunnel requires a tunnel id"
    assert machine("wakeTunnel", "tl-none")["result"] == {"ok": False, "woke": False, "tunnelId": "tl-none"}
    beat = machine("heartbeat", **guest)["result"]
    assert beat["machineId"] == "m-1" and beat["status"] == "running" and beat["time"] > 0

    assert machine("serviceDelete", "docs", **guest)["ok"] is False  # admin only
    assert machine("serviceDelete", "docs")["result"] == {"ok": True, "name": "docs"}
    assert [m["name"] for m in json.loads(tarn.run("serve", "list", "--json").stdout)] == ["app"]
    restarted = machine("serveRestartTunnel")["result"]
    assert restarted["success"] is True and restarted["health"]["mountCount"] == 1

    assert machine("stop-daemon")["result"] == {"success": True}
    assert d.proc.wait(timeout=30) == 0
