"""Fake machines on the mesh stand-in: each connects to /<ws>/ws like a daemon, registers
`tarnkit-machine-<name>` with a given `config`, and answers plain call frames from a script.

    fake_machine.py --url http://127.0.0.1:PORT --ws ws-1 --token T --name b [--name c ...]
                    [--config JSON] [--script JSON] [--sessions N] [--page-size P] [--latency-ms L]

--script is {method: [step, ...]}: the answers in order, the last one repeating. A step is
"hang" (never answered) or an object with `result` (ok reply) or `error` (a failed reply carrying
that text) and an optional `delay_ms` before answering. A method without a script: `listSessions`
answers from --sessions generated rows (ids "<name>-s<i>"), --page-size rows a page with
`nextCursor` while more follow (the cursor is the index of the next row, asked for as
{"after": cursor}); any other method fails with "unknown method". --latency-ms delays every answer.
A `sessionRPC` call whose session method M has a script under "sessionRPC:M" takes its steps from
there (e.g. {"sessionRPC:sendMessage": [...], "sessionRPC:getInbox": [...]}). --rows JSON gives
the listed sessions' rows outright (in place of the generated ones). --bare-id registers each
name itself as the service id (a machine whose id lacks the `tarnkit-machine-` prefix).
--mounts JSON gives the served mounts `serviceList` answers with (without a script for it), in the
reply shape --mounts-shape names: "array" (the list itself, the default), "mounts" ({"mounts": list})
or "nested" ({"result": {"mounts": list}}).
Prints one line {"port": <the stand-in's port>, "ready": [service ids]} once all are registered
(the port lets the tests' shared launcher start it like a stand-in); runs until stdin closes or it is
killed.

--device-key gives each machine a P-256 device key, published as `config.devicePubkey` (hex of the
uncompressed point): sealed call frames (binary, `enc` "e2e") are opened with it under the context
"<ws>/<service>/<method>" and answered sealed under that context followed by "#reply"; a call that
cannot be opened gets an unsealed error answer. `bash` (plain or sealed) without a script runs its
command for real with /bin/sh in its cwd argument, else in a scratch directory of its own (--scratch
names it), which is also the command's HOME.

Remote exec steps: a step "no-reply" answers at once with a transport failure ("timeout: no reply
within 45s"), so a test of the client's retries need not wait out its deadline; a step "default"
answers as if the method had no script. --exec-ledger serves `run`, `execTail` and `execStatus`
without a script: `run` runs its command for real (as `bash` does, bounded by `maxSecs`) and keeps
its output and exit record under its `idempotencyKey`; a repeated key runs nothing and answers
{execId, idempotent: true, done: true, exitCode}; `execTail` {exec, since} gives the records from
`since` on, `execStatus` says the exec is done.

--root DIR gives each machine a computer of its own: its commands (`bash`, `run`) see DIR/<name>/tmp
as /tmp (a private mount namespace) and DIR/<name>/home as HOME and default cwd (unless --scratch).
--tarn-stub puts a `tarn` at $HOME/.tarn/bin/tarn, first on its commands' PATH (and on a login
shell's, through ~/.profile): it appends "stub-old <args>" to $HOME/tarn-calls.log and prints
"tarn stub-old" for --version.

--browser registers each name as a browser instead (`tarnkit-browser-<name>`, `config.type`
"tarnkit-browser", plane "browser"); --surface page makes it a page inspector. Its methods (pages,
open, read, shot, …) answer from --script like a machine's; the stand-in's journal holds each call's
argument.
"""

import argparse
import asyncio
import json
import sys

import aiohttp

import os
import shutil
import subprocess
import tempfile

import e2e_box
from wire_common import frame as encode_binary, unframe as decode_binary


NO_REPLY = "timeout: no reply within 45s"


def rows_for(name, count):
    return [{"sessionId": f"{name}-s{i}", "directory": f"/work/{name}/p{i}",
             "metadata": {"flavor": "claude", "active": i % 2 == 0, "lifecycleState": "idle",
                          "path": f"/work/{name}/p{i}", "customTitle": f"task {i} on {name}"}}
            for i in range(count)]


