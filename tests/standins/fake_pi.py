#!/usr/bin/python3
"""A stand-in for the Pi coding agent: `install <spec>` and `--mode rpc`. It never uses the network.

$FAKE_PI_DIR/settings.json, when present, is read at each start and its members replace the FAKE_PI_*
variables of the same name, so one daemon can run several cases.

`install <spec>` appends {"event": "install", "argv", "agent_dir" ($PI_CODING_AGENT_DIR), "stdin_tty"}
to $FAKE_PI_DIR/install.jsonl; a spec listed (space-separated) in FAKE_PI_INSTALL_FAIL exits 1 with
"fake pi: cannot install <spec>" on stderr. FAKE_PI_INSTALL_SLEEP seconds are slept first.

`--mode rpc` reads one JSON command per line and journals to $FAKE_PI_DIR/<TARNKIT_SESSION_ID>.jsonl its
start (argv, cwd, pid, sid, the environment the daemon sets), every frame it reads and its exit. It
answers (type "response", the command's id):
  get_state              {"sessionFile": <the switched-to file, else --session-dir/<session id>.jsonl>}
  switch_session         {"cancelled": FAKE_PI_CANCEL is set}; the file becomes current unless cancelled
  get_available_models   {"id":"m1","provider":"p","name":"M"}, {"id":"m2"} and one without "id"
  set_model              success
  prompt                 success, then the turn, by directives in the message:
    (none)        one assistant text "Hello"
    TOOL          an assistant message with text, thinking and toolCall t1; tool_execution_end t1;
                  message_end with the toolResult of t1
    DIALOG m o..  an extension_ui_request of method m (options o..); the answer is journalled
    ERRMSG text   an assistant message with an empty text block and errorMessage text
    BADRESP       the prompt is answered {"success": false} without command or error; no turn
    DIE           SIGKILL itself after answering the prompt
    FLOOD n       n assistant messages
  and every turn ends with agent_settled.
  abort                  agent_settled (the turn ends at once)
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
    r = {"type": "response", "id": cmd.get("id"), "command": cmd.get("type"), "success": ok}
    if data is not None:
        r["data"] = data
    out(r)


def assistant(content, **extra):
    out({"type": "message_end", "message": dict({"role": "assistant", "model": "fake-model", "content": content},
                                               **extra)})


def dialog(words, n):
    method = words[0] if words else "confirm"
    rid = f"ui-{n}"
    out({"type": "extension_ui_request", "id": rid, "method": method, "title": f"fake {method}?",
         "options": words[1:]})
    while True:
        frame = read_frame()
        if frame is None:
            return False
        if frame.get("type") == "extension_ui_response" and frame.get("id") == rid:
            journal({"event": "dialog", "answer": frame})
            return True
        if frame.get("type") == "abort":
            return True


def play(text, n):
    ws = text.split()
    if "DIE" in ws:
        journal({"event": "exit", "signal": 9})
        os.kill(os.getpid(), signal.SIGKILL)
    if "DIALOG" in ws:
        if not dialog(ws[ws.index("DIALOG") + 1:], n):
            return
    if "TOOL" in ws:
        assistant([{"type": "text", "text": "Looking"}, {"type": "thinking", "thinking": "hmm"},
                   {"type": "toolCall", "id": "t1", "name": "bash", "arguments": {"command": "ls"}}])
        out({"type": "tool_execution_end", "toolCallId": "t1", "isError": False,
             "result": {"content": [{"type": "text", "text": "a.txt"}]}})
        out({"type": "message_end", "message": {"role": "toolResult", "toolCallId": "t1",
                                                "content": [{"type": "text", "text": "a.txt"}]}})
    elif "ERRMSG" in ws:
        assistant([{"type": "text", "text": ""}], errorMessage=text.split("ERRMSG", 1)[1].strip())
    elif "FLOOD" in ws:
        i = ws.index("FLOOD") + 1
        for k in range(int(ws[i]) if i < len(ws) else 0):
            assistant([{"type": "text", "text": f"flood {k + 1}"}])
    elif "DIALOG" not in ws:
        assistant([{"type": "text", "text": "Hello"}])
    out({"type": "agent_settled"})


def session_dir():
    args = sys.argv[1:]
    return args[args.index("--session-dir") + 1] if "--session-dir" in args else DIR


def rpc():
    journal({"event": "start", "argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(), "sid": os.getsid(0),
             "env": {k: os.environ[k] for k in ENV_NAMES if k in os.environ}})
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
            out({"type": "agent_settled"})
        elif "id" in cmd:
            respond(cmd, ok=False)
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
