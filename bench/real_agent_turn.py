#!/usr/bin/python3
"""A warm turn of each real agent through tarn against the same agent alone, in one run.

For Claude (stream-json on stdin), Codex (`app-server`) and Pi (`--mode rpc`), installed by
scripts/setup and answered by the model-API stand-in on loopback: a logged-in daemon on the mesh
stand-in serves one session of the agent, and beside it a minimal driver runs the same agent in the
same long-running mode. The driver gives its agent the work the daemon gives its own: the command
line and environment the session's agent was started with (its system prompt, tools, MCP server and
settings among them; the session's own resume and files left out) and, for Codex, the same handshake
and the same thread and turn requests. An agent given less would show the daemon's cost as larger
than it is. After a first turn each, rounds alternate which goes first, and every turn is followed by
the same rest (SETTLE) on both sides; a round's time
runs from the send to the reply. For tarn both ends are on the mesh stand-in's own clock: its sending
of the call frame to the daemon, and its receipt of the chat row with the reply; the harness's own
HTTP calls around them are not counted, and while a turn runs it looks only at the chat log's new
entries, so that it never loads the stand-in that carries the turn. For the agent alone the reply
is the line that carries its text (Claude's assistant line, not the result line after it).

Usage: /usr/bin/python3 bench/real_agent_turn.py [path/to/tarn] [ROUNDS] [AGENTS]
       (default build/release/tarn, 7 rounds, AGENTS claude,codex,pi)
Prints each agent's median turn through tarn and alone, their ratio, and tarn's own cost per turn:
the median over rounds of the round's turn through tarn less its turn alone.
"""

import base64
import contextlib
import glob
import json
import os
import shlex
import shutil
import subprocess
import time
import urllib.request

from benchkit import arg, mesh_daemons, tarn_path
import e2e_box
from harness import StandinProcess
from real_agents import Account, agent_pid, alive, real_agent, send, texts
from test_machine import wait_for
from test_pi import agent_rows, pi_session
from test_real_claude import claude_daemon
from test_real_codex import codex_daemon, codex_session
from test_real_pi import real_pi_daemon
from test_send import new_session, rpc, session_dek

ROUNDS = arg(2, 7)
AGENTS = arg(3, "claude,codex,pi", str).split(",")
# After every turn, on either side, the machine is left idle this long: the daemon's end of a turn
# settles before the next, and both agents start each turn after the same rest. An agent that
# answers again at once is quicker than one that has sat idle (its caches and its processor are
# still warm), so a side given no rest would gain on the other.
SETTLE = 0.3


def stored_rows(standin, sid, dek, after):
    """(the stand-in's receipt time, row) of each chat-log entry after the first `after`, opened with
    the session's data key. Only the new entries travel, so a look costs the stand-in next to nothing
    while a turn runs beside it."""
    with urllib.request.urlopen(f"{standin.url}/_standin/logs/ws-1/chat-{sid}?after={after}", timeout=10) as r:
        entries = json.loads(r.read())["entries"]
    return [(e["t"], json.loads(e2e_box.open_box(dek, base64.b64decode(e["bytes"]), f"ws-1/chat-{sid}")))
            for e in entries]


def is_reply(row):
    data = ((row.get("content") or {}).get("content") or {}).get("data") or {}
    return any(b.get("type") == "text" and b.get("text", "").startswith("reply to ")
               for b in (data.get("message") or {}).get("content") or [])


def call_sent_at(standin, word):
    """The stand-in's time of sending the sessionRPC call frame that carries `word` to the daemon."""
    needle = json.dumps(word)
    return [e["t"] for e in standin.journal() if e.get("kind") == "ws" and e.get("dir") == "out"
            and '"sessionRPC"' in e.get("text", "") and needle in e.get("text", "")][-1]


def tarn_turn(standin, sid, dek, word):
    """Seconds from the stand-in's sending of the call to its receipt of the row holding the reply,
    both on the stand-in's own clock: the harness's own HTTP calls around them are not counted."""
    before = len(stored_rows(standin, sid, dek, 0))
    send(standin, sid, word)
    seen = []

    def reply_row():
        seen.extend(stored_rows(standin, sid, dek, before + len(seen)))
        return next((t for t, row in seen if is_reply(row)), None)
    at = wait_for(reply_row, limit=120)
    assert at, texts(standin, sid)
    return at - call_sent_at(standin, word)


class Alone:
    """One agent process in its long-running mode, driven line by line."""

    def __init__(self, argv, env, cwd):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, **env), cwd=cwd, text=True, bufsize=1)
        self.next_id = 0

    def write(self, obj):
        self.p.stdin.write(json.dumps(obj) + "\n")
        self.p.stdin.flush()

    def until(self, done):
        for line in self.p.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if done(msg):
                return msg
        raise RuntimeError("the agent ended before its reply")

    def call(self, method, params):
        self.next_id += 1
        n = self.next_id
        self.write({"id": n, "method": method, "params": params})
        return self.until(lambda m: m.get("id") == n)

    def stop(self):
        self.p.stdin.close()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def timed(start, done):
    t0 = time.time()
    start()
    done()
    return time.time() - t0


