# The file routes of the daemon's local API, reached with tokens from fileServiceEndpoint: listings,
# ranges and sealed reads through the files tunnel, the path refusals, the changing operations on a
# session's folder, and parted uploads that survive a daemon killed in the middle of one.
import base64
import hashlib
import json
import os
import socket
import struct
import time
import urllib.parse

import e2e_box
from test_local_api import listening_port, request, start
from test_machine import client_of, connected, daemons, inject, login, wait_for  # noqa: F401
from test_service_cmd import edge, mesh  # noqa: F401  (fixtures)
from test_spawn import spawn

CHUNK = 262144


def tunnel_base(edge):
    """The files tunnel's address on the edge's public port (visitors come to /<tunnel>/...)."""
    public = edge.ready["public_port"]

    def tunnels():
        r = request(f"http://127.0.0.1:{public}/_standin/tunnels")
        return [t for t, v in json.loads(r[2]).items() if v["connected"]]
    [tid] = wait_for(tunnels)
    return f"http://127.0.0.1:{public}/{tid}"


def q(**params):
    return urllib.parse.urlencode(params)


def device_public(home):
    with open(os.path.join(home, "device-identity.key")) as f:
        return e2e_box.public_bytes(e2e_box.private_from_scalar(bytes.fromhex(f.read().strip())))


def unseal(body, key, wid, path, start=0):
    out, offset = bytearray(), start
    while body:
        (n,) = struct.unpack("<I", body[:4])
        last = len(body) == 4 + n
        plain = e2e_box.open_box(key, body[4:4 + n], f"{wid}/fs/{path}@{offset}" + ("!end" if last else ""))
        out += plain
        offset += len(plain)
        body = body[4 + n:]
    return bytes(out)


def wid_of(token):
    return json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))["wid"]


def test_reads_through_the_tunnel(tarn, mesh, edge, daemons, tmp_path):
    login(tarn, mesh)
    d, machine = start(tarn, mesh, daemons)
    token = machine("fileServiceEndpoint", {"scope": "host"})["result"]["token"]
    base = f"{tunnel_base(edge)}/{token}/fs"
    folder = tmp_path / "d"
    (folder / "Sub").mkdir(parents=True)
    (folder / "beta").mkdir()
    for name in ("c.txt", "B.txt", "a.txt", "report.txt.tarnkit-part"):
        (folder / name).write_bytes(b"0123456789")

    status, _, body = request(f"{base}/list?{q(path=str(folder))}")
    assert status == 200, body
    listing = json.loads(body)
    assert [(e["name"], e["type"]) for e in listing["entries"]] == [
        ("beta", "directory"), ("Sub", "directory"), ("a.txt", "file"), ("B.txt", "file"), ("c.txt", "file")]
    assert listing["writable"] is True

    status, _, body = request(f"{base}/list?{q(path=str(folder) + '/../x')}")
    assert (status, json.loads(body)) == (400, {"success": False, "error": "'..' is not allowed in a path"})

    status, headers, body = request(f"{base}/read?{q(path=str(folder / 'a.txt'))}", headers={"range": "bytes=-3"})
    assert (status, body, headers["content-range"], headers["x-file-size"]) == (206, b"789", "bytes 7-9/10", "10")

    # Sealed: the content key wrapped for this machine's device and this path.
    data = os.urandom(600000)
    (folder / "big.bin").write_bytes(data)
    path = str(folder / "big.bin")
    key = os.urandom(32)
    wrapped = e2e_box.wrap(device_public(tarn.home), key, f"{wid_of(token)}/fs/{path}#key")
    status, headers, body = request(f"{base}/read?{q(path=path)}",
                                    headers={"x-e2e-key": base64.b64encode(wrapped).decode()})
    assert (status, headers["content-length"], len(body)) == (200, "600099", 600099)
    assert unseal(body, key, wid_of(token), path) == data

    status, _, body = request(f"{base}/list?{q(path=str(folder))}", headers={"x-e2e-key": "%%%"})
    assert (status, json.loads(body)) == (400, {"success": False, "error": "X-E2e-Key is not valid base64"})


