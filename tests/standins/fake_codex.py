#!/usr/bin/python3
"""A stand-in for the Codex CLI: `--version`, `login --device-auth` and `app-server --listen stdio://`.

`--version` appends {"event": "version"} to $FAKE_CODEX_DIR/version.jsonl and prints
"codex-cli $FAKE_CODEX_VERSION" (0.100.0 by default), after FAKE_CODEX_VERSION_DELAY seconds.

$FAKE_CODEX_DIR/settings.json, when present, is read at each start and its members replace the
FAKE_CODEX_* variables of the same name, so one daemon can run several cases.

`app-server` speaks JSON-RPC 2.0, one object per line. It journals to
$FAKE_CODEX_DIR/<TARNKIT_SESSION_ID>.jsonl its start (argv, cwd, pid, process group, the
environment the daemon sets), every stdin line and its exit. It answers `initialize`,
`skills/extraRoots/set`, `thread/start` ({"thread": {"id": "thr-1"}}) and `thread/resume` (the
thread asked for); `turn/start` answers {"turn": {"id": "turn-<n>"}} and then plays the turn. A
request without "jsonrpc": "2.0" is answered -32600, one of another method -32601, and one that
lacks what its method needs -32602 (`initialize` a `clientInfo.name`, `skills/extraRoots/set` an
`extraRoots` list, `thread/start` `cwd`, `approvalPolicy` and `sandbox`, `thread/resume` a
`threadId`, `turn/start` a `threadId` and an `input` list of {"type": "text", "text"}; an approval
policy, sandbox or sandbox policy that Codex 0.169.0 does not have, "on-failure" among them).

Directives in a turn's text:
  (none)      item/agentMessage/delta "Hel" and "lo", codex/event task_complete, turn/completed
  EXEC        first an item/commandExecution/requestApproval; its answer is journalled
  FAIL <text> the turn completes as failed with <text>
  DIE         SIGKILL itself
  HANG        streams the delta "partial", writes "fake codex: still working" on stderr and never ends
              the turn (it sleeps until it is killed)
  GARBAGE     blank, "not json", [1,2], an object with neither id nor method, a reply to no
              request and an unknown notification first
  FLOOD n     n completed agentMessage items before the end of the turn
Switches naming a method: FAKE_CODEX_EXIT_ON exits (status 3) when it arrives, FAKE_CODEX_REFUSE
answers it with an error "fake codex refused <method>", FAKE_CODEX_SILENT never answers it.
"""
import json
import os
import signal
import sys
import time

DIR = os.environ.get("FAKE_CODEX_DIR", ".")
SID = os.environ.get("TARNKIT_SESSION_ID", "unknown")
JOURNAL = os.path.join(DIR, SID + ".jsonl")
ENV_NAMES = ["TARNKIT_SESSION_ID", "TARNKIT_SESSION_DIR", "TARNKIT_WORKSPACE", "TARNKIT_PARENT_SESSION_ID",
             "TARNKIT_CODEX_API_KEY", "RUST_LOG", "OPENAI_API_KEY", "LLM_API_KEY", "FAKE_STORE_VAR",
             "TARNKIT_CODEX_API_BASE", "LLM_API_BASE", "OPENAI_BASE_URL"]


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
    sys.stdout.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
    sys.stdout.flush()


def read_line():
    line = sys.stdin.readline()
    if not line:
        return None
    line = line.rstrip("\n")
    journal({"event": "stdin", "line": line})
    return line


def notify(method, params):
    out({"jsonrpc": "2.0", "method": method, "params": params})


def reply(rid, result):
    out({"jsonrpc": "2.0", "id": rid, "result": result})


def turn_text(params):
    return " ".join(i.get("text", "") for i in params.get("input") or [] if isinstance(i, dict))


def wait_reply(rid):
    while True:
        line = read_line()
        if line is None:
            return None
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if isinstance(obj, dict) and obj.get("id") == rid and "method" not in obj:
            return obj


