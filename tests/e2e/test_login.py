"""`tarn login` (device authorisation and token paths), `tarn whoami` / `tarn user` and
`tarn account delete` against the vexil stand-in."""

import json
import os
import platform
import re
import stat
import time

import pytest
from conftest import SLOW_START
from test_machine import wait_for
from tokens import unsigned_jwt

NO_SSH = {"SSH_CONNECTION": None, "SSH_CLIENT": None, "SSH_TTY": None}


@pytest.fixture
def opener(tmp_path):
    """A fake `xdg-open` first on PATH; `opener.calls()` gives the argument lists it received."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "opened.log"
    script = bin_dir / "xdg-open"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{log}'\n")
    script.chmod(0o755)

    class Opener:
        env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", **NO_SSH}

        @staticmethod
        def calls(wait=SLOW_START):
            deadline = time.time() + wait
            while time.time() < deadline and not log.exists():
                time.sleep(0.05)
            return log.read_text().splitlines() if log.exists() else []

    return Opener()


def requests(standin, path):
    return [e for e in standin.journal() if e.get("kind") == "http" and e["path"] == path]


def login(tarn, standin, *args, env=None):
    return tarn.run("login", standin.url, *args, env={**NO_SSH, **(env or {})}, timeout=120)


def test_device_login_polls_at_the_servers_pace_and_stores_the_credential(tarn, standin):
    standin.switch(login_poll_script=["pending"] * 5 + ["slow_down", "approve"])
    r = login(tarn, standin, "--no-browser", "--no-qr")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    for text in (f"Logging in to Vexil server: {standin.url}\n",
                 f"\nTo connect this machine, open:\n\n    {standin.url}/device?code=ABCD-EFGH\n\n",
                 "and confirm this code:  ABCD-EFGH\n\n", f"(Or go to {standin.url}/device and type the code by hand.)\n",
                 "\nWaiting for approval…  (Ctrl-C to cancel)\n", "This machine's fingerprint:\n\n    ",
                 "Approve only if the browser shows the SAME fingerprint.\n\n", "\nLogin successful!\n",
                 "  User: user-1\n", "  Workspace: ws-1\n",
                 "  Machine: dev-login (revoke it any time from the dashboard)\n",
                 f"  Token saved to: {tarn.home}/credentials.json\n"):
        assert text in out, text
    assert re.search(r"fingerprint:\n\n    [0-9a-f]{4}(-[0-9a-f]{4}){7}\n", out)
    assert "▀" not in out

    creds_path = os.path.join(tarn.home, "credentials.json")
    assert stat.S_IMODE(os.stat(creds_path).st_mode) == 0o600
    creds = json.load(open(creds_path))
    assert list(creds) == ["server", "token", "refresh_token", "access_exp", "device_id"]
    assert creds["server"] == standin.url and creds["refresh_token"] == "rt-login"
    assert creds["device_id"] == "dev-login" and abs(creds["access_exp"] - time.time() - 3600) < 120
    env_lines = open(os.path.join(tarn.home, ".env")).read().splitlines()
    assert env_lines[-3:] == [f"VEXIL_SERVER_URL={standin.url}", f"VEXIL_TOKEN={creds['token']}",
                              "VEXIL_WORKSPACE=ws-1"]
    log = open(os.path.join(tarn.home, "credential.log")).read()
    assert "ENROLLED a new credential family via `tarn login` (failure run cleared)" in log

    begin = requests(standin, "/auth/device/begin")
    polls = requests(standin, "/auth/device/poll")
    assert len(begin) == 1 and len(polls) == 7
    body = json.loads(begin[0]["text"])
    assert list(body) == ["hostname", "machine_id", "client_name", "platform", "permission", "workspace",
                          "device_pubkey"]
    assert body["permission"] == "admin" and body["workspace"] is None
    assert re.fullmatch(r"04[0-9a-f]{128}", body["device_pubkey"])
    assert body["platform"] == "linux/" + platform.machine()
    assert re.fullmatch(r"tarn 0\.2\.288 \(([0-9a-f]{12}|unknown)\)", body["client_name"])
    assert body["machine_id"] == open(os.path.join(tarn.home, "machine-id")).read().strip()
    assert all(json.loads(p["text"]) == {"device_code": "dc-1"} for p in polls)
    assert not any(h[0].lower() == "authorization" for e in begin + polls for h in e["headers"])
    times = [e["t"] for e in begin + polls]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # Never faster than the server's pace, which slow_down raised to 2 s for the last poll; how
    # much later a loaded machine gets round to a poll is not the command's to promise.
    for gap, want in zip(gaps, [1] * 6 + [2]):
        assert want - 0.05 <= gap, gaps
    # ...and the first polls kept to the 1 s pace: one of them at least came well before 2 s. Only
    # the time tells that from a 2 s pace, which no gap of it can beat; six chances at the 1 s pace
    # leave a loaded machine room to be late for most of them.
    assert min(gaps[:6]) < 1.9, gaps


@pytest.mark.parametrize("script,switches,args,message", [
    (["approve"], {"login_workspace": "b"}, ["--workspace", "a"],
     "login asked for workspace a but it was approved into b.\nNothing was saved. Re-run `tarn login --workspace a` "
     "and pick a on the approval page,\nor drop --workspace to accept b."),
    (["error"] * 5, {}, [], "lost contact with {url} while waiting for approval: HTTP 500: internal"),
    (["drop", "drop", "error", "drop", "too_many", "pending", "forbidden"], {}, [],
     "login was denied in the browser"),
    (["denied"], {}, [], "login was denied in the browser"),
    (["expired"], {}, [], "this login request has expired or was already used — run `tarn login` again"),
    (["invalid"], {}, [], "the server rejected this login request — run `tarn login` again"),
    (["garbage"], {}, [], "server approved the request but returned no access token"),
    (["approve"], {"login_approval": {"access_token": None}}, [],
     "server approved the request but returned no access token"),
    (["approve"], {"login_begin": {"device_code": None}}, [], "server did not return a device_code"),
])
def test_device_login_failures_store_nothing(tarn, standin, script, switches, args, message):
    standin.switch(login_poll_script=script, **switches)
    r = login(tarn, standin, "--no-browser", "--no-qr", *args)
    assert r.returncode == 1, r.stdout
    assert r.stderr == "error: " + message.format(url=standin.url) + "\n"
    assert "Login successful!" not in r.stdout
    assert not os.path.exists(os.path.join(tarn.home, "credentials.json"))
    assert not os.path.exists(os.path.join(tarn.home, ".env"))


def test_begin_failure_suggests_the_token_path(tarn, standin):
    standin.switch(login_begin_status=404)
    r = login(tarn, standin, "--no-browser")
    assert r.returncode == 1
    assert r.stderr == (f"error: could not start a login request against {standin.url}: HTTP 404: begin refused\n"
                        "If this server predates device login, use: tarn login --token <token>\n")


def test_the_browser_opens_only_http_addresses_outside_ssh(tarn, standin, opener):
    r = login(tarn, standin, "--no-qr", env=opener.env)
    assert r.returncode == 0, r.stderr
    assert opener.calls() == [f"{standin.url}/device?code=ABCD-EFGH"]

    for extra_args, extra_env, begin in (
            (["--no-browser"], {}, {}),
            (["--no-browser", "--browser"], {}, {}),
            ([], {"SSH_TTY": "x"}, {}),
            ([], {}, {"verification_uri_complete": "file:///etc/passwd"}),
            ([], {}, {"verification_uri_complete": "vscode://open?x"})):
        log_before = opener.calls(wait=0)
        standin.switch(login_begin=begin)
        r = login(tarn, standin, "--no-qr", *extra_args, env={**opener.env, **extra_env})
        assert r.returncode == 0, r.stderr
        time.sleep(0.3)
        assert opener.calls(wait=0) == log_before, (extra_args, extra_env, begin)
        # Every address is still printed.
        assert f"    {begin.get('verification_uri_complete', standin.url + '/device?code=ABCD-EFGH')}\n" in r.stdout

    # --browser opens even over SSH.
    standin.switch(login_begin={})
    before = len(opener.calls(wait=0))
    r = login(tarn, standin, "--no-qr", "--browser", env={**opener.env, "SSH_TTY": "x"})
    assert r.returncode == 0
    assert wait_for(lambda: len(opener.calls(wait=0)) > before), opener.calls(wait=0)
    assert opener.calls(wait=0)[before:] == [f"{standin.url}/device?code=ABCD-EFGH"]


def test_qr_code_only_on_request_when_output_is_redirected(tarn, standin):
    plain = login(tarn, standin, "--no-browser")
    assert plain.returncode == 0
    assert "▀" not in plain.stdout and "Or scan with your phone" not in plain.stdout

    r = login(tarn, standin, "--no-browser", "--qr")
    assert r.returncode == 0
    picture = r.stdout.split("\nOr scan with your phone:\n\n", 1)[1].split("\n\nWaiting for approval", 1)[0]
    lines = picture.rstrip("\n").split("\n")
    width = len(lines[0].split("▀")) - 1
    assert width >= 29 and all(line.endswith("\x1b[0m") for line in lines)
    assert all(len(line.split("▀")) - 1 == width for line in lines)
    assert len(lines) == (width + 1) // 2
    assert "\x1b[30;40m▀" in picture and "\x1b[97;107m▀" in picture

    assert "▀" not in login(tarn, standin, "--no-browser", "--qr", "--no-qr").stdout


def test_help_words_print_the_usage_and_send_nothing(tarn, standin):
    for args in (["help"], ["x", "--help"], ["-h"]):
        r = tarn.run("login", standin.url, *args)
        assert r.returncode == 0 and r.stderr == ""
    r = tarn.run("login", standin.url, "help")
    assert r.stdout.startswith("tarn login — connect this machine to a Vexil workspace\n\nUSAGE:\n")
    assert "--server URL     server to log in to (default: https://vexil.dev;\n" in r.stdout
    assert standin.journal() == []


def test_token_login_stores_only_the_token_and_warns_about_a_rescoped_home(tarn, standin):
    with open(os.path.join(tarn.home, ".env"), "w") as f:
        f.write("KEEP=1\nVEXIL_WORKSPACE=ws-old\n")
    token = unsigned_jwt(sub="user-9", workspace="ws-new")
    r = tarn.run("login", "--token", token, "--server", standin.url + "/")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ("[tarn] ⚠ this home was serving workspace ws-old, and no --workspace was given, so this login "
                        "is scoping it to ws-new instead.\n"
                        "[tarn]   a daemon serving ws-old will REJECT the new credential as wrongly scoped.\n"
                        "[tarn]   if you meant to keep it: tarn login --workspace ws-old\n")
    assert "  User: user-9\n  Workspace: ws-new\n" in r.stdout and "Machine:" not in r.stdout
    creds = json.load(open(os.path.join(tarn.home, "credentials.json")))
    assert creds == {"server": standin.url, "token": token}
    assert open(os.path.join(tarn.home, ".env")).read() == (
        f"KEEP=1\nVEXIL_SERVER_URL={standin.url}\nVEXIL_TOKEN={token}\nVEXIL_WORKSPACE=ws-new\n")
    assert requests(standin, "/auth/device/begin") == []

    # A workspace the token cannot reach is refused, naming the ones it can; nothing changes.
    r = tarn.run("login", "--token", token, "--server", standin.url, "--workspace", "ws-9")
    assert r.returncode == 1
    assert r.stderr == ("error: this token has no access to workspace ws-9.\nIt can reach: ws-1\n"
                        "Re-run with one of those, or without --workspace.\n")
    assert json.load(open(os.path.join(tarn.home, "credentials.json")))["token"] == token


def test_whoami_user_and_the_json_report(tarn, standin):
    token = unsigned_jwt(sub="user-1", typ="session", exp=4102444800)
    assert tarn.run("login", "--token", token, "--server", standin.url).returncode == 0
    r = tarn.run("whoami", "--json")
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert list(report) == ["user_id", "server", "session", "workspaces", "note"]
    assert report["user_id"] == "user-1" and report["server"] == standin.url
    assert report["session"] == {"typ": "session", "exp": 4102444800, "expired": False}
    assert report["workspaces"] == [{"workspace_id": "ws-1", "name": "Lab One", "role": "owner"}]
    assert r.stdout.startswith('{\n  "user_id": "user-1",\n')

    text = tarn.run("whoami").stdout
    assert text.startswith("User:       user-1\nServer:     ")
    assert "Session:    session (expires 2100-01-01T00:00:00Z)\nWorkspaces: 1\n  ws-1  Lab One\n" in text
    for args in (["user"], ["user", "whoami"], ["user", "show"]):
        assert tarn.run(*args).stdout == text, args
    r = tarn.run("user", "list")
    assert (r.returncode, r.stderr) == (1, "error: usage: tarn user <show> (got 'list'); configure with "
                                           "`login`/`logout`\n")
    assert tarn.run("user", "help").stdout.startswith("tarn user — show the logged-in identity\n")

    # A listing that fails leaves the report standing, with no workspaces.
    standin.switch(workspaces_status=500)
    r = tarn.run("whoami")
    assert r.returncode == 0 and "Workspaces: 0\n" in r.stdout

    assert tarn.run("login", "--token", "opaque-token", "--server", standin.url).returncode == 0
    r = tarn.run("whoami")
    assert r.stdout.startswith("User:       (unknown — session token is not a JWT)\n")
    assert "Session:    unknown (token is not a JWT)\n" in r.stdout


def test_whoami_needs_a_login(tarn):
    r = tarn.run("whoami")
    assert (r.returncode, r.stderr) == (1, "error: not logged in — run `tarn login` first\n")


@pytest.mark.parametrize("mode,code,stdout_has,error", [
    ("complete", 0, "\ndeleted — every data class completed.\n", None),
    ("incomplete", 1, "  files          pending  (12 removed, coverage: primary)\n                 ↳ backups",
     "deleted, but this could NOT be confirmed erased: files. See the per-class report above."),
    ("missing", 1, "", "the server returned no wipe report — cannot confirm what was deleted"),
    ("step_up", 1, "", "to delete your account you must have signed in recently (a passkey tap in the last 10 "
                       "minutes).\nRun `tarn login` and try again. — HTTP 403: step_up_required: Confirm it's you"),
])
def test_account_delete_checks_the_wipe_report(tarn, standin, mode, code, stdout_has, error):
    assert tarn.run("login", "--token", unsigned_jwt(), "--server", standin.url).returncode == 0
    standin.switch(account_delete=mode)
    r = tarn.run("account", "delete", "--confirm", "x@y", "--confirm", " a@b ")
    assert r.returncode == code, r.stderr
    assert stdout_has in r.stdout
    assert r.stderr == ("" if error is None else "error: " + error + "\n")
    sent = requests(standin, "/auth/account/delete")
    assert [json.loads(e["text"]) for e in sent] == [{"confirm": "a@b"}]


def test_account_delete_refuses_locally(tarn, standin):
    assert tarn.run("login", "--token", unsigned_jwt(), "--server", standin.url).returncode == 0
    for args in (["delete"], ["destroy", "--confirm", "   "]):
        r = tarn.run("account", *args)
        assert r.returncode == 1
        assert r.stderr.startswith("error: this permanently deletes your account and EVERY workspace you own")
        assert r.stderr.endswith("\nRe-run with:  tarn account delete --confirm <your-email-address>\n")
    for args, got in (([], ""), (["remove"], "remove")):
        r = tarn.run("account", *args)
        assert r.stderr == f"error: usage: tarn account delete --confirm <your-email> (got '{got}')\n"
    assert requests(standin, "/auth/account/delete") == []

    # --json prints the answer and still fails on an incomplete wipe.
    standin.switch(account_delete="incomplete")
    r = tarn.run("account", "delete", "--confirm", "a@b", "--json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["report"]["complete"] is False
