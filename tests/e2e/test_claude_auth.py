"""`tarn machine auth` / `tarn daemon auth`: the Claude authentication mode kept in `.env`, shown with
its key masked, changed without tearing the file or losing its other lines, and reaching the agent."""

import json
import os
import random
import signal
import stat
import subprocess
import time

import pytest

from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)

EXAMPLE = "https://proxy.example.test/llm"
HELP = ("tarn machine auth — Configure how agent subprocesses authenticate to Anthropic (claude and pi)\n\n"
        "Subcommands:\n"
        "tarn machine auth                      Show current mode + base URL + redacted API key\n"
        "tarn machine auth use-vexil-proxy <URL>\n"
        "Route Claude through the Vexil LLM proxy using VEXIL_TOKEN.\n"
        "URL is REQUIRED (no default). Persisted as TARNKIT_VEXIL_PROXY_URL.\n"
        "tarn machine auth use-login            Use ~/.claude credentials written by `claude login`.\n"
        "tarn machine auth set <URL> <KEY>      Use a custom Anthropic gateway. URL must NOT end in /v1.\n\n"
        "All mutations are persisted to <tarnkit-home>/.env. Run `tarn machine restart` afterwards to apply.\n")
LOGIN_HINT = "  (Claude subprocesses will use credentials from ~/.claude — run \"claude login\" to set them.)\n"


def auth(tarn, *args, family="machine"):
    return tarn.run(family, "auth", *args, env={"TARNKIT_MODEL_PROXY_EXAMPLE_URL": EXAMPLE})


def env_file(tarn):
    return os.path.join(tarn.home, ".env")


def test_fresh_home_status_help_and_unknown_word(tmp_path, tarn):
    tarn.home = str(tmp_path / "fresh")
    tarn.env["TARN_HOME"] = tarn.home
    r = auth(tarn)
    assert (r.returncode, r.stdout) == (0, "Claude auth mode: login\n" + LOGIN_HINT), r
    assert stat.S_IMODE(os.stat(tarn.home).st_mode) == 0o700
    for args, family in [(["--help"], "machine"), (["help"], "daemon"), (["set", "-h"], "machine")]:
        r = auth(tarn, *args, family=family)
        assert (r.returncode, r.stdout) == (0, HELP), (args, r)
    r = auth(tarn, "FROB")
    assert r.returncode == 1
    assert ("Unknown subcommand: tarn machine auth frob\n"
            "Available: status, use-vexil-proxy <URL>, use-login, set <URL> <KEY>") in r.stderr, r


def test_updates_keep_other_lines_and_one_line_per_name(tarn):
    with open(env_file(tarn), "w") as f:
        f.write("# mine\n\nVEXIL_TOKEN=vt-0123456789abcdef\nTARNKIT_CLAUDE_PROXY=custom\nOTHER=1\n"
                "TARNKIT_CLAUDE_PROXY=custom\n")
    r = auth(tarn, "use-vexil-proxy", "https://proxy.test/llm///", family="daemon")
    assert (r.returncode, r.stdout) == (0, 'Claude auth set to vexil-proxy (https://proxy.test/llm). '
                                           'Run "tarn machine restart" to apply.\n'), r
    assert open(env_file(tarn)).read() == ("# mine\n\nVEXIL_TOKEN=vt-0123456789abcdef\nTARNKIT_CLAUDE_PROXY=vexil\n"
                                           "OTHER=1\nTARNKIT_VEXIL_PROXY_URL=https://proxy.test/llm\n")
    assert stat.S_IMODE(os.stat(env_file(tarn)).st_mode) == 0o600
    r = auth(tarn, "Status")
    assert r.stdout == ("Claude auth mode: vexil\n  ANTHROPIC_BASE_URL: https://proxy.test/llm\n"
                        "  ANTHROPIC_API_KEY : vt-01234…cdef\n"), r

    # Status reads the file, not the program's environment.
    r = tarn.run("machine", "auth", env={"ANTHROPIC_BASE_URL": "https://shell.test", "TARNKIT_CLAUDE_PROXY": "custom"})
    assert "shell.test" not in r.stdout and r.stdout.startswith("Claude auth mode: vexil\n"), r

    for key, shown in [("sk-123456789", "***"), ("sk-1234567890", "sk-12345…7890")]:
        r = auth(tarn, "set", "https://gw.test/", key)
        assert r.stdout == 'Claude auth set to custom (https://gw.test). Run "tarn machine restart" to apply.\n', r
        assert auth(tarn, "status").stdout == ("Claude auth mode: custom\n  ANTHROPIC_BASE_URL: https://gw.test\n"
                                               f"  ANTHROPIC_API_KEY : {shown}\n")
    r = auth(tarn, "use-claude-login")
    assert r.stdout == 'Claude auth set to login (~/.claude credentials). Run "tarn machine restart" to apply.\n', r
    assert open(env_file(tarn)).read() == "# mine\n\nVEXIL_TOKEN=vt-0123456789abcdef\nOTHER=1\n"


