#!/usr/bin/python3
"""Time to the first agent frame of a sandboxed Claude session on a real container runtime, against
the engine's own `docker run` of the same image and a plain session of the same fake agent in the
same run, with the engine calls (`docker` and `podman` alike) each sandboxed start made.

A logged-in `tarn __daemon_serve` on a private podman service (tests/standins/realdocker.py) serves
two sessions of tests/standins/fake_claude.py: one plain, one in a container of an image made here
(its bin and lib leading into the host's /usr, mounted read-only; network "open", since no sidecar
image is pulled here). Each is sent its first message; the time runs from the send to the mesh
stand-in's receipt of the first chat-log append after the user's own (its own clock), so it holds
the whole start: for the sandbox the image check, workspace clone, mount judgement, stale-container
removal, run and attestation. `docker` and `podman` are counting shims in front of the real ones.
A daemon's first sandboxed start (it asks the engine what a later start keeps, and clones a new
session's workspace) is taken three times, each by a daemon started afresh on the same state folder
and a new session, beside the engine's own run of the image (`docker run`, the floor of any start);
then, three times, the engine runs the image, the last session's agent is ended and its next message
starts it again. Each pair of medians of interleaved runs is compared.

Usage: /usr/bin/python3 bench/sandbox_start.py [path/to/tarn]   (default build/release/tarn)
"""

import os
import pathlib
import shutil
import stat
import statistics
import subprocess
import time

from benchkit import STANDINS, mesh_daemons, ratio_line, tarn_path
from realdocker import RealDocker
from test_machine import wait_for
from test_send import chat_appends, new_session, rpc, send_started
from test_spawn import spawn

AGENT = os.path.realpath(os.path.join(STANDINS, "fake_claude.py"))


def counting_engine(folder):
    """`docker` and `podman` first on PATH, each noting its calls in `calls` and running the real one."""
    os.makedirs(folder / "bin")
    for program in ("docker", "podman"):
        real = shutil.which(program)
        if not real:
            continue
        shim = folder / "bin" / program
        shim.write_text(f'#!/bin/sh\necho "{program}:$1" >> "{folder}/calls"\nexec "{real}" "$@"\n')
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


