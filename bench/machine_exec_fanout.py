#!/usr/bin/python3
"""`tarn machine exec --all true` over 1 and 16 fake machines (each call sealed for its machine's
device key), against the same number of plain `curl` service calls of `bash` through the stand-in,
started at once, in the same run.

Usage: /usr/bin/python3 bench/machine_exec_fanout.py [path/to/tarn]   (default: build/release/tarn)
Prints the median wall time of each over a few rounds and the ratio tarn/curl. The stand-in and
the fakes are Python, so the ratio bounds the client's own cost from above.
"""

import json
import os
import statistics
import subprocess
import tempfile
import time


from benchkit import STANDINS, tarn_path
from daemonrun import clean_env, jwt, state_folder
from harness import StandinProcess

ROUNDS = 7


def timed(cmd, env=None):
    t = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t


def measure(tarn, standin, token, count):
    with tempfile.TemporaryDirectory() as tmp:
        home = state_folder(os.path.join(tmp, "home"), {"server": standin.url, "token": token})
        env = clean_env(TARN_HOME=home, HOME=tmp)
        names = [f"b{i}" for i in range(count)]
        cmd = ["/usr/bin/python3", os.path.join(STANDINS, "fake_machine.py"), "--url", standin.url, "--ws", "ws-1",
               "--token", token, "--device-key",
               # The identity each fan-out asks first; an unknown method would be retried.
               "--script", json.dumps({"getMachineInfo": [{"result": {"metadata": {"displayName": "bench"}}}]})]
        for n in names:
            cmd += ["--name", n]
        fake = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert "ready" in json.loads(fake.stdout.readline())
            tarn_cmd = [tarn, "machine", "exec", "--all", "--", "true"]
            curls = ["sh", "-c", " ".join(
                f"curl -s -o /dev/null -X POST -H 'Authorization: Bearer {token}' "
                f"-H 'Content-Type: application/json' -d '[\"true\"]' "
                f"{standin.url}/ws-1/services/tarnkit-machine-{n}/bash &" for n in names) + " wait"]
            timed(tarn_cmd, env)
            t_tarn = statistics.median(timed(tarn_cmd, env) for _ in range(ROUNDS))
            t_curl = statistics.median(timed(curls) for _ in range(ROUNDS))
            return count, t_tarn, t_curl
        finally:
            fake.kill()
            fake.wait()


def main():
    tarn = tarn_path()
    token = jwt({"sub": "user-1", "workspace": "ws-1"})
    rows = []
    for count in (1, 16):
        # A stand-in of its own for each round, so the roster holds only this round's machines.
        standin = StandinProcess()
        try:
            rows.append(measure(tarn, standin, token, count))
        finally:
            standin.stop()
    for count, t_tarn, t_curl in rows:
        print(f"{count:2} machine(s)  tarn machine exec --all {t_tarn * 1000:7.1f} ms   "
              f"{count} curl call(s) {t_curl * 1000:7.1f} ms   ratio tarn/curl {t_tarn / t_curl:.2f}")


if __name__ == "__main__":
    main()
