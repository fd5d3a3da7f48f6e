#!/usr/bin/python3
"""A warm turn of each real agent through tarn against the same agent alone, in one run.

For Claude (stream-json on stdin), Codex (`app-server`) and Pi (`--mode rpc`), installed by
scripts/setup and answered by the model-API stand-in on loopback: a logged-in daemon on the mesh
stand-in serves one session of the agent, and beside it a minimal driver runs the same agent in the
same long-running mode. After a first turn each, rounds alternate which goes first; a round's time
runs from the send to the reply. For tarn both ends are on the mesh stand-in's own clock: its sending
of the call frame to the daemon, and its receipt of the chat row with the reply; the harness's own
HTTP calls around them are not counted, and while a turn runs it looks only at the chat log's new
entries, so that it never loads the stand-in that carries the turn. For the agent alone the reply
is the line that carries its text (Claude's assistant line, not the result line after it).

Usage: /usr/bin/python3 bench/real_agent_turn.py [path/to/tarn] [ROUNDS] [AGENTS]
       (default build/release/tarn, 7 rounds, AGENTS claude,codex,pi)
Prints each agent's median turn through tarn and alone, and their ratio.
"""

import base64
import json
import os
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
    wait_for(lambda: False, limit=0.3)  # the turn's end settles before the next round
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


def claude_alone(env, cwd):
    a = Alone([real_agent("TARNKIT_AGENT_COMMAND", "claude"), "--output-format", "stream-json", "--input-format",
               "stream-json", "--verbose"], env, cwd)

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


def codex_alone(env, cwd):
    # The model provider as a user configures one for an endpoint of their own.
    provider = [f"model_provider=\"local\"", "model_providers.local.name=\"local\"",
                f"model_providers.local.base_url=\"{env['OPENAI_BASE_URL']}\"",
                "model_providers.local.env_key=\"OPENAI_API_KEY\"", "model_providers.local.wire_api=\"responses\"",
                f"model=\"{env['OPENAI_MODEL']}\""]
    a = Alone([real_agent("TARNKIT_CODEX_COMMAND", "codex"), "app-server", "--listen", "stdio://",
               *[x for c in provider for x in ("-c", c)]], env, cwd)
    a.call("initialize", {"clientInfo": {"name": "bench", "version": "0"}})
    a.write({"method": "initialized"})
    thread = a.call("thread/start", {"cwd": cwd, "model": env["OPENAI_MODEL"]})["result"]["thread"]["id"]

    def turn(word):
        return timed(lambda: a.write({"id": 0, "method": "turn/start",
                                      "params": {"threadId": thread, "input": [{"type": "text", "text": word}]}}),
                     lambda: a.until(lambda m: m.get("method") == "item/completed"
                                     and m["params"]["item"].get("type") == "agentMessage"))
    return a, turn


def pi_alone(env, cwd):
    a = Alone([real_agent("TARNKIT_PI_COMMAND", "pi"), "--mode", "rpc"], env, cwd)

    def turn(word):
        return timed(lambda: a.write({"type": "prompt", "message": word}),
                     lambda: a.until(lambda m: m.get("type") == "message_end"
                                     and (m.get("message") or {}).get("role") == "assistant"))
    return a, turn


def agent_env(home):
    with open(os.path.join(home, "env.json")) as f:
        return json.load(f)["machine"]["vars"]


def one_agent(name, folders):
    modelapi = StandinProcess(args=("--routes", "modelapi"))
    try:
        with mesh_daemons(tarn_path(), f"real-turn-{name}-") as (standin, tarn, daemons, tmp):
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
                env = {"CLAUDE_CODE_MAX_RETRIES": "0", "DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1",
                       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
                       "CLAUDE_CONFIG_DIR": str(tmp / "claude-config")}
                start = claude_alone
            elif name == "codex":
                codex_daemon(tarn, standin, daemons, tmp, modelapi, resident=4)
                sid, _ = codex_session(standin, tmp, "tarn")
                env = {"CODEX_HOME": str(tmp / "codex-home")}
                start = codex_alone
            else:
                real_pi_daemon(tarn, standin, daemons, tmp, modelapi)
                sid = pi_session(standin, tmp, "tarn")
                env = {"PI_CODING_AGENT_DIR": os.path.join(tarn.home, "pi-agent"), "PI_OFFLINE": "1",
                       "PI_SKIP_VERSION_CHECK": "1", "PI_TELEMETRY": "0"}
                start = pi_alone
            env.update(agent_env(tarn.home))
            (tmp / "alone").mkdir()
            alone, alone_turn = start(env, str(tmp / "alone"))
            try:
                dek = session_dek(standin, sid)
                tarn_turn(standin, sid, dek, "warm")
                alone_turn("warm")
                got = {"tarn": [], "alone": []}
                for r in range(ROUNDS):
                    order = [("tarn", lambda w: tarn_turn(standin, sid, dek, w)), ("alone", alone_turn)]
                    for who, turn in (order if r % 2 == 0 else order[::-1]):
                        got[who].append(turn(f"round {r}"))
            finally:
                alone.stop()
                shutil.rmtree(tmp / "alone", ignore_errors=True)
            assert agent_rows(standin, sid)
            # The session's agent stopped before its folders go, so nothing writes in them after.
            pid = agent_pid(tarn, sid)
            assert rpc(standin, sid, "archiveSession")["result"] == {"archived": True}
            assert wait_for(lambda: not pid or not alive(pid)), pid
            return {k: sorted(v)[len(v) // 2] for k, v in got.items()}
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
              f"{med['tarn'] / med['alone']:.2f}x")