def play_turn(turn_id, text):
    ws = text.split()
    if "DIE" in ws:
        journal({"event": "exit", "signal": 9})
        os.kill(os.getpid(), signal.SIGKILL)
    if "HANG" in ws:
        notify("turn/started", {"turn": {"id": turn_id}})
        notify("item/agentMessage/delta", {"threadId": "thr-1", "turnId": turn_id, "delta": "partial"})
        sys.stderr.write("fake codex: still working\n")
        sys.stderr.flush()
        journal({"event": "hang"})
        while True:
            time.sleep(3600)
    if "GARBAGE" in ws:
        for g in ["", "   ", "not json", "[1,2]", json.dumps({"jsonrpc": "2.0"}),
                  json.dumps({"jsonrpc": "2.0", "id": 99999, "result": {}}),
                  json.dumps({"jsonrpc": "2.0", "method": "mystery/notification", "params": {}})]:
            out(g)
    if "EXEC" in ws:
        rid = 7001
        out({"jsonrpc": "2.0", "id": rid, "method": "item/commandExecution/requestApproval",
             "params": {"threadId": "thr-1", "turnId": turn_id, "itemId": "call-1", "command": "ls"}})
        answer = wait_reply(rid)
        journal({"event": "approval", "answer": answer})
    if "FAIL" in ws:
        msg = text.split("FAIL", 1)[1].strip() or "fake failure"
        notify("turn/completed", {"threadId": "thr-1",
                                  "turn": {"id": turn_id, "status": "failed", "error": {"message": msg}}})
        return
    if "FLOOD" in ws:
        n = int(ws[ws.index("FLOOD") + 1]) if ws.index("FLOOD") + 1 < len(ws) else 0
        for i in range(n):
            notify("item/completed", {"item": {"type": "agentMessage", "id": f"m{i}", "text": f"flood {i + 1}"}})
    notify("turn/started", {"turn": {"id": turn_id}})
    for d in ["Hel", "lo"]:
        notify("item/agentMessage/delta", {"threadId": "thr-1", "turnId": turn_id, "delta": d})
    notify("codex/event/task_complete", {"msg": {"type": "task_complete", "turn_id": turn_id}})
    notify("turn/completed", {"threadId": "thr-1", "turn": {"id": turn_id, "status": "completed"}})


def text_input(items):
    return isinstance(items, list) and all(
        isinstance(i, dict) and i.get("type") == "text" and isinstance(i.get("text"), str) for i in items)


# The values Codex 0.169.0 takes (its schema's AskForApproval, SandboxMode and SandboxPolicy); a
# granular approval object is not one tarn sends, and is refused here.
APPROVALS = ("untrusted", "on-request", "never")
SANDBOXES = ("read-only", "workspace-write", "danger-full-access")
SANDBOX_POLICIES = ("readOnly", "workspaceWrite", "dangerFullAccess")


def known(p, name, values):
    """True when `name` is absent or null, or one of `values`."""
    return p.get(name) is None or p.get(name) in values


# What each answered request must carry; any other method is not found.
SHAPES = {
    "initialize": lambda p: isinstance(p.get("clientInfo"), dict) and isinstance(p["clientInfo"].get("name"), str),
    "skills/extraRoots/set": lambda p: isinstance(p.get("extraRoots"), list),
    "thread/start": lambda p: all(isinstance(p.get(k), str) for k in ("cwd", "approvalPolicy", "sandbox"))
    and known(p, "approvalPolicy", APPROVALS) and known(p, "sandbox", SANDBOXES),
    "thread/resume": lambda p: isinstance(p.get("threadId"), str)
    and known(p, "approvalPolicy", APPROVALS) and known(p, "sandbox", SANDBOXES),
    "turn/start": lambda p: isinstance(p.get("threadId"), str) and text_input(p.get("input"))
    and known(p, "approvalPolicy", APPROVALS)
    and (p.get("sandboxPolicy") is None or (p["sandboxPolicy"] or {}).get("type") in SANDBOX_POLICIES),
}


