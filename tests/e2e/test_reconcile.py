"""A daemon killed with -9 and started again on the same state directory serves this machine's sessions
again: a turn cut off mid-work is filed and continued, a stale `running` flag over an answered turn is
settled, a registry that cannot be read is retried while sends wait, archived sessions are adopted
from the server's index, rows of other machines and hostile rows are left alone, and orphaned sandbox
containers are swept."""

import json
import os
import signal
import time
import urllib.error
import urllib.request

import fake_docker
from real_agents import alive
from test_hibernate import has_line, starts
from test_idle_edge import ok, one_turn, started, turns_ended
from test_machine import client_of, daemons, inject, wait_for  # noqa: F401 (daemons is a fixture)
from test_resume import CUT_OFF, FIRST_DRAIN, PASSES, ledger, ledger_path, texts_given, wait_passes
from test_send import FAKE, SERVICE, chat_rows, lifecycle_states, new_session, rpc, stored_doc
from test_spawn import doc_patches

RECONCILED = "[tarnkit:machine] reconciled "


def restart(d, daemons, env):  # noqa: F811
    d.kill()
    return daemons(env)


def env_of(tmp_path, fake_dir, **extra):
    home = tmp_path / "userhome"
    home.mkdir(exist_ok=True)
    return dict({"TARNKIT_AGENT_COMMAND": FAKE, "FAKE_CLAUDE_DIR": str(fake_dir), "HOME": str(home)}, **extra)


def rpc_slow(standin, sid, method, *params, limit=90):
    """sessionRPC through the mesh stand-in, waiting as long as the daemon may hold the call."""
    client = wait_for(lambda: client_of(standin, "ws-1"))
    body = {"service": SERVICE, "method": "sessionRPC", "args": [sid, method, *params], "timeout": limit,
            "client": client, "user": "user-1", "ws": "ws-1"}
    req = urllib.request.Request(standin.url + "/_standin/mesh/call", data=json.dumps(body).encode(), method="POST",
                                 headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=limit + 10) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        return json.loads(e.read())


def listed_ids(standin):
    client = wait_for(lambda: client_of(standin, "ws-1"))
    status, reply = inject(standin, service=SERVICE, method="listSessions", args=[{}], client=client,
                           user="user-1", ws="ws-1")
    assert status == 200 and reply.get("ok") is True, reply
    return [s["sessionId"] for s in reply["result"]["sessions"]]


def doc_opened(standin, name):
    """Whether a daemon dialled or used the document's socket (the close of a killed daemon's socket is no use)."""
    return any(e.get("path") == f"/ws-1/docs/{name}/ws" and e.get("type") != "close" for e in standin.journal())


def line_with(d, prefix):
    return next((line for line in d.lines() if line.startswith(prefix)), None)


def put_doc(standin, name, doc):
    standin._control("PUT", f"/_standin/docs/ws-1/{name}", doc)


def start_daemon(tarn, standin, daemons, tmp_path, env):  # noqa: F811
    """The first daemon, logged in, with the environment every restart repeats."""
    d, _ = started(tarn, standin, daemons, tmp_path, **{k: v for k, v in env.items() if k != "FAKE_CLAUDE_DIR"})
    return d


def answered_session(tarn, standin, daemons, tmp_path, **extra):  # noqa: F811
    """A daemon with one session whose first turn was answered; `extra` joins its environment."""
    fake_dir = tmp_path / "fake"
    env = env_of(tmp_path, fake_dir, **extra)
    d = start_daemon(tarn, standin, daemons, tmp_path, env)
    sid, _ = new_session(standin, tmp_path)
    one_turn(standin, sid, "hello", d=d)
    return d, env, fake_dir, sid


def cut_off_by_a_kill(tarn, standin, daemons, tmp_path, work, **extra):  # noqa: F811
    """A session whose turn `work` was cut off by kill -9 of its daemon, and the daemon started after it."""
    d, env, fake_dir, sid = answered_session(tarn, standin, daemons, tmp_path, **extra)
    assert ok(rpc(standin, sid, "sendMessage", {"content": work}))["delivered"] is True
    # Mid-turn once the agent has the message; a fixed pause could end before it got there.
    assert wait_for(lambda: work in texts_given(fake_dir, sid)), texts_given(fake_dir, sid)
    return restart(d, daemons, env), env, fake_dir, sid


