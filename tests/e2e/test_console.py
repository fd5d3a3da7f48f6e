"""The interactive console from a second state directory (machine-id m-2): a new session through a
pipe against a daemon with a fake agent, an attach that finds the session's machine itself, the
resume menu, a reply baseline taken from the log's newest row, and the terminal's mode put back in
a pseudo-terminal after Ctrl-D and after SIGTERM."""

import json
import os
import pty
import re
import select
import signal
import subprocess
import time

from conftest import TARN
from test_daemon import device_pubkey_hex
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import send_started
from test_session_list import client, fakes, service_posts  # noqa: F401 (fixtures)
from test_session_verbs import give_device_key, ok, put_log, row


def as_m2(client):  # noqa: F811
    with open(os.path.join(client.home, "machine-id"), "w") as f:
        f.write("m-2\n")


def agent_row(text):
    return {"id": f"r-{text}", "createdAt": 1, "content": {"role": "agent", "content": {"type": "output", "data": {
        "message": {"role": "assistant", "content": [{"type": "text", "text": text}]}}}}}


def exiting(sid):
    return f"\nexiting — session {sid} left running (resume: `tarn session send {sid} <msg>`).\n"


def test_without_a_login_or_a_reference_nothing_runs(tarn):
    for args, text in [([], "error: not logged in — run `tarn login` first\n"),
                       (["start", "-d", "."], "error: not logged in — run `tarn login` first\n"),
                       (["session", "attach"], "error: usage: tarn session attach <session-id|handle>\n")]:
        r = tarn.run(*args, input="")
        assert (r.returncode, r.stdout, r.stderr) == (1, "", text), args


def test_start_attach_and_menu_against_a_daemon(tarn, standin, daemons, tmp_path, client, fakes):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home), give_device_key(client.home)])
    as_m2(client)

    r = client.run("start", "--new", input="hello\n", timeout=120)
    assert r.returncode == 0, r.stderr
    m = re.match(r"tarn interactive — session (\S+) \(claude\) in tarnkit-machine-m-1's home directory\n", r.stdout)
    assert m, r.stdout
    sid = m.group(1)
    assert r.stdout == (m.group(0) + "Type a message and press Enter; Ctrl-D to exit (session stays resumable).\n"
                        "\n> echo: hello\n\n> " + exiting(sid)), r.stdout
    [(_, spawned)] = [(p["path"], p["text"]) for p in service_posts(standin) if p["path"].endswith("/spawnSession")]
    assert json.loads(spawned) == [{"agent": "claude"}]

    # The resume menu lists the machine's session; "+1" picks it, and the end of input leaves it.
    r = client.run("start", input="+1\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Existing sessions on tarnkit-machine-m-1:\n  1) "), r.stdout
    assert f"  n) start a new session\nResume which? [n]: resuming session {sid}\n" in r.stdout
    assert r.stdout.endswith(exiting(sid))

    # With a second machine the attach still needs no machine named: the session's host is found.
    fakes("b", rows=json.dumps([row("b-1")]))
    r = client.run("start", input="")
    assert (r.returncode, r.stderr.strip()) == (1, "error: multiple machines — specify -m <machine>"), r.stderr
    r = client.run("session", "attach", sid[:8], input="")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"attaching to {sid} on tarnkit-machine-m-1\nresuming session {sid}\n"), r.stdout
    assert r.stdout.endswith(exiting(sid))


def test_the_reply_baseline_is_the_newest_row_of_a_long_log(standin, client, fakes):  # noqa: F811
    fakes("b", rows=json.dumps([row("s1")]), script={
        "sessionRPC:sendMessage": [ok({"id": "x", "seq": 6001, "delivered": True, "midTurn": False})]})
    put_log(standin, "chat-s1", [{"body": json.dumps(agent_row(f"old answer {i}"))} for i in range(6000)])
    p = subprocess.Popen([TARN, "session", "attach", "s1"], env=client.env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        p.stdin.write("hi\n")
        p.stdin.flush()
        assert wait_for(lambda: any(x["path"].endswith("/sessionRPC") for x in service_posts(standin)), limit=60)
        put_log(standin, "chat-s1", [{"body": json.dumps(agent_row("fresh answer"))}])
        p.stdin.close()
        p.stdin = None
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode == 0, err
    assert "old answer" not in out, out[:400]
    assert "\n> fresh answer\n\n> " in out, out


def pty_console(client):  # noqa: F811
    master, slave = pty.openpty()
    p = subprocess.Popen([TARN, "start", "--new"], env=client.env, stdin=slave, stdout=slave, stderr=slave)
    return p, master, slave


def screen_until(master, text, limit=30):
    seen = b""
    end = time.time() + limit
    while text.encode() not in seen and time.time() < end:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
    return seen.decode(errors="replace")


def stty(slave):
    return subprocess.run(["stty", "-a"], stdin=slave, capture_output=True, text=True).stdout


def test_a_terminal_is_raw_while_typing_and_restored_after_ctrl_d_and_sigterm(client, fakes):  # noqa: F811
    as_m2(client)
    fakes("b", rows="[]", script={"spawnSession": [ok({"sessionId": "s9"})]})
    for ending in ("ctrl-d", "sigterm"):
        p, master, slave = pty_console(client)
        try:
            screen = screen_until(master, "\x1b[?2004h")
            assert "\x1b[?2004h" in screen, screen
            mode = stty(slave)
            assert re.search(r"-icanon\b", mode) and re.search(r"-echo\b", mode), mode
            if ending == "ctrl-d":
                os.write(master, b"\x04")
                screen += screen_until(master, "left running")
                assert p.wait(timeout=30) == 0
                assert "exiting — session s9 left running" in screen, screen
            else:
                p.send_signal(signal.SIGTERM)
                assert p.wait(timeout=30) == -signal.SIGTERM
            mode = stty(slave)
            assert re.search(r"(?<!-)\bicanon\b", mode) and re.search(r"(?<!-)\becho\b", mode), (ending, mode)
        finally:
            p.kill()
            p.wait()
            os.close(master)
            os.close(slave)