# The setting each daemon helper reads its agent's program from, and the program's name.
PROGRAMS = {"claude": ("TARNKIT_AGENT_COMMAND", "claude"), "codex": ("TARNKIT_CODEX_COMMAND", "codex"),
            "pi": ("TARNKIT_PI_COMMAND", "pi")}


@contextlib.contextmanager
def launch_recorded(name, folder):
    """While the block runs the daemon starts `name` through a script that writes down the command line
    and environment it is given and then becomes the agent (an agent may rewrite its own process title,
    so they are not read from /proc). Yields a function that answers the last (argv, env) recorded."""
    setting, program = PROGRAMS[name]
    real = real_agent(setting, program)
    script = folder / f"{program}-recorded"
    argv_file, env_file = folder / f"{program}-argv", folder / f"{program}-env"
    script.write_text(f"#!/bin/sh\nprintf '%s\\0' \"$@\" > {shlex.quote(str(argv_file))}\n"
                      f"env -0 > {shlex.quote(str(env_file))}\nexec {shlex.quote(real)} \"$@\"\n")
    script.chmod(0o755)

    def recorded():
        args = argv_file.read_bytes().split(b"\0")[:-1]
        env = dict(kv.decode().split("=", 1) for kv in env_file.read_bytes().split(b"\0") if b"=" in kv)
        # What the shell itself set, and its working folder, are not the daemon's.
        for k in ("PWD", "OLDPWD", "SHLVL", "_"):
            env.pop(k, None)
        return [real, *(a.decode() for a in args)], env

    before = os.environ.get(setting)
    os.environ[setting] = str(script)
    try:
        yield recorded
    finally:
        if before is None:
            os.environ.pop(setting, None)
        else:
            os.environ[setting] = before


def without(argv, flag):
    """`argv` without the option `flag` and its value."""
    if flag not in argv:
        return argv
    i = argv.index(flag)
    return argv[:i] + argv[i + 2:]


def replaced(argv, flag, value):
    """`argv` with the value of the option `flag` replaced."""
    i = argv.index(flag)
    return argv[:i + 1] + [value] + argv[i + 2:]


def claude_alone(argv, env, cwd):
    # Never the session's own conversation: the agent alone starts one of its own.
    a = Alone(without(argv, "--resume"), env, cwd)

    def turn(word):
        # The reply is the assistant line that carries the text, as through tarn; the turn's result
        # line follows it untimed, before the next round.
        took = timed(lambda: a.write({"type": "user", "message": {"role": "user", "content": word}}),
                     lambda: a.until(lambda m: m.get("type") == "assistant" and any(
                         b.get("type") == "text" and b.get("text", "").startswith("reply to ")
                         for b in (m.get("message") or {}).get("content") or [])))
        a.until(lambda m: m.get("type") == "result")
        return took
    return a, turn


def codex_developer_instructions(codex_home):
    """The session's system prompt as Codex recorded it for the daemon's thread, the only one yet."""
    [rollout] = glob.glob(os.path.join(codex_home, "sessions", "*", "*", "*", "rollout-*.jsonl"))
    with open(rollout) as f:
        for line in f:
            item = json.loads(line).get("payload") or {}
            if item.get("type") == "message" and item.get("role") == "developer":
                return "".join(c.get("text", "") for c in item.get("content") or [])
    raise RuntimeError("the daemon's Codex thread recorded no developer instructions")


def codex_alone(argv, env, cwd):
    a = Alone(argv, env, cwd)
    a.call("initialize", {"clientInfo": {"name": "bench", "version": "0"}, "capabilities": {"experimentalApi": True}})
    a.write({"method": "initialized", "params": None})
    # The shipped skills the daemon installed, as it names them to its own Codex.
    skills = os.path.join(env["HOME"], ".claude", "skills", "*", "SKILL.md")
    roots = sorted(os.path.dirname(p) for p in glob.glob(skills))
    if roots:
        a.call("skills/extraRoots/set", {"extraRoots": roots})
    # The session runs with the default permission mode: no approvals, full access.
    policy = {"approvalPolicy": "never"}
    model = env["OPENAI_MODEL"]
    thread = a.call("thread/start", {
        "model": model, "modelProvider": None, "profile": None, "cwd": cwd, **policy, "sandbox": "danger-full-access",
        "config": None, "baseInstructions": None,
        "developerInstructions": codex_developer_instructions(env["CODEX_HOME"]), "compactPrompt": None,
        "includeApplyPatchTool": None, "experimentalRawEvents": False, "persistExtendedHistory": True,
    })["result"]["thread"]["id"]

    def turn(word):
        # Each turn names its policy and model, as the daemon's do; the turn then ends before the next.
        took = timed(lambda: a.write({"id": 0, "method": "turn/start", "params": {
                         "threadId": thread, "input": [{"type": "text", "text": word}], **policy,
                         "sandboxPolicy": {"type": "dangerFullAccess"}, "model": model}}),
                     lambda: a.until(lambda m: m.get("method") == "item/completed"
                                     and m["params"]["item"].get("type") == "agentMessage"))
        a.until(lambda m: m.get("method") == "turn/completed")
        return took
    return a, turn