def answered_after(standin, sid, is_it):
    """Whether an agent row follows the first chat row that `is_it` picks."""
    rows = chat_rows(standin, sid)
    at = [i for i, r in enumerate(rows) if is_it(r)]
    return bool(at) and any((r.get("content") or {}).get("role") == "agent" for r in rows[at[0] + 1:])


def test_a_turn_cut_off_by_a_killed_daemon_is_filed_and_continued_after_the_restart(tarn, standin, daemons,
                                                                                    tmp_path):  # noqa: F811
    d2, env, fake_dir, sid = cut_off_by_a_kill(tarn, standin, daemons, tmp_path, "work SLOW 20000")

    assert wait_for(lambda: has_line(d2, RECONCILED), limit=120), d2.lines()
    assert "[tarnkit:machine] reconciling 1 session(s) from tarnkit-sessions (0 adopted from the archived index, 0 "\
           "on other machines)" in d2.lines()
    assert line_with(d2, RECONCILED).startswith(f"{RECONCILED}1 session(s) from tarnkit-sessions in ")
    assert ledger(tarn)[sid]["cause"] == "daemon-stop"
    patches = doc_patches(standin, f"session-{sid}")
    assert any(p.get("interruptedTurn", {}).get("cause") == "daemon-stop" for p in patches if p.get("interruptedTurn"))
    assert {"hibernated": True} in patches

    assert wait_for(lambda: has_line(d2, f"[tarnkit:resume] {sid}: resuming an interrupted turn (DaemonStop)"),
                    limit=60), d2.lines()
    assert wait_for(lambda: has_line(d2, f"[tarnkit:resume] {sid}: continued"), limit=60), d2.lines()
    # The agent journals its start once its interpreter is up, which may be after the daemon's line.
    assert wait_for(lambda: len(starts(fake_dir, sid)) == 2), starts(fake_dir, sid)
    assert "--resume" in starts(fake_dir, sid)[1]["argv"]
    assert wait_for(lambda: lifecycle_states(standin, sid)[-1:] == ["idle"], limit=60)
    assert wait_for(lambda: stored_doc(standin, f"session-{sid}").get("lifecycleState") == "idle", limit=60)
    assert sid in listed_ids(standin)

    reply = ok(rpc(standin, sid, "sendMessage", {"content": "after"}))
    assert reply["delivered"] is True, reply

    after = {"type": "text", "text": "after"}
    assert wait_for(lambda: answered_after(standin, sid, lambda r: (r.get("content") or {}).get("content") == after),
                    limit=120), chat_rows(standin, sid)
    given = texts_given(fake_dir, sid)
    assert given.count("work SLOW 20000") == 1, given
    assert given.count("after") == 1, given
    assert len([t for t in given if t and CUT_OFF in t]) == 1, given
    users = [json.dumps(r["content"]["content"]) for r in chat_rows(standin, sid)
             if (r.get("content") or {}).get("role") == "user"]
    assert len([u for u in users if "work SLOW 20000" in u]) == 1, users
    assert len([u for u in users if "Your previous turn was cut off partway through" in u]) == 1, users
    assert len([u for u in users if '"after"' in u]) == 1, users


def test_a_continued_turn_once_answered_is_not_continued_by_the_next_start(tarn, standin, daemons,
                                                                          tmp_path):  # noqa: F811
    d2, env, fake_dir, sid = cut_off_by_a_kill(tarn, standin, daemons, tmp_path, "work SLOW 8000")
    assert wait_for(lambda: has_line(d2, f"[tarnkit:resume] {sid}: continued"), limit=60), d2.lines()
    assert wait_for(lambda: answered_after(standin, sid, lambda r: CUT_OFF in json.dumps(r)), limit=120), \
        chat_rows(standin, sid)
    # Answered: nothing is owed any more, whatever the daemon goes through next.
    assert wait_for(lambda: sid not in ledger(tarn)), ledger(tarn)
    assert wait_for(lambda: stored_doc(standin, f"session-{sid}").get("lifecycleState") == "idle", limit=120)
    d3 = restart(d2, daemons, env)
    assert wait_for(lambda: has_line(d3, RECONCILED), limit=120), d3.lines()
    assert wait_for(lambda: has_line(d3, FIRST_DRAIN), limit=60), d3.lines()
    assert not has_line(d3, f"{sid}: resuming"), d3.lines()
    assert len([t for t in texts_given(fake_dir, sid) if t and CUT_OFF in t]) == 1, texts_given(fake_dir, sid)
    assert sid not in ledger(tarn)


