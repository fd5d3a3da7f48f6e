"""`tarn artifact` moving files against the stand-in's artifact service and storage plane: plain and
multipart uploads, downloads (to standard output, to a file that must survive a failed write, or as
a presigned URL), rm-file, presign and zip."""

import hashlib
import json
import os
import subprocess
import zipfile

import pytest

from conftest import TARN, logged_in_client
from tokens import unsigned_jwt

MiB = 1024 * 1024


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, unsigned_jwt(workspace="ws-1"))


@pytest.fixture
def art(client):
    """A versioned artifact's id."""
    r = client.run("artifact", "create", "box")
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def requests(standin, op=None):
    return [e for e in standin.journal() if "/artifacts" in e.get("path", "")
            and (op is None or e["path"].endswith("/" + op))]


def storage(standin, method=None):
    return [e for e in standin.journal() if e.get("path", "").startswith("/_storage/")
            and (method is None or e["method"] == method)]


def header(entry, name):
    return [v for k, v in entry["headers"] if k.lower() == name]


def body(entry):
    return json.loads(entry["text"])


def run_bytes(client, *args, cwd=None, preexec=None):
    """tarn with its standard output kept as bytes."""
    return subprocess.run([TARN, *args], env=client.env, cwd=cwd, capture_output=True, timeout=120,
                          preexec_fn=preexec)


def test_multipart_upload_sends_parts_straight_to_storage_in_order(client, standin, art, tmp_path):
    data = os.urandom(12 * MiB + 1)
    (tmp_path / "big.bin").write_bytes(data)
    r = client.run("artifact", "upload", art, "big.bin", "--multipart", "--part-size", "3", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, "uploaded big.bin (12582913 bytes, staged — `commit` to version it)\n"), r.stderr

    start = body(requests(standin, "start_multipart_upload")[0])
    assert start == {"artifact_id": art, "path": "big.bin", "part_count": 3, "size": 12582913, "part_size": 5242880}
    puts = storage(standin, "PUT")
    assert len(puts) == 3
    for put in puts:
        assert header(put, "authorization") == []
        assert header(put, "content-type") == ["application/octet-stream"]
    pieces = [data[0:5 * MiB], data[5 * MiB:10 * MiB], data[10 * MiB:]]
    done = body(requests(standin, "complete_multipart_upload")[0])
    assert done["parts"] == [{"part_number": n + 1, "etag": hashlib.md5(p).hexdigest()} for n, p in enumerate(pieces)]

    assert client.run("artifact", "commit", art).returncode == 0
    got = run_bytes(client, "artifact", "download", art, "big.bin")
    assert got.returncode == 0 and got.stdout == data and got.stderr == b""


@pytest.mark.parametrize("switch, extra, code, out, err", [
    (None, ["--plan-only"], 0, "{key}\n",
     "# multipart plan: 3 part(s) of <= 5 MiB for 'big.bin' (upload_id {upload})\n"),
    ("extra_part", [], 1, "", "error: server issued 4 part URLs but the client planned 3\n"),
    ("no_parts", [], 1, "", "error: server returned no presigned part URLs — multipart requires R2 S3 credentials on "
                            "the server (R2_ACCESS_KEY_ID/…); use a plain `upload` (binding route) instead\n"),
])
def test_a_plan_that_is_only_shown_or_refused_sends_no_byte(client, standin, art, tmp_path, switch, extra, code, out,
                                                            err):
    (tmp_path / "big.bin").write_bytes(b"\0" * (12 * MiB + 1))
    standin.switch(artifacts_multipart=switch)
    r = client.run("artifact", "upload", art, "big.bin", "--multipart", "--part-size", "3", "--commit", *extra,
                   cwd=tmp_path)
    plan = requests(standin, "start_multipart_upload")
    assert len(plan) == 1
    key, upload = f"ws-1/{art}/big.bin", "up-1"
    assert (r.returncode, r.stdout, r.stderr) == (code, out.format(key=key), err.format(upload=upload))
    assert storage(standin) == [] and requests(standin, "complete_multipart_upload") == []
    assert requests(standin, "commit") == []


