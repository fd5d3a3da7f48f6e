#!/usr/bin/python3
"""A 64 MiB plain artifact upload and download through `tarn artifact` beside curl moving the same
file over the same routes of the same stand-in, in one run.

Each round uploads the file with `tarn artifact upload` and with `curl -T` (PUT to the artifact's
file route with the same bearer), and downloads it with `tarn artifact download --output` and with
`curl -o`, alternating which goes first. tarn holds the file whole in memory and writes a download
to a temporary that is flushed and renamed into place; curl streams both ways.

Usage: /usr/bin/python3 bench/artifact_transfer.py [path/to/tarn] [ROUNDS]
       (default build/release/tarn, 5 rounds)
Prints the median seconds of each and the ratios tarn/curl.
"""

import json
import os
import pathlib
import subprocess
import tempfile

from benchkit import arg, end_all, medians, median_lines, tarn_path
from conftest import Tarn
from harness import StandinProcess
from tokens import unsigned_jwt

TARN_BIN = tarn_path()
ROUNDS = arg(2, 5)
SIZE = 64 * 1024 * 1024


def checked(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, **kw)
    assert r.returncode == 0, (cmd, r.stderr[-400:])
    return r


def main():
    standin = StandinProcess()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="artifact-transfer-"))
    try:
        (tmp / "home").mkdir()
        token = unsigned_jwt(workspace="ws-1")
        (tmp / "home" / "credentials.json").write_text(json.dumps({"server": standin.url, "token": token}))
        tarn = Tarn(tmp / "home")
        env = dict(tarn.env)

        def run_tarn(*args):
            return checked([TARN_BIN, *args], env=env, cwd=tmp)

        art = run_tarn("artifact", "create", "bench", "--mode", "mutable").stdout.decode().strip()
        src = tmp / "big.bin"
        src.write_bytes(os.urandom(SIZE))
        route = f"{standin.url}/ws-1/artifacts/{art}/files/big.bin"
        auth = ["-H", f"authorization: Bearer {token}"]

        def curl(*args):
            checked(["curl", "-sf", *auth, *args], cwd=tmp)

        # The stand-in journals every body it receives; each upload empties the journal first (one
        # small request, on both sides) so its memory stays flat over the rounds.
        steps = {
            "tarn upload": lambda: (standin.reset(), run_tarn("artifact", "upload", art, "big.bin")),
            "curl -T": lambda: (standin.reset(), curl("-T", "big.bin", route)),
        }
        ups = medians(steps, ROUNDS, warmup=1)
        steps = {
            "tarn download": lambda: run_tarn("artifact", "download", art, "big.bin", "--output", "out-tarn.bin"),
            "curl -o": lambda: curl("-o", "out-curl.bin", route),
        }
        downs = medians(steps, ROUNDS, warmup=1)
        assert (tmp / "out-tarn.bin").read_bytes() == src.read_bytes()

        print(f"64 MiB plain transfer, {ROUNDS} rounds")
        median_lines("tarn upload", ups["tarn upload"], "curl -T", ups["curl -T"], ROUNDS)
        median_lines("tarn download", downs["tarn download"], "curl -o", downs["curl -o"], ROUNDS)
    finally:
        end_all(standin=standin, folders=[tmp])


if __name__ == "__main__":
    main()