class Machine:
    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.service_id = name if args.bare_id else f"tarnkit-machine-{name}"
        if args.browser:
            self.service_id = f"tarnkit-browser-{name}"
        self.script = json.loads(args.script) if args.script else {}
        self.pos = {}
        self.rows = json.loads(args.rows) if args.rows else rows_for(name, args.sessions)
        self.device = e2e_box.ec.generate_private_key(e2e_box.CURVE) if args.device_key else None
        self.root_tmp, home = root_tree(args.root, name) if args.root else (None, None)
        # A folder of its own when the test names none, removed when the machine ends.
        self.own_scratch = not (args.scratch or home)
        self.scratch = args.scratch or home or tempfile.mkdtemp(prefix=f"fake-machine-{name}-")
        if args.tarn_stub:
            install_tarn_stub(self.scratch)

    def next_step(self, method, args=None):
        if method == "sessionRPC" and isinstance(args, list) and len(args) >= 2 and \
                f"sessionRPC:{args[1]}" in self.script:
            method = f"sessionRPC:{args[1]}"
        steps = self.script.get(method)
        if not steps:
            return None
        i = self.pos.get(method, 0)
        self.pos[method] = i + 1
        return steps[min(i, len(steps) - 1)]

    def default_answer(self, method, args):
        if method == "bash":
            return self.run_bash(args)
        if method == "serviceList" and self.args.mounts is not None:
            mounts = json.loads(self.args.mounts)
            shape = self.args.mounts_shape
            return {"result": {"mounts": mounts} if shape == "mounts" else
                    {"result": {"mounts": mounts}} if shape == "nested" else mounts}
        if self.args.exec_ledger and method in ("run", "execTail", "execStatus"):
            return self.exec_ledger_answer(method, args)
        if method != "listSessions":
            return {"error": f"unknown method {method}"}
        opts = args[0] if isinstance(args, list) and args and isinstance(args[0], dict) else {}
        start = int(opts.get("after", 0))
        size = self.args.page_size or len(self.rows) or 1
        page = self.rows[start:start + size]
        result = {"sessions": page}
        if start + size < len(self.rows):
            result["nextCursor"] = str(start + size)
        return {"result": result}

    async def answer(self, ws, frame):
        method = frame.get("method")
        step = self.next_step(method, frame.get("args"))
        if step == "hang":
            return
        if step == "no-reply":
            step = {"error": NO_REPLY}
        if step is None or step == "default":
            step = await asyncio.get_running_loop().run_in_executor(None, self.default_answer, method,
                                                                    frame.get("args"))
        delay = step.get("delay_ms", 0) + self.args.latency_ms
        if delay:
            await asyncio.sleep(delay / 1000)
        reply = {"type": "reply", "cid": frame.get("cid")}
        if "error" in step:
            reply.update(ok=False, error={"message": step["error"]})
        else:
            reply.update(ok=True, result=step.get("result"))
        await ws.send_str(json.dumps(reply))

    # ---- remote exec: the idempotency ledger ----

    def exec_ledger_answer(self, method, args):
        req = args[0] if isinstance(args, list) and args and isinstance(args[0], dict) else {}
        ledger = self.__dict__.setdefault("ledger", {})
        if method == "run":
            key = req.get("idempotencyKey")
            if key in ledger:
                e = ledger[key]
                return {"result": {"execId": e["execId"], "idempotent": True, "done": True,
                                   "exitCode": e["code"]}}
            try:
                p = subprocess.run(self.shell_argv(req.get("command", "")), cwd=req.get("cwd") or self.scratch,
                                   capture_output=True, env=self.shell_env(),
                                   timeout=req.get("maxSecs") or 60)
                code, out, err, timed_out = p.returncode, p.stdout, p.stderr, False
            except subprocess.TimeoutExpired as t:
                code, out, err, timed_out = 124, t.stdout or b"", t.stderr or b"", True
            records = [{"stream": s, "data": d.decode("utf-8", "replace")} for s, d in
                       (("stdout", out), ("stderr", err)) if d]
            records.append({"exit": True, "code": code, "timedOut": timed_out, "killed": timed_out,
                            "logged": len(out) + len(err)})
            e = {"execId": f"x{len(ledger) + 1}", "code": code, "records": records}
            ledger[key] = e
            return {"result": {"execId": e["execId"], "idempotent": False, "done": False}}
        e = next((v for v in ledger.values() if v["execId"] == req.get("exec")), None)
        if e is None:
            return {"error": f"no exec '{req.get('exec')}' on this machine"}
        if method == "execStatus":
            return {"result": {"running": False, "done": True}}
        since = req.get("since") if isinstance(req.get("since"), int) else 0
        return {"result": {"entries": [{"body": r} for r in e["records"][since:]],
                           "cursor": len(e["records"]), "more": False}}

    def run_bash(self, args):
        if not isinstance(args, list) or not args or not isinstance(args[0], str):
            return {"error": "bash needs a command"}
        cwd = args[1] if len(args) > 1 and isinstance(args[1], str) else self.scratch
        p = subprocess.run(self.shell_argv(args[0]), cwd=cwd, capture_output=True, text=True,
                           env=self.shell_env(), timeout=60)
        return {"result": {"exitCode": p.returncode, "stdout": p.stdout, "stderr": p.stderr}}

    # ---- --root and --tarn-stub: a machine of its own on a shared computer ----

    def shell_argv(self, command):
        """/bin/sh -c `command`, inside a mount namespace whose /tmp is this machine's own with --root."""
        argv = ["/bin/sh", "-c", command]
        if self.root_tmp is None:
            return argv
        # A HOME under the computer's /tmp would vanish behind the private one: it is grafted into
        # the private /tmp at the same place first.
        home = os.path.realpath(self.scratch)
        graft = home[len("/tmp/"):] if home.startswith("/tmp/") else ""
        setup = (f'set -e; if [ -n "$1" ]; then /usr/bin/mkdir -p "$0/$1"; {MOUNT} --bind "/tmp/$1" "$0/$1"; fi; '
                 f'{MOUNT} --rbind "$0" /tmp; shift; exec "$@"')
        return [UNSHARE, "--user", "--map-root-user", "--mount", "/bin/sh", "-c", setup, self.root_tmp, graft, *argv]

    def shell_env(self):
        env = dict(os.environ, HOME=self.scratch)
        if self.args.tarn_stub:
            env["PATH"] = f"{self.scratch}/.tarn/bin:{env.get('PATH', '')}"
        return env

    async def answer_sealed(self, ws, header, body):
        cid = header.get("cid")
        ctx = f"{header.get('ws') or self.args.ws}/{header.get('service_id')}/{header.get('method')}"
        try:
            if self.device is None:
                raise e2e_box.BoxError("this machine holds no device key")
            k = body[0] | (body[1] << 8)
            key = e2e_box.unwrap(self.device, body[2:2 + k], ctx)
            payload = json.loads(e2e_box.open_box(key, body[2 + k:], ctx))
        except (e2e_box.BoxError, IndexError, ValueError) as e:
            err = {"type": "reply", "cid": cid, "ok": False}
            await ws.send_bytes(encode_binary(err, json.dumps({"error": {"message": f"e2e call: {e}"}}).encode()))
            return
        method = header.get("method")
        call_args = payload.get("args") if isinstance(payload, dict) else None
        step = self.next_step(method, call_args)
        if step == "hang":
            return
        if step is None:
            step = await asyncio.get_running_loop().run_in_executor(None, self.default_answer, method, call_args)
        if step.get("delay_ms"):
            await asyncio.sleep(step["delay_ms"] / 1000)
        ok = "error" not in step
        inner = {"result": step.get("result")} if ok else {"error": {"message": step["error"]}}
        box = e2e_box.seal(key, json.dumps(inner).encode(), ctx + "#reply")
        await ws.send_bytes(encode_binary({"type": "reply", "cid": cid, "ok": ok, "enc": "e2e"}, box))

    async def run(self, session, ready):
        url = self.args.url.replace("http", "ws", 1) + f"/{self.args.ws}/ws"
        async with session.ws_connect(url, max_msg_size=0) as ws:
            await ws.send_str(json.dumps({"type": "connect", "token": self.args.token}))
            config = dict(json.loads(self.args.config) if self.args.config else {})
            if self.args.browser:
                config.update(browser_config(self.args))
            config.setdefault("type", "tarnkit-machine")
            if self.device is not None:
                config["devicePubkey"] = e2e_box.public_bytes(self.device).hex()
            await ws.send_str(json.dumps({"type": "register", "rid": "r1",
                                          "service": {"id": self.service_id, "config": config}}))
            async for msg in ws:
                if msg.type == aiohttp.WSMsgType.BINARY:
                    decoded = decode_binary(msg.data)
                    if decoded and decoded[0].get("type") == "call":
                        if decoded[0].get("enc") == "e2e" and decoded[0].get("service_id") == self.service_id:
                            asyncio.ensure_future(self.answer_sealed(ws, *decoded))
                        else:
                            # Refused at once, so a client that framed its call wrongly fails
                            # instead of waiting out its time-out.
                            err = {"type": "reply", "cid": decoded[0].get("cid"), "ok": False}
                            text = "a binary call must be sealed (enc e2e) for this machine"
                            await ws.send_bytes(encode_binary(err, json.dumps({"error": {"message": text}}).encode()))
                    continue
                if msg.type != aiohttp.WSMsgType.TEXT:
                    continue
                frame = json.loads(msg.data)
                kind = frame.get("type")
                if kind == "registered":
                    ready.set()
                elif kind == "call":
                    asyncio.ensure_future(self.answer(ws, frame))
                elif kind == "ping":
                    await ws.send_str(json.dumps({"type": "pong"}))