def test_a_new_message_at_once_after_the_restart_stands_in_for_the_cut_turn(tarn, standin, daemons,
                                                                            tmp_path):  # noqa: F811
    d2, env, fake_dir, sid = cut_off_by_a_kill(tarn, standin, daemons, tmp_path, "work SLOW 8000", **PASSES)
    # Still in its turn when the reconciler's first drain comes: it was delivered first, so it carries the
    # conversation, the cut turn included.
    reply = rpc_slow(standin, sid, "sendMessage", {"content": "next SLOW 12000"})
    assert reply.get("ok") is True and reply["result"]["delivered"] is True, reply
    assert wait_for(lambda: has_line(d2, f"[tarnkit:resume] {sid}: a newer turn reached the agent before the cut one "
                                         "was continued")), d2.lines()
    assert wait_for(lambda: answered_after(standin, sid, lambda r: "next SLOW 12000" in json.dumps(r)), limit=120), \
        chat_rows(standin, sid)
    assert wait_passes(d2, 2), d2.lines()  # a whole pass of the reconciler after the answer
    assert not [t for t in texts_given(fake_dir, sid) if t and CUT_OFF in t], texts_given(fake_dir, sid)
    assert not has_line(d2, f"[tarnkit:resume] {sid}: resuming"), d2.lines()
    assert sid not in ledger(tarn)
    assert lifecycle_states(standin, sid)[-1] == "idle"


def test_a_retry_after_the_restart_of_a_message_the_dead_daemon_fed_is_not_fed_again(tarn, standin, daemons,
                                                                                    tmp_path):  # noqa: F811
    d, env, fake_dir, sid = answered_session(tarn, standin, daemons, tmp_path)
    # One message under a caller's idempotency key, answered; then one under a localId, killed mid-turn.
    ended = turns_ended(standin, sid)
    ok(rpc(standin, sid, "sendMessage", {"content": "also SLOW 100", "idemKey": "K9"}))
    assert wait_for(lambda: turns_ended(standin, sid) > ended, limit=120)
    first = ok(rpc(standin, sid, "sendMessage", {"content": "work SLOW 8000", "localId": "L9"}))
    assert first["delivered"] is True, first
    assert wait_for(lambda: "work SLOW 8000" in texts_given(fake_dir, sid))
    d2 = restart(d, daemons, env)

    # Retried before the reconciler's continue (past the window of the scan for the same text), and again
    # after it: each a duplicate.
    time.sleep(3.5)
    again = rpc_slow(standin, sid, "sendMessage", {"content": "work SLOW 8000", "localId": "L9"})
    assert again.get("ok") is True, again
    assert again["result"]["delivered"] is True and again["result"]["duplicateOf"] == first["seq"], again
    assert again["result"]["idempotentReplay"] is True
    assert wait_for(lambda: has_line(d2, f"[tarnkit:resume] {sid}: continued"), limit=60), d2.lines()
    for params in ({"content": "work SLOW 8000", "localId": "L9"}, {"content": "also SLOW 100", "idemKey": "K9"}):
        reply = ok(rpc_slow(standin, sid, "sendMessage", params))
        assert reply["delivered"] is True and reply.get("idempotentReplay") is True, reply
    time.sleep(2)
    given = texts_given(fake_dir, sid)
    assert given.count("work SLOW 8000") == 1 and given.count("also SLOW 100") == 1, given
    assert len([t for t in given if t and CUT_OFF in t]) == 1, given


def test_a_daemon_killed_mid_stream_leaves_the_turn_filed_and_continued(tarn, standin, daemons,
                                                                        tmp_path):  # noqa: F811
    d, env, fake_dir, sid = answered_session(tarn, standin, daemons, tmp_path)
    assert ok(rpc(standin, sid, "sendMessage", {"content": "work MIDWAY 20000"}))["delivered"] is True
    # Its transcript now ends with a text of the turn: a reply, to a reader of the tail alone.
    assert wait_for(lambda: any("partway" in json.dumps(r) for r in chat_rows(standin, sid))), chat_rows(standin, sid)
    old_agent = starts(fake_dir, sid)[-1]["pid"]
    d2 = restart(d, daemons, env)

    assert wait_for(lambda: has_line(d2, RECONCILED), limit=120), d2.lines()
    assert has_line(d2, f"[tarnkit:resume] {sid}: its agent was still running when this daemon started"), d2.lines()
    assert not has_line(d2, f"[tarnkit:resume] {sid}: NOT filing an interrupted turn"), d2.lines()
    assert ledger(tarn)[sid]["cause"] == "daemon-stop"
    assert wait_for(lambda: not os.path.exists(f"/proc/{old_agent}")), "the start reap left the old agent running"
    assert wait_for(lambda: has_line(d2, f"[tarnkit:resume] {sid}: continued"), limit=60), d2.lines()
    assert wait_for(lambda: answered_after(standin, sid, lambda r: CUT_OFF in json.dumps(r)), limit=120), \
        chat_rows(standin, sid)
    assert wait_for(lambda: stored_doc(standin, f"session-{sid}").get("lifecycleState") == "idle", limit=120)


