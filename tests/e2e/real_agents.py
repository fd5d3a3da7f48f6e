"""What the tests with the real agents share: finding an agent as a user's setting or PATH would (else
where scripts/setup installs it, and a clear failure when it is not there), the model-API stand-in on
an address of its own, reading a session's replies and what `tarn session info` says of it, and daemons
that run as an ordinary account (Claude refuses the mode a session needs as root)."""

import itertools
import json
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import SLOW_START
from harness import StandinProcess
from test_daemon import TARN, Daemon
from test_machine import wait_for
from test_pi import agent_rows, patches, settle
from test_send import chat_rows, rpc

AGENTS = os.environ.get("TARN_AGENTS_DIR", "/opt/tarn-agents")


def real_agent(setting, program):
    """The agent a user would run: the setting's value, else `program` on PATH, else scripts/setup's."""
    for candidate in (os.environ.get(setting), shutil.which(program),
                      os.path.join(AGENTS, "node_modules", ".bin", program)):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    pytest.fail(f"the real {program} is not installed: run scripts/setup, which installs the agents the tests drive")


@pytest.fixture
def modelapi():
    s = StandinProcess(args=("--routes", "modelapi"))
    yield s
    s.stop()


def model_calls(modelapi, path="/v1/messages"):
    return [e for e in modelapi.journal() if e.get("path") == path]


def texts(standin, sid):
    return [b["text"] for r in agent_rows(standin, sid) for b in r["message"]["content"] if b.get("type") == "text"]


def send(standin, sid, content):
    reply = rpc(standin, sid, "sendMessage", {"content": content})
    assert reply.get("ok") is True and reply["result"]["delivered"] is True, reply


def agent_pid(tarn, sid):
    """The pid of the session's agent, from the daemon's record of the agents it spawned."""
    try:
        with open(os.path.join(tarn.home, "agent-claims", f"{sid}.json")) as f:
            return json.load(f)["pid"]
    except (OSError, ValueError, KeyError):
        return None