UNSHARE = "/usr/bin/unshare"
MOUNT = "/usr/bin/mount"


def root_tree(root, name):
    """ROOT/<name>/tmp (seen as /tmp by the machine's commands) and ROOT/<name>/home, made."""
    base = os.path.join(root, name)
    tmp, home = os.path.join(base, "tmp"), os.path.join(base, "home")
    os.makedirs(tmp, exist_ok=True)
    os.makedirs(home, exist_ok=True)
    # World-writable and sticky like a real /tmp, so the namespace's root can still write it.
    os.chmod(tmp, 0o1777)
    return tmp, home


# The connector the machine runs before anything is installed: answers --version and appends every
# call to ~/tarn-calls.log. A login shell finds it first on PATH through ~/.profile, as an installed
# connector is found.
TARN_STUB = """#!/bin/sh
echo "stub-old $*" >> "$HOME/tarn-calls.log"
if [ "$1" = --version ]; then echo "tarn stub-old"; fi
"""


def install_tarn_stub(home):
    bin_dir = os.path.join(home, ".tarn", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    stub = os.path.join(bin_dir, "tarn")
    with open(stub, "w") as f:
        f.write(TARN_STUB)
    os.chmod(stub, 0o755)
    with open(os.path.join(home, ".profile"), "a") as f:
        f.write('PATH="$HOME/.tarn/bin:$PATH"\n')


# A browser attached to the workspace: the navigator extension, or with --surface page a tarnkit page
# offered for inspection.
def browser_config(args):
    config = {"type": "tarnkit-browser", "planes": ["browser"]}
    if args.surface:
        config["surface"] = args.surface
    return config


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--ws", default="ws-1")
    ap.add_argument("--token", required=True)
    ap.add_argument("--name", action="append", required=True)
    ap.add_argument("--config")
    ap.add_argument("--script")
    ap.add_argument("--sessions", type=int, default=0)
    ap.add_argument("--rows")
    ap.add_argument("--page-size", type=int, default=0)
    ap.add_argument("--latency-ms", type=int, default=0)
    ap.add_argument("--bare-id", action="store_true")
    ap.add_argument("--device-key", action="store_true")
    ap.add_argument("--scratch")
    ap.add_argument("--mounts")
    ap.add_argument("--mounts-shape", default="array", choices=["array", "mounts", "nested"])
    ap.add_argument("--exec-ledger", action="store_true")
    ap.add_argument("--root")
    ap.add_argument("--tarn-stub", action="store_true")
    ap.add_argument("--browser", action="store_true")
    ap.add_argument("--surface")
    args = ap.parse_args()
    machines = [Machine(args, n) for n in args.name]
    readies = [asyncio.Event() for _ in machines]
    async with aiohttp.ClientSession() as session:
        tasks = [asyncio.ensure_future(m.run(session, r)) for m, r in zip(machines, readies)]
        await asyncio.wait_for(asyncio.gather(*(r.wait() for r in readies)), 30)
        port = int(args.url.rsplit(":", 1)[1].split("/")[0])
        # The folders it made for itself are named, so a launcher that kills it can remove them.
        print(json.dumps({"port": port, "ready": [m.service_id for m in machines],
                          "scratch": [m.scratch for m in machines if m.own_scratch]}), flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)
        for t in tasks:
            t.cancel()
    for m in machines:
        if m.own_scratch:
            shutil.rmtree(m.scratch, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
