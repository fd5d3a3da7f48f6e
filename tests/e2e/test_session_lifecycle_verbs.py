"""The lifecycle verbs of `tarn session` from a client state directory against fake hosts that answer
the session methods from a script: archive, resume, restart, hibernate, abort, unlock and their
replies (refusals included), the parameters abort sends, wait's polling and its reports, delete's
confirmation, and delete's fallback to the registry, which must never unlist a session whose machine
is only silent."""

import json
import re

import pytest

from test_machine import daemons  # noqa: F401 (a fixture)
from test_send import new_session, send_started
from test_session_list import client, fakes, service_posts  # noqa: F401 (fixtures)
from test_session_verbs import put_doc, row, rpc_calls
from test_spawn import doc_patches

HOST = "tarnkit-machine-b"
NOT_AVAILABLE = "sessionRPC 'hibernate' is not available in this build"


def ok(result):
    return {"result": result}


def test_rpc_verbs_print_what_the_host_did_and_fail_on_refusal(standin, client, fakes):  # noqa: F811
    fakes("b", rows=json.dumps([row("s1")]), script={
        "sessionRPC:hibernate": [{"error": NOT_AVAILABLE}, ok({"error": NOT_AVAILABLE}), ok({"hibernated": False}),
                                 ok({"hibernated": True})],
        "sessionRPC:archiveSession": [ok({"success": False, "archived": True}), ok({"archived": True, "warning": "w1"})],
        "sessionRPC:resumeSession": [ok({"success": True, "warning": "stale"}), ok({"success": "yes"})],
        "sessionRPC:restartSession": [ok({"success": False, "message": "held by a lock"})],
        "sessionRPC:abort": [ok({"stopped": True, "via": "sigint"}), ok({"settled": True, "detail": "already idle"}),
                             ok({"detail": "wedged"}), ok({"stopped": True}), ok({"error": "no such session"})],
        "sessionRPC:unlock": [ok({"released": True, "reason": "e-stop by op"}), ok({"released": False})],
        "sessionRPC:deleteSession": [ok({"deleted": False}), ok({"deleted": "true", "success": True})],
    })

    cases = [
        # A refusal, whether the call itself or a reply's error, is the verb's failure and says nothing on stdout.
        (["hibernate", "s1"], 1, "", f"{HOST}: sessionRPC refused — {NOT_AVAILABLE}"),
        (["sleep", "s1"], 1, "", f"session s1: {NOT_AVAILABLE}"),
        (["hibernate", "s1"], 0, "s1 was not hibernated — either no agent process was resident, or it is mid-turn\n",
         ""),
        (["sleep", "s1"], 0, "hibernated s1 — its agent process is gone and its memory reclaimed; the next message "
                             "wakes it in the same conversation\n", ""),
        # `success` is present, so it alone decides.
        (["archive", "s1"], 1, "", "session archive s1: the machine reported no success"),
        (["archive", "s1"], 0, "archived s1 — its agent is stopped; `tarn session resume s1` brings the conversation "
                               "back\n", "\nwarning: w1\n"),
        (["resume", "s1"], 0, "resumed s1 — the agent re-spawns on the next message, in the same conversation\n",
         "\nwarning: stale\n"),
        (["resume", "s1"], 1, "", "session resume s1: the machine reported no success"),
        (["restart", "s1"], 1, "", "session restart s1: held by a lock"),
        (["abort", "s1"], 0, "stopped the turn on s1 (via sigint) — the agent is idle and the conversation is "
                             "intact\n", ""),
        (["stop", "s1", "--reason", ""], 0, "nothing to stop on s1: already idle\n", ""),
        (["abort", "s1", "--lock"], 1, "", "session abort s1: the turn was NOT stopped — wedged"),
        (["abort", "s1", "--reason", "why", "--lock"], 0, "stopped the turn on s1 (via unknown) — the agent is idle "
                                                          "and the conversation is intact\n", ""),
        (["abort", "s1"], 1, "", "session abort: no such session"),
        (["unlock", "s1"], 0, "s1: EMERGENCY STOP RELEASED — the session can run again\n  it had been latched "
                              "with: e-stop by op\n", ""),
        (["unlock", "s1"], 0, "s1: no emergency stop was latched — nothing to release, and nothing changed.\n  (a "
                              "plain `tarn session abort` does NOT latch; `abort --lock` is the one that does)\n", ""),
        (["delete", "s1", "--yes"], 1, "", "session delete s1: the machine reports no such session"),
        (["rm", "s1", "-y"], 0, "deleted s1 — its agent is stopped and nothing lists it any more\n", ""),
    ]
    for words, code, out, err in cases:
        r = client.run("session", *words)
        assert (r.returncode, r.stdout) == (code, out), (words, r.stdout, r.stderr)
        assert err in r.stderr, (words, r.stderr)
        if code == 0 and not err:
            assert r.stderr == "", (words, r.stderr)

    assert [a for _, _, a in rpc_calls(standin, "abort")] == [{}, {}, {"lock": True}, {"reason": "why", "lock": True},
                                                             {}]
    assert all(a == {} for _, m, a in rpc_calls(standin) if m != "abort")
    assert [m for _, m, _ in rpc_calls(standin)][:4] == ["hibernate"] * 4