def alive(pid):
    """True while the process runs: one that has exited but is not yet reaped (its parent gone, a slow
    init) is a zombie, and no longer counts."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rpartition(b")")[2].decode().split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def info(client, sid):
    """What `tarn session info --json` reports of the session, asked from the client's state directory."""
    r = client.run("session", "info", sid, "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def info_says_idle(client, sid):
    """Asserts that `tarn session info` shows the session idle: no turn running, its agent waiting."""
    report = info(client, sid)
    assert (report["lifecycleState"], report["thinking"], report["agentStatus"]["word"]) == ("idle", False, "idle"), \
        report


# What a daemon run as its own account keeps of the test's environment: the search path, the locale
# and the sanitizers' options. All else it needs is given by name (HOME, TARN_HOME, the stand-ins'
# addresses, the agent settings), so nothing else of the tester's, IS_SANDBOX among it, reaches the
# daemon or its agents.
CARRIED = ("PATH", "LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
SETPRIV = shutil.which("setpriv") or "/usr/bin/setpriv"
_numbers = itertools.count()


class Account:
    """Whom a test's daemon runs as: a throwaway account when the tests run as root, else the one
    running them (uid None). `folder` holds what the daemon and its agents use."""

    def __init__(self, folder, name=None):
        self.folder = pathlib.Path(folder)
        self.name = name or pwd.getpwuid(os.geteuid()).pw_name
        entry = pwd.getpwnam(name) if name else None
        self.uid, self.gid = (entry.pw_uid, entry.pw_gid) if entry else (None, None)

    def give(self, *paths):
        """Makes `paths`, and all beneath them, the account's, as if it had made them itself."""
        if self.uid is None:
            return
        for top in paths:
            for here, dirs, files in os.walk(top):
                for p in [here, *(os.path.join(here, n) for n in dirs + files)]:
                    os.lchown(p, self.uid, self.gid)

    def command(self, argv):
        """`argv` run as the account. setpriv execs it in place (runuser would stay as its parent), so the
        process started is the one a test kills."""
        if self.uid is None:
            return list(argv)
        return [SETPRIV, f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups", "--", *argv]

    def can_run(self, path):
        """True when the account may execute `path` (every folder on its way open to it)."""
        return subprocess.run(self.command(["test", "-x", path]), env={"PATH": "/usr/bin:/bin"}).returncode == 0

    def processes(self):
        """The processes running as the account: all this test's, as the account is. Only those of this
        pid namespace: a throwaway host of another test (its own namespace and its own accounts) may
        hand the same uid to an account of its own."""
        own = os.readlink("/proc/self/ns/pid")
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/status", "rb") as f:
                    uid = next(ln.split()[1] for ln in f if ln.startswith(b"Uid:"))
                if os.readlink(f"/proc/{entry}/ns/pid") != own:
                    continue
            except (OSError, StopIteration):
                continue
            if int(uid) == self.uid:
                out.append(int(entry))
        return out

    def end_processes(self):
        """Kills what still runs as the account and waits for it to be gone; returns what outlived the wait."""
        deadline = time.time() + SLOW_START
        while (left := self.processes()) and time.time() < deadline:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        return left


@pytest.fixture
def agent_account(tmp_path_factory):
    """As root (CI), an account made for the test, with a folder and home of its own; after the test,
    failed or not, its processes are ended and it is removed with everything in its folder. As an
    ordinary user, that user, with a temporary folder."""
    if os.geteuid() != 0:
        yield Account(tmp_path_factory.mktemp("agent"))
        return
    name = f"tarn-agent-{os.getpid()}-{next(_numbers)}"
    # In the shared temporary folder: pytest's own is closed to every account but root.
    folder = tempfile.mkdtemp(prefix=f"{name}-", dir=tempfile.gettempdir())
    home = os.path.join(folder, "account")
    made = subprocess.run(["useradd", "--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin",
                           "--user-group", name], capture_output=True, text=True)
    if made.returncode != 0:
        shutil.rmtree(folder, ignore_errors=True)
        pytest.fail(f"useradd {name}: {made.stderr.strip()}")
    account = Account(folder, name)
    try:
        os.mkdir(home)
        account.give(folder)
        yield account
    finally:
        left = account.end_processes()
        removed = subprocess.run(["userdel", name], capture_output=True, text=True)
        shutil.rmtree(folder, ignore_errors=True)
        assert not left, f"processes of {name} outlived the test: {left}"
        assert removed.returncode == 0, f"userdel {name}: {removed.stderr.strip()}"


@pytest.fixture
def account_daemons(tarn, agent_account):
    """Like test_machine's `daemons`, for daemons that run as `agent_account` with only the environment
    named: the tarn fixture's settings, CARRIED, the account's names and each start's `env`. The tarn
    fixture's state directory must be in the account's folder."""
    started = []
    binary = os.path.abspath(TARN)
    if not agent_account.can_run(binary):
        # A checkout in a folder closed to other accounts (root's home, say): the account runs a copy.
        shutil.copy2(binary, agent_account.folder / "tarn")
        binary = str(agent_account.folder / "tarn")
        agent_account.give(binary)

    def start(env=None):
        for k, v in (env or {}).items():
            if k.startswith("TARNKIT_") and k.endswith("_COMMAND") and not agent_account.can_run(v):
                pytest.fail(f"{k}: the account {agent_account.name} cannot run {v}; the folders on its way must be "
                            "open to every account, as scripts/setup leaves its own")
        name = f"d{len(started)}"
        user_home = agent_account.folder / f"{name}-user"
        user_home.mkdir(exist_ok=True)
        agent_account.give(tarn.home, user_home)
        e = {k: None for k in tarn.env if k not in CARRIED and not k.startswith("TARN_")}
        e.update(USER=agent_account.name, LOGNAME=agent_account.name, TARNKIT_MACHINE_ID="m-1")
        e.update(env or {})
        argv = agent_account.command([binary, "__daemon_serve"])
        # In its own folder, as the test's may be closed to it.
        d = Daemon(tarn, agent_account.folder, env=e, name=name, binary=argv[0], args=argv[1:],
                   preexec_fn=lambda: os.chdir(agent_account.folder))
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


def restarter(start):
    """Starts a daemon with `start`; answers the restart that kills it outright (-9) and starts the next."""
    running = [start()]

    def restart():
        running[0].proc.kill()
        running[0].proc.wait()
        running[0] = start()
    return restart


def sent(standin, sid, content, local_id):
    """sendMessage under `local_id`: its result."""
    reply = rpc(standin, sid, "sendMessage", {"content": content, "localId": local_id})
    assert reply.get("ok") is True and reply["result"]["delivered"] is True, reply
    return reply["result"]


def answered_by(standin, sid):
    """(text, the seq of the message it answers) of each agent row with text."""
    out = []
    for r in chat_rows(standin, sid):
        row = r.get("content") or {}
        data = (row.get("content") or {}).get("data") or {}
        if row.get("role") != "agent" or row["content"].get("type") != "output":
            continue
        for b in (data.get("message") or {}).get("content") or []:
            if isinstance(b, dict) and b.get("type") == "text":
                out.append((b["text"], row.get("answering")))
    return out


def asked_with(modelapi, path, word):
    """The model calls of turns (with tools: not an agent's side requests) whose newest user text, as
    the model stand-in reads it, carries `word`."""
    from routes_modelapi import block_text, last_text
    calls = []
    for e in model_calls(modelapi, path):
        body = json.loads(e.get("text") or "{}")
        if not body.get("tools"):
            continue
        items = body.get("messages") or body.get("input") or []
        users = [i for i in items if isinstance(i, dict) and i.get("role") == "user"]
        if path == "/v1/messages":
            texts_ = [last_text(u.get("content")) for u in users[-1:]]
        else:
            texts_ = [t for t in (block_text(u.get("content")) for u in reversed(users))
                      if t and not t.lstrip().startswith("<")][:1]
        if any(word in t for t in texts_):
            calls.append(e)
    return calls


def each_message_fed_once(standin, modelapi, path, sid, restart, queues):
    """Two messages in quick succession; with an agent that `queues` a message sent mid-turn (it takes
    it only once the running turn has ended) each reply is stamped with the message it answers. Then a
    message whose turn the daemon is killed in: after `restart`, a retry of it and of the first message
    (same localId) is answered as already fed, and the model is not asked again."""
    words = {"L-first": "DELAY 1500 first", "L-second": "second", "L-third": "DELAY 60000 third"}
    first = sent(standin, sid, words["L-first"], "L-first")
    second = sent(standin, sid, words["L-second"], "L-second")
    assert second["midTurn"] is True, second
    settle(standin, sid, 2)

    def stamps():
        return [seq for text, seq in answered_by(standin, sid) if text.startswith("reply to ")]
    assert wait_for(lambda: len(stamps()) >= (2 if queues else 1)), answered_by(standin, sid)
    if queues:
        assert stamps() == [first["seq"], second["seq"]], (first, second, answered_by(standin, sid))

    third = sent(standin, sid, words["L-third"], "L-third")
    assert wait_for(lambda: asked_with(modelapi, path, "third")), model_calls(modelapi, path)[-1:]
    restart()
    for retried, local_id in ((third, "L-third"), (first, "L-first")):
        # Answered as the delivery it repeats, or (within moments of it) as a copy not fed.
        again = rpc(standin, sid, "sendMessage", {"content": words[local_id], "localId": local_id})["result"]
        assert again.get("duplicateOf") == retried["seq"], again
        assert again.get("idempotentReplay") is True or again.get("delivered") is False, again
    # The next message's turn shows the model was asked nothing more of either.
    sent(standin, sid, "after the restart", "L-after")
    assert wait_for(lambda: asked_with(modelapi, path, "after the restart"))
    assert len(asked_with(modelapi, path, "third")) == 1, asked_with(modelapi, path, "third")
    assert len(asked_with(modelapi, path, "first")) == 1, asked_with(modelapi, path, "first")


def lone_surrogates_read(standin, sid):
    """A reply, a tool call and the turn's end that carry a lone UTF-16 surrogate (the model stand-in's
    LONE), which the agent writes back as its escape: each is stored with U+FFFD in its place, each
    turn ends, and the next message is answered."""
    idle_before = patches(standin, sid, "lifecycleState").count("idle")
    send(standin, sid, "LONE")
    assert wait_for(lambda: any(t.startswith("reply to ") and t.endswith(" lone \ufffd half")
                                for t in texts(standin, sid))), (texts(standin, sid), chat_rows(standin, sid)[-3:])
    send(standin, sid, "SHELL lone.txt LONE")
    assert wait_for(lambda: "wrote lone.txt lone \ufffd half" in texts(standin, sid)), texts(standin, sid)
    calls = [b for r in agent_rows(standin, sid) for b in r["message"]["content"] if b.get("type") == "tool_use"]
    assert any("write lone.txt \ufffd" in json.dumps(b.get("input"), ensure_ascii=False) for b in calls), calls
    settle_count = idle_before + 2
    assert wait_for(lambda: patches(standin, sid, "lifecycleState").count("idle") >= settle_count
                    and patches(standin, sid, "lifecycleState")[-1] == "idle"), \
        patches(standin, sid, "lifecycleState")
    send(standin, sid, "after the lone half")
    assert wait_for(lambda: texts(standin, sid)[-1:] and texts(standin, sid)[-1].startswith("reply to ")
                    and "lone" not in texts(standin, sid)[-1]), texts(standin, sid)[-3:]




def queued_message_fed_after_restart(standin, modelapi, path, sid, restart):
    """A streams; B waits behind it, never taken by the agent; the daemon is killed. After the restart
    the session is told B never reached the agent; a message X runs, and B is retried under its localId
    while X's turn runs: B is fed once, after X, and its reply is stored under it."""
    import threading
    from test_ask_user import notices
    sent(standin, sid, "DELAY 6000 alpha", "Q-alpha")
    def bravo():
        try:
            rpc(standin, sid, "sendMessage", {"content": "bravo", "localId": "Q-bravo"})
        except AssertionError:
            pass  # its daemon is killed before it answers
    waiting = threading.Thread(target=bravo, daemon=True)
    waiting.start()
    assert wait_for(lambda: asked_with(modelapi, path, "alpha")), model_calls(modelapi, path)[-1:]
    # B is stored and waits behind A's turn.
    assert wait_for(lambda: any((r.get("content") or {}).get("role") == "user" and r.get("localId") == "Q-bravo"
                                for r in chat_rows(standin, sid))), chat_rows(standin, sid)[-3:]
    restart()
    waiting.join(SLOW_START)
    assert wait_for(lambda: any("never reached the agent" in (text or "") for text, _ in notices(standin, sid)), 120), \
        notices(standin, sid)
    # The cut turn is resumed; then X, and B's retry while X runs.
    assert wait_for(lambda: patches(standin, sid, "lifecycleState")[-1:] == ["idle"], 180), \
        patches(standin, sid, "lifecycleState")
    xray = sent(standin, sid, "DELAY 4000 xray", "Q-xray")["seq"]
    assert wait_for(lambda: asked_with(modelapi, path, "xray")), model_calls(modelapi, path)[-1:]
    again = rpc(standin, sid, "sendMessage", {"content": "bravo", "localId": "Q-bravo"})["result"]
    assert again["delivered"] is True and "idempotentReplay" not in again, again
    assert wait_for(lambda: any(seq == again["seq"] and text.startswith("reply to ")
                                for text, seq in answered_by(standin, sid))), answered_by(standin, sid)
    assert len(asked_with(modelapi, path, "bravo")) == 1, asked_with(modelapi, path, "bravo")
    # X's rows keep X's stamp: B was taken only once X's turn had ended.
    stamped = [seq for text, seq in answered_by(standin, sid) if text.startswith("reply to ")]
    assert stamped[-2:] == [xray, again["seq"]], (xray, again, answered_by(standin, sid))


def pairs_fed_in_order(standin, modelapi, path, sid, queues, times=10):
    """`times` pairs of messages in quick succession, the second sent while the first streams: each
    message reaches the model once and is answered; with an agent that `queues` the second (it takes it
    once the first's turn has ended) every reply is stamped with the message it answers."""
    seqs = []

    def stamps():
        return [seq for text, seq in answered_by(standin, sid) if text.startswith("reply to ")]
    for i in range(times):
        seqs.append(sent(standin, sid, f"DELAY 300 pair{i}a", f"P{i}a")["seq"])
        seqs.append(sent(standin, sid, f"pair{i}b", f"P{i}b")["seq"])
        if queues:
            assert wait_for(lambda: len(stamps()) >= len(seqs)), (seqs, answered_by(standin, sid))
        else:
            assert wait_for(lambda: any(seq >= seqs[-1] for seq in stamps())), (seqs, answered_by(standin, sid))
    if queues:
        assert stamps() == seqs, (seqs, answered_by(standin, sid))
    for i in range(times):
        for half in "ab":
            assert len(asked_with(modelapi, path, f"pair{i}{half}")) == 1, (i, half)


def answered_once_the_agent_takes_it(tarn, standin, modelapi, path, sid):
    """A message is answered `delivered` only once the agent has taken its turn: the agent is held
    still (SIGSTOP on its process group) and a message is sent; the daemon hands it on (its mark
    "writing" in the session's fed-keys) but the send waits. The agent is then killed before it
    could take it: the message goes to a fresh agent, is answered `delivered` from there, reaches
    the model once and has its reply stored under it, and no notice asks the user to send it again."""
    import threading
    from test_ask_user import notices
    sent(standin, sid, "warm up", "H-warm")
    assert wait_for(lambda: any(t.startswith("reply to ") for t in texts(standin, sid))), texts(standin, sid)
    settle(standin, sid, 1)
    pid = agent_pid(tarn, sid)
    assert pid and alive(pid) and os.getpgid(pid) == pid, pid
    marks = pathlib.Path(tarn.home, "sessions", sid, "fed-keys")

    def writing():
        return [ln for ln in (marks.read_text().splitlines() if marks.exists() else []) if ln.startswith("writing ")]
    before = len(writing())
    os.killpg(pid, signal.SIGSTOP)
    try:
        answer = {}
        waiting = threading.Thread(target=lambda: answer.update(
            rpc(standin, sid, "sendMessage", {"content": "held bravo", "localId": "H-bravo"})), daemon=True)
        waiting.start()
        assert wait_for(lambda: len(writing()) > before), writing()
        assert waiting.is_alive() and not answer, answer
    finally:
        os.killpg(pid, signal.SIGKILL)
    waiting.join(SLOW_START)
    result = answer.get("result") or {}
    assert result.get("delivered") is True and "idempotentReplay" not in result, answer
    assert wait_for(lambda: any(seq == result["seq"] and text.startswith("reply to ")
                                for text, seq in answered_by(standin, sid))), answered_by(standin, sid)
    assert len(asked_with(modelapi, path, "held bravo")) == 1, asked_with(modelapi, path, "held bravo")
    assert agent_pid(tarn, sid) != pid
    assert not any("Send again" in (text or "") for text, _ in notices(standin, sid)), notices(standin, sid)