def test_a_stale_running_flag_over_an_answered_turn_is_settled_not_filed(tarn, standin, daemons,
                                                                         tmp_path):  # noqa: F811
    d, env, fake_dir, sid = answered_session(tarn, standin, daemons, tmp_path)
    d.kill()
    doc = stored_doc(standin, f"session-{sid}")
    doc["lifecycleState"] = "running"
    put_doc(standin, f"session-{sid}", doc)
    d2 = daemons(env)

    assert wait_for(lambda: has_line(d2, RECONCILED), limit=120), d2.lines()
    want = (f"[tarnkit:resume] {sid}: NOT filing an interrupted turn — its transcript ends with a reply the agent "
            "finished")
    assert has_line(d2, want) and has_line(d2, "settling the stale `running` flag instead"), d2.lines()
    assert stored_doc(standin, f"session-{sid}")["lifecycleState"] == "idle"
    assert not os.path.exists(ledger_path(tarn)) or sid not in ledger(tarn)
    assert wait_for(lambda: has_line(d2, FIRST_DRAIN), limit=60), d2.lines()
    assert len(starts(fake_dir, sid)) == 1
    assert not has_line(d2, f"{sid}: resuming")


def test_a_message_whose_reply_only_the_transcript_holds_is_told_of_after_a_kill(tarn, standin, daemons,
                                                                               tmp_path):  # noqa: F811
    import glob
    d, env, fake_dir, sid = answered_session(tarn, standin, daemons, tmp_path)
    first = ok(rpc(standin, sid, "sendMessage", {"content": "work SLOW 60000", "localId": "T1"}))
    assert wait_for(lambda: "work SLOW 60000" in texts_given(fake_dir, sid))
    d.kill()
    # Claude finishes the reply in its own conversation with no daemon to record it, and ends at the
    # end of its input: the test writes what Claude would, and ends the fake.
    (path,) = glob.glob(os.path.join(env["HOME"], ".claude", "projects", "*", "*.jsonl"))
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"type": "assistant", "message": {"role": "assistant", "content": [
            {"type": "text", "text": "finished while no daemon ran"}]}}) + "\n")
    agent = starts(fake_dir, sid)[-1]["pid"]
    os.kill(agent, signal.SIGKILL)
    assert wait_for(lambda: not alive(agent)), agent
    d2 = daemons(env)
    assert wait_for(lambda: has_line(d2, RECONCILED), limit=120), d2.lines()
    assert has_line(d2, f"[tarnkit:resume] {sid}: NOT filing an interrupted turn — its transcript ends with a reply "
                        "the agent finished"), d2.lines()
    # No row answers the message, and the session says so rather than sitting idle in silence.
    assert not any((r.get("content") or {}).get("answering") == first["seq"] for r in chat_rows(standin, sid))
    assert wait_for(lambda: any("1 message(s) stored before this machine's agent runtime restarted have no reply here"
                                in json.dumps(r) for r in chat_rows(standin, sid)), limit=60), chat_rows(standin, sid)