def engine_run(real, image):
    """Seconds the engine's own start of a container of the image takes: what no work of tarn's can
    take away."""
    t0 = time.time()
    subprocess.run(["docker", "run", "--rm", "-v", "/usr:/usr:ro", image, "/usr/bin/true"], env=real.env,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.time() - t0


def main():
    with RealDocker(skip=lambda why: (print(f"skipped: {why}"), exit(0))) as real:
        image = real.image("tarn-agent", "1", host_usr=True)

        def env(tmp):
            path = counting_engine(tmp / "engine") + ":" + os.environ.get("PATH", "/usr/bin:/bin")
            # A benchmark machine is a throwaway one: a daemon running as root may start its agents.
            return dict(real.env, PATH=path, TARN_SANDBOX_IMAGE="", IS_SANDBOX="1")

        with mesh_daemons(tarn_path(), "sandbox-start-", env) as (standin, tarn, daemons, tmp):
            with open(os.path.join(tarn.home, ".env"), "w") as f:
                f.write("TARNKIT_CLAUDE_PROXY=custom\nANTHROPIC_API_KEY=sk-bench\n")
            daemon, _ = send_started(tarn, standin, daemons, tmp, agent=AGENT)
            plain, _ = new_session(standin, tmp, "plain")
            sandbox = {"image": image, "network": "open",
                       "mounts": [{"host": "/usr", "container": "/usr", "ro": True},
                                  {"host": os.path.dirname(AGENT), "container": os.path.dirname(AGENT), "ro": True}]}

            def boxed_session(name):
                """A new sandboxed session in a repository of its own: its first start clones it."""
                project = tmp / name
                project.mkdir()
                subprocess.run(["git", "init", "-q", str(project)], check=True)
                subprocess.run(["git", "-C", str(project), "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-q",
                                "--allow-empty", "-m", "b"], check=True)
                return spawn(standin, {"directory": str(project), "sandbox": sandbox}, user="user-1",
                             ws="ws-1")["result"]["sessionId"]

            calls = tmp / "engine" / "calls"

            def start(sid):
                """The first frame of a start of the sandboxed session, and the engine calls it made."""
                calls.write_text("")
                seconds = first_frame(standin, sid)
                return seconds, calls.read_text().split()

            plain_s = first_frame(standin, plain)
            # A daemon's first sandboxed start, three times each way: each round a daemon started
            # afresh (it has asked the engine nothing) and a new session (its workspace is cloned),
            # beside the engine's own run of the image. Without a default image and with no sandboxed
            # session's scratch kept, the daemon knows of no sandbox before the first message; with one
            # (`tarn sandbox image`, as on a machine set up for sandboxes) its runtime probe has asked
            # the engine by the time the first message comes.
            firsts = {False: [], True: []}
            first_floors = {False: [], True: []}
            first_calls = {False: [], True: []}
            for i in range(3):
                for configured in (False, True):
                    first_floors[configured].append(engine_run(real, image))
                    daemon.stop()
                    if not configured:
                        # The earlier rounds' sessions' scratch would tell the daemon that this machine
                        # runs sandboxes: gone, it knows of none.
                        scratch = pathlib.Path(tarn.home) / "sandboxes"
                        for entry in scratch.iterdir() if scratch.is_dir() else ():
                            if entry.is_dir() and not entry.is_symlink() and not entry.name.startswith("_"):
                                shutil.rmtree(entry)
                    calls.write_text("")
                    daemon, _ = send_started(tarn, standin, daemons, tmp, agent=AGENT,
                                             env={"TARN_SANDBOX_IMAGE": image if configured else ""})
                    if configured:
                        # The probe's own look at the image, and what a build asks beside it, are over.
                        assert wait_for(lambda: "docker:image" in calls.read_text().split(), limit=60), \
                            calls.read_text()
                        wait_for(lambda: {"docker:info", "podman:info"} <= set(calls.read_text().split()), limit=5)
                        time.sleep(1)
                    boxed = boxed_session(f"boxed-{i}-{int(configured)}")
                    seconds, verbs = start(boxed)
                    firsts[configured].append(seconds)
                    first_calls[configured].append(verbs)
            starts, floors, later_calls = [], [], []
            for _ in range(3):
                floors.append(engine_run(real, image))
                # The agent is let go, and its container with it: the next message starts both again.
                let_go = rpc(standin, boxed, "hibernate", {})
                assert let_go.get("result", {}).get("hibernated") is True, let_go
                assert wait_for(lambda: f"tarnkit-sbx-{boxed}" not in real.names(), limit=60), real.names()
                # The exit's own clean-up (a removal by the container's id) is not the next start's.
                time.sleep(1)
                seconds, verbs = start(boxed)
                starts.append(seconds)
                later_calls.append(verbs)
            for configured, what in ((False, "no default image"), (True, "a default image set")):
                print(ratio_line(f"first frame, sandboxed (a daemon's first start, {what}, median of 3)",
                                 statistics.median(firsts[configured]),
                                 "docker run of the image (median of 3, interleaved)",
                                 statistics.median(first_floors[configured])))
                print("  first starts: " + ", ".join(f"{s * 1000:.1f}" for s in firsts[configured]) +
                      " ms;  docker run: " + ", ".join(f"{s * 1000:.1f}" for s in first_floors[configured]) + " ms")
            print(f"  a plain session's first frame: {plain_s * 1000:.1f} ms")
            for configured, what in ((False, "no default image"), (True, "a default image set")):
                for i, verbs in enumerate(first_calls[configured], 1):
                    print(f"engine calls of a first start ({i}, {what}): {len(verbs)} ({', '.join(verbs)})")
            for i, verbs in enumerate(later_calls, 1):
                print(f"engine calls of start {i + 1}: {len(verbs)} ({', '.join(verbs)})")
            print(f"engine calls per start after the first: {statistics.median(len(v) for v in later_calls):g}")
            print(ratio_line("first frame, sandboxed (median of 3 later starts)", statistics.median(starts),
                             "docker run of the image (median of 3, interleaved)", statistics.median(floors)))
            print("  starts: " + ", ".join(f"{s * 1000:.1f}" for s in starts) + " ms;  docker run: " +
                  ", ".join(f"{s * 1000:.1f}" for s in floors) + " ms")


if __name__ == "__main__":
    main()