def test_checks_before_any_call(standin, client, fakes, tmp_path):  # noqa: F811
    from conftest import Tarn
    fakes("b", rows=json.dumps([row("s1")]))
    standin.reset()
    cases = [
        (["hibernate"], "usage: tarn session hibernate <session-id>"),
        (["sleep"], "usage: tarn session hibernate <session-id>"),
        (["archive"], "usage: tarn session archive <session-id>"),
        (["abort", "--lock"], 'usage: tarn session abort <session-id> [--reason "..."]'),
        (["unlock"], "usage: tarn session unlock <session-id>"),
        (["wait"], "usage: tarn session wait <session-id> [--timeout <seconds>]"),
        (["delete", "--yes"], "usage: tarn session delete <session-id> --yes"),
        (["delete", ""], "usage: tarn session delete <session-id> --yes"),
        (["delete", "s1"], "refusing to delete s1 without confirmation — this is permanent, and `tarn session archive "
                           "s1` stops the agent while keeping the conversation.\nIf you meant it: tarn session delete "
                           "s1 --yes"),
        (["resume", "s1", "--lock"], "tarn session resume: unknown flag `--lock`"),
    ]
    for words, text in cases:
        r = client.run("session", *words, input="s1\n")
        assert r.returncode == 1 and text in r.stderr and r.stdout == "", (words, r.stderr)
    assert [e for e in standin.journal() if e.get("kind") == "http"] == []

    # Without a login the credential is read first by the RPC verbs, after the arguments by wait and delete.
    nobody = Tarn(tmp_path / "nobody")
    (tmp_path / "nobody").mkdir()
    for words, usage_first in ((["hibernate"], False), (["abort"], False), (["wait"], True), (["delete"], True)):
        r = nobody.run("session", *words)
        assert r.returncode == 1
        assert ("usage: tarn session" in r.stderr) == usage_first, (words, r.stderr)


def test_wait_polls_activity_until_idle_or_the_limit(standin, client, fakes):  # noqa: F811
    working = {"found": True, "activity": "working", "midTurn": True}
    fakes("b", rows=json.dumps([row("s1")]),
          script={"sessionsActivity": [ok({"s1": working})]})
    r = client.run("session", "wait", "s1", "--timeout", "2", "--json")
    assert r.returncode == 1
    assert r.stdout == '{"sessionId":"s1","activity":"working","timedOut":true,"timeoutS":2}\n'
    assert "session wait s1: still `working` after 2s — the agent is still working" in r.stderr
    polls = [p for p in service_posts(standin) if p["path"].endswith("/sessionsActivity")]
    assert 2 <= len(polls) <= 5 and {p["text"] for p in polls} == {'[["s1"]]'}, polls

    standin.reset()
    r = client.run("session", "wait", "s1", "--timeout", "0")
    assert r.returncode == 1 and r.stdout == ""
    assert "session wait s1: still `working` after 0s" in r.stderr
    assert len([p for p in service_posts(standin) if p["path"].endswith("/sessionsActivity")]) == 1