def test_a_registry_that_cannot_be_read_is_retried_while_sends_wait(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, env, fake_dir, sid = answered_session(tarn, standin, daemons, tmp_path)

    standin.switch(docs_refuse={"ws-1/tarnkit-sessions": 1})
    d2 = restart(d, daemons, env)
    assert wait_for(lambda: has_line(d2, "[tarnkit:machine] reconcile failed (attempt 1): "), limit=120), d2.lines()
    failed = line_with(d2, "[tarnkit:machine] reconcile failed (attempt 1): ")
    assert " — retrying in 15s. Until it succeeds, this machine's sessions are MISSING from listSessions, " in failed
    # Sent before the retry (15 s after the failure) has read the registry, the send can find its
    # session only by waiting for that retry: its delivery shows the wait, not a clock.
    recovered = "[tarnkit:machine] reconcile SUCCEEDED on attempt 2 — recovered on its own"
    assert not has_line(d2, recovered), d2.lines()
    reply = rpc_slow(standin, sid, "sendMessage", {"content": "meanwhile"})
    assert reply.get("ok") is True and reply["result"]["delivered"] is True, reply
    assert wait_for(lambda: has_line(d2, recovered)), d2.lines()

    standin.switch(docs_refuse={"ws-1/tarnkit-sessions": 3})
    d3 = restart(d2, daemons, env)
    assert wait_for(lambda: has_line(d3, "[tarnkit:machine] reconcile failed (attempt 1): "), limit=120)
    sent = time.time()
    reply = rpc_slow(standin, sid, "sendMessage", {"content": "too early"})
    waited = time.time() - sent
    read_before_reply = has_line(d3, RECONCILED)
    assert reply.get("ok") is False and f"no such session '{sid}'" in json.dumps(reply), reply
    # No sooner than the send's 45 s wait for the registry (a loaded machine only adds to it), and
    # before the retry that would read it (15 + 30 + 60 s after the first failure): the daemon had
    # not reconciled when it answered. The stand-in's 90 s call limit is the outer bound.
    assert waited > 40, waited
    assert not read_before_reply, d3.lines()


def seed(standin, tmp_path):
    """A registry of hostile and foreign rows beside one archived session the index half vouches for."""
    project = tmp_path / "archived-project"
    project.mkdir()
    registry = {
        "s-otherdoc": {"id": "s-otherdoc", "s": {"title": "t"}},
        "s-othersum": {"id": "s-othersum", "s": {"machineId": "m-other"}},
        "s-arch": {"id": "s-arch", "a": True, "s": None},
        "s-badindex": {"id": "s-badindex", "a": True},
        "s-str": {"id": "s-str", "s": "a summary that is text"},
        "../../x": {"id": "../../x"},
        "s-number": 7,
        "s-list": [1, 2],
    }
    put_doc(standin, "tarnkit-sessions", registry)
    put_doc(standin, "session-s-otherdoc", {"machineId": "m-other", "path": str(project)})
    put_doc(standin, "session-s-arch", {"machineId": "m-1", "archived": True, "lifecycleState": "idle",
                                        "path": str(project), "flavor": "claude", "lastActivityAt": 1000})
    summary = {"v": 0, "machineId": "m-1", "archived": True, "lifecycleState": "idle", "path": str(project)}
    standin._control("PUT", "/_standin/archived/ws-1", [
        {"session_id": "s-arch", "archived_at": 1000, "machine_id": "m-1", "summary": json.dumps(summary)},
        {"session_id": "s-badindex", "archived_at": 900, "machine_id": "m-1", "summary": "{not json"},
    ])
    return project


def test_seeded_rows_archived_adoption_and_the_sandbox_sweep(tarn, standin, daemons, tmp_path):  # noqa: F811
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir()
    seed(standin, tmp_path)
    docker = fake_docker.setup(tmp_path, containers=["tarnkit-sbx-s-arch", "unrelated", "tarnkit-sbx-s-othersum"])
    env = env_of(tmp_path, fake_dir, **docker)
    d = start_daemon(tarn, standin, daemons, tmp_path, env)

    assert wait_for(lambda: has_line(d, RECONCILED), limit=120), d.lines()
    lines = d.lines()
    assert ("[tarnkit:machine] 2 archived session(s) could not be adopted from the index and take the Doc path: "
            "s-arch (hibernated is not yet asserted — the Doc path patches it), s-badindex (the index summary says "
            "machine '', not ours)") in lines, lines
    assert ("[tarnkit:machine] reconciling 4 session(s) from tarnkit-sessions (0 adopted from the archived index, 4 "
            "on other machines)") in lines, lines
    assert line_with(d, RECONCILED).startswith(f"{RECONCILED}1 session(s) from tarnkit-sessions in ")
    assert "[tarnkit:machine] 3 registry row(s) are not objects or do not name a usable session id — left alone" \
        in lines
    assert not doc_opened(standin, "session-s-othersum")
    assert not doc_opened(standin, "session-../../x")
    assert listed_ids(standin) == ["s-arch"]
    reply = rpc(standin, "s-otherdoc", "sendMessage", {"content": "hi"})
    assert reply.get("ok") is False and "no such session 's-otherdoc'" in json.dumps(reply), reply

    syncs = [json.loads(e["text"]) for e in standin.journal() if e.get("path") == "/auth/archived/sync"]
    assert len(syncs) == 1 and [s["session_id"] for s in syncs[0]["sessions"]] == ["s-arch"], syncs
    assert syncs[0]["machine_id"] == "m-1" and syncs[0]["workspace_id"] == "ws-1"
    assert json.loads(syncs[0]["sessions"][0]["summary"])["hibernated"] is True
    assert {"hibernated": True} in doc_patches(standin, "session-s-arch")
    assert wait_for(lambda: has_line(d, "[tarnkit:machine] removed 1 orphaned sandbox container(s) left by a "
                                        "previous daemon: tarnkit-sbx-s-arch"))
    calls = [" ".join(c["argv"]) for c in fake_docker.journal(docker)]
    assert "rm -f tarnkit-sbx-s-arch" in calls
    assert not any("tarnkit-sbx-s-othersum" in c or "unrelated" in c for c in calls), calls
    assert not os.path.exists(tmp_path / "x") and not os.path.exists(os.path.join(tarn.home, "..", "..", "x"))
    assert d.proc.poll() is None

    standin.reset()
    # Once reconciled, the banner sweep reads every live session's document when the workspace keys
    # can be read; without them it reads none, so any opening below would be the reconciliation's.
    standin.switch(wk_status=500)
    d2 = restart(d, daemons, env)
    assert wait_for(lambda: has_line(d2, RECONCILED), limit=120), d2.lines()
    assert ("[tarnkit:machine] reconciling 3 session(s) from tarnkit-sessions (1 adopted from the archived index, 4 "
            "on other machines)") in d2.lines(), d2.lines()
    assert not doc_opened(standin, "session-s-arch")
    assert listed_ids(standin) == ["s-arch"]


def path_without(tmp_path, name):
    """A PATH with every command of /usr/bin and /bin but `name`: a machine with that command
    installed (a container runtime, say) still runs the daemon without it."""
    bin_dir = tmp_path / f"bin-without-{name}"
    bin_dir.mkdir()
    for folder in ("/usr/bin", "/bin"):
        for entry in os.listdir(folder):
            link = bin_dir / entry
            if entry != name and not os.path.lexists(link):
                link.symlink_to(os.path.join(folder, entry))
    return str(bin_dir)


def test_hostile_index_pages_and_no_container_runtime(tarn, standin, daemons, tmp_path):  # noqa: F811
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir()
    seed(standin, tmp_path)
    standin.switch(archived_list_no_sessions=True)
    env = env_of(tmp_path, fake_dir, PATH=path_without(tmp_path, "docker"))
    d = start_daemon(tarn, standin, daemons, tmp_path, env)
    assert wait_for(lambda: has_line(d, RECONCILED), limit=120), d.lines()
    assert "[tarnkit:machine] archived index returned no 'sessions' array — using the Doc path" in d.lines()
    assert wait_for(lambda: has_line(d, "[tarnkit:sandbox] could not list containers, so ORPHANS WERE NOT SWEPT and "
                                        "any container left by a previous daemon is still running: "))
    assert not has_line(d, "orphaned sandbox container(s)")
    assert listed_ids(standin) == ["s-arch"]

    standin.switch(archived_list_no_sessions=False, archived_list_status=503)
    d2 = restart(d, daemons, env)
    assert wait_for(lambda: has_line(d2, RECONCILED), limit=120), d2.lines()
    assert has_line(d2, "[tarnkit:machine] archived index unreadable (") and \
        has_line(d2, ") — falling back to a Doc read for 2 archived session(s); this start is as slow as it used to be")
    assert listed_ids(standin) == ["s-arch"]

    standin.switch(archived_list_status=None, archived_list_stuck=True)
    d3 = restart(d2, daemons, env)
    assert wait_for(lambda: has_line(d3, RECONCILED), limit=120), d3.lines()
    assert "[tarnkit:machine] archived index repeated its cursor — paging stopped; the rest take the Doc path" \
        in d3.lines()
    lists = [e for e in standin.journal() if e.get("path") == "/auth/archived/list"]
    assert len(lists) <= 2 * 3, lists
    assert listed_ids(standin) == ["s-arch"]
    # The daemon serves on: a new session starts and answers.
    sid, _ = new_session(standin, tmp_path)
    one_turn(standin, sid, "hello", d=d3)
