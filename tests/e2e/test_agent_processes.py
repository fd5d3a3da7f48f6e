"""Agents and what they start end when they should: the daemon's stop drains every resident agent and
its children and exits cleanly, whether it is asked, sent SIGTERM itself or through its supervisor,
and what a daemon killed outright left behind is ended by the next start; an agent that dies takes
its process group with it and the session settles; a left-over agent's group member that ignores
SIGTERM does not outlive its replacement; an endless stderr line does not grow the daemon."""

import json
import os
import signal
import time

import pytest

from test_daemon import write_credentials, jwt, device_pubkey_hex
from test_machine import connected, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import FAKE, lifecycle_states, new_session, rpc
from test_supervisor import Box, alive, parent_of, wait_until

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SEGV")


def journal(fake_dir, sid):
    path = fake_dir / f"{sid}.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def starts(fake_dir, sid):
    return [e for e in journal(fake_dir, sid) if e.get("event") == "start"]


def answered(standin, sid, n=1):
    """The session went running and back to idle n times."""
    states = lifecycle_states(standin, sid)
    while states and states[0] != "running":
        states.pop(0)
    return sum(1 for a, b in zip(states, states[1:]) if a == "running" and b == "idle") >= n


def group_members(pgid):
    """(pid, state) of every process in the group, zombies included."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].decode().split()
        except OSError:
            continue
        if int(fields[2]) == pgid:
            out.append((int(name), fields[0]))
    return out


def live_members(pgid):
    """The group's members that have not exited. (A zombie left to an init that does not reap is
    not this program's to reap; zombies of the daemon's own are checked apart.)"""
    return [p for p, state in group_members(pgid) if state not in ("Z", "X")]


def stamps(home):
    d = os.path.join(home, "procowner")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def kill_groups(pgids):
    for g in pgids:
        try:
            os.killpg(g, signal.SIGKILL)
        except OSError:
            pass


def sanitizer_reports(text):
    return [line for line in text.splitlines() if any(m in line for m in SANITIZER_MARKS)]


def started(tarn, standin, daemons, tmp_path, child="sleep", **env):  # noqa: F811
    """A logged-in daemon whose fake agents each start a child of the given kind."""
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "user-1", "workspace": "ws-1"}))
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir(exist_ok=True)
    d = daemons({"TARNKIT_AGENT_COMMAND": FAKE, "FAKE_CLAUDE_DIR": str(fake_dir), "FAKE_CLAUDE_CHILD": child, **env})
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    assert wait_for(lambda: os.path.exists(os.path.join(tarn.home, "device-identity.key")))
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home)])
    return d, fake_dir


def agents_answered(standin, tmp_path, fake_dir, n, log):
    """n new sessions whose agents have each answered one message: their journalled starts."""
    sids = []
    for i in range(n):
        sid, _ = new_session(standin, tmp_path, name=f"p{i}")
        assert rpc(standin, sid, "sendMessage", {"content": "hello"}).get("ok") is True
        sids.append(sid)
    for sid in sids:
        assert wait_for(lambda: answered(standin, sid) and starts(fake_dir, sid), 120), log.lines()
    return [starts(fake_dir, sid)[0] for sid in sids]


def test_a_stopped_daemon_drains_its_agents_and_their_children(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    groups = []
    try:
        groups = [a["pgid"] for a in agents_answered(standin, tmp_path, fake_dir, 3, d)]
        rc = d.stop(timeout=60)
        log = "\n".join(d.lines())
        assert rc == 0, log
        assert not sanitizer_reports(log), log
        # (A session whose idle write is still on its way counts as mid-turn: no count is asserted.)
        assert "[tarnkit:shutdown] releasing 3 resident agent(s) before exit (" in log, log
        assert "[tarnkit:shutdown] released 3/3 agent(s)" in log, log
        for g in groups:
            assert live_members(g) == [], (g, group_members(g))
        assert stamps(tarn.home) == []
    finally:
        kill_groups(groups)


def zombies_of(pid):
    return [p for p, state in proc_rows() if state == "Z" and parent_of(p) == pid]


def proc_rows():
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat", "rb") as f:
                    yield int(name), f.read().rsplit(b")", 1)[1].decode().split()[0]
            except OSError:
                pass


CRASHES = int(os.environ.get("TARN_TEST_CRASHES", "50"))


def test_an_agent_killed_after_its_turn_takes_its_group_and_the_session_settles(tarn, standin, daemons,
                                                                                 tmp_path):  # noqa: F811
    # The child holds the agent's stdout: only the reap of the group ends the session's output.
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    groups = []
    settled = []
    try:
        for n in range(1, CRASHES + 1):
            assert rpc(standin, sid, "sendMessage", {"content": f"turn {n}"}).get("ok") is True
            assert wait_for(lambda: answered(standin, sid, n) and len(starts(fake_dir, sid)) == n), d.lines()
            agent = starts(fake_dir, sid)[-1]
            groups.append(agent["pgid"])
            assert alive(agent["child"])
            before = len(lifecycle_states(standin, sid))
            killed = time.time()
            os.kill(agent["pid"], signal.SIGKILL)
            # Gone within the reap's own limits: the group, the stamp, and the session's output.
            assert wait_for(lambda: live_members(agent["pgid"]) == [], 120), group_members(agent["pgid"])
            assert wait_for(lambda: not any(f.startswith(f"{agent['pgid']}.") for f in stamps(tarn.home)), 120)
            assert wait_for(lambda: d.lines().count(f"[tarnkit:procowner] exit: reaped owner={sid} "
                                                    f"pgid={agent['pgid']} pids=[{agent['child']}]: its owning "
                                                    "session was torn down") == 1, 120), d.lines()
            # The agent itself is waited for by its session's own watch, which a loaded machine can
            # run a moment after the group's reap: none may be left for long.
            assert wait_for(lambda: zombies_of(d.proc.pid) == [], 120), zombies_of(d.proc.pid)
            # The end of the agent's output settles the session, though the child held that output.
            assert wait_for(lambda: "idle" in lifecycle_states(standin, sid)[before:], 120), d.lines()
            settled.append(time.time() - killed)
        assert stamps(tarn.home) == []
        assert not sanitizer_reports("\n".join(d.lines()))
        print(f"settled after a crash within {max(settled):.2f}s at most")
    finally:
        kill_groups(groups)


def test_a_left_over_agents_member_that_ignores_sigterm_goes_before_the_new_agent_starts(
        tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, child="stubborn")
    sid, _ = new_session(standin, tmp_path)
    groups = []
    try:
        # The agent takes no more input but lives on: the next send has to stop it first.
        assert rpc(standin, sid, "sendMessage", {"content": "CLOSEIN"}).get("ok") is True
        assert wait_for(lambda: any(e.get("event") == "closein" for e in journal(fake_dir, sid))), d.lines()
        old = starts(fake_dir, sid)[0]
        groups.append(old["pgid"])
        rpc(standin, sid, "sendMessage", {"content": "again"})
        assert wait_for(lambda: len(starts(fake_dir, sid)) >= 2, 120), d.lines()
        new = starts(fake_dir, sid)[1]
        groups.append(new["pgid"])
        assert not alive(old["child"]), d.lines()
        assert live_members(old["pgid"]) == []
        assert sorted(live_members(new["pgid"])) == sorted([new["pid"], new["child"]])
    finally:
        kill_groups(groups)


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status", "rb") as f:
        for line in f:
            if line.startswith(b"VmRSS:"):
                return int(line.split()[1])
    return 0


def test_an_endless_stderr_line_is_cut_and_does_not_grow_the_daemon(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path, child="")
    sid, _ = new_session(standin, tmp_path)
    assert rpc(standin, sid, "sendMessage", {"content": "hello"}).get("ok") is True
    assert wait_for(lambda: answered(standin, sid, 1)), d.lines()
    base = vm_rss_kb(d.pid)
    peak = base
    assert rpc(standin, sid, "sendMessage", {"content": "BIGERR 300"}).get("ok") is True

    def done():
        nonlocal peak
        peak = max(peak, vm_rss_kb(d.pid))
        return answered(standin, sid, 2)

    assert wait_for(done, 120), d.lines()
    note = f"[tarnkit:agent:{sid}] stderr line longer than 65536 bytes cut; its rest is skipped"
    lines = d.lines()
    assert lines.count(note) == 1, [line[:120] for line in lines if sid in line]
    print(f"VmRSS rose {(peak - base) / 1024:.1f} MiB over a 300 MiB line")
    assert peak - base < 100 * 1024, (base, peak)


class SupervisedLog:
    """The supervised daemon's log, from line `start` on."""

    def __init__(self, box, start=0):
        self.box = box
        self.start = start

    def lines(self):
        return self.box.log().splitlines()[self.start:]