def test_an_empty_file_is_one_empty_part(client, standin, art, tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    r = client.run("artifact", "upload", art, "empty", "--multipart", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, "uploaded empty (0 bytes, staged — `commit` to version it)\n"), r.stderr
    assert body(requests(standin, "start_multipart_upload")[0])["part_size"] == 8 * MiB
    [put] = storage(standin, "PUT")
    assert put["text"] == ""


def test_plain_upload_encodes_the_path_types_it_and_commits(client, standin, art, tmp_path):
    (tmp_path / "rep.PDF").write_bytes(b"%PDF-1.4\n")
    r = client.run("artifact", "upload", art, "./rep.PDF", "--path", "a b/rep.PDF", "--commit", "--comment", "first",
                   cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, "uploaded a b/rep.PDF (9 bytes, staged — `commit` to version it)\n"), r.stderr
    sent = [e for e in requests(standin) if e["method"] == "PUT"]
    assert [e["raw"] for e in sent] == [f"/ws-1/artifacts/{art}/files/a%20b/rep.PDF"]
    assert header(sent[0], "content-type") == ["application/pdf"]
    assert [body(e) for e in requests(standin, "commit")] == [{"artifact_id": art, "comment": "first"}]

    # rm-file stages the removal in the client's own words; a refused one names the route.
    r = client.run("artifact", "rm-file", art, "a b/rep.PDF")
    assert (r.returncode, r.stdout) == (0, "removed a b/rep.PDF (staged — `commit` to apply)\n")
    standin.switch(artifacts_fail={"file_delete": {"status": 409, "body": "locked"}})
    r = client.run("artifact", "rm-file", art, "x")
    assert (r.returncode, r.stderr) == (1, "error: rm-file failed (HTTP 409): remove failed\n")


def test_presign_and_presigned_download(client, standin, art, tmp_path):
    r = client.run("artifact", "download", art, "x", "--presigned", "--output", "f", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"{standin.url}/_storage/") and not (tmp_path / "f").exists()

    r = client.run("artifact", "presign", art, "x", "--method", "put")
    assert (r.returncode, r.stderr) == (1, "error: presign --method PUT needs --size <bytes>: the size is reserved "
                                           "against the workspace quota and signed into the URL as content-length\n")
    assert requests(standin, "put_file") == []
    r = client.run("artifact", "presign", art, "x", "--method", "put", "--size", "10", "--expires-in", "soon")
    assert r.returncode == 0, r.stderr
    assert requests(standin, "put_file")[0]["text"] == f'{{"artifact_id":"{art}","path":"x","method":"PUT","size":10}}'
    assert r.stderr == "# presigned PUT URL for 'x' (expires in 3600s) — prod R2 data plane\n"
    url = r.stdout.strip()
    # The URL stands on its own: the storage plane takes the bytes without a credential.
    put = subprocess.run(["curl", "-sf", "-T", "-", url], input=b"0123456789", capture_output=True)
    assert put.returncode == 0
    assert client.run("artifact", "files", art).stdout.startswith("no files")  # staged, not yet committed

    r = client.run("artifact", "presign", art, "x", "--expires-in", "-5", "--version", "v1")
    assert r.returncode == 0, r.stderr
    assert body(requests(standin, "get_presigned_url")[-1]) == {"artifact_id": art, "path": "x", "method": "GET",
                                                                 "version": "v1", "expires_in": -5}


def test_zip_joins_every_paths_value_into_one_query_value(client, standin, art, tmp_path):
    for name in ("a", "b", "c", "d"):
        (tmp_path / name).write_text(name)
        assert client.run("artifact", "upload", art, name, cwd=tmp_path).returncode == 0
    assert client.run("artifact", "commit", art).returncode == 0
    r = client.run("artifact", "zip", art, "--paths", "a, b", "--paths", "c", cwd=tmp_path)
    zipped = tmp_path / f"{art}.zip"
    assert (r.returncode, r.stdout) == (0, f"wrote {zipped.stat().st_size} bytes to {art}.zip\n"), r.stderr
    assert requests(standin)[-1]["raw"] == f"/ws-1/artifacts/{art}/zip?paths=a%2Cb%2Cc"
    listed = subprocess.run(["unzip", "-l", str(zipped)], capture_output=True, text=True)
    assert listed.returncode == 0
    assert zipfile.ZipFile(zipped).namelist() == ["a", "b", "c"]


def test_a_failed_download_keeps_the_file_that_was_there(client, standin, art, tmp_path):
    (tmp_path / "big.bin").write_bytes(os.urandom(256 * 1024))
    assert client.run("artifact", "upload", art, "big.bin", "--commit", cwd=tmp_path).returncode == 0
    keep = tmp_path / "keep.txt"
    keep.write_text("old")
    keep.chmod(0o640)

    r = client.run("artifact", "download", art, "missing", "--output", "keep.txt", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: download failed (HTTP 404): not found\n")
    assert keep.read_text() == "old"

    # A file-size limit stops the write partway: the old file stays whole and nothing is left beside it.
    def limited():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
    r = run_bytes(client, "artifact", "download", art, "big.bin", "--output", "keep.txt", cwd=tmp_path,
                  preexec=limited)
    assert r.returncode != 0
    assert keep.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.bin", "client", "keep.txt"]

    # Through a link, the file it leads to is replaced with its mode kept.
    (tmp_path / "via").symlink_to("keep.txt")
    r = client.run("artifact", "download", art, "big.bin", "--output", "via", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "# wrote 262144 bytes to via\n")
    assert (tmp_path / "via").is_symlink() and keep.read_bytes() == (tmp_path / "big.bin").read_bytes()
    assert keep.stat().st_mode & 0o777 == 0o640

    r = client.run("artifact", "download", art, "big.bin", "--output", "/dev/null")
    assert r.returncode == 0, r.stderr
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")
