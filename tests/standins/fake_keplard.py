"""A stand-in for the rescue companion `keplard`, installed by a test as <home>/bin/keplard (a small
shell wrapper that execs this file, with FAKE_KEPLARD_KNOBS naming a JSON knob file).

Knobs: {"flags": [...], "mode": "...", "version": "..."}. `flags` lists the flags a probe accepts
(default: all of -machine-id, -guard-home, -guard-tarn, -guard-restart=false, -token-file); `mode` is
one of "never-register" (runs but never registers), "no-nonce" (answers every `run` with other
output), "stubborn" (ignores SIGINT and SIGTERM); `version` is the line `-version` prints (default
"keplard 9.9.9-test", which names no build: a build line ends in "(<id>)").

Flags may be written with one dash or two (the supervisor's launch uses two). Every start of the
door appends one JSON line {"argv", "token", "pid"} to the file FAKE_KEPLARD_LOG names, when set.

    keplard -version | --version        prints the `version` knob
    keplard <flag> probe -version       exits 0 when the knobs list <flag>, else 2
    keplard -server URL -workspace WS -name N -state-dir DIR [-token-file F] [-machine-id M]
            [-guard-home H] [-guard-restart=…] [-guard-tarn T]
        the door: writes DIR/launch.json ({argv, token}: the argv after the program and
        TARN_KEPLARD_TOKEN) when -state-dir is given, holds a flock on H/keplard.pid (exits 3 when
        another holds it), re-reads F before each registration,
        registers on the mesh stand-in as `tarnkit-machine-N` (config type "tarnkit-keplard",
        machineId M), answers run/execTail/execStatus by running `sh -c` the way fake_machine.py's
        --exec-ledger does, and unregisters on SIGINT/SIGTERM.
"""

import asyncio
import fcntl
import json
import os
import shutil
import signal
import sys
import tempfile
import types

import aiohttp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_machine  # noqa: E402

ALL_FLAGS = ["-machine-id", "-guard-home", "-guard-tarn", "-guard-restart=false", "-token-file"]


def knobs():
    path = os.environ.get("FAKE_KEPLARD_KNOBS")
    k = {}
    if path and os.path.exists(path):
        with open(path) as f:
            k = json.load(f)
    k.setdefault("flags", ALL_FLAGS)
    k.setdefault("mode", "")
    k.setdefault("version", "keplard 9.9.9-test")
    return k


def single_dash(a):
    return a[1:] if a.startswith("--") else a


def parse(argv):
    opts, i = {}, 0
    while i < len(argv):
        a = single_dash(argv[i])
        if "=" in a:
            k, v = a.split("=", 1)
            opts[k] = v
            i += 1
        elif i + 1 < len(argv):
            opts[a] = argv[i + 1]
            i += 2
        else:
            opts[a] = ""
            i += 1
    return opts


class Door(fake_machine.Machine):
    def __init__(self, opts, mode):
        self.opts = opts
        self.mode = mode
        url = opts["-server"].rstrip("/")
        args = types.SimpleNamespace(
            url=url, ws=opts["-workspace"], token=self.token(), bare_id=False, browser=False, script=None,
            rows="[]", sessions=0, device_key=False, root=None, tarn_stub=False,
            scratch=opts.get("-state-dir") or self.own_scratch(),
            mounts=None, exec_ledger=True, latency_ms=0, page_size=0,
            config=json.dumps({"type": "tarnkit-keplard", "machineId": opts.get("-machine-id", "")}))
        super().__init__(args, opts["-name"])

    def own_scratch(self):
        # Made here only when the caller named no state folder; removed again on the way out, and
        # beside the test's log when there is one, so a door killed outright leaves it there.
        log = os.environ.get("FAKE_KEPLARD_LOG")
        self.made_scratch = tempfile.mkdtemp(prefix="fake-keplard-", dir=os.path.dirname(log) if log else None)
        return self.made_scratch

    def token(self):
        f = self.opts.get("-token-file")
        if f and os.path.exists(f):
            with open(f) as fh:
                return fh.read().strip()
        return os.environ.get("TARN_KEPLARD_TOKEN", "")

    def default_answer(self, method, args):
        if self.mode == "no-nonce" and method == "run":
            return super().default_answer(method, [{**(args[0] if args else {}), "command": "echo hello"}])
        return super().default_answer(method, args)


async def serve(door, stop):
    async with aiohttp.ClientSession() as session:
        url = door.args.url.replace("http", "ws", 1) + f"/{door.args.ws}/ws"
        ready = asyncio.Event()
        if door.mode == "never-register":
            await stop.wait()
            return
        door.args.token = door.token()
        task = asyncio.ensure_future(door.run(session, ready))
        await stop.wait()
        task.cancel()
        # Leaving: take the row out, as a real companion does on an orderly stop.
        async with session.ws_connect(url) as ws:
            await ws.send_str(json.dumps({"type": "connect", "token": door.token()}))
            await ws.receive()
            await ws.send_str(json.dumps({"type": "unregister", "rid": "r-bye", "service_id": door.service_id}))
            await ws.receive()


def main():
    argv = sys.argv[1:]
    k = knobs()
    if [single_dash(a) for a in argv] == ["-version"]:
        print(k["version"])
        return 0
    if len(argv) == 3 and argv[1:] == ["probe", "-version"]:
        return 0 if argv[0] in k["flags"] else 2
    if len(argv) == 2 and argv[1] == "-version":
        return 0 if argv[0] in k["flags"] else 2
    opts = parse(argv)
    if opts.get("-state-dir"):
        os.makedirs(opts["-state-dir"], exist_ok=True)
        with open(os.path.join(opts["-state-dir"], "launch.json"), "w") as f:
            json.dump({"argv": argv, "token": os.environ.get("TARN_KEPLARD_TOKEN")}, f)
    if os.environ.get("FAKE_KEPLARD_LOG"):
        with open(os.environ["FAKE_KEPLARD_LOG"], "a") as f:
            f.write(json.dumps({"argv": argv, "token": os.environ.get("TARN_KEPLARD_TOKEN"), "pid": os.getpid()})
                    + "\n")
    guard = None
    if "-guard-home" in opts:
        guard = open(os.path.join(opts["-guard-home"], "keplard.pid"), "a+")
        try:
            fcntl.flock(guard, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            print("keplard: another door holds keplard.pid", flush=True)
            return 3
    door = Door(opts, k["mode"])
    loop = asyncio.new_event_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        if k["mode"] == "stubborn":
            signal.signal(sig, signal.SIG_IGN)
        else:
            loop.add_signal_handler(sig, stop.set)
    print(f"keplard 9.9.9-test: door {door.service_id} up", flush=True)
    try:
        loop.run_until_complete(serve(door, stop))
    finally:
        if getattr(door, "made_scratch", None):
            shutil.rmtree(door.made_scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
