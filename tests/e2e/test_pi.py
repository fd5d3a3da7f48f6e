"""Pi sessions: the start of `pi --mode rpc` (command line, frames, the session file kept and resumed
only from the daemon's own pi session directory, the model list), turns and their rows in the chat
log, the model switch, extension dialogs by permission mode, and the configuration directory with
its catalog extensions."""

import json
import os
import threading
import time
import urllib.request

from conftest import SLOW_START
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import chat_rows, rpc, send_started, stored_doc
from test_spawn import doc_patches, spawn

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "fake_pi.py")


def pi_daemon(tarn, standin, daemons, tmp_path, extra=None):  # noqa: F811
    env = {"TARNKIT_PI_COMMAND": FAKE, "FAKE_PI_DIR": str(tmp_path / "fake")}
    env.update(extra or {})
    return send_started(tarn, standin, lambda e: daemons(dict(e, **env)), tmp_path)


def pi_session(standin, tmp_path, name, **options):
    project = tmp_path / name
    project.mkdir()
    reply = spawn(standin, dict({"directory": str(project), "agent": "pi"}, **options), user="user-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    return reply["result"]["sessionId"]


def runs(fake_dir, sid):
    """The pi processes of a session, in order: each its start entry, the frames it read, its events."""
    path = fake_dir / f"{sid}.jsonl"
    out = []
    for line in (path.read_text().splitlines() if path.exists() else []):
        e = json.loads(line)
        if e["event"] == "start":
            out.append({"start": e, "frames": [], "events": []})
        elif out and e["event"] == "stdin":
            out[-1]["frames"].append(json.loads(e["line"]))
        elif out:
            out[-1]["events"].append(e)
    return out


def types(run):
    return [f.get("type") for f in run["frames"]]


def patches(standin, sid, key):
    return [p[key] for p in doc_patches(standin, f"session-{sid}") if key in p]


def agent_rows(standin, sid):
    return [r["content"]["content"]["data"] for r in chat_rows(standin, sid)
            if (r.get("content") or {}).get("role") == "agent"
            and (r["content"].get("content") or {}).get("type") == "output"]


def settle(standin, sid, turns=1, limit=SLOW_START):
    """Waits until the session has gone running -> idle `turns` times."""
    def idle():
        states = patches(standin, sid, "lifecycleState")
        return states.count("running") >= turns and states[-1] == "idle"
    assert wait_for(idle, limit), (f"session {sid} never went running -> idle {turns} time(s) in {limit}s; its "
                                   f"lifecycle states: {patches(standin, sid, 'lifecycleState')}")


def send(standin, sid, content, **extra):
    reply = rpc(standin, sid, "sendMessage", dict({"content": content}, **extra))
    assert reply.get("ok") is True and reply["result"]["delivered"] is True, reply
    return reply["result"]


def preset_doc(standin, name, doc):
    req = urllib.request.Request(f"{standin.url}/_standin/docs/ws-1/{name}", data=json.dumps(doc).encode(),
                                 method="PUT", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()


def test_a_pi_session_starts_runs_turns_and_resumes_its_own_session_file(tarn, standin, daemons,
                                                                          tmp_path):  # noqa: F811
    d, fake_dir = pi_daemon(tarn, standin, daemons, tmp_path)
    sid = pi_session(standin, tmp_path, "p1")
    send(standin, sid, "hello")
    settle(standin, sid)

    (run,) = runs(fake_dir, sid)
    sessions_dir = os.path.join(tarn.home, "pi-sessions")
    argv = run["start"]["argv"]
    assert argv[:5] == ["--mode", "rpc", "--session-dir", sessions_dir, "--append-system-prompt"], argv
    assert run["start"]["sid"] == run["start"]["pid"], run["start"]  # leads its own session and group
    assert run["start"]["env"]["TARNKIT_SESSION_ID"] == sid and "PI_CODING_AGENT_DIR" not in run["start"]["env"]
    assert run["frames"][0] == {"id": "tarnkit-1", "type": "get_state"}, run["frames"]
    assert "switch_session" not in types(run)
    (prompt,) = [f for f in run["frames"] if f["type"] == "prompt"]
    assert {k: prompt[k] for k in ("message", "streamingBehavior")} == {"message": "hello", "streamingBehavior": "steer"}
    assert "get_available_models" in types(run)
    session_file = os.path.join(sessions_dir, f"{sid}.jsonl")
    assert wait_for(lambda: patches(standin, sid, "piSessionPath") == [session_file])
    assert wait_for(lambda: patches(standin, sid, "models")), doc_patches(standin, f"session-{sid}")
    assert patches(standin, sid, "models")[0] == [{"code": "p/m1", "value": "M", "description": "p"},
                                                 {"code": "m2", "value": "m2", "description": ""}]
    assert [r["message"]["content"] for r in agent_rows(standin, sid)] == [[{"type": "text", "text": "Hello"}]], \
        chat_rows(standin, sid)

    # A tool turn: three assistant rows, the tool result once, then the turn's end.
    send(standin, sid, "TOOL please")
    settle(standin, sid, 2)
    rows = agent_rows(standin, sid)[1:]
    assert [(r["type"], r["message"]["content"][0]["type"]) for r in rows] == [
        ("assistant", "text"), ("assistant", "thinking"), ("assistant", "tool_use"), ("user", "tool_result")], rows
    assert rows[2]["message"]["content"][0]["id"] == "t1" and rows[2]["message"]["model"] == "fake-model"
    assert rows[3]["message"]["content"][0] == {"type": "tool_result", "tool_use_id": "t1", "content": "a.txt"}

    send(standin, sid, "ERRMSG overloaded")
    settle(standin, sid, 3)
    assert wait_for(lambda: "pi error: overloaded" in error_notices(standin, sid)), chat_rows(standin, sid)
    send(standin, sid, "BADRESP")
    assert wait_for(lambda: "pi ?: failed" in json.dumps(chat_rows(standin, sid))), chat_rows(standin, sid)

    # A model switch reaches pi before that message's prompt.
    send(standin, sid, "switched", meta={"model": "p/m1"})
    assert wait_for(lambda: "switched" in [f.get("message") for f in runs(fake_dir, sid)[0]["frames"]])
    frames = runs(fake_dir, sid)[0]["frames"]
    (switch,) = [i for i, f in enumerate(frames) if f["type"] == "set_model"]
    assert {k: frames[switch][k] for k in ("modelId", "provider")} == {"modelId": "m1", "provider": "p"}
    assert frames[switch + 1]["type"] == "prompt" and frames[switch + 1]["message"] == "switched"
    settle(standin, sid, 5)

    # pi dies mid-turn: the user is told, and the next start resumes its session file before asking
    # for the state.
    send(standin, sid, "DIE")
    assert wait_for(lambda: any(e["event"] == "exit" for e in runs(fake_dir, sid)[0]["events"]))
    assert wait_for(lambda: any("This message was recorded, but the agent process was ended by signal 9." in n
                                for n in error_notices(standin, sid))), chat_rows(standin, sid)
    time.sleep(0.5)
    send(standin, sid, "again")
    assert wait_for(lambda: len(runs(fake_dir, sid)) == 2 and "prompt" in types(runs(fake_dir, sid)[1]))
    second = runs(fake_dir, sid)[1]
    assert types(second)[:2] == ["switch_session", "get_state"], types(second)
    assert second["frames"][0]["sessionPath"] == session_file

    # A session file outside the daemon's pi session directory is never handed to pi.
    other = pi_session(standin, tmp_path, "p2")
    preset_doc(standin, f"session-{other}", dict(stored_doc(standin, f"session-{other}") or {},
                                                 piSessionPath="/etc/passwd"))
    send(standin, other, "hi")
    settle(standin, other)
    assert "switch_session" not in types(runs(fake_dir, other)[0])
    assert any(f"[tarnkit:pi] resume of /etc/passwd failed (not under {sessions_dir}) — fresh session" in ln
               for ln in d.lines()), d.lines()


def idles(standin, sid):
    return patches(standin, sid, "lifecycleState").count("idle")


def test_a_turn_ends_once_after_pis_last_attempt(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = pi_daemon(tarn, standin, daemons, tmp_path)
    sid = pi_session(standin, tmp_path, "retry")
    texts = lambda: [b["text"] for r in agent_rows(standin, sid) for b in r["message"]["content"]  # noqa: E731
                     if b.get("type") == "text"]
    # Each case: the message, what the turn shows, whether it ends with an error notice.
    cases = [
        ("FAILS 1", "Hello after 1 retries", None),
        ("SETTLED", "Hello", None),
        ("OVERFLOW", "Hello", None),
        ("FAILS 9", None, "pi error: 529"),
        ("again", "Hello", None),
    ]
    for n, (message, reply, error) in enumerate(cases, 1):
        before = (len(texts()), len(error_notices(standin, sid)), idles(standin, sid))
        send(standin, sid, message)
        settle(standin, sid, n)
        if reply:
            assert wait_for(lambda: texts()[before[0]:] == [reply]), (message, texts())
        if error:
            assert wait_for(lambda: len(error_notices(standin, sid)) > before[1]), message
            (notice,) = error_notices(standin, sid)[before[1]:]
            assert notice.startswith(error), notice
        # The next message is taken only once this one has ended: each turn goes idle once.
        assert idles(standin, sid) == before[2] + 1, (message, patches(standin, sid, "lifecycleState"))
    assert len(error_notices(standin, sid)) == 1, error_notices(standin, sid)
    assert len(runs(fake_dir, sid)) == 1


def test_a_pi_that_dies_as_it_starts_says_why(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = pi_daemon(tarn, standin, daemons, tmp_path)
    fake_dir.mkdir(parents=True, exist_ok=True)
    (fake_dir / "settings.json").write_text(json.dumps({"FAKE_PI_START_EXIT": "3"}))
    sid = pi_session(standin, tmp_path, "dies")
    rpc(standin, sid, "sendMessage", {"content": "hello"})
    assert wait_for(lambda: error_notices(standin, sid)), chat_rows(standin, sid)
    (notice,) = error_notices(standin, sid)
    assert "pi exited with status 3 as it started; its last line of stderr:" in notice, notice
    assert "fake pi: cannot start" in notice, notice
    assert wait_for(lambda: patches(standin, sid, "lifecycleState")[-1:] == ["idle"])
    assert len(runs(fake_dir, sid)) == 1, runs(fake_dir, sid)

    # Mended, the next message is answered.
    (fake_dir / "settings.json").write_text("{}")
    send(standin, sid, "hello again")
    assert wait_for(lambda: [r["message"]["content"] for r in agent_rows(standin, sid)]
                    == [[{"type": "text", "text": "Hello"}]]), chat_rows(standin, sid)


def error_notices(standin, sid):
    return [r["content"]["content"]["message"] for r in chat_rows(standin, sid)
            if (r.get("content") or {}).get("role") == "event"
            and (r["content"].get("content") or {}).get("level") == "error"]


def agent_state(standin, sid):
    return patches(standin, sid, "agentState")


def dialog_answers(fake_dir, sid):
    return [e["answer"] for r in runs(fake_dir, sid) for e in r["events"] if e["event"] == "dialog"]


def test_dialogs_follow_the_permission_mode(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = pi_daemon(tarn, standin, daemons, tmp_path, {"TARNKIT_PI_PERMISSION_TIMEOUT_MS": "1500"})
    sid = pi_session(standin, tmp_path, "open")
    send(standin, sid, "DIALOG confirm")
    settle(standin, sid)
    assert dialog_answers(fake_dir, sid) == [{"type": "extension_ui_response", "id": "ui-1", "confirmed": True}]
    # The question board shows what the dialog was answered with.
    assert wait_for(lambda: agent_state(standin, sid) and agent_state(standin, sid)[-1]["completedRequests"].get("ui-1"))
    done = agent_state(standin, sid)[-1]["completedRequests"]["ui-1"]
    assert (done["status"], done["answer"]) == ("approved", "true"), done

    plan = pi_session(standin, tmp_path, "plan", permissionMode="plan")
    send(standin, plan, "DIALOG confirm")

    def pending():
        states = agent_state(standin, plan)
        return states and (states[-1]["requests"].get("ui-1") or {}).get("tool") == "AskUserQuestion"
    assert wait_for(pending), agent_state(standin, plan)
    reply = rpc(standin, plan, "permission", {"id": "ui-1", "approved": True})["result"]
    assert reply == {"answered": True}, reply
    settle(standin, plan)
    assert dialog_answers(fake_dir, plan) == [{"type": "extension_ui_response", "id": "ui-1", "confirmed": True}]
    assert wait_for(lambda: (agent_state(standin, plan)[-1]["completedRequests"].get("ui-1") or {}).get("status")
                    == "approved"), agent_state(standin, plan)
    assert agent_state(standin, plan)[-1]["requests"]["ui-1"] is None
    assert rpc(standin, plan, "permission", {"id": "ui-1", "approved": True})["result"] == {"answered": False}

    started = time.monotonic()
    send(standin, plan, "DIALOG select Yes No")
    settle(standin, plan, 2)
    assert time.monotonic() - started >= 1.4
    assert dialog_answers(fake_dir, plan)[-1] == {"type": "extension_ui_response", "id": "ui-2", "value": "No"}
    assert any("[tarnkit:pi] dialog 'select' ended denied" in ln for ln in d.lines()), d.lines()


def test_a_dialog_open_when_the_daemon_is_killed_is_closed_by_the_next(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = pi_daemon(tarn, standin, daemons, tmp_path)
    sid = pi_session(standin, tmp_path, "killed", permissionMode="plan")
    send(standin, sid, "DIALOG confirm")
    assert wait_for(lambda: (agent_state(standin, sid) or [{"requests": {}}])[-1]["requests"].get("ui-1")), \
        agent_state(standin, sid)
    d.kill()
    pi_daemon(tarn, standin, daemons, tmp_path)

    def closed():
        last = agent_state(standin, sid)[-1]
        return last["requests"].get("ui-1", "absent") is None and \
            (last["completedRequests"].get("ui-1") or {}).get("status") == "canceled"
    assert wait_for(closed, 120), agent_state(standin, sid)[-2:]
    assert "restarted while the question was open" in agent_state(standin, sid)[-1]["completedRequests"]["ui-1"]["reason"]
    assert rpc(standin, sid, "permission", {"id": "ui-1", "approved": True})["result"] == {"answered": False}


def test_abort_asks_pi_to_end_its_turn(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = pi_daemon(tarn, standin, daemons, tmp_path)
    sid = pi_session(standin, tmp_path, "stop", permissionMode="plan")
    send(standin, sid, "DIALOG confirm")
    assert wait_for(lambda: (agent_state(standin, sid) or [{"requests": {}}])[-1]["requests"].get("ui-1")), \
        agent_state(standin, sid)
    reply = rpc(standin, sid, "abort", {})["result"]
    assert reply["stopped"] is True and reply["via"] == "clear_queue+abort", reply
    assert len(runs(fake_dir, sid)) == 1
    assert wait_for(lambda: types(runs(fake_dir, sid)[0])[-2:] == ["clear_queue", "abort"]), \
        types(runs(fake_dir, sid)[0])
    settle(standin, sid)


def installs(fake_dir):
    path = fake_dir / "install.jsonl"
    return [json.loads(ln) for ln in path.read_text().splitlines()] if path.exists() else []


def test_the_configuration_directory_and_its_catalog_extensions(tarn, standin, daemons, tmp_path):  # noqa: F811
    home = tarn.home
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "pi-extensions.json"), "w") as f:
        json.dump({"ids": ["todo", 7, "nope", "nope", "subagents", "npm:evil@1"]}, f)
    with open(os.path.join(home, "env.json"), "w") as f:
        json.dump({"version": 1, "machine": {"vars": {"ANTHROPIC_BASE_URL": "https://gw.test/llm"}}}, f)
    os.chmod(os.path.join(home, "env.json"), 0o600)
    d, fake_dir = pi_daemon(tarn, standin, daemons, tmp_path)
    agent_dir = os.path.join(home, "pi-agent")
    (fake_dir / "settings.json").write_text(json.dumps({"FAKE_PI_INSTALL_FAIL": "npm:pi-subagents@0.69.0"}))

    # One failed install: the other still runs, and the marker is not written.
    first = pi_session(standin, tmp_path, "s1")
    send(standin, first, "hi")
    settle(standin, first)
    got = installs(fake_dir)
    assert [e["argv"] for e in got][0] == ["install", "npm:pi-subagents@0.69.0"], got
    assert got[1]["argv"][1].endswith("/rpiv-todo@2.10.1") and len(got) == 2, got
    assert all(e["agent_dir"] == agent_dir and not e["stdin_tty"] for e in got), got
    assert not os.path.exists(os.path.join(agent_dir, ".tarn-extensions-installed"))
    assert runs(fake_dir, first)[0]["start"]["env"]["PI_CODING_AGENT_DIR"] == agent_dir
    with open(os.path.join(agent_dir, "models.json")) as f:
        assert f.read() == '{"providers":{"anthropic":{"baseUrl":"https://gw.test/llm","apiKey":"ANTHROPIC_API_KEY"}}}\n'
    lines = d.lines()
    for bad in ["nope", "npm:evil@1"]:
        assert sum(f"refusing unknown capability {bad}:" in ln for ln in lines) == 1, lines
    assert any("`pi install npm:pi-subagents@0.69.0` failed (exit status 1) — that capability will be missing: "
               "fake pi: cannot install npm:pi-subagents@0.69.0" in ln for ln in lines), lines

    # Two sessions starting at once: the packages installed once, models.json whole.
    (fake_dir / "settings.json").write_text(json.dumps({"FAKE_PI_INSTALL_SLEEP": "0.5"}))
    pair = [pi_session(standin, tmp_path, f"c{i}") for i in range(2)]
    threads = [threading.Thread(target=send, args=(standin, s, "hi")) for s in pair]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in pair:
        settle(standin, s)
    again = installs(fake_dir)[2:]
    assert len(again) == 2 and len({e["argv"][1] for e in again}) == 2, again
    with open(os.path.join(agent_dir, ".tarn-extensions-installed")) as f:
        assert f.read() == "\n".join(e["argv"][1] for e in again)
    with open(os.path.join(agent_dir, "models.json")) as f:
        json.loads(f.read())
    assert not [n for n in os.listdir(agent_dir) if n.startswith(".models.json")], os.listdir(agent_dir)

    # A later start installs nothing.
    last = pi_session(standin, tmp_path, "s3")
    send(standin, last, "hi")
    settle(standin, last)
    assert len(installs(fake_dir)) == 4
    assert stored_doc(standin, f"session-{last}")["piSessionPath"].startswith(os.path.join(home, "pi-sessions"))


def test_a_pi_session_behind_a_gateway_is_offered_the_web_search_tool(tarn, standin, daemons, tmp_path):  # noqa: F811
    from test_daemon import TARN
    home = tarn.home
    os.makedirs(os.path.join(home, "pi-agent"), exist_ok=True)
    mcp = os.path.join(home, "pi-agent", "mcp.json")
    with open(mcp, "w") as f:
        f.write('{"mcpServers": {"old": {}}}')
    with open(os.path.join(home, "env.json"), "w") as f:
        json.dump({"version": 1, "machine": {"vars": {"ANTHROPIC_BASE_URL": "https://gw.test/llm"}}}, f)
    os.chmod(os.path.join(home, "env.json"), 0o600)
    d, fake_dir = pi_daemon(tarn, standin, daemons, tmp_path)
    sid = pi_session(standin, tmp_path, "search")
    send(standin, sid, "hi")
    settle(standin, sid)

    assert (f"[tarnkit:pi:{sid}] this session's model is reached through a gateway: offering the client-side "
            "`web_search` — this runtime has no native web search of its own") in d.lines(), d.lines()
    assert runs(fake_dir, sid)[0]["start"]["env"]["PI_CODING_AGENT_DIR"] == os.path.join(home, "pi-agent")
    with open(mcp) as f:
        text = f.read()
    config = json.loads(text)
    server = config["mcpServers"]["vexil_search"]
    assert list(config["mcpServers"]) == ["vexil_search"] and text.endswith("}\n"), text
    assert (server["args"], server["exposure"]) == (["__mcp_search"], "direct"), server
    assert os.path.isabs(server["command"]) and os.path.samefile(server["command"], TARN), server
    assert not any("was NOT wired" in ln or "removed the stale" in ln for ln in d.lines())
