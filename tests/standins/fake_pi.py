#!/usr/bin/python3
"""A stand-in for the Pi coding agent: `install <spec>` and `--mode rpc`. It never uses the network.

$FAKE_PI_DIR/settings.json, when present, is read at each start and its members replace the FAKE_PI_*
variables of the same name, so one daemon can run several cases.

`install <spec>` appends {"event": "install", "argv", "agent_dir" ($PI_CODING_AGENT_DIR), "stdin_tty"}
to $FAKE_PI_DIR/install.jsonl; a spec listed (space-separated) in FAKE_PI_INSTALL_FAIL exits 1 with
"fake pi: cannot install <spec>" on stderr. FAKE_PI_INSTALL_SLEEP seconds are slept first.

`--mode rpc` reads one JSON command per line and journals to $FAKE_PI_DIR/<TARNKIT_SESSION_ID>.jsonl its
start (argv, cwd, pid, sid, the environment the daemon sets), every frame it reads and its exit. Like the
real pi it refuses an option it does not know ("Error: Unknown option: <o>", exit 1); FAKE_PI_START_EXIT
set to a code makes it write "fake pi: cannot start" to stderr and exit with that code before reading
anything. It answers (type "response", the command's id):
  get_state              {"sessionFile": <the switched-to file, else --session-dir/<session id>.jsonl>}
  switch_session         {"cancelled": FAKE_PI_CANCEL is set}; the file becomes current unless cancelled
  get_available_models   {"id":"m1","provider":"p","name":"M"}, {"id":"m2"} and one without "id"
  set_model              success
  abort                  success (a turn that waits ends as aborted)
  any other command      a failure "Unknown command: <type>", as the real pi answers
  prompt                 success, then the turn, by directives in the message:
    (none)        one assistant text "Hello"
    TOOL          an assistant message with text, thinking and toolCall t1; tool_execution_end t1;
                  message_end with the toolResult of t1
    DIALOG m o..  an extension_ui_request of method m (options o..); the answer is journalled
    SLOW          waits for an abort, then ends as aborted
    ERRMSG text   a failed model call: stopReason "error" and errorMessage text
    FAILS n       the first n model calls fail with a 529; pi's own retry (at most 3) follows each,
                  as the real pi orders its events (agent_end, then auto_retry_start or the final
                  auto_retry_end)
    OVERFLOW      the call is refused for size; a compaction that tries again, then "Hello"
    SETTLED       the turn's agent_end is followed by an agent_settled, as a later pi may send
    BADRESP       the prompt is answered {"success": false} without command or error; no turn
    DIE           SIGKILL itself after answering the prompt
    FLOOD n       n assistant messages
  Every run begins with agent_start and ends with agent_end, carrying its messages.
"""
import json
import os
import signal
import sys
import time

DIR = os.environ.get("FAKE_PI_DIR", ".")
SID = os.environ.get("TARNKIT_SESSION_ID", "unknown")
JOURNAL = os.path.join(DIR, SID + ".jsonl")
ENV_NAMES = ["TARNKIT_SESSION_ID", "TARNKIT_SESSION_DIR", "TARNKIT_WORKSPACE", "TARNKIT_PARENT_SESSION_ID",
             "PI_CODING_AGENT_DIR", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "FAKE_STORE_VAR"]


def setting(name, default=None):
    try:
        with open(os.path.join(DIR, "settings.json"), encoding="utf-8") as f:
            over = json.load(f)
        if name in over:
            return over[name]
    except (OSError, ValueError):
        pass
    return os.environ.get(name, default)