def test_vexil_without_url_or_token_warns(tarn):
    with open(env_file(tarn), "w") as f:
        f.write("TARNKIT_CLAUDE_PROXY=Vexil-Proxy\nTARNKIT_VEXIL_PROXY_URL=https://p.test/v1\n")
    assert auth(tarn).stdout == (
        "Claude auth mode: vexil\n"
        f"  WARNING: mode=vexil but no proxy URL configured — run \"tarn machine auth use-vexil-proxy <URL>\" "
        f"(e.g. {EXAMPLE}).\n"
        "  WARNING: mode=vexil but VEXIL_TOKEN is not set — run \"tarn login\" first.\n")


@pytest.mark.parametrize("args,text", [
    (["set", "https://gw.test/v1", "k"],
     "proxy URL must not end in /v1 — the SDK appends it, producing double /v1/v1/messages"),
    (["set", "https://gw.test"], "Usage: tarn machine auth set <base-url> <api-key>"),
    (["use-vexil-proxy", "--fast"], "Usage: tarn machine auth use-vexil-proxy <URL>\n  A proxy URL is required "
                                    f"(no default). Example: tarn machine auth use-vexil-proxy {EXAMPLE}"),
    (["use-vexil-proxy", "-x"], "Usage: tarn machine auth use-vexil-proxy <URL>"),
    (["set", "https://gw.test", "k\nTARNKIT_CLAUDE_PROXY=login"], "holds a line break"),
])
def test_refusals_write_nothing(tarn, args, text):
    before = "VEXIL_TOKEN=vt-0123456789abcdef\nTARNKIT_CLAUDE_PROXY=vexil\n"
    with open(env_file(tarn), "w") as f:
        f.write(before)
    r = auth(tarn, *args)
    assert r.returncode == 1 and text in r.stderr, r
    assert open(env_file(tarn)).read() == before


def test_killed_writers_beside_a_login_never_tear_env(tarn, standin):
    from test_daemon import TARN
    from tokens import unsigned_jwt
    token = unsigned_jwt(sub="user-9", workspace="ws-1")
    with open(env_file(tarn), "w") as f:
        f.write(f"VEXIL_TOKEN={token}\n")
    env = dict(tarn.env)
    rng = random.Random(202)
    whole = [{"TARNKIT_CLAUDE_PROXY": "custom", "ANTHROPIC_BASE_URL": "https://gw.test",
              "ANTHROPIC_API_KEY": "sk-0123456789abc"}, {}]
    for i in range(30):
        login = subprocess.Popen([TARN, "login", "--token", token, "--server", standin.url,
                                  "--workspace", "ws-1"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        args = ["set", "https://gw.test", "sk-0123456789abc"] if i % 2 == 0 else ["use-login"]
        p = subprocess.Popen([TARN, "machine", "auth", *args], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.02))
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
        assert login.wait(timeout=60) == 0
        lines = open(env_file(tarn)).read().splitlines()
        names = {ln.split("=", 1)[0]: ln.split("=", 1)[1] for ln in lines}
        assert names.get("VEXIL_TOKEN") == token, lines
        mode = {k: v for k, v in names.items() if k in whole[0]}
        assert mode in whole, lines
    # A finished write leaves no temporary behind, whatever a killed one left.
    assert auth(tarn, "use-login").returncode == 0
    assert not [f for f in os.listdir(tarn.home) if f.startswith(".env") and f not in (".env", ".env.lock")]


@pytest.mark.parametrize("mode", ["vexil", "login"])
def test_the_mode_reaches_the_agent(tarn, standin, daemons, tmp_path, mode):  # noqa: F811
    from test_send import new_session, rpc, send_started
    with open(env_file(tarn), "w") as f:
        f.write("VEXIL_TOKEN=vt-agent-0123456789\nTARNKIT_CLAUDE_PROXY=custom\n"
                "ANTHROPIC_BASE_URL=https://old.test\nANTHROPIC_API_KEY=sk-old-0123456789\n")
    words = ["use-vexil-proxy", "https://proxy.test/llm/"] if mode == "vexil" else ["use-login"]
    assert auth(tarn, *words).returncode == 0
    # The daemon reads `.env` when it starts, as after `tarn machine restart`.
    _, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    assert rpc(standin, sid, "sendMessage", {"content": "hi"})["result"]["delivered"] is True
    log = fake_dir / f"{sid}.jsonl"

    def start_env():
        lines = log.read_text().splitlines() if log.exists() else []
        return next((e["env"] for e in map(json.loads, lines) if e.get("event") == "start"), None)
    env = wait_for(start_env)
    got = {k: env.get(k) for k in ("ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY")}
    want = ({"ANTHROPIC_BASE_URL": "https://proxy.test/llm", "ANTHROPIC_API_KEY": "vt-agent-0123456789"}
            if mode == "vexil" else {"ANTHROPIC_BASE_URL": None, "ANTHROPIC_API_KEY": None})
    assert got == want, env