def test_a_session_token_stays_in_its_folder(tarn, mesh, edge, daemons, tmp_path):
    login(tarn, mesh)
    d, machine = start(tarn, mesh, daemons)
    project = tmp_path / "project"
    (project / "keep" / "inner").mkdir(parents=True)
    (project / "keep" / "inner" / "data.txt").write_text("precious")
    os.symlink("/etc", project / "etc-link")
    os.symlink(project / "keep", project / "keep-link")
    reply = spawn(mesh, {"directory": str(project)}, user="u-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    sid = reply["result"]["sessionId"]
    token = machine("fileServiceEndpoint", {"session": sid})["result"]["token"]
    base = f"http://127.0.0.1:{listening_port(d)}/{token}/fs"

    status, _, body = request(f"{base}/list?{q(path='etc-link')}")
    assert (status, json.loads(body)) == (403, {"success": False, "error": "path escapes the session directory"})
    status, _, body = request(f"{base}/list?{q(path='/etc')}")
    assert (status, json.loads(body)["error"]) == (400, "absolute paths are not allowed")
    # A NUL would end the name early in the kernel: neither f.txt nor a folder "a" is reached.
    (project / "f.txt").write_text("text")
    for url, method in ((f"{base}/read?path=f.txt%00.png", "GET"), (f"{base}/mkdir?path=a%00b", "POST")):
        status, _, body = request(url, method)
        assert (status, json.loads(body)["error"]) == (400, "a path must not hold a NUL character"), url
    assert not (project / "a").exists()

    # rm of a link to a folder inside the session removes only the link.
    status, _, body = request(f"{base}/rm?{q(path='keep-link', recursive='1')}", "DELETE")
    assert (status, json.loads(body)) == (200, {"success": True}), body
    assert not os.path.lexists(project / "keep-link")
    assert (project / "keep" / "inner" / "data.txt").read_text() == "precious"
    status, _, body = request(f"{base}/rm?{q(path='etc-link')}", "DELETE")
    assert status == 403 and os.path.islink(project / "etc-link")

    status, _, body = request(f"{base}/mkdir?{q(path='x/y/z')}", "POST")
    assert status == 200 and (project / "x" / "y" / "z").is_dir()
    status, _, body = request(f"{base}/mv?{q(path='x', to='moved/x')}", "POST")
    assert status == 200 and (project / "moved" / "x" / "y" / "z").is_dir()


def put(url, body, headers=None):
    return request(url, "PUT", headers=headers, body=body)


def test_parted_uploads_resume_after_the_daemon_dies(tarn, mesh, edge, daemons, tmp_path):
    login(tarn, mesh)
    d, machine = start(tarn, mesh, daemons)
    token = machine("fileServiceEndpoint", {"scope": "host"})["result"]["token"]
    base = f"{tunnel_base(edge)}/{token}/fs"
    folder = tmp_path / "up"
    folder.mkdir()

    # Two requests through the tunnel, then published whole.
    size = 24 * 1024 * 1024
    data = os.urandom(size)
    half = size // 2 + 12345
    target = str(folder / "big.bin")
    status, _, body = put(f"{base}/write?{q(path=target, upload='u1', offset=0, final=0)}", data[:half])
    assert (status, json.loads(body)) == (200, {"success": True, "written": half, "partial": True}), body
    status, _, body = put(f"{base}/write?{q(path=target, upload='u1', offset=half, final=1, total=size + 1)}",
                          data[half:])
    assert status == 409 and json.loads(body)["error"] == \
        f"incomplete upload: assembled {size} of {size + 1} bytes, not published"
    assert os.path.getsize(folder / "big.bin.u1.tarnkit-part") == size and not os.path.exists(target)
    status, _, body = put(f"{base}/write?{q(path=target, upload='u1', offset=size, final=1, total=size)}", b"")
    assert (status, json.loads(body)) == (200, {"success": True, "written": 0}), body
    assert open(target, "rb").read() == data
    assert sorted(os.listdir(folder)) == ["big.bin"]

    # A sealed upload: a stream of its own, whatever the request's offset.
    key = os.urandom(32)
    spath = str(folder / "sealed.bin")
    wrapped = base64.b64encode(e2e_box.wrap(device_public(tarn.home), key, f"{wid_of(token)}/fs/{spath}#key")).decode()
    plain = os.urandom(CHUNK + 10)
    frames = b""
    for i, off in enumerate((0, CHUNK)):
        ctx = f"{wid_of(token)}/fs/{spath}@{off}" + ("!end" if i == 1 else "")
        box = e2e_box.seal(key, plain[off:off + CHUNK], ctx)
        frames += struct.pack("<I", len(box)) + box
    status, _, body = put(f"{base}/write?{q(path=spath)}", frames, headers={"x-e2e-key": wrapped})
    assert (status, json.loads(body)) == (200, {"success": True, "written": CHUNK + 10}), body
    assert open(spath, "rb").read() == plain

    # Killed in the middle of a request: the target keeps its old bytes, the part its new ones.
    victim = folder / "victim.bin"
    victim.write_bytes(b"old")
    size = 32 * 1024 * 1024
    data = os.urandom(size)
    part = folder / "victim.bin.u2.tarnkit-part"
    port = listening_port(d)
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    head = (f"PUT /{token}/fs/write?{q(path=str(victim), upload='u2', offset=0, final=1, total=size)} HTTP/1.1\r\n"
            f"Host: 127.0.0.1\r\nContent-Length: {size}\r\n\r\n")
    sock.sendall(head.encode() + data[:10 * 1024 * 1024])
    assert wait_for(lambda: part.exists() and part.stat().st_size >= 8 * 1024 * 1024), part
    d.kill()
    sock.close()
    assert victim.read_bytes() == b"old"
    on_disk = part.stat().st_size
    assert 0 < on_disk <= 10 * 1024 * 1024

    d2, machine = start(tarn, mesh, daemons)
    token2 = machine("fileServiceEndpoint", {"scope": "host"})["result"]["token"]
    base2 = f"http://127.0.0.1:{listening_port(d2)}/{token2}/fs"
    status, _, body = request(f"{base2}/write-status?{q(path=str(victim), upload='u2')}")
    assert (status, json.loads(body)) == (200, {"success": True, "bytes": on_disk})
    status, _, body = put(f"{base2}/write?{q(path=str(victim), upload='u2', offset=on_disk, final=1, total=size)}",
                          data[on_disk:])
    assert (status, json.loads(body)) == (200, {"success": True, "written": size - on_disk}), body
    assert hashlib.sha256(victim.read_bytes()).digest() == hashlib.sha256(data).digest()
    assert not part.exists()
    status, _, body = request(f"{base2}/write-status?{q(path=str(victim), upload='u2')}")
    assert json.loads(body)["bytes"] == 0


def test_concurrent_uploads_and_readers_that_walk_away(tarn, mesh, edge, daemons, tmp_path):
    from concurrent.futures import ThreadPoolExecutor
    login(tarn, mesh)
    d, machine = start(tarn, mesh, daemons)
    token = machine("fileServiceEndpoint", {"scope": "host"})["result"]["token"]
    port = listening_port(d)
    base = f"http://127.0.0.1:{port}/{token}/fs"
    folder = tmp_path / "c"
    folder.mkdir()
    big = os.urandom(6 * 1024 * 1024)
    (folder / "read.bin").write_bytes(big)
    target = str(folder / "same.bin")
    bodies = [bytes([i]) * (3 * 1024 * 1024 + i) for i in range(3)]

    def upload(i):
        return put(f"{base}/write?{q(path=target, upload=f'u{i}', total=len(bodies[i]))}", bodies[i])[0]

    def read(_):
        status, _, body = request(f"{base}/read?{q(path=str(folder / 'read.bin'))}")
        return status, body == big

    # A reader that leaves after the first bytes of a large answer.
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"GET /{token}/fs/read?{q(path=str(folder / 'read.bin'))} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert s.recv(64).startswith(b"HTTP/1.1 200")
        s.close()
    with ThreadPoolExecutor(6) as pool:
        ups = [pool.submit(upload, i) for i in range(3)]
        reads = [pool.submit(read, i) for i in range(3)]
        assert [u.result() for u in ups] == [200, 200, 200]
        assert [r.result() for r in reads] == [(200, True)] * 3
    assert open(target, "rb").read() in bodies
    assert sorted(os.listdir(folder)) == ["read.bin", "same.bin"]

    # An upload refused before its body is read still gets its answer; the connection then closes.
    status, _, body = put(f"{base}/write?{q(path=target, upload='late', offset=5)}", b"abc")
    assert (status, json.loads(body)["error"]) == (409, "out of order: cannot write at offset 5, upload holds 0 bytes")
    assert request(f"{base}/list?{q(path=str(folder))}")[0] == 200