def supervised(tarn, standin, tmp_path, child="sleep"):
    """A logged-in daemon started by `tarn daemon start` (so under its supervisor) whose fake agents
    each start a child of the given kind: the box, its log and the agents' journal folder."""
    box = Box(tarn, tmp_path)
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir()
    box.env.update({"TARNKIT_MACHINE_ID": "m-1", "TARNKIT_AGENT_COMMAND": FAKE,
                    "FAKE_CLAUDE_DIR": str(fake_dir), "FAKE_CLAUDE_CHILD": child})
    write_credentials(tarn.home, server=standin.url, token=jwt({"sub": "user-1", "workspace": "ws-1"}))
    r = box.run("daemon", "start")
    assert r.returncode == 0, r.stderr
    log = SupervisedLog(box)
    assert wait_for(lambda: connected(log, "ws-1"), 120), log.lines()
    assert wait_for(lambda: os.path.exists(os.path.join(tarn.home, "device-identity.key")))
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home)])
    return box, log, fake_dir


def every_agent_group(fake_dir):
    return [e["pgid"] for path in fake_dir.glob("*.jsonl") for e in journal(fake_dir, path.stem)
            if e.get("event") == "start"]


def test_daemon_stop_of_a_supervised_daemon_leaves_no_agent_or_child(tarn, standin, tmp_path):
    box, log, fake_dir = supervised(tarn, standin, tmp_path)
    groups = []
    try:
        daemon = box.pid_in("daemon.pid")
        agents = agents_answered(standin, tmp_path, fake_dir, 10, log)
        groups = [a["pgid"] for a in agents]

        r = box.run("daemon", "stop")
        assert r.returncode == 0, r.stderr
        assert wait_until(lambda: not alive(daemon), 120)
        text = box.log()
        assert not sanitizer_reports(text), text
        assert "[tarnkit:shutdown] released 10/10 agent(s)" in text, text
        for a in agents:
            assert not alive(a["pid"]) and not alive(a["child"]), a
            assert live_members(a["pgid"]) == []
        assert stamps(tarn.home) == []
    finally:
        kill_groups(groups)
        box.cleanup()