def refusal(msg, method, params):
    """The JSON-RPC error for a request this server would not take, or None."""
    if msg.get("jsonrpc") != "2.0":
        return {"code": -32600, "message": "invalid request: jsonrpc must be \"2.0\""}
    if method not in SHAPES:
        return {"code": -32601, "message": f"method not found: {method}"}
    if not isinstance(params, dict) or not SHAPES[method](params):
        return {"code": -32602, "message": f"invalid params for {method}"}
    return None


def app_server():
    journal({"event": "start", "argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(), "pgid": os.getpgid(0),
             "sid": os.getsid(0), "env": {k: os.environ[k] for k in ENV_NAMES if k in os.environ}})
    exit_on, silent, refuse = (setting(n) for n in ("FAKE_CODEX_EXIT_ON", "FAKE_CODEX_SILENT", "FAKE_CODEX_REFUSE"))
    turns = 0
    while True:
        line = read_line()
        if line is None:
            break
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if not isinstance(msg, dict) or "method" not in msg:
            continue
        method, rid, params = msg["method"], msg.get("id"), msg.get("params")
        if method == exit_on:
            journal({"event": "exit", "code": 3})
            sys.exit(3)
        if rid is None or method == silent:
            continue
        if method == refuse:
            out({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": f"fake codex refused {method}"}})
            continue
        error = refusal(msg, method, params)
        if error:
            out({"jsonrpc": "2.0", "id": rid, "error": error})
            continue
        if method == "initialize":
            reply(rid, {"userAgent": "fake-codex"})
        elif method == "thread/start":
            reply(rid, {"thread": {"id": "thr-1"}})
        elif method == "thread/resume":
            reply(rid, {"thread": {"id": params.get("threadId")}})
        elif method == "turn/start":
            turns += 1
            turn_id = f"turn-{turns}"
            reply(rid, {"turn": {"id": turn_id}})
            play_turn(turn_id, turn_text(params))
        else:
            reply(rid, {})
    journal({"event": "exit", "code": 0})


def device_login():
    """`login --device-auth`: prints the device prompt, then by FAKE_CODEX_LOGIN (read from
    settings.json too): "ok" (default) writes $CODEX_HOME/auth.json and exits 0, "noauth" exits 0
    without it, "disabled" exits 1 printing "device code login is not enabled", "sleep" waits to be
    stopped. Journals its start (with its process group) to $FAKE_CODEX_DIR/login.jsonl."""
    home = os.environ.get("CODEX_HOME", "")
    journal({"event": "login", "argv": sys.argv[1:], "pid": os.getpid(), "pgid": os.getpgid(0), "home": home},
            os.path.join(DIR, "login.jsonl"))
    mode = setting("FAKE_CODEX_LOGIN", "ok")
    print("Welcome to Codex.", flush=True)
    print("Open https://auth.example.test/device. Then enter code ABCD-1234.", flush=True)
    delay = float(setting("FAKE_CODEX_LOGIN_DELAY", "0.5"))
    if mode == "sleep":
        signal.signal(signal.SIGTERM, lambda *_: (journal({"event": "login-stopped"},
                                                          os.path.join(DIR, "login.jsonl")), sys.exit(0)))
        while True:
            signal.pause()
    time.sleep(delay)
    if mode == "disabled":
        sys.stderr.write("Error: device code login is not enabled for this workspace\n")
        sys.exit(1)
    if mode == "ok":
        os.makedirs(os.path.join(home, "sessions"), exist_ok=True)
        with open(os.path.join(home, "auth.json"), "w") as f:
            json.dump({"tokens": {"access_token": "codex-at"}}, f)
    sys.exit(0)


def main():
    if sys.argv[1:3] == ["login", "--device-auth"]:
        device_login()
        return
    if "--version" in sys.argv[1:]:
        journal({"event": "version"}, os.path.join(DIR, "version.jsonl"))
        time.sleep(float(setting("FAKE_CODEX_VERSION_DELAY", "0") or 0))
        print("codex-cli " + setting("FAKE_CODEX_VERSION", "0.100.0"))
        return
    if sys.argv[1:2] == ["app-server"]:
        app_server()
        return
    sys.stderr.write("fake codex: unknown invocation\n")
    sys.exit(2)


if __name__ == "__main__":
    main()
