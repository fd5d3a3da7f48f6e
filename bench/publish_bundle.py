#!/usr/bin/python3
"""Publishing a 500-file bundle against `curl` PUTting the same files, in one run.

The artifact stand-in serves both. Each round runs `tarn collection publish ./bundle` (a creation,
the bundle's 500 files uploaded one after another, a commit) and one `curl` process that PUTs the
same 500 files to one creation over a connection it keeps, alternating which goes first. The first
publish (which also makes the root feed and "main") is a warm-up and is not counted, so every
counted publish makes its creation, uploads and commits, as the curl loop only uploads.

Usage: /usr/bin/python3 bench/publish_bundle.py [path/to/tarn] [ROUNDS]
       (default build/release/tarn, 5 rounds)
Prints the median of each and the ratio publish/curl.
"""

import json
import os
import pathlib
import subprocess
import tempfile
import urllib.request

from benchkit import arg, end_all, median_lines, medians, tarn_path
from conftest import Tarn
from harness import StandinProcess
from tokens import unsigned_jwt

TARN_BIN = tarn_path()
ROUNDS = arg(2, 5)
FILES = 500
SIZE = 2048


def make_bundle(root):
    """FILES files of SIZE bytes, 25 to a folder; their paths relative to `root`."""
    paths = []
    for i in range(FILES):
        rel = f"part{i // 25:02}/page{i:03}.html"
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(bytes([65 + i % 26]) * SIZE)
        paths.append(rel)
    return paths


def main():
    standin = StandinProcess()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="publish-bundle-"))
    try:
        token = unsigned_jwt(workspace="ws-1")
        (tmp / "home").mkdir()
        (tmp / "home" / "credentials.json").write_text(json.dumps({"server": standin.url, "token": token}))
        tarn = Tarn(tmp / "home")
        paths = make_bundle(tmp / "bundle")
        base = f"{standin.url}/ws-1/artifacts"

        req = urllib.request.Request(f"{base}/create", data=json.dumps({"type": "creation"}).encode(),
                                     headers={"Authorization": f"Bearer {token}",
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req) as r:
            target = json.loads(r.read())["id"]
        config = tmp / "curl.conf"
        config.write_text(f'header = "Authorization: Bearer {token}"\nheader = "Content-Type: text/html"\n'
                          + "".join(f'upload-file = "{tmp / "bundle" / p}"\nurl = "{base}/{target}/files/{p}"\n'
                                    f'output = "/dev/null"\n' for p in paths))

        def publish():
            r = subprocess.run([TARN_BIN, "collection", "publish", "./bundle", "--title", "Bench", "--no-cover"],
                               cwd=tmp, env=tarn.env, capture_output=True, text=True)
            assert r.returncode == 0 and f"archived: {FILES} files" in r.stdout, r.stderr
            standin.reset()

        def curl():
            r = subprocess.run(["curl", "-sS", "--fail", "-K", str(config)], capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            standin.reset()

        publish()
        times = medians({"publish": publish, "curl": curl}, ROUNDS)
        print(f"{FILES} files of {SIZE} bytes, {ROUNDS} rounds")
        median_lines("tarn collection publish", times["publish"], "curl PUT loop", times["curl"], ROUNDS)
    finally:
        end_all(standin=standin, folders=[tmp])


if __name__ == "__main__":
    main()
