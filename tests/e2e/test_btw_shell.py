"""A session's side question and topic regeneration through a forked `claude --print`, and the shell
and search methods that run in the session's folder, on a real daemon: the reply records, the output
cap, children that outlive their shell, and calls that keep answering while others wait on long
commands."""

import json
import os
import signal
import subprocess
import threading

from conftest import own_sleep
from test_idle_edge import ok, started
from test_machine import client_of, daemons, inject, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import SERVICE, new_session, stored_doc


def call(standin, sid, method, *params, timeout=60):
    client = wait_for(lambda: client_of(standin, "ws-1"))
    status, reply = inject(standin, service=SERVICE, method="sessionRPC", args=[sid, method, *params],
                           timeout=timeout, client=client, user="user-1", ws="ws-1")
    return status, reply


def rpc(standin, sid, method, *params, timeout=60):
    status, reply = call(standin, sid, method, *params, timeout=timeout)
    assert status == 200, reply
    return reply


def pids_running(argv):
    """The ids of this machine's processes whose command line is exactly `argv`."""
    want = b"".join(os.fsencode(a) + b"\0" for a in argv)
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if f.read() == want:
                    found.append(int(name))
        except OSError:
            pass
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_bash_runs_in_the_session_folder_and_reports_the_outcome(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    (project / "src").mkdir()

    reply = ok(rpc(standin, sid, "bash", {"command": "pwd; echo err >&2; exit 3", "cwd": "src"}))
    assert reply == {"success": False, "stdout": f"{project}/src\n", "stderr": "err\n", "exitCode": 3}
    assert list(reply) == ["success", "stdout", "stderr", "exitCode"]
    # An absolute folder is taken as it is; one that does not exist falls back to HOME.
    assert ok(rpc(standin, sid, "bash", {"command": "pwd", "cwd": str(tmp_path)}))["stdout"] == f"{tmp_path}\n"
    assert ok(rpc(standin, sid, "bash", {"command": "pwd", "cwd": "nowhere"}))["stdout"] == f"{d.user_home}\n"
    # No command: the shell is run with an empty line.
    assert ok(rpc(standin, sid, "bash", {"cwd": 5})) == {"success": True, "stdout": "", "stderr": "",
                                                          "exitCode": 0}

    # A background child that keeps the pipes open does not hold the answer.
    marker = own_sleep(30)
    try:
        # The stand-in gives up at 20 s, long before the sleep ends.
        reply = ok(rpc(standin, sid, "bash", {"command": f"{' '.join(marker)} & echo x"}, timeout=20))
        assert reply["stdout"] == "x\n" and reply["success"] is True, reply
    finally:
        kill_all(pids_running(marker))

    missing = rpc(standin, "no-such", "bash", {"command": "true"})
    assert missing.get("ok") is False and missing["error"]["message"] == "no such session 'no-such'", missing


def test_bash_output_is_cut_at_the_configured_cap(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path, TARN_EXEC_MAX_OUTPUT_BYTES="524288")
    sid, _ = new_session(standin, tmp_path)
    reply = ok(rpc(standin, sid, "bash", {"command": "head -c 5000000 /dev/zero | tr '\\0' a; echo done >&2"}))
    out = reply["stdout"]
    assert out.startswith("a" * 524288) and out[524288:].strip("\n") == "[output cut at 524288 bytes]", \
        (len(out), out[524280:])
    assert reply["stderr"] == "done\n" and reply["exitCode"] == 0
    # A record still larger than one mesh message is cut further, both streams here, each saying
    # where; before, the whole answer was "frame too large" and no output.
    reply = ok(rpc(standin, sid, "bash", {"command": "head -c 5000000 /dev/zero | tr '\\0' a; "
                                                     "head -c 600000 /dev/zero | tr '\\0' b >&2"}))
    for name, ch in (("stdout", "a"), ("stderr", "b")):
        text = reply[name]
        kept, _, line = text.rpartition("\n")
        assert kept == ch * len(kept) and line == f"[output cut at {len(kept)} bytes]", (name, len(text), text[-60:])
    assert 990_000 < len(json.dumps(reply, separators=(",", ":"))) < 1_000_000
    assert ok(rpc(standin, sid, "bash", {"command": "echo still"}))["stdout"] == "still\n"


def test_a_large_output_reaches_the_caller_cut_to_one_message(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    reply = ok(rpc(standin, sid, "bash", {"command": "head -c 3000000 /dev/zero | tr '\\0' x; echo fine >&2"}))
    kept, _, line = reply["stdout"].rpartition("\n")
    assert len(kept) > 900_000 and kept == "x" * len(kept), len(kept)
    assert line == f"[output cut at {len(kept)} bytes]" and reply["stderr"] == "fine\n", line
    # The search method's output is cut the same way.
    (project / "big.txt").write_text("needle\n" * 300_000)
    reply = ok(rpc(standin, sid, "ripgrep", {"args": ["--no-filename", "needle", "big.txt"]}))
    kept, _, line = reply["stdout"].rpartition("\n")
    assert kept.startswith("needle\n") and line in (f"[output cut at {n} bytes]" for n in (len(kept), len(kept) + 1)), \
        line
    assert 990_000 < len(json.dumps(reply, separators=(",", ":"))) < 1_000_000


def test_commands_that_leave_children_on_their_pipes_leave_no_threads(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    tasks = f"/proc/{d.pid}/task"
    ok(rpc(standin, sid, "bash", {"command": "true"}))
    before = len(os.listdir(tasks))
    marker = own_sleep(300)
    try:
        for _ in range(40):
            reply = ok(rpc(standin, sid, "bash", {"command": f"{' '.join(marker)} & echo started"}))
            assert reply["stdout"] == "started\n", reply
        assert len(pids_running(marker)) == 40
        # The blocking pool's idle threads leave after a while; the drains hold none.
        assert wait_for(lambda: len(os.listdir(tasks)) <= before + 4, 120), (before, len(os.listdir(tasks)))
    finally:
        kill_all(pids_running(marker))


def test_short_commands_answer_while_long_ones_hold_threads(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    marker = own_sleep(600)
    waiting = []
    try:
        for _ in range(10):
            t = threading.Thread(target=call, args=(standin, sid, "bash", {"command": "exec " + " ".join(marker)}),
                                 kwargs={"timeout": 3}, daemon=True)
            t.start()
            waiting.append(t)
        assert wait_for(lambda: len(pids_running(marker)) == 10), pids_running(marker)
        results = []

        def short():
            results.append(ok(rpc(standin, sid, "bash", {"command": "true"}, timeout=20)))

        quick = [threading.Thread(target=short) for _ in range(20)]
        for t in quick:
            t.start()
        for t in quick:
            t.join(30)
        assert len(results) == 20 and all(r["success"] is True for r in results), results
        assert len(pids_running(marker)) == 10
    finally:
        kill_all(pids_running(marker))
        for t in waiting:
            t.join(10)


def test_ripgrep_passes_only_string_arguments(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    (project / "a.txt").write_text("hay\nneedle here\n")
    reply = ok(rpc(standin, sid, "ripgrep", {"args": ["-n", "needle", 7]}))
    assert reply == {"success": True, "stdout": "a.txt:2:needle here\n", "stderr": "", "exitCode": 0}, reply
    reply = ok(rpc(standin, sid, "ripgrep", {"args": ["absent-word"]}))
    assert reply == {"success": True, "stdout": "", "stderr": "", "exitCode": 1}, reply


def test_ripgrep_without_rg_on_path_reports_the_start_error(tarn, standin, daemons, tmp_path):  # noqa: F811
    empty = tmp_path / "bin"
    empty.mkdir()
    started(tarn, standin, daemons, tmp_path, PATH=str(empty))
    sid, _ = new_session(standin, tmp_path)
    reply = ok(rpc(standin, sid, "ripgrep", {"args": ["x"]}))
    assert reply["success"] is False and reply["stdout"] == "" and "exitCode" not in reply, reply
    assert reply["stderr"] and reply["stderr"] == reply["error"], reply


ANSWER = "TOPIC: fixing the build\nPROJECT: a compiler"


def forks(fake_dir):
    path = fake_dir / "print.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_side_question_and_topic_regeneration_run_a_fork(tarn, standin, daemons, tmp_path):  # noqa: F811
    repo = tmp_path / "repo"
    repo.mkdir()
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    d, fake_dir = started(tarn, standin, daemons, tmp_path, FAKE_CLAUDE_ANSWER=ANSWER, CLAUDECODE="1",
                          FAKE_CLAUDE_PRINT_SLEEP_MS="1500")
    sid, project = new_session(standin, tmp_path, "repo/sub")
    assert ok(rpc(standin, sid, "btw", {"question": "what changed?"})) == {
        "success": False, "error": "This session has no Claude transcript yet \u2014 there is nothing to ask about."}
    ok(rpc(standin, sid, "sendMessage", {"content": "hello"}))
    assert wait_for(lambda: stored_doc(standin, f"session-{sid}").get("claudeResumeId"))
    conv = stored_doc(standin, f"session-{sid}")["claudeResumeId"]

    assert ok(rpc(standin, sid, "btw", {"question": "  "})) == {"success": False, "error": "A question is required."}
    assert ok(rpc(standin, sid, "btw", {"question": " what changed? "})) == {"success": True, "answer": ANSWER}
    fork = forks(fake_dir)[-1]
    assert fork["argv"] == ["--print", "--resume", conv, "--fork-session", "--max-turns", "6", "--permission-mode",
                            "bypassPermissions", "what changed?"], fork
    assert fork["claudecode"] is False and fork["cwd"] == str(project), fork
    # A question that looks like an option stays the question.
    assert ok(rpc(standin, sid, "btw", {"question": "--permission-mode=default"}))["success"] is True
    assert forks(fake_dir)[-1]["argv"][-1] == " --permission-mode=default"

    first = []
    runner = threading.Thread(target=lambda: first.append(ok(rpc(standin, sid, "regenerateSummary"))))
    runner.start()
    assert wait_for(lambda: len(forks(fake_dir)) == 3)
    assert ok(rpc(standin, sid, "regenerateSummary")) == {
        "success": False, "error": "A topic regeneration is already running for this session."}
    runner.join(30)
    assert first == [{"success": True, "topic": "fixing the build", "projectDescription": "a compiler"}], first
    assert forks(fake_dir)[2]["argv"][5] == "1"
    doc = stored_doc(standin, f"session-{sid}")
    assert doc["summary"]["text"] == "fixing the build" and doc["projectDescription"] == "a compiler", doc
    with open(repo / ".tarnkit" / "project.json") as f:
        stored = json.load(f)
    assert {k: stored[k] for k in ("name", "description", "source")} == {
        "name": "repo", "description": "a compiler", "source": "btw"}, stored
    # The marker left with the first run.
    assert ok(rpc(standin, sid, "regenerateSummary"))["success"] is True