def agents_mid_turn(standin, tmp_path, fake_dir, log, texts):
    """One new session per text, sent that text and still in its turn: their agents' journalled starts."""
    sids = []
    for i, text in enumerate(texts):
        sid, _ = new_session(standin, tmp_path, name=f"held{i}")
        assert rpc(standin, sid, "sendMessage", {"content": text}).get("ok") is True
        sids.append(sid)

    def holding(sid):
        fed = any(e.get("event") == "stdin" and "HOLD" in e.get("line", "") for e in journal(fake_dir, sid))
        return fed and lifecycle_states(standin, sid)[-1:] == ["running"]

    for sid in sids:
        assert wait_for(lambda: holding(sid), 120), log.lines()
    return [dict(starts(fake_dir, sid)[0], sid=sid) for sid in sids]


def gone(agents, home):
    """No agent of these, no child of theirs, and no stamp of their groups is left."""
    left = [f for f in stamps(home) if f.split(".")[0] in {str(a["pgid"]) for a in agents}]
    return not left and not any(alive(a["pid"]) or alive(a["child"]) or live_members(a["pgid"]) for a in agents)


STOPS = ["TERM to the supervisor", "TERM to the daemon", "KILL to both, then a start"]


@pytest.mark.parametrize("how", STOPS)
def test_however_the_daemon_is_stopped_no_agent_child_or_stamp_outlives_it(tarn, standin, tmp_path, how):
    # Children that ignore SIGTERM; one agent ends when its input does, the other lingers on after it.
    box, log, fake_dir = supervised(tarn, standin, tmp_path, child="stubborn")
    try:
        sup, daemon = box.pid_in("supervisor.pid"), box.pid_in("daemon.pid")
        agents = agents_mid_turn(standin, tmp_path, fake_dir, log, ["HOLD", "HOLD LINGER"])
        if how == "KILL to both, then a start":
            os.kill(sup, signal.SIGKILL)
            os.kill(daemon, signal.SIGKILL)
            assert wait_until(lambda: not alive(sup) and not alive(daemon))
            # Nothing ended what the daemon held: the lingering agent, both children, both stamps.
            time.sleep(1)
            assert alive(agents[1]["pid"]) and all(alive(a["child"]) for a in agents), agents
            assert len([f for f in stamps(tarn.home) if int(f.split(".")[0]) in {a["pgid"] for a in agents}]) == 2
            after = SupervisedLog(box, len(log.lines()))
            r = box.run("daemon", "start")
            assert r.returncode == 0, r.stderr
            assert wait_for(lambda: connected(after, "ws-1"), 120), after.lines()
            assert wait_until(lambda: gone(agents, tarn.home)), (agents, stamps(tarn.home), after.lines())
            for a in agents:
                assert f"[tarnkit:procowner] start: reaped owner={a['sid']} pgid={a['pgid']} pids=[" in box.log()
            text = "\n".join(after.lines())
        else:
            signalled = time.time()
            os.kill(sup if how == "TERM to the supervisor" else daemon, signal.SIGTERM)
            assert wait_until(lambda: gone(agents, tarn.home), 120), (agents, stamps(tarn.home), log.lines())
            assert wait_until(lambda: not alive(daemon) and not alive(sup), 120), log.lines()
            print(f"both gone {time.time() - signalled:.1f}s after the signal")
            text = box.log()
            # The daemon ended on its own within the supervisor's grace: never asked twice, never killed.
            assert "did not exit within" not in text and "killing it outright" not in text, text
            assert "[tarnkit:shutdown] releasing 2 resident agent(s) before exit (2 mid-turn)" in text, text
            assert "[tarnkit:shutdown] released 2/2 agent(s)" in text, text
            assert stamps(tarn.home) == []
            # A stop, not a crash: nothing is started again, and the pid files are gone.
            assert "restarting in" not in text, text
            assert box.pid_in("supervisor.pid") is None and box.pid_in("daemon.pid") is None
        assert not sanitizer_reports(text), text
    finally:
        box.run("daemon", "stop")
        kill_groups(every_agent_group(fake_dir))
        box.cleanup()
