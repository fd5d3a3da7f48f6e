#!/usr/bin/python3
"""A stand-in for the Claude Code CLI in stream-json mode.

Started in place of `claude` (through TARNKIT_AGENT_COMMAND). It journals what it was given to
$FAKE_CLAUDE_DIR/<TARNKIT_SESSION_ID>.jsonl (argv, cwd, pid, process group, the environment the
daemon sets, every stdin line, its exit) and answers each user frame on stdout the way the CLI
does: a `system` init, `assistant` lines and a `result`.

Directives in the user text change the answer:
  CRASH n      exit with status n before answering
  DIE          SIGKILL itself
  GARBAGE      blank, spaces, "not json", [1,2], an unknown type and a repeated line first
  TOOL <name>  a can_use_tool request for <name>; waits for its control_response
  ASK          the same for AskUserQuestion; the answer's updatedInput is echoed back
  ASKEND       an AskUserQuestion request, then the turn's result at once without waiting for it
  NOREQID      a can_use_tool request without request_id
  ERROR <text> the result is an error carrying <text>
  SLOW ms      sleep before answering
  STDERR k     k lines on stderr
  COMPACT      the compaction lines (status compacting, compact_boundary, status done)
  FLOOD n      n assistant lines
  BIGERR n     n MiB on stderr in one line (its end comes last), then the answer
  CLOSEIN      after answering, close stdin and linger without reading (an agent that cannot be fed)
  USAGE n      the reply's usage is {"input_tokens": n}
  MODEL m      one assistant line served by model m per MODEL; the reply comes under the last
  USE t p      an assistant tool_use of tool t with input.file_path p, then the user line of its result
  HOLD         stay in the turn until an `interrupt` control request, then answer it and end the turn 300 ms later
  WINDDOWN ms  with HOLD: end the turn ms after the interrupt instead of 300 ms
  DEAF         ignore interrupt requests, SIGINT and SIGTERM from now on
  CHILD        start a child in a session of its own (setsid) that ignores SIGTERM; journalled as `child`
  TARNAS s w…  run `tarn w…` (the rest of the message) with TARNKIT_SESSION_ID=s ("-": empty); journalled as `tarnas`
  LINGER       live on after stdin ends instead of exiting
  DIENEXT      SIGKILL itself on reading the next user frame, before any output (works beside OVERFLOW)
  MIDWAY ms    one assistant line of text ("partway"), then a sleep before the rest of the answer
The conversation is kept as the CLI keeps it, in
$HOME/.claude/projects/<cwd with "/" and "." as "-">/<conversation>.jsonl: a `user` record per frame
and an `assistant` record per answer line; FAKE_CLAUDE_NO_TRANSCRIPT=1 keeps none.
OVERFLOW ends the turn refused for its size in tokens, OVERFLOW413 in bytes (an API error 413); the
frame of such a turn leaves no record in the conversation. After OVERFLOW+ every turn of the process
is refused that way. FAKE_CLAUDE_DIE_MIDTURN=1: every turn prints one assistant line and then the
process kills itself.
SID <text>: that turn's `system` line reports <text> as its session_id (the conversation file keeps
its own name). `--print` runs one forked question instead of a conversation: it journals argv, cwd and
whether CLAUDECODE is set to $FAKE_CLAUDE_DIR/print.jsonl, sleeps FAKE_CLAUDE_PRINT_SLEEP_MS, then
prints $FAKE_CLAUDE_ANSWER.
FAKE_CLAUDE_REPLY, when set, is the answer to every ordinary turn in place of the echo.
FAKE_CLAUDE_CHANNEL_REPLY, when set, answers a turn that carries a channel message with that text, the
way the envelope of an uncontained session says: `tarn channel reply` (the program FAKE_CLAUDE_TARN
names); the outcome is journalled as `channel_reply`.
FAKE_CLAUDE_START_DELAY_MS slows the start. While the file FAKE_CLAUDE_FAIL_START names exists, a start
is journalled and the process exits with status 1 before it reads anything. FAKE_CLAUDE_CHILD starts a child in the agent's process
group that shares its stdout and stderr: "sleep" a plain `sleep 300`, "stubborn" one that ignores
SIGTERM; its pid is journalled as the start's `child`.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid

ENV_NAMES = [
    "TARNKIT_SESSION_ID", "TARNKIT_SESSION_DIR", "TARNKIT_WORKSPACE", "TARNKIT_PARENT_SESSION_ID",
    "TARNKIT_SESSION_ROOT", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_MODEL", "ANTHROPIC_BETAS", "CLAUDE_CODE_MAX_CONTEXT_TOKENS", "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_ENABLE_TODO_TOOLS", "ENABLE_PROMPT_CACHING_1H", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
    "DISABLE_AUTOUPDATER", "PATH",
]

SID = os.environ.get("TARNKIT_SESSION_ID", "unknown")
JOURNAL = os.path.join(os.environ.get("FAKE_CLAUDE_DIR", "."), SID + ".jsonl")
MODEL = os.environ.get("ANTHROPIC_MODEL", "claude-fake-1")


def journal(entry):
    with open(JOURNAL, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def transcript_path():
    if os.environ.get("FAKE_CLAUDE_NO_TRANSCRIPT") == "1" or not os.environ.get("HOME"):
        return None
    folder = os.getcwd().replace("/", "-").replace(".", "-")
    return os.path.join(os.environ["HOME"], ".claude", "projects", folder, CONV + ".jsonl")


TRANSCRIPT_LAST = [None]


def transcript_record(kind, message):
    """Appends one record of the conversation, chained to the one before it."""
    path = transcript_path()
    if path is None:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rec = {"uuid": str(uuid.uuid4()), "parentUuid": TRANSCRIPT_LAST[0], "sessionId": CONV, "cwd": os.getcwd(),
           "type": kind, "message": message}
    TRANSCRIPT_LAST[0] = rec["uuid"]
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(rec) + "\n")


def out(obj):
    if isinstance(obj, dict) and obj.get("type") == "assistant":
        transcript_record("assistant", obj.get("message"))
    sys.stdout.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
    sys.stdout.flush()


def resume_id():
    a = sys.argv
    return a[a.index("--resume") + 1] if "--resume" in a and a.index("--resume") + 1 < len(a) else None


CONV = resume_id() or str(uuid.uuid4())


def assistant(text):
    out({"type": "assistant", "uuid": str(uuid.uuid4()), "session_id": CONV,
         "message": {"id": "msg_" + uuid.uuid4().hex[:12], "model": MODEL, "role": "assistant",
                     "content": [{"type": "text", "text": text}],
                     "usage": {"input_tokens": 10, "output_tokens": 5}}})


def result(text, error=None):
    r = {"type": "result", "subtype": "success" if error is None else "error_during_execution",
         "is_error": error is not None, "result": text if error is None else error,
         "session_id": CONV, "usage": {"input_tokens": 10, "output_tokens": 5}}
    out(r)


def read_line():
    line = sys.stdin.readline()
    if not line:
        return None
    line = line.rstrip("\n")
    journal({"event": "stdin", "line": line})
    return line


def next_object():
    """The next stdin line that is a JSON object; None at end of input."""
    while True:
        line = read_line()
        if line is None:
            return None
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if isinstance(obj, dict):
            return obj


def permission(tool, with_id=True, wait=True):
    rid = "req-" + uuid.uuid4().hex[:8]
    req = {"type": "control_request",
           "request": {"subtype": "can_use_tool", "tool_name": tool, "tool_use_id": "toolu_" + rid,
                       "input": {"questions": [{"question": "Pick one", "options": ["a", "b"]}]}
                       if tool == "AskUserQuestion" else {"command": "ls"}}}
    if with_id:
        req["request_id"] = rid
    out(req)
    if not with_id or not wait:
        return None
    while True:
        obj = next_object()
        if obj is None:
            return None
        resp = obj.get("response")
        if obj.get("type") == "control_response" and isinstance(resp, dict) and resp.get("request_id") == rid:
            return (resp.get("response") or {}).get("updatedInput")


def words(text):
    return text.split()


def arg_after(ws, key, default=None):
    return ws[ws.index(key) + 1] if key in ws and ws.index(key) + 1 < len(ws) else default


def channel_reply(text, answer):
    """Follows the reply instruction of a channel envelope, as an agent given one would."""
    m = re.search(r'Reply with: tarn channel reply (\S+) --call (\S+) ', text)
    if m:
        # A bound on a stall only: a sanitizer build on a loaded machine may take minutes to answer.
        try:
            p = subprocess.run([os.environ.get("FAKE_CLAUDE_TARN", "tarn"), "channel", "reply", m.group(1), "--call",
                                m.group(2), answer], capture_output=True, text=True, timeout=600)
        except subprocess.TimeoutExpired as e:
            journal({"event": "channel_reply", "error": f"no answer within {e.timeout} s", "stdout": str(e.stdout),
                     "stderr": str(e.stderr)})
            return
        journal({"event": "channel_reply", "code": p.returncode, "stdout": p.stdout, "stderr": p.stderr})
        return
    journal({"event": "channel_reply", "error": "no `tarn channel reply` instruction in the envelope"})


def tarn_as(ws):
    """Runs `tarn <words>` as a tool of this agent would, claiming the session id ws[0] ("-": none)."""
    env = dict(os.environ, TARNKIT_SESSION_ID="" if not ws or ws[0] == "-" else ws[0])
    p = subprocess.run([os.environ.get("FAKE_CLAUDE_TARN", "tarn")] + ws[1:], env=env, capture_output=True, text=True,
                       timeout=60)
    journal({"event": "tarnas", "code": p.returncode, "stdout": p.stdout, "stderr": p.stderr})


STATE = {"deaf": False, "linger": False, "die_next": False}


def go_deaf():
    STATE["deaf"] = True
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def setsid_child():
    """A child that leaves this process group and ignores SIGTERM, as a detached tool would."""
    p = subprocess.Popen(["/bin/sh", "-c", "trap '' TERM; exec sleep 300"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    journal({"event": "child", "pid": p.pid})


def hold_turn(wind_down):
    """Stays in the turn until an interrupt request; true when the turn should end `wind_down` seconds
    after it, None at end of input."""
    out({"type": "assistant", "uuid": str(uuid.uuid4()), "session_id": CONV,
         "message": {"id": "msg_" + uuid.uuid4().hex[:12], "model": MODEL, "role": "assistant",
                     "content": [{"type": "text", "text": "holding"}], "usage": {"input_tokens": 1}}})
    while True:
        obj = next_object()
        if obj is None:
            return None
        req = obj.get("request")
        if obj.get("type") != "control_request" or not isinstance(req, dict) or req.get("subtype") != "interrupt":
            continue
        if STATE["deaf"]:
            journal({"event": "ignored-interrupt"})
            continue
        # A moment's work before the turn ends, as a real agent winds down its tool call.
        time.sleep(wind_down)
        out({"type": "control_response",
             "response": {"subtype": "success", "request_id": obj.get("request_id"), "response": {}}})
        journal({"event": "interrupted"})
        return True


def linger():
    journal({"event": "linger"})
    while True:
        time.sleep(3600)


def turn(text):
    ws = words(text)
    if "DEAF" in ws:
        go_deaf()
    if "LINGER" in ws:
        STATE["linger"] = True
    if "SLOW" in ws:
        time.sleep(int(arg_after(ws, "SLOW", "0")) / 1000.0)
    if "STDERR" in ws:
        for i in range(int(arg_after(ws, "STDERR", "1"))):
            sys.stderr.write(f"fake stderr line {i + 1}\n")
        sys.stderr.flush()
    if "BIGERR" in ws:
        chunk = "x" * (1 << 20)
        for _ in range(int(arg_after(ws, "BIGERR", "1"))):
            sys.stderr.write(chunk)
        sys.stderr.write("\n")
        sys.stderr.flush()
    if "CRASH" in ws:
        code = int(arg_after(ws, "CRASH", "1"))
        journal({"event": "exit", "code": code})
        sys.exit(code)
    if "DIE" in ws:
        journal({"event": "exit", "signal": 9})
        os.kill(os.getpid(), signal.SIGKILL)
    out({"type": "system", "subtype": "init", "session_id": reported_session_id(text), "model": MODEL,
         "cwd": os.getcwd(), "slash_commands": ["compact", "clear", "review"], "tools": ["Bash", "Read"]})
    if "MIDWAY" in ws:
        assistant("partway")
        time.sleep(int(arg_after(ws, "MIDWAY", "0")) / 1000.0)
    if "GARBAGE" in ws:
        for g in ["", "   ", "not json", "[1,2]", json.dumps({"type": "mystery_kind"})]:
            out(g)
        same = {"type": "assistant", "uuid": "repeated-uuid", "session_id": CONV,
                "message": {"id": "msg_repeated", "model": MODEL, "role": "assistant",
                            "content": [{"type": "text", "text": "repeated"}],
                            "usage": {"input_tokens": 1, "output_tokens": 1}}}
        out(same)
        out(same)
    if "COMPACT" in ws:
        out({"type": "system", "subtype": "status", "status": "compacting", "session_id": CONV})
        out({"type": "system", "subtype": "compact_boundary", "session_id": CONV,
             "compact_metadata": {"trigger": "auto", "pre_tokens": 180000, "post_tokens": 20000}})
        out({"type": "system", "subtype": "status", "status": None, "compact_result": "success",
             "session_id": CONV})
    if "NOREQID" in ws:
        permission("Bash", with_id=False)
    if "TOOL" in ws:
        permission(arg_after(ws, "TOOL", "Bash"))
    if "ASK" in ws:
        answer = permission("AskUserQuestion")
        assistant("answers: " + json.dumps(answer))
    if "ASKEND" in ws:
        permission("AskUserQuestion", wait=False)
    for i in range(int(arg_after(ws, "FLOOD", "0")) if "FLOOD" in ws else 0):
        assistant(f"flood {i + 1}")
    if "CHILD" in ws:
        setsid_child()
    if "TARNAS" in ws:
        tarn_as(ws[ws.index("TARNAS") + 1:])
    if "HOLD" in ws:
        if hold_turn(int(arg_after(ws, "WINDDOWN", "300")) / 1000.0) is None:
            return
        result("interrupted")
        return
    if "ERROR" in ws:
        msg = text.split("ERROR", 1)[1].strip() or "fake error"
        result("", error=msg)
        return
    if os.environ.get("FAKE_CLAUDE_CHANNEL_REPLY") and '<tarnkit-message kind="channel"' in text:
        channel_reply(text, os.environ["FAKE_CLAUDE_CHANNEL_REPLY"])
    reply = os.environ.get("FAKE_CLAUDE_REPLY") or "echo: " + text
    bookkeeping_reply(ws, reply)
    result(reply)
    if "CLOSEIN" in ws:
        journal({"event": "closein"})
        os.close(0)
        while True:
            time.sleep(3600)


def directive_args(ws, key, count):
    """The arguments of every `key` directive, in order."""
    return [ws[i + 1:i + 1 + count] for i, w in enumerate(ws) if w == key and i + count < len(ws)]


def bookkeeping_line(content, model, usage):
    out({"type": "assistant", "uuid": str(uuid.uuid4()), "session_id": CONV,
         "message": {"id": "msg_" + uuid.uuid4().hex[:12], "model": model, "role": "assistant",
                     "content": content, "usage": usage}})


def bookkeeping_reply(ws, reply):
    """The reply, after the tool calls of USE and the model lines of MODEL, with the usage of USAGE."""
    usage = {"input_tokens": int(arg_after(ws, "USAGE"))} if "USAGE" in ws else {"input_tokens": 10, "output_tokens": 5}
    for tool, path in directive_args(ws, "USE", 2):
        tid = "toolu_" + uuid.uuid4().hex[:12]
        bookkeeping_line([{"type": "tool_use", "id": tid, "name": tool, "input": {"file_path": path}}], MODEL,
                         {"input_tokens": 0})
        out({"type": "user", "uuid": str(uuid.uuid4()), "session_id": CONV,
             "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": tid,
                                                      "content": "done", "is_error": False}]}})
    models = [a[0] for a in directive_args(ws, "MODEL", 1)] or [MODEL]
    for m in models[:-1]:
        bookkeeping_line([{"type": "text", "text": "served by " + m}], m, {"input_tokens": 0})
    bookkeeping_line([{"type": "text", "text": reply}], models[-1], usage)


def user_text(obj):
    msg = obj.get("message") if isinstance(obj, dict) else None
    content = msg.get("content") if isinstance(msg, dict) else None
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return " ".join(c.get("text", "") for c in content if isinstance(c, dict))
    return None


def start_child(kind):
    """A child in this process group holding its stdout and stderr, as a tool an agent ran would."""
    if kind == "stubborn":
        argv = ["/bin/sh", "-c", "trap '' TERM; exec sleep 300"]
    else:
        argv = ["sleep", "300"]
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL).pid


OVERFLOW_TOKENS = "prompt is too long: 250000 tokens > 200000 maximum"
OVERFLOW_413 = ('API Error: 413 {"type":"error","error":{"type":"request_too_large",'
                '"message":"Request exceeds the maximum size: 35 > 32 MB"}}')
OVERFLOW_EVERY_TURN = [False]


def overflow_of(text):
    """The refusal a turn ends in when it asks for one (or OVERFLOW+ asked earlier); None otherwise."""
    ws = words(text)
    if "OVERFLOW+" in ws:
        OVERFLOW_EVERY_TURN[0] = True
    if OVERFLOW_EVERY_TURN[0] or "OVERFLOW" in ws:
        return OVERFLOW_TOKENS
    if "OVERFLOW413" in ws:
        return OVERFLOW_413
    return None


def overflow_turn(error):
    """The provider refused the request before the model ran: nothing but the error comes back."""
    out({"type": "system", "subtype": "init", "session_id": CONV, "model": MODEL, "cwd": os.getcwd(),
         "slash_commands": ["compact", "clear", "review"], "tools": ["Bash", "Read"]})
    result("", error=error)


def die_midturn():
    """A turn cut off by the agent's own death, after it had started to answer."""
    out({"type": "system", "subtype": "init", "session_id": CONV, "model": MODEL, "cwd": os.getcwd(),
         "slash_commands": ["compact", "clear", "review"], "tools": ["Bash", "Read"]})
    assistant("working on it")
    journal({"event": "exit", "signal": 9})
    os.kill(os.getpid(), signal.SIGKILL)


