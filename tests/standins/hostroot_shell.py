"""Runs commands for a test inside `hostroot`, as root or as a named account, one JSON line per
request on standard input and one JSON reply line per request on standard output:

    {"op": "run", "argv": [...], "user": NAME|null, "input": TEXT|null, "env": {...}}
        -> {"rc": N, "out": TEXT, "err": TEXT}
    {"op": "spawn", "id": KEY, "argv": [...], "user": NAME|null}
        -> {"line": FIRST LINE OF ITS OUTPUT}  (the process keeps running, its stdin open)
    {"op": "close", "id": KEY}
        -> {"rc": N}  (its stdin closed, then waited for)

A command for an account runs through `runuser -u NAME --`. Every command starts from a small
environment (PATH, LANG) plus the request's `env`, so nothing of the test's own settings leaks in.
The shell ends when its standard input closes.
"""

import json
import subprocess
import sys

BASE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}


def command(req):
    argv = list(req["argv"])
    if req.get("user"):
        argv = ["runuser", "-u", req["user"], "--", *argv]
    env = dict(BASE_ENV)
    env.update(req.get("env") or {})
    return argv, env


def main():
    spawned = {}
    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        if op == "run":
            argv, env = command(req)
            p = subprocess.run(argv, env=env, input=req.get("input") or "", capture_output=True, text=True,
                               cwd="/")
            reply = {"rc": p.returncode, "out": p.stdout, "err": p.stderr}
        elif op == "spawn":
            argv, env = command(req)
            p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
            spawned[req["id"]] = p
            reply = {"line": p.stdout.readline()}
        elif op == "close":
            p = spawned.pop(req["id"])
            p.stdin.close()
            reply = {"rc": p.wait()}
        else:
            reply = {"error": f"unknown op {op}"}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    for p in spawned.values():
        p.stdin.close()
        p.wait()


if __name__ == "__main__":
    main()