def pi_alone(argv, env, cwd):
    # Its session files go to a folder of its own, not among the daemon's.
    if "--session-dir" in argv:
        os.makedirs(os.path.join(cwd, ".pi-sessions"))
        argv = replaced(argv, "--session-dir", os.path.join(cwd, ".pi-sessions"))
    a = Alone(argv, env, cwd)

    def turn(word):
        a.next_id += 1
        return timed(lambda: a.write({"id": str(a.next_id), "type": "prompt", "message": word,
                                      "streamingBehavior": "steer"}),
                     lambda: a.until(lambda m: m.get("type") == "message_end"
                                     and (m.get("message") or {}).get("role") == "assistant"))
    return a, turn


def one_agent(name, folders):
    modelapi = StandinProcess(args=("--routes", "modelapi"))
    try:
        with mesh_daemons(tarn_path(), f"real-turn-{name}-") as (standin, tarn, daemons, tmp), \
                launch_recorded(name, tmp) as launch:
            folders.append(tmp)
            if name == "claude":
                # The daemon runs as this account (Claude as root takes the sandbox setting below).
                claude_daemon(tarn, standin, daemons, Account(tmp), modelapi)
                if os.geteuid() == 0:
                    # Claude runs as root only on a machine that says it is a throwaway sandbox.
                    path = os.path.join(tarn.home, "env.json")
                    with open(path) as f:
                        store = json.load(f)
                    store["machine"]["vars"]["IS_SANDBOX"] = "1"
                    with open(path, "w") as f:
                        json.dump(store, f)
                sid, _ = new_session(standin, tmp, "tarn")
                start = claude_alone
            elif name == "codex":
                codex_daemon(tarn, standin, daemons, tmp, modelapi, resident=4)
                sid, _ = codex_session(standin, tmp, "tarn")
                start = codex_alone
            else:
                real_pi_daemon(tarn, standin, daemons, tmp, modelapi)
                sid = pi_session(standin, tmp, "tarn")
                start = pi_alone
            dek = session_dek(standin, sid)
            # The session's first turn starts its agent; the agent alone is then started as it was.
            tarn_turn(standin, sid, dek, "warm")
            time.sleep(SETTLE)
            argv, env = launch()
            (tmp / "alone").mkdir()
            alone, alone_turn = start(argv, env, str(tmp / "alone"))
            try:
                alone_turn("warm")
                got = {"tarn": [], "alone": []}
                for r in range(ROUNDS):
                    order = [("tarn", lambda w: tarn_turn(standin, sid, dek, w)), ("alone", alone_turn)]
                    for who, turn in (order if r % 2 == 0 else order[::-1]):
                        got[who].append(turn(f"round {r}"))
                        time.sleep(SETTLE)
            finally:
                alone.stop()
                shutil.rmtree(tmp / "alone", ignore_errors=True)
            assert agent_rows(standin, sid)
            # The session's agent stopped before its folders go, so nothing writes in them after.
            pid = agent_pid(tarn, sid)
            assert rpc(standin, sid, "archiveSession")["result"] == {"archived": True}
            assert wait_for(lambda: not pid or not alive(pid)), pid
            out = {k: sorted(v)[len(v) // 2] for k, v in got.items()}
            # Tarn's own cost: each round's turn through tarn less the same round's turn alone, both
            # rested alike, so a slower or quicker moment of the machine moves both sides of it.
            costs = sorted(t - a for t, a in zip(got["tarn"], got["alone"]))
            out["cost"] = costs[len(costs) // 2]
            return out
    finally:
        modelapi.stop()


if __name__ == "__main__":
    print(f"a warm turn, send to reply, median of {ROUNDS} rounds")
    for name, how in (("claude", "stream-json"), ("codex", "app-server"), ("pi", "rpc")):
        if name not in AGENTS:
            continue
        folders = []
        try:
            med = one_agent(name, folders)
        finally:
            for f in folders:
                shutil.rmtree(f, ignore_errors=True)
        print(f"{name:6} ({how:11}) through tarn {med['tarn'] * 1000:8.1f} ms   alone {med['alone'] * 1000:8.1f} ms   "
              f"{med['tarn'] / med['alone']:.2f}x   tarn's own cost {med['cost'] * 1000:.2f} ms a turn")