def reported_session_id(text):
    """The session id a turn's system line reports: SID's text when the turn asks for one."""
    ws = words(text)
    return arg_after(ws, "SID", CONV) if "SID" in ws else CONV


def print_mode():
    """One forked question (`--print`): journalled, answered with $FAKE_CLAUDE_ANSWER."""
    with open(os.path.join(os.environ.get("FAKE_CLAUDE_DIR", "."), "print.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"event": "print", "argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(),
                            "claudecode": "CLAUDECODE" in os.environ}) + "\n")
    time.sleep(int(os.environ.get("FAKE_CLAUDE_PRINT_SLEEP_MS", "0") or "0") / 1000.0)
    sys.stdout.write(os.environ.get("FAKE_CLAUDE_ANSWER", ""))
    sys.stdout.flush()


def main():
    if "--print" in sys.argv:
        print_mode()
        return
    delay = int(os.environ.get("FAKE_CLAUDE_START_DELAY_MS", "0") or "0")
    if delay:
        time.sleep(delay / 1000.0)
    child = start_child(os.environ["FAKE_CLAUDE_CHILD"]) if os.environ.get("FAKE_CLAUDE_CHILD") else None
    journal({"event": "start", "argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(),
             "pgid": os.getpgid(0), "claudecode": "CLAUDECODE" in os.environ, "child": child,
             "env": {k: os.environ[k] for k in ENV_NAMES if k in os.environ}})
    fail_start = os.environ.get("FAKE_CLAUDE_FAIL_START")
    if fail_start and os.path.exists(fail_start):
        journal({"event": "exit", "code": 1})
        sys.exit(1)
    while True:
        line = read_line()
        if line is None:
            break
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if isinstance(obj, dict) and obj.get("type") == "user":
            text = user_text(obj)
            if STATE["die_next"]:
                journal({"event": "exit", "signal": 9})
                os.kill(os.getpid(), signal.SIGKILL)
            if text is not None and "DIENEXT" in words(text):
                STATE["die_next"] = True
            refused = overflow_of(text) if text is not None else None
            if refused is None:
                transcript_record("user", obj.get("message"))
            if refused is not None:
                overflow_turn(refused)
            elif text is not None and os.environ.get("FAKE_CLAUDE_DIE_MIDTURN") == "1":
                die_midturn()
            elif text is not None:
                turn(text)
    if STATE["linger"]:
        linger()
    journal({"event": "exit", "code": 0})


if __name__ == "__main__":
    main()
