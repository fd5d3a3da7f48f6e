"""Served directories against a real daemon: `tarn serve` publishing a directory on a loopback port
behind its link token, the hostile paths it refuses, public mounts through a provisioned tunnel and
the edge stand-in, removal with revocation, mounts restored at start, and a saved list that a
`kill -9` in the middle of many additions leaves readable."""

import json
import os
import re
import signal
import socket
import threading
import time
import urllib.error
import urllib.request

import pytest

from test_daemon import jwt, write_credentials
from test_machine import wait_for
from test_process import daemon, edge, mesh  # noqa: F401  (fixtures)

URL = re.compile(r"^  URL: (http://127\.0\.0\.1:(\d+)/([0-9a-f]{22})/)$", re.M)
LOCAL_ONLY = ("note: this mount is LOCAL-ONLY \u2014 no public URL was provisioned (not logged in, or the server was "
              "unreachable). The URL above is reachable only from this machine; run `tarn login` and re-add to "
              "publish it.\n")


def raw(port, target, method="GET"):
    """One request sent byte for byte (no client-side path clean-up): status line and body."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"{method} {target} HTTP/1.0\r\nHost: x\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), head.decode(), body


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


@pytest.fixture
def site(tmp_path):
    d = tmp_path / "site"
    (d / "sub").mkdir(parents=True)
    (d / "index.html").write_text("<h1>docs</h1>")
    (d / "sub" / "page.txt").write_text("page")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret.txt").write_text("secret")
    os.symlink("/etc/passwd", d / "out")
    os.symlink(tmp_path / "outside", d / "dirout")
    os.symlink("sub/page.txt", d / "inside")
    return d


def test_local_mount_serves_the_tree_and_nothing_else(tarn, tmp_path, site, daemon):
    daemon()
    r = tarn.run("serve", "docs", "./site", cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    m = URL.search(r.stdout)
    assert m, r.stdout
    url, port, token = m.group(1), int(m.group(2)), m.group(3)
    assert r.stdout == (f"Serving 'docs' from {site}\n"
                        "Access: link \u2014 anyone with the URL (the URL IS the secret; forwarding it grants access)\n"
                        f"  URL: {url}\n"
                        "To stop: tarn serve remove docs\n")
    assert r.stderr == LOCAL_ONLY

    status, headers, body = get(url)
    assert (status, body) == (200, b"<h1>docs</h1>")
    assert headers["X-Content-Type-Options"] == "nosniff" and headers["Content-Type"] == "text/html; charset=utf-8"
    assert raw(port, "/")[0] == "HTTP/1.0 404 Not Found"
    assert raw(port, f"/{token}/", "POST")[0] == "HTTP/1.0 405 Method Not Allowed"
    t = f"/{token}"
    for target in (f"{t}/../x", f"{t}/%2e%2e/x", f"{t}/a/..%2f..%2fx", f"{t}/index.html%00.txt",
                   f"{t}/sub/%2E%2E/%2E%2E/outside/secret.txt"):
        line, _, body = raw(port, target)
        assert (line, body) == ("HTTP/1.0 403 Forbidden", b"forbidden"), target
    for target in (f"{t}/%2Fetc%2Fpasswd", f"{t}/out", f"{t}/dirout/secret.txt", f"{t}//etc/passwd"):
        line, _, body = raw(port, target)
        assert (line, body) == ("HTTP/1.0 404 Not Found", b"not found"), target
    assert raw(port, f"{t}/inside")[2] == b"page"
    line, head, body = raw(port, f"{t}/sub/page.txt", "HEAD")
    assert line == "HTTP/1.0 200 OK" and "Content-Length: 4\r\n" in head and body == b""

    listed = tarn.run("serve", "list")
    assert listed.stdout == f"Serve mounts:\n  docs [link] ({site})  {url}\n", listed.stdout
    rows = json.loads(tarn.run("serve", "list", "--json").stdout)
    assert [(x["name"], x["linkToken"], x["public"], x["kind"]) for x in rows] == [("docs", token, False, "static")]
    assert tarn.run("serve", "info").stdout == "Serve server: 1 mount(s) live (daemon-hosted).\n"

    os.rename(site, tmp_path / "moved")
    line, _, body = raw(port, f"{t}/")
    assert line == "HTTP/1.0 503 Service Unavailable" and f"\n  {site}\n".encode() in body
    os.rename(tmp_path / "moved", site)
    assert raw(port, f"{t}/")[2] == b"<h1>docs</h1>"

    gone = tarn.run("serve", "remove", "docs")
    assert (gone.returncode, gone.stdout) == (0, "Removed mount 'docs'.\n")
    with pytest.raises(OSError):
        raw(port, f"{t}/")
    assert tarn.run("serve", "list").stdout == "No serve mounts configured.\n"
    assert tarn.run("serve", "list", "--json").stdout == "[]\n"
    again = tarn.run("serve", "remove", "docs")
    assert (again.returncode, again.stderr) == (1, "error: serve: no mount named 'docs'\n")


def test_a_file_larger_than_the_socket_takes_arrives_whole_to_a_slow_reader(tarn, tmp_path, site, daemon):
    daemon()
    # Several of the server's pieces and an odd tail, through a receive buffer far smaller than one
    # piece: every piece meets a full socket and resumes where it stopped.
    data = os.urandom((5 << 20) + 3)
    (site / "big.bin").write_bytes(data)
    r = tarn.run("serve", "docs", "./site", cwd=str(tmp_path))
    port, token = map(URL.search(r.stdout).group, (2, 3))
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(30)
        s.connect(("127.0.0.1", int(port)))
        s.sendall(f"GET /{token}/big.bin HTTP/1.0\r\nHost: x\r\n\r\n".encode())
        got = b""
        while chunk := s.recv(4096):
            got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 OK\r\n") and f"Content-Length: {len(data)}\r\n".encode() in head
    assert body == data


@pytest.mark.parametrize("args,error", [
    (["remove"], "error: Usage: tarn serve remove <name>\n"),
    (["docs", "--access", " , "], "error: --access ' , ' names nobody."),
    (["docs", str("/nonexistent/dir")], "error: serve: directory not found: /nonexistent/dir\n"),
])
def test_refusals(tarn, daemon, args, error):
    daemon()
    r = tarn.run("serve", *args)
    assert r.returncode == 1 and r.stderr.startswith(error), r.stderr
    assert tarn.run("serve", "list").stdout == "No serve mounts configured.\n"


def test_public_mount_through_the_edge_then_revoked(tarn, tmp_path, site, mesh, edge, daemon):
    mesh.switch(auth_tunnel_host=f"127.0.0.1:{edge.port}")
    write_credentials(tarn.home, server=mesh.url, token=jwt({"workspace": "ws-1"}))
    d = daemon()
    r = tarn.run("serve", "docs", str(site))
    assert r.returncode == 0, r.stderr
    assert f"  URL: http://127.0.0.1:{edge.port}/\n" in r.stdout, r.stdout
    assert "NOT confidential in transit" in r.stderr and "LOCAL-ONLY" not in r.stderr
    provision = [e for e in mesh.journal() if e.get("path") == "/auth/tunnels"]
    assert [json.loads(e["text"]) for e in provision] == [
        {"name": "docs", "unlisted": True, "access": "link", "gated": False, "workspace": "ws-1"}]
    row = json.loads(tarn.run("serve", "list", "--json").stdout)[0]
    tunnel = row["tunnel"]
    assert row["public"] is True and tunnel["connectUrl"] == f"ws://127.0.0.1:{edge.port}/connect"
    tid = tunnel["token"]

    def visit():
        status, _, body = get(f"http://127.0.0.1:{edge.public}/{tid}/sub/page.txt")
        return body if status == 200 else None

    assert wait_for(visit) == b"page"
    assert get(f"http://127.0.0.1:{edge.public}/{tid}/")[2] == b"<h1>docs</h1>"
    dials = [e for e in edge.journal() if e.get("kind") == "connect" and e.get("id") == tid]
    assert dials and ["Authorization", f"Bearer {tid}"] in dials[0]["headers"]

    # A named label for an unlisted request is refused: the mount stays local-only.
    mesh.switch(auth_tunnel_id="docs-label")
    named = tarn.run("serve", "named", str(site))
    assert named.returncode == 0 and LOCAL_ONLY in named.stderr
    assert wait_for(lambda: any("serve: server issued a NAMED tunnel label 'docs-label'" in line
                                for line in d.lines()))
    rows = {x["name"]: x for x in json.loads(tarn.run("serve", "list", "--json").stdout)}
    assert rows["named"]["public"] is False and rows["named"]["tunnel"] is None

    gone = tarn.run("serve", "remove", "docs")
    assert gone.stdout == "Removed mount 'docs'.\n"
    revokes = [json.loads(e["text"]) for e in mesh.journal() if e.get("path") == "/auth/tunnels/revoke"]
    assert revokes == [{"tunnel_id": tunnel["tunnelId"]}]


def test_mounts_come_back_after_a_restart(tarn, tmp_path, site, mesh, edge, daemon):
    mesh.switch(auth_tunnel_host=f"127.0.0.1:{edge.port}")
    write_credentials(tarn.home, server=mesh.url, token=jwt({"workspace": "ws-1"}))
    d = daemon()
    first = tarn.run("serve", "docs", str(site))
    team = tarn.run("serve", "team", str(site), "--workspace")
    assert first.returncode == 0 and team.returncode == 0, (first.stderr, team.stderr)
    before = {x["name"]: x for x in json.loads(tarn.run("serve", "list", "--json").stdout)}
    d.stop()
    assert not [e for e in mesh.journal() if e.get("path") == "/auth/tunnels/access"]

    daemon()
    after = {x["name"]: x for x in json.loads(tarn.run("serve", "list", "--json").stdout)}
    assert set(after) == {"docs", "team"}
    for name in after:
        assert after[name]["linkToken"] == before[name]["linkToken"]
        assert after[name]["tunnel"] == before[name]["tunnel"]
    assert get(after["docs"]["localUrl"] + "sub/page.txt")[2] == b"page"
    # The gated mount's tier is told to the edge again; the open one's is not.
    assert wait_for(lambda: [json.loads(e["text"]) for e in mesh.journal()
                             if e.get("path") == "/auth/tunnels/access"])
    access = [json.loads(e["text"]) for e in mesh.journal() if e.get("path") == "/auth/tunnels/access"]
    assert access == [{"tunnel_id": before["team"]["tunnel"]["tunnelId"], "access": "workspace", "gated": True,
                       "workspace": "ws-1"}]
    # Without the edge's attestation the gated mount refuses a direct visitor.
    assert raw(after["team"]["port"], f"/{after['team']['linkToken']}/")[0] == "HTTP/1.0 401 Unauthorized"
    tid = after["docs"]["tunnel"]["token"]
    assert wait_for(lambda: get(f"http://127.0.0.1:{edge.public}/{tid}/")[2] == b"<h1>docs</h1>")


def test_kill_during_many_additions_leaves_a_readable_list(tarn, tmp_path, site, daemon):
    d = daemon()
    done = []

    def add_many():
        for i in range(200):
            try:
                reply = d.call({"cmd": "serve_add", "name": f"m{i}", "directory": str(site)})
            except Exception:
                return
            if reply.get("ok"):
                done.append(i)

    t = threading.Thread(target=add_many)
    t.start()
    assert wait_for(lambda: len(done) >= 40, limit=60)
    os.kill(d.pid, signal.SIGKILL)
    t.join(timeout=30)
    d.proc.wait()
    saved = json.loads(open(os.path.join(tarn.home, "serve-mounts.json")).read())
    names = {m["name"] for m in saved["mounts"]}
    assert {f"m{i}" for i in done} <= names
    daemon()
    assert len(json.loads(tarn.run("serve", "list", "--json").stdout)) == len(names)


def test_declarative_mounts_and_process_spec_errors(tarn, tmp_path, site, daemon):
    d = daemon()
    good = tmp_path / "docs.yaml"
    good.write_text(f"name: docs\ndirectory: {site}\naccess: [' a@x.org ', '', u-2]\n")
    r = tarn.run("serve", "apply", str(good))
    assert r.returncode == 0 and r.stdout.startswith("Applied mount 'docs' (a@x.org,u-2).\n  URL: http://127.0.0.1:"), \
        (r.stdout, r.stderr)
    assert "'docs' is LOCAL-ONLY" in r.stderr
    row = json.loads(tarn.run("serve", "list", "--json").stdout)[0]
    # A gated mount reached without the edge's attestation asks the visitor to sign in.
    assert raw(row["port"], f"/{row['linkToken']}/")[0] == "HTTP/1.0 401 Unauthorized"

    nobody = tmp_path / "nobody.json"
    nobody.write_text(json.dumps({"name": "x", "directory": str(site), "access": " , "}))
    r = tarn.run("serve", "apply", str(nobody))
    assert r.returncode == 1 and r.stderr.startswith("error: access: ' , ' names nobody."), r.stderr

    proc = tmp_path / "app.yaml"
    proc.write_text("name: app\nprocess: {command: 'python3 -m http.server 9', port: 0}\n")
    r = tarn.run("serve", "apply", str(proc))
    assert (r.returncode, r.stderr) == (1, "error: Error: process.port out of range: 0\n")
    assert d.call({"cmd": "serve_add", "name": "app", "process": {"command": "x"}}) == {
        "ok": False, "error": "serve: process.port is required \u2014 the mount must know where to forward"}
    assert [x["name"] for x in json.loads(tarn.run("serve", "list", "--json").stdout)] == ["docs"]
