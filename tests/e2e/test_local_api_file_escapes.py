# The file routes keep a session token inside its folder against links: a relative link moved up
# until it would lead out, a folder swapped for a link between requests, and links or hard links
# planted under an upload's part name; nothing outside the folder is read, written or removed.
import json
import os

from test_local_api import listening_port, request, start
from test_local_api_files import q
from test_machine import client_of, connected, daemons, inject, login, wait_for  # noqa: F401
from test_service_cmd import edge, mesh  # noqa: F401  (fixtures)
from test_spawn import spawn

ESCAPE = {"success": False, "error": "path escapes the session directory"}


def session_base(tarn, mesh, daemons, project):
    login(tarn, mesh)
    d, machine = start(tarn, mesh, daemons)
    reply = spawn(mesh, {"directory": str(project)}, user="u-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    token = machine("fileServiceEndpoint", {"session": reply["result"]["sessionId"]})["result"]["token"]
    return f"http://127.0.0.1:{listening_port(d)}/{token}/fs"


def test_links_never_lead_a_session_token_out(tarn, mesh, edge, daemons, tmp_path):
    project = tmp_path / "project"
    (project / "d" / "e").mkdir(parents=True)
    (project / "x").write_text("inside")
    (tmp_path / "x").write_text("outside")
    os.symlink("../../x", project / "d" / "e" / "l")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "soft").write_text("soft-safe")
    (outside / "hard").write_text("hard-safe")
    os.symlink(outside / "soft", project / "s.bin.u1.tarnkit-part")
    os.link(outside / "hard", project / "h.bin.u1.tarnkit-part")
    base = session_base(tarn, mesh, daemons, project)

    # A relative link moved up would lead out: refused, and it stays where it was.
    status, _, body = request(f"{base}/mv?{q(path='d/e/l', to='l')}", "POST")
    assert (status, json.loads(body)) == (403, ESCAPE)
    assert os.readlink(project / "d" / "e" / "l") == "../../x"
    status, _, body = request(f"{base}/read?{q(path='d/e/l')}")
    assert (status, body) == (200, b"inside")

    # Its folder moved up re-aims it, but nothing reads or removes through it.
    status, _, body = request(f"{base}/mv?{q(path='d/e', to='e')}", "POST")
    assert status == 200, body
    for method, op in (("GET", "read"), ("GET", "list"), ("DELETE", "rm")):
        status, _, body = request(f"{base}/{op}?{q(path='e/l', recursive='1')}", method)
        assert (status, json.loads(body)) == (403, ESCAPE), op

    # A folder swapped for a link out after it was made: the next upload is refused.
    status, _, body = request(f"{base}/mkdir?{q(path='up')}", "POST")
    assert status == 200, body
    os.rename(project / "up", project / "up_old")
    os.symlink(outside, project / "up")
    status, _, body = request(f"{base}/write?{q(path='up/f.txt')}", "PUT", body=b"evil")
    assert (status, json.loads(body)) == (403, ESCAPE)

    # Links and hard links under a part's name count as no part and are never written.
    for name in ("s.bin", "h.bin"):
        status, _, body = request(f"{base}/write-status?{q(path=name, upload='u1')}")
        assert (status, json.loads(body)) == (200, {"success": True, "bytes": 0}), name
        for extra in ({"offset": 0, "final": 0}, {}, {"offset": 4}):
            status, _, body = request(f"{base}/write?{q(path=name, upload='u1', **extra)}", "PUT", body=b"evil")
            assert status >= 400, (name, extra, body)
        assert not os.path.lexists(project / name)
    assert (outside / "soft").read_text() == "soft-safe"
    assert (outside / "hard").read_text() == "hard-safe"
    assert os.stat(outside / "hard").st_nlink == 2
    assert sorted(os.listdir(outside)) == ["hard", "soft"]
    assert (tmp_path / "x").read_text() == "outside"