def journal(entry, path=None):
    with open(path or JOURNAL, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def read_frame():
    """The next JSON object read (journalled), or None at the end of input."""
    while True:
        line = sys.stdin.readline()
        if not line:
            return None
        line = line.rstrip("\n")
        journal({"event": "stdin", "line": line})
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if isinstance(obj, dict):
            return obj


def respond(cmd, data=None, ok=True):
    r = {"type": "response", "command": cmd.get("type"), "success": ok}
    if "id" in cmd:
        r["id"] = cmd["id"]
    if data is not None:
        r["data"] = data
    out(r)


MAX_RETRIES = 3
OVERLOADED = '529 {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}'


def assistant(content, stop="stop", **extra):
    msg = dict({"role": "assistant", "model": "fake-model", "content": content, "stopReason": stop}, **extra)
    out({"type": "message_end", "message": msg})
    return msg


def run_end(messages):
    out({"type": "turn_end", "message": messages[-1] if messages else {}, "toolResults": []})
    out({"type": "agent_end", "messages": messages})


def dialog(words, n):
    method = words[0] if words else "confirm"
    rid = f"ui-{n}"
    out({"type": "extension_ui_request", "id": rid, "method": method, "title": f"fake {method}?",
         "options": words[1:]})
    while True:
        frame = read_frame()
        if frame is None:
            return None
        if frame.get("type") == "extension_ui_response" and frame.get("id") == rid:
            journal({"event": "dialog", "answer": frame})
            return "answered"
        if frame.get("type") == "abort":
            respond(frame)
            return "aborted"


def wait_abort():
    while True:
        frame = read_frame()
        if frame is None:
            return None
        if frame.get("type") == "abort":
            respond(frame)
            return "aborted"
        if "id" in frame:
            respond(frame, ok=False)


def one_run(body):
    """agent_start, the run's messages (from `body`, a list of the messages it wrote), turn_end, agent_end."""
    out({"type": "agent_start"})
    out({"type": "turn_start"})
    messages = body()
    if messages is None:
        return None
    run_end(messages)
    return messages


def play(text, n):
    ws = text.split()
    if "DIE" in ws:
        journal({"event": "exit", "signal": 9})
        os.kill(os.getpid(), signal.SIGKILL)
    user = {"role": "user", "content": text}
    out({"type": "message_start", "message": user})
    out({"type": "message_end", "message": user})

    if "FAILS" in ws or "OVERFLOW" in ws:
        fails = int(ws[ws.index("FAILS") + 1]) if "FAILS" in ws else 0
        if "OVERFLOW" in ws:
            one_run(lambda: [assistant([], "error", errorMessage="prompt is too long: 250000 tokens > 200000 maximum")])
            out({"type": "compaction_start", "reason": "overflow"})
            out({"type": "compaction_end", "reason": "overflow", "aborted": False, "willRetry": True,
                 "result": {"summary": "s", "firstKeptEntryId": "e1", "tokensBefore": 250000, "details": {}}})
            one_run(lambda: [assistant([{"type": "text", "text": "Hello"}])])
            return
        attempt = 0
        while True:
            if attempt < fails:
                one_run(lambda: [assistant([], "error", errorMessage=OVERLOADED)])
                if attempt >= MAX_RETRIES:
                    out({"type": "auto_retry_end", "success": False, "attempt": attempt, "finalError": OVERLOADED})
                    return
                attempt += 1
                out({"type": "auto_retry_start", "attempt": attempt, "maxAttempts": MAX_RETRIES, "delayMs": 10,
                     "errorMessage": OVERLOADED})
                time.sleep(0.01)
                continue

            def ok():
                msg = assistant([{"type": "text", "text": f"Hello after {attempt} retries"}])
                if attempt:
                    out({"type": "auto_retry_end", "success": True, "attempt": attempt})
                return [msg]
            one_run(ok)
            return

    def body():
        msgs = []
        if "DIALOG" in ws:
            got = dialog(ws[ws.index("DIALOG") + 1:], n)
            if got is None:
                return None
            if got == "aborted":
                return [assistant([], "aborted", errorMessage="Request was aborted")]
        if "SLOW" in ws:
            msgs.append(assistant([{"type": "text", "text": "Working"}], "toolUse"))
            if wait_abort() is None:
                return None
            return msgs + [assistant([], "aborted", errorMessage="Request was aborted")]
        if "TOOL" in ws:
            msgs.append(assistant([{"type": "text", "text": "Looking"}, {"type": "thinking", "thinking": "hmm"},
                                   {"type": "toolCall", "id": "t1", "name": "bash", "arguments": {"command": "ls"}}],
                                  "toolUse"))
            out({"type": "tool_execution_end", "toolCallId": "t1", "isError": False,
                 "result": {"content": [{"type": "text", "text": "a.txt"}]}})
            result = {"role": "toolResult", "toolCallId": "t1", "content": [{"type": "text", "text": "a.txt"}]}
            out({"type": "message_end", "message": result})
            msgs.append(result)
        elif "ERRMSG" in ws:
            msgs.append(assistant([{"type": "text", "text": ""}], "error",
                                  errorMessage=text.split("ERRMSG", 1)[1].strip()))
        elif "FLOOD" in ws:
            i = ws.index("FLOOD") + 1
            for k in range(int(ws[i]) if i < len(ws) else 0):
                msgs.append(assistant([{"type": "text", "text": f"flood {k + 1}"}]))
        elif "DIALOG" not in ws:
            msgs.append(assistant([{"type": "text", "text": "Hello"}]))
        return msgs

    if one_run(body) is not None and "SETTLED" in ws:
        out({"type": "agent_settled"})


KNOWN = {"--mode": 1, "--session-dir": 1, "--append-system-prompt": 1, "--skill": 1}


def refuse_unknown_options():
    args, i = sys.argv[1:], 0
    while i < len(args):
        if args[i] not in KNOWN:
            sys.stderr.write(f"Error: Unknown option: {args[i]}\n")
            sys.exit(1)
        i += 1 + KNOWN[args[i]]


def session_dir():
    args = sys.argv[1:]
    return args[args.index("--session-dir") + 1] if "--session-dir" in args else DIR


def rpc():
    journal({"event": "start", "argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(), "sid": os.getsid(0),
             "env": {k: os.environ[k] for k in ENV_NAMES if k in os.environ}})
    refuse_unknown_options()
    code = setting("FAKE_PI_START_EXIT")
    if code:
        sys.stderr.write("fake pi: cannot start\n")
        sys.exit(int(code))
    current = os.path.join(session_dir(), SID + ".jsonl")
    turns = 0
    while True:
        cmd = read_frame()
        if cmd is None:
            break
        kind = cmd.get("type")
        if kind == "get_state":
            with open(current, "a", encoding="utf-8"):
                pass
            respond(cmd, {"sessionFile": current})
        elif kind == "switch_session":
            cancelled = bool(setting("FAKE_PI_CANCEL"))
            if not cancelled:
                current = cmd.get("sessionPath") or current
            respond(cmd, {"cancelled": cancelled})
        elif kind == "get_available_models":
            respond(cmd, {"models": [{"id": "m1", "provider": "p", "name": "M"}, {"id": "m2"}, {"name": "no id"}]})
        elif kind == "set_model":
            respond(cmd, {})
        elif kind == "prompt":
            text = cmd.get("message") or ""
            if "BADRESP" in text.split():
                out({"type": "response", "id": cmd.get("id"), "success": False})
                continue
            respond(cmd)
            turns += 1
            play(text, turns)
        elif kind == "abort":
            respond(cmd)
        else:
            r = {"type": "response", "command": kind, "success": False, "error": f"Unknown command: {kind}"}
            if "id" in cmd:
                r["id"] = cmd["id"]
            out(r)
    journal({"event": "exit", "code": 0})


def install():
    spec = sys.argv[2] if len(sys.argv) > 2 else ""
    time.sleep(float(setting("FAKE_PI_INSTALL_SLEEP", "0") or 0))
    journal({"event": "install", "argv": sys.argv[1:], "agent_dir": os.environ.get("PI_CODING_AGENT_DIR"),
             "stdin_tty": os.isatty(0)}, os.path.join(DIR, "install.jsonl"))
    if spec in (setting("FAKE_PI_INSTALL_FAIL") or "").split():
        sys.stderr.write(f"fake pi: cannot install {spec}\n")
        sys.exit(1)


def main():
    if sys.argv[1:2] == ["install"]:
        install()
        return
    if sys.argv[1:3] == ["--mode", "rpc"]:
        rpc()
        return
    sys.stderr.write("fake pi: unknown invocation\n")
    sys.exit(2)


if __name__ == "__main__":
    main()