@pytest.mark.parametrize("steps,words,code,out,err", [
    ([{"s2": {"found": True, "activity": "working"}}, {"s2": {"found": True, "activity": "idle", "idleMs": 5}}],
     ["--timeout", "1.5"], 0, r"s2 is idle \(waited \d+\.\ds\)\n", ""),
    ([{"s2": {"found": True, "activity": "idle"}}], ["--json"], 0, r'\{"sessionId":"s2","activity":"idle","waitedMs":\d+\}\n', ""),
    ([{"s2": {"found": True}}], ["--timeout", "0"], 1, "",
     "still `unknown` after 0s — an authority could not be read (the agent's pid, or the session Doc)"),
    ([{"s2": {"found": False, "activity": "idle"}}], [], 1, "",
     "session s2: not visible on tarnkit-machine-c — check the id with `tarn session list`"),
    ([{}], [], 1, "", "session s2: not visible on tarnkit-machine-c"),
    ("refused", [], 1, "", "tarnkit-machine-c: sessionsActivity refused — sessionsActivity is not available"),
])
def test_wait_reports(standin, client, fakes, steps, words, code, out, err):  # noqa: F811
    script = [{"error": "sessionsActivity is not available"}] if steps == "refused" else [ok(s) for s in steps]
    fakes("c", rows=json.dumps([row("s2")]), script={"sessionsActivity": script})
    r = client.run("session", "wait", "s2", *words)
    assert r.returncode == code, r.stderr
    assert re.fullmatch(out, r.stdout) if out else r.stdout == "", r.stdout
    assert err in r.stderr, r.stderr


def registry_patches(standin):
    return doc_patches(standin, "tarnkit-sessions")


def test_delete_unlists_only_what_every_machine_disowns(standin, client, fakes):  # noqa: F811
    # b is silent (its calls time out); c answers and hosts nothing.
    fakes("b", rows=json.dumps([row("live-1")]), script={"listSessions": ["hang"]})
    fakes("c", rows=json.dumps([]))
    standin.switch(services_call_timeout=1, services_presence={HOST: "STALE"})
    registry = {"s1": {"id": "s1", "s": {"machineId": "b"}}, "s2": {"id": "s2"},
                "s3": {"id": "s3", "s": {"machineId": "c"}}, "s4": {"id": "s4", "s": {"machineId": "gone"}}}
    put_doc(standin, "tarnkit-sessions", registry)

    standin.reset()
    r = client.run("session", "delete", "s1", "--yes", timeout=120)
    assert r.returncode == 1 and r.stdout == ""
    assert "session 's1' is registered to machine 'b', which did not answer this scan — so this is a machine that " \
           "is down or asleep" in r.stderr, r.stderr
    assert registry_patches(standin) == []
    r = client.run("session", "delete", "s9", "--yes", timeout=120)
    assert r.returncode == 1 and "no session 's9': no machine hosts it and this workspace's registry has no entry" \
        in r.stderr, r.stderr
    assert registry_patches(standin) == [] and rpc_calls(standin) == []

    # No host named (3), a host that answered without it (1), a host not in the roster (2): unlisted.
    for sid in ("s2", "s3", "s4"):
        standin.reset()
        r = client.run("session", "delete", sid, "--yes", timeout=120)
        assert r.returncode == 0, r.stderr
        assert r.stdout == (f"unlisted {sid} — no machine hosted it (an imported session), so it has been removed "
                            "from \nthis workspace's session list. Its transcript Logs remain on the append-only "
                            "plane; \nre-importing the same bundle restores it.\n")
        assert registry_patches(standin) == [{sid: None}]
    assert rpc_calls(standin) == []

    # The same entry with b PRESENT but silent: nobody can say b does not host it.
    put_doc(standin, "tarnkit-sessions", {"s2": {"id": "s2"}})
    standin.switch(services_presence={})
    standin.reset()
    r = client.run("session", "delete", "s2", "--yes", timeout=120)
    assert r.returncode == 1 and "cannot tell which machine hosts session 's2': 1 machine(s) did not answer " \
        "(tarnkit-machine-b)" in r.stderr, r.stderr
    assert registry_patches(standin) == []


