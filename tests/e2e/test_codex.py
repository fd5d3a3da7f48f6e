"""Codex sessions: `tarn machine codex-auth` and its `.env`, the start of the Codex app-server (the
version check, the command line, the environment, the handshake), turns and their rows in the
chat log, approvals by permission mode, and the thread that survives the app-server's death."""

import json
import os
import signal
import stat
import subprocess
import time
import urllib.request

from test_machine import client_of, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import SERVICE, chat_rows, new_session, rpc, send_started
from test_spawn import doc_patches, spawn

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "fake_codex.py")
KEY = "sk-test-0123456789abcd"


def env_path(tarn):
    return os.path.join(tarn.home, ".env")


def auth(tarn, *args):
    return tarn.run("machine", "codex-auth", *args)


def codex_session(standin, tmp_path, name, **options):
    project = tmp_path / name
    project.mkdir()
    reply = spawn(standin, dict({"directory": str(project), "agent": "codex"}, **options), user="user-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    return reply["result"]["sessionId"]


def runs(fake_dir, sid):
    """The app-server processes of a session, in order: each its start entry and the frames it read."""
    path = fake_dir / f"{sid}.jsonl"
    out = []
    for line in (path.read_text().splitlines() if path.exists() else []):
        e = json.loads(line)
        if e["event"] == "start":
            out.append({"start": e, "frames": [], "events": []})
        elif out and e["event"] == "stdin":
            try:
                out[-1]["frames"].append(json.loads(e["line"]))
            except ValueError:
                pass
        elif out:
            out[-1]["events"].append(e)
    return out


def methods(run):
    return [f.get("method") for f in run["frames"] if "method" in f]


def frames_of(run, method):
    return [f for f in run["frames"] if f.get("method") == method]


def agent_rows(standin, sid):
    return [r["content"] for r in chat_rows(standin, sid) if (r.get("content") or {}).get("role") == "agent"]


def settle(standin, sid):
    """Waits for the session's last turn to end (its state back to idle)."""
    def idle():
        states = [p["lifecycleState"] for p in doc_patches(standin, f"session-{sid}") if "lifecycleState" in p]
        return "running" in states and states[-1] == "idle"
    assert wait_for(idle), doc_patches(standin, f"session-{sid}")


def thread_patches(standin, sid):
    return [p["codexThreadId"] for p in doc_patches(standin, f"session-{sid}") if "codexThreadId" in p]


def test_codex_auth_sets_shows_and_clears_the_provider_in_env(tarn):
    os.makedirs(tarn.home, exist_ok=True)
    with open(env_path(tarn), "w") as f:
        f.write("# kept comment\nVEXIL_TOKEN=tok\n\nTARNKIT_CODEX_MODEL=old\nOTHER=1\n")
    r = auth(tarn, "set", "https://gw.test/v1", KEY, "gpt-5")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ('Codex auth set to custom provider (https://gw.test/v1). Run "tarn machine restart" to '
                        'apply.\n')
    text = open(env_path(tarn)).read()
    assert text == ("# kept comment\nVEXIL_TOKEN=tok\n\nTARNKIT_CODEX_MODEL=gpt-5\nOTHER=1\n"
                    "TARNKIT_CODEX_API_BASE=https://gw.test/v1\nTARNKIT_CODEX_API_KEY=" + KEY + "\n")
    assert stat.S_IMODE(os.stat(env_path(tarn)).st_mode) == 0o600

    shown = auth(tarn).stdout.splitlines()
    assert shown[:4] == ["Codex auth: custom OpenAI-compatible provider", "  base url : https://gw.test/v1",
                         "  api key  : sk-test-…abcd", "  model    : gpt-5"], shown
    assert KEY not in "\n".join(shown)

    assert auth(tarn, "set", "https://gw.test/v1", KEY).returncode == 0
    assert "TARNKIT_CODEX_MODEL" not in open(env_path(tarn)).read()
    shown = tarn.run("daemon", "codex-auth", "show").stdout
    assert "  model    : NOT PINNED" in shown, shown

    r = auth(tarn, "clear")
    assert r.stdout == 'Codex custom provider cleared (native ~/.codex). Run "tarn machine restart" to apply.\n'
    assert open(env_path(tarn)).read() == "# kept comment\nVEXIL_TOKEN=tok\n\nOTHER=1\n"
    assert auth(tarn, "status").stdout.startswith("Codex auth: native (~/.codex/auth.json)\n")

    for args, code, text in [
        (["bogus"], 1, "Unknown subcommand: tarn machine codex-auth bogus"),
        (["set", "https://only-base"], 1, "Usage: tarn machine codex-auth set <base-url> <api-key> [model]"),
        (["set", "--help"], 0, "tarn machine codex-auth — Configure how Codex subprocesses authenticate"),
    ]:
        r = auth(tarn, *args)
        assert r.returncode == code, (args, r)
        assert text in r.stdout + r.stderr, (args, r)
    assert open(env_path(tarn)).read() == "# kept comment\nVEXIL_TOKEN=tok\n\nOTHER=1\n"


def test_concurrent_sets_and_a_killed_writer_leave_env_whole(tarn):
    os.makedirs(tarn.home, exist_ok=True)
    with open(env_path(tarn), "w") as f:
        f.write("# head\nKEEP=me\n")
    from test_daemon import TARN
    procs = [subprocess.Popen([TARN, "machine", "codex-auth", "set", f"https://gw{i}.test", f"sk-{i:02d}-0123456789ab",
                               f"m{i}"], env=tarn.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for i in range(20)]
    procs[7].send_signal(signal.SIGKILL)
    for p in procs:
        p.wait(timeout=60)
    lines = open(env_path(tarn)).read().splitlines()
    assert lines[:2] == ["# head", "KEEP=me"], lines
    names = [ln.split("=", 1)[0] for ln in lines[2:]]
    assert sorted(names) == ["TARNKIT_CODEX_API_BASE", "TARNKIT_CODEX_API_KEY", "TARNKIT_CODEX_MODEL"], lines
    # The three lines come from one writer.
    n = {ln.split("=", 1)[0]: ln.split("=", 1)[1] for ln in lines[2:]}
    i = n["TARNKIT_CODEX_MODEL"][1:]
    assert n["TARNKIT_CODEX_API_BASE"] == f"https://gw{i}.test" and n["TARNKIT_CODEX_API_KEY"].startswith(f"sk-{int(i):02d}-")
    assert not [f for f in os.listdir(tarn.home) if f.startswith(".env") and f not in (".env", ".env.lock")]


def path_daemon(tarn, standin, daemons, tmp_path, extra=None):  # noqa: F811
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "FAKE_CODEX_DIR": str(tmp_path / "fake")}
    env.update(extra or {})
    d, fake_dir = send_started(tarn, standin, lambda e: daemons(dict(e, **env)), tmp_path)
    return d, fake_dir, bin_dir


def test_the_installed_cli_is_checked_then_a_turn_runs_through_the_provider(tarn, standin, daemons,
                                                                           tmp_path):  # noqa: F811
    assert auth(tarn, "set", "https://gw.test/v1", KEY, "gpt-5").returncode == 0
    d, fake_dir, bin_dir = path_daemon(tarn, standin, daemons, tmp_path)
    sid = codex_session(standin, tmp_path, "p1")

    result = rpc(standin, sid, "sendMessage", {"content": "hi"})["result"]
    assert result["reason"].startswith("the agent could not be started: Codex CLI not found — install it"), result
    os.symlink(FAKE, bin_dir / "codex")
    for version, ok in [("0.99.0", False), ("0.100.0", True)]:
        (fake_dir / "settings.json").write_text(json.dumps({"FAKE_CODEX_VERSION": version}))
        result = rpc(standin, sid, "sendMessage", {"content": f"GARBAGE hi {version}"})["result"]
        if not ok:
            assert result["reason"] == (
                "the agent could not be started: Installed Codex is too old for app-server — upgrade to >= 0.100 "
                "(`npm i -g @openai/codex@latest`)."), result
    assert result["delivered"] is True, result
    settle(standin, sid)

    (run,) = runs(fake_dir, sid)
    argv = run["start"]["argv"]
    assert argv[:5] == ["app-server", "--listen", "stdio://", "-c", 'model_provider="tarnkit"'], argv
    assert argv[-6:-4] == ["-c", 'model="gpt-5"'] and 'model_providers.tarnkit.base_url="https://gw.test/v1"' in argv
    # Behind a gateway the session is offered this program's web-search server.
    assert argv[-4] == argv[-2] == "-c" and argv[-3].startswith('mcp_servers.vexil_search.command="/'), argv
    assert argv[-1] == 'mcp_servers.vexil_search.args=["__mcp_search"]', argv
    assert not any(KEY in a for a in argv), argv
    env = run["start"]["env"]
    assert env["TARNKIT_CODEX_API_KEY"] == KEY and env["RUST_LOG"] == "error" and env["TARNKIT_SESSION_ID"] == sid
    # The agent has its key; a command the session's `bash` runs does not.
    shell = rpc(standin, sid, "bash", {"command": "echo x$TARNKIT_CODEX_API_KEY $TARNKIT_CODEX_API_BASE"})["result"]
    assert shell["stdout"] == "x https://gw.test/v1\n", shell
    assert run["start"]["sid"] == run["start"]["pid"], run["start"]  # leads its own session and group
    # The shipped skills synced at the agent start are handed to the agent as its extra roots.
    assert methods(run)[:5] == ["initialize", "initialized", "skills/extraRoots/set", "thread/start", "turn/start"], \
        methods(run)
    (roots,) = frames_of(run, "skills/extraRoots/set")
    assert roots["params"]["extraRoots"][0] == os.path.join(d.user_home, ".claude", "skills", "tarnkit"), roots
    assert frames_of(run, "initialize")[0]["params"]["clientInfo"]["name"] == "tarnkit-codex"
    (start,) = frames_of(run, "thread/start")
    assert (start["params"]["model"], start["params"]["approvalPolicy"], start["params"]["sandbox"]) == \
        ("gpt-5", "never", "danger-full-access"), start
    assert wait_for(lambda: thread_patches(standin, sid) == ["thr-1"]), doc_patches(standin, f"session-{sid}")

    # The turn's rows: the streamed text as one assistant row (the garbage lines before it change
    # nothing), and a successful result, which ends the turn without a row or notice of its own.
    assert wait_for(lambda: agent_rows(standin, sid)), chat_rows(standin, sid)
    time.sleep(0.3)
    rows = agent_rows(standin, sid)
    assert [r["content"]["data"]["message"]["content"] for r in rows] == [[{"type": "text", "text": "Hello"}]], rows
    assert rows[0]["content"]["data"]["message"]["model"] == "gpt-5"
    errors = [r for r in chat_rows(standin, sid) if (r.get("content") or {}).get("role") == "event"
              and '"level": "error"' in json.dumps(r)]
    assert len(errors) == 2, errors  # the two refused starts, nothing from the turn

    rpc(standin, sid, "sendMessage", {"content": "EXEC now", "meta": {"model": "m2"}})
    settle(standin, sid)
    assert wait_for(lambda: len(frames_of(runs(fake_dir, sid)[0], "turn/start")) == 2)
    turn = frames_of(runs(fake_dir, sid)[0], "turn/start")[1]
    assert turn["params"]["model"] == "m2" and turn["params"]["sandboxPolicy"] == {"type": "dangerFullAccess"}, turn
    approvals = [e for e in runs(fake_dir, sid)[0]["events"] if e["event"] == "approval"]
    assert approvals[0]["answer"]["result"] == {"decision": "accept"}, approvals

    ro = codex_session(standin, tmp_path, "p2", permissionMode="read-only")
    assert rpc(standin, ro, "sendMessage", {"content": "EXEC please"})["result"]["delivered"] is True
    settle(standin, ro)
    (run,) = runs(fake_dir, ro)
    approvals = [e for e in run["events"] if e["event"] == "approval"]
    assert approvals[0]["answer"]["result"] == {"decision": "decline"}, approvals
    assert frames_of(run, "turn/start")[0]["params"]["sandboxPolicy"] == {"type": "readOnly"}
    assert frames_of(run, "thread/start")[0]["params"]["sandbox"] == "read-only"


def test_exits_refusals_and_the_thread_that_survives_a_dead_app_server(tarn, standin, daemons,
                                                                       tmp_path):  # noqa: F811
    d, fake_dir, _ = path_daemon(tarn, standin, daemons, tmp_path, {"TARNKIT_CODEX_COMMAND": FAKE})
    settings = fake_dir / "settings.json"

    settings.write_text(json.dumps({"FAKE_CODEX_EXIT_ON": "thread/start"}))
    gone = codex_session(standin, tmp_path, "gone")
    result = rpc(standin, gone, "sendMessage", {"content": "hi"})["result"]
    assert result["reason"].endswith("codex app-server exited"), result
    assert not (fake_dir / "version.jsonl").exists()

    settings.write_text("{}")
    sid = codex_session(standin, tmp_path, "kept")
    assert rpc(standin, sid, "sendMessage", {"content": "hi"})["result"]["delivered"] is True
    settle(standin, sid)
    assert wait_for(lambda: thread_patches(standin, sid) == ["thr-1"])
    assert rpc(standin, sid, "sendMessage", {"content": "DIE"})["result"]["delivered"] is True
    assert wait_for(lambda: any(e["event"] == "exit" for e in runs(fake_dir, sid)[0]["events"]))

    settings.write_text(json.dumps({"FAKE_CODEX_REFUSE": "thread/resume"}))
    result = rpc(standin, sid, "sendMessage", {"content": "again"})["result"]
    assert result["reason"] == "the agent could not be started: fake codex refused thread/resume", result
    assert thread_patches(standin, sid) == ["thr-1"]

    settings.write_text("{}")
    result = rpc(standin, sid, "sendMessage", {"content": "once more"})["result"]
    assert result["delivered"] is True, result
    settle(standin, sid)
    last = runs(fake_dir, sid)[-1]
    assert "thread/start" not in methods(last), methods(last)
    assert frames_of(last, "thread/resume")[0]["params"]["threadId"] == "thr-1"
    assert thread_patches(standin, sid) == ["thr-1", "thr-1"]


def notices(standin, sid, level):
    return [r["content"]["content"]["message"] for r in chat_rows(standin, sid)
            if (r.get("content") or {}).get("role") == "event"
            and (r["content"].get("content") or {}).get("level") == level]


def test_an_app_server_killed_mid_turn_is_reported_and_the_next_send_resumes(tarn, standin, daemons,
                                                                           tmp_path):  # noqa: F811
    d, fake_dir, _ = path_daemon(tarn, standin, daemons, tmp_path, {"TARNKIT_CODEX_COMMAND": FAKE})
    sid = codex_session(standin, tmp_path, "crash")
    assert rpc(standin, sid, "sendMessage", {"content": "hi"})["result"]["delivered"] is True
    settle(standin, sid)
    assert rpc(standin, sid, "sendMessage", {"content": "HANG on"})["result"]["delivered"] is True
    assert wait_for(lambda: any(e["event"] == "hang" for e in runs(fake_dir, sid)[0]["events"]))
    killed = time.monotonic()
    os.kill(runs(fake_dir, sid)[0]["start"]["pid"], signal.SIGKILL)

    assert wait_for(lambda: notices(standin, sid, "error"), 120), chat_rows(standin, sid)
    assert time.monotonic() - killed < 10
    (text,) = notices(standin, sid, "error")
    assert text == ("This message was recorded, but the agent process was ended by signal 9. Send again, or restart "
                    "the session if it keeps happening.\n\nIts last 1 line of stderr:\n\n```\nfake codex: still "
                    "working\n```"), text
    assert any(f"[tarnkit:codex:{sid}] exited owing an answer: " in ln for ln in d.lines()), d.lines()
    # Nothing continues the turn on its own: no app-server is started and nothing is owed.
    time.sleep(3)
    assert len(runs(fake_dir, sid)) == 1
    ledger = os.path.join(tarn.home, "interrupted-turns.json")
    assert not os.path.exists(ledger) or sid not in json.load(open(ledger)).get("sessions", {})

    assert rpc(standin, sid, "sendMessage", {"content": "again"})["result"]["delivered"] is True
    assert wait_for(lambda: len(runs(fake_dir, sid)) == 2 and frames_of(runs(fake_dir, sid)[1], "turn/start"))
    second = runs(fake_dir, sid)[1]
    assert "thread/start" not in methods(second), methods(second)
    assert frames_of(second, "thread/resume")[0]["params"]["threadId"] == "thr-1"
    assert wait_for(lambda: json.dumps(agent_rows(standin, sid)).count('"text": "Hello"') == 2), \
        agent_rows(standin, sid)
    assert len(notices(standin, sid, "error")) == 1


def test_a_version_probe_that_never_answers_says_it_timed_out(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir, bin_dir = path_daemon(tarn, standin, daemons, tmp_path)
    os.symlink(FAKE, bin_dir / "codex")
    (fake_dir / "settings.json").write_text(json.dumps({"FAKE_CODEX_VERSION_DELAY": "25"}))
    sid = codex_session(standin, tmp_path, "slow")
    began = time.monotonic()
    # The send answers only after the probe's 20 s, longer than the stand-in helper waits.
    body = {"service": SERVICE, "method": "sessionRPC", "args": [sid, "sendMessage", {"content": "hi"}],
            "timeout": 60, "client": client_of(standin, "ws-1"), "user": "user-1", "ws": "ws-1"}
    req = urllib.request.Request(standin.url + "/_standin/mesh/call", data=json.dumps(body).encode(), method="POST",
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        result = json.loads(r.read())["result"]
    assert result["reason"] == (
        "the agent could not be started: `codex --version` timed out after 20 s — the installed Codex CLI did not "
        "answer, so its version could not be checked. Run `codex --version` in a terminal to see what it is waiting "
        "for."), result
    assert 19 < time.monotonic() - began < 40
    assert not runs(fake_dir, sid)


def test_a_session_pinned_to_an_openai_account_runs_on_that_account(tarn, standin, daemons, tmp_path):  # noqa: F811
    assert auth(tarn, "set", "https://gw.test/v1", KEY, "gpt-5").returncode == 0
    now = int(time.time() * 1000)
    common = {"isDefault": True, "createdAt": now, "updatedAt": now}
    with open(os.path.join(tarn.home, "accounts.json"), "w") as f:
        json.dump({"version": 1, "accounts": [
            dict(common, id="oa", label="Team gw", vendor="openai", method="openai-gateway",
                 secret="sk-acct-0123456789", baseUrl="https://acct.test/", model="acct-model"),
            dict(common, id="an", label="Claude key", vendor="anthropic", method="anthropic-api-key",
                 secret="sk-ant-0123456789")]}, f)
    # The machine's own base and key also reach the daemon's environment under other names.
    machine = {"LLM_API_BASE": "https://machine.test/v1", "LLM_API_KEY": "sk-machine-0123456789"}
    d, fake_dir, _ = path_daemon(tarn, standin, daemons, tmp_path, dict(machine, TARNKIT_CODEX_COMMAND=FAKE))

    def started(name, account):
        sid = codex_session(standin, tmp_path, name, accountId=account)
        assert rpc(standin, sid, "sendMessage", {"content": "hi"})["result"]["delivered"] is True
        settle(standin, sid)
        (run,) = runs(fake_dir, sid)
        return sid, run["start"]

    sid, start = started("pinned", "oa")
    argv = start["argv"]
    assert 'model_providers.tarnkit.base_url="https://acct.test"' in argv and 'model="acct-model"' in argv, argv
    assert not any("gw.test" in a or "gpt-5" in a for a in argv), argv
    assert start["env"]["TARNKIT_CODEX_API_KEY"] == "sk-acct-0123456789"
    # The account's base under codex's own name, and none of the machine's beside it.
    assert start["env"]["TARNKIT_CODEX_API_BASE"] == "https://acct.test", start["env"]
    assert not set(machine) & set(start["env"]), start["env"]
    assert f"[tarnkit:codex:{sid}] Codex auth (account): openai gateway https://acct.test (Team gw)" in d.lines()

    for name, account, line in [
        ("claude", "an", "account an is a anthropic account, not usable for Codex — using machine default"),
        ("gone", "nope", "account nope not found — using machine default"),
    ]:
        sid, start = started(name, account)
        assert 'model_providers.tarnkit.base_url="https://gw.test/v1"' in start["argv"], start["argv"]
        assert start["env"]["TARNKIT_CODEX_API_KEY"] == KEY
        assert f"[tarnkit:codex:{sid}] {line}" in d.lines(), d.lines()
    assert not any("backend accounts are not available" in ln for ln in d.lines())


# How many daemons the kill case kills: the orders it must hold in (the app-server's end against the
# next daemon's reap, its registry pass and its drain) vary from one run to the next.
CUT_ROUNDS = int(os.environ.get("TARN_TEST_CUT_ROUNDS", "20"))


def test_a_daemon_killed_while_the_app_server_streams_files_the_turn_and_continues_it(tarn, standin, daemons,
                                                                                    tmp_path):  # noqa: F811
    from test_resume import CUT_OFF
    from test_send import FAKE as CLAUDE
    fake_dir = tmp_path / "fake"
    # Each daemon's first resume pass comes at once rather than after ten seconds: twenty daemons
    # would otherwise spend most of the test waiting for it.
    env = {"TARNKIT_AGENT_COMMAND": CLAUDE, "FAKE_CLAUDE_DIR": str(fake_dir), "FAKE_CODEX_DIR": str(fake_dir),
           "TARNKIT_CODEX_COMMAND": FAKE, "TARN_TEST_RESUME_FIRST_MS": "200"}
    d, _ = send_started(tarn, standin, lambda e: daemons(dict(e, **env)), tmp_path)
    for n in range(CUT_ROUNDS):
        sid = codex_session(standin, tmp_path, f"cut{n}")
        assert rpc(standin, sid, "sendMessage", {"content": "HANG"})["result"]["delivered"] is True
        assert wait_for(lambda: any(e["event"] == "hang" for e in runs(fake_dir, sid)[-1]["events"]))
        d.kill()
        d = daemons(env)

        def tries(what):
            return sum(f"[tarnkit:resume] {sid}: {what}" in line for line in d.lines())

        assert wait_for(lambda: tries("continued") >= 1, limit=120), f"round {n}:\n" + "\n".join(d.lines()[-40:])
        assert tries("resuming an interrupted turn (DaemonStop)") == 1, f"round {n}:\n" + "\n".join(d.lines())
        # The continue reached a fresh app-server on the same thread, and was answered. The daemon
        # says "continued" once it has sent the turn; the app-server records it when it reads it.
        def continued_turn():
            last = runs(fake_dir, sid)[-1]
            return any(CUT_OFF in i.get("text", "") for f in frames_of(last, "turn/start")
                       for i in f["params"]["input"])

        assert wait_for(continued_turn), methods(runs(fake_dir, sid)[-1])
        last = runs(fake_dir, sid)[-1]
        assert frames_of(last, "thread/resume")[0]["params"]["threadId"] == "thr-1", methods(last)
        settle(standin, sid)
        assert json.dumps(agent_rows(standin, sid)).count('"text": "Hello"') == 1, agent_rows(standin, sid)
