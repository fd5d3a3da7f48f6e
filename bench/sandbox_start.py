#!/usr/bin/python3
"""Time to the first agent frame of a sandboxed Claude session on a real container runtime, against
a plain session of the same fake agent in the same run, with the number of `docker` calls the
sandboxed start made.

A logged-in `tarn __daemon_serve` on a private podman service (tests/standins/realdocker.py) serves
two sessions of tests/standins/fake_claude.py: one plain, one in a container of an image made here
(its bin and lib leading into the host's /usr, mounted read-only; network "open", since no sidecar
image is pulled here). Each is sent its first message; the time runs from the send to the mesh
stand-in's receipt of the first chat-log append after the user's own (its own clock), so it holds
the whole start: for the sandbox the image check, workspace clone, stale-container removal, run and
attestation. `docker` is a counting shim in front of the real one. One run each, as a start is
once per agent; and the engine's own `docker run` of the same image, the floor of any start.

Usage: /usr/bin/python3 bench/sandbox_start.py [path/to/tarn]   (default build/release/tarn)
"""

import os
import shutil
import stat
import subprocess
import time

from benchkit import STANDINS, mesh_daemons, ratio_line, tarn_path
from realdocker import RealDocker
from test_machine import wait_for
from test_send import chat_appends, new_session, rpc, send_started
from test_spawn import spawn

AGENT = os.path.realpath(os.path.join(STANDINS, "fake_claude.py"))


def counting_docker(folder):
    """A `docker` first on PATH that notes each call in `calls` and runs the real one."""
    real = shutil.which("docker")
    os.makedirs(folder / "bin")
    shim = folder / "bin" / "docker"
    shim.write_text(f'#!/bin/sh\necho "$1" >> "{folder}/calls"\nexec "{real}" "$@"\n')
    shim.chmod(shim.stat().st_mode | stat.S_IXUSR)
    return str(folder / "bin")


def first_frame(standin, sid):
    """Seconds from the send to the first append after the user's own message."""
    before = len(chat_appends(standin, sid))
    t0 = time.time()
    reply = rpc(standin, sid, "sendMessage", {"content": "hello"})
    assert reply["result"].get("delivered") is True, reply
    path = f"/ws-1/logs/chat-{sid}"

    def appends():
        return [e["t"] for e in standin.journal()
                if e.get("kind") == "ws" and e.get("path") == path and e.get("dir") == "in" and "b64" in e]
    assert wait_for(lambda: len(appends()) >= before + 2, limit=120), sid
    return appends()[before + 1] - t0


def main():
    with RealDocker(skip=lambda why: (print(f"skipped: {why}"), exit(0))) as real:
        image = real.image("tarn-agent", "1", host_usr=True)

        def env(tmp):
            path = counting_docker(tmp / "docker") + ":" + os.environ.get("PATH", "/usr/bin:/bin")
            # A benchmark machine is a throwaway one: a daemon running as root may start its agents.
            return dict(real.env, PATH=path, TARN_SANDBOX_IMAGE="", IS_SANDBOX="1")

        with mesh_daemons(tarn_path(), "sandbox-start-", env) as (standin, tarn, daemons, tmp):
            with open(os.path.join(tarn.home, ".env"), "w") as f:
                f.write("TARNKIT_CLAUDE_PROXY=custom\nANTHROPIC_API_KEY=sk-bench\n")
            send_started(tarn, standin, daemons, tmp, agent=AGENT)
            plain, _ = new_session(standin, tmp, "plain")
            project = tmp / "boxed"
            project.mkdir()
            subprocess.run(["git", "init", "-q", str(project)], check=True)
            subprocess.run(["git", "-C", str(project), "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-q",
                            "--allow-empty", "-m", "b"], check=True)
            sandbox = {"image": image, "network": "open",
                       "mounts": [{"host": "/usr", "container": "/usr", "ro": True},
                                  {"host": os.path.dirname(AGENT), "container": os.path.dirname(AGENT), "ro": True}]}
            boxed = spawn(standin, {"directory": str(project), "sandbox": sandbox}, user="user-1",
                          ws="ws-1")["result"]["sessionId"]
            calls = tmp / "docker" / "calls"
            calls.write_text("")
            plain_s = first_frame(standin, plain)
            boxed_s = first_frame(standin, boxed)
            verbs = calls.read_text().split()
            # The engine's own start of a container of the same image, as the floor of a sandboxed
            # start: what no work of tarn's can take away.
            t0 = time.time()
            subprocess.run(["docker", "run", "--rm", "-v", "/usr:/usr:ro", image, "/usr/bin/true"], env=real.env,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            engine_s = time.time() - t0
            print(ratio_line("first frame, sandboxed", boxed_s, "plain", plain_s))
            print(ratio_line("first frame, sandboxed", boxed_s, "docker run of the image", engine_s))
            print(f"docker calls of the sandboxed start: {len(verbs)} ({', '.join(verbs)})")


if __name__ == "__main__":
    main()