def test_the_verbs_against_a_daemon(tarn, standin, daemons, tmp_path, client):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path, "alpha")
    steps = [
        (["send", sid, "hello"], 0, rf"sent to {sid} \(seq \d+\)\n"),
        (["wait", sid, "--json", "--timeout", "60"], 0, rf'\{{"sessionId":"{sid}","activity":"idle","waitedMs":\d+\}}\n'),
        (["sleep", sid], 0, rf"hibernated {sid} — its agent process is gone and its memory reclaimed; .*\n"),
        (["hibernate", sid], 0, rf"{sid} was not hibernated — either no agent process was resident, or it is mid-turn\n"),
        (["abort", sid, "--lock", "--reason", "test"], 0, rf"nothing to stop on {sid}: .+\n"),
        (["unlock", sid], 0, rf"{sid}: EMERGENCY STOP RELEASED — the session can run again\n  it had been latched "
                             r"with: test\n"),
        (["unlock", sid], 0, rf"{sid}: no emergency stop was latched — .*\n.*\n"),
        (["restart", sid], 0, rf"restarted {sid} — a fresh agent process starts on the next message\n"),
        (["archive", sid], 0, rf"archived {sid} — its agent is stopped; `tarn session resume {sid}` brings .*\n"),
        (["resume", sid], 0, rf"resumed {sid} — the agent re-spawns on the next message, in the same conversation\n"),
        (["delete", sid, "--yes"], 0, rf"deleted {sid} — its agent is stopped and nothing lists it any more\n"),
        (["wait", sid, "--timeout", "0"], 1, ""),
    ]
    for words, code, out in steps:
        r = client.run("session", *words)
        assert r.returncode == code, (words, r.stdout, r.stderr)
        assert re.fullmatch(out, r.stdout, re.S) if out else r.stdout == "", (words, r.stdout)
    assert "not visible on tarnkit-machine-m-1" in r.stderr, r.stderr


def test_delete_at_a_terminal_asks_for_the_id(standin, client, fakes):  # noqa: F811
    import os
    import pty
    import subprocess
    from conftest import TARN
    fakes("b", rows=json.dumps([row("s1")]), script={"sessionRPC:deleteSession": [ok({"deleted": True})]})
    for typed, code in (("s2\n", 1), ("  s1 \t\n", 0)):
        master, slave = pty.openpty()
        p = subprocess.Popen([TARN, "session", "delete", "s1"], env=client.env, stdin=slave,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        os.close(slave)
        os.write(master, typed.encode())
        out, err = p.communicate(timeout=60)
        os.close(master)
        assert p.returncode == code, err
        assert err.startswith("delete s1: this is permanent — the session is unlisted and cannot be resumed.\nTo stop "
                              "the agent but KEEP the conversation, use `tarn session archive s1`.\nType the session "
                              "id to confirm: "), err
        if code:
            assert "delete cancelled (the id did not match)" in err and out == ""
            assert rpc_calls(standin) == []
        else:
            assert out == "deleted s1 — its agent is stopped and nothing lists it any more\n"
            assert [m for _, m, _ in rpc_calls(standin)] == ["deleteSession"]
