"""What a session holds besides its agent, released with it on a real daemon: a supervised process
whose spec names the session, a managed mount registered for it and an armed goal loop. Archiving
stops the process (its spec stays), removes the mount and cancels the loop; resuming runs the
process again; deleting removes the spec, closes the session's document and chat-log sockets and
takes its scope out of the environment store."""

import json
import os
import signal

from test_abort import has_line, in_turn
from test_idle_edge import ok, started
from test_machine import daemons, wait_for  # noqa: F401 (a fixture)
from test_managed_serve import listening
from test_process import PYTHON, apply, echo_pids, free_port, service_spec
from test_send import new_session, rpc

PROC = "helper"


def process_row(d):
    rows = d.call({"cmd": "process_list"})["processes"]
    return next((r for r in rows if r["id"] == PROC), None)


def mount_names(d):
    return [m["name"] for m in d.call({"cmd": "serve_list"})["mounts"]]


def closed_after(standin, mark, path):
    return any(e.get("kind") == "ws" and e.get("path") == path and e.get("type") == "close"
               for e in standin.journal()[mark:])


def used(standin, path):
    return any(e.get("kind") == "ws" and e.get("path") == path and e.get("dir") == "in" and e.get("type") != "close"
               for e in standin.journal())


def test_archive_resume_and_delete_release_what_the_session_held(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    in_turn(standin, fake_dir, sid, "hello")
    proc_port, app_port = free_port(), free_port()
    try:
        spec = service_spec(PROC, proc_port, standin.port, sessionId=sid, workdir=str(project))
        assert apply(tarn, tmp_path, spec).returncode == 0
        assert wait_for(lambda: echo_pids(proc_port))
        added = d.call({"cmd": "serve_add", "name": "app", "directory": str(project), "session": sid,
                        "process": {"command": f"{PYTHON} -m http.server $PORT --bind 127.0.0.1", "port": app_port}})
        assert added.get("ok") is True, added
        assert wait_for(lambda: listening(app_port))
        loop_state = project / ".tarnkit" / sid / "loop" / "loop-state.json"
        loop_state.parent.mkdir(parents=True)
        loop_state.write_text(json.dumps({"active": True, "engine": "goal", "phase": "running"}))

        assert ok(rpc(standin, sid, "archiveSession")) == {"archived": True}
        assert not echo_pids(proc_port)
        assert process_row(d)["running"] is False
        assert os.path.exists(os.path.join(tarn.home, "processes", f"{PROC}.yaml"))
        assert mount_names(d) == []
        assert wait_for(lambda: not listening(app_port))
        assert has_line(d, f"[tarnkit:archive] {sid}: a goal loop is active — CANCELLING it, so archiving is final")
        state = json.loads(loop_state.read_text())
        assert (state["active"], state["phase"]) == (False, "cancelled"), state
        assert has_line(d, f"[tarnkit:archive] {sid}: 0 terminal(s), 1 process(es), 1 mount(s); 0 failure(s)")

        reply = ok(rpc(standin, sid, "resumeSession"))
        assert reply["restored"] == {"policy": "resume", "terminals": [], "processes": [PROC], "mounts": [],
                                     "failures": []}, reply
        assert "warning" not in reply, reply
        assert wait_for(lambda: echo_pids(proc_port))

        env_path = os.path.join(tarn.home, "env.json")
        with open(env_path, "w") as f:
            json.dump({"version": 1, "revision": 7, "machine": {},
                       "sessions": {sid: {"vars": {"A": "1"}}, "other": {"vars": {"B": "2"}}}}, f)
        doc, log = f"/ws-1/docs/session-{sid}/ws", f"/ws-1/logs/chat-{sid}"
        assert used(standin, doc) and used(standin, log)
        mark = len(standin.journal())

        assert ok(rpc(standin, sid, "deleteSession")) == {"deleted": True}
        assert not os.path.exists(os.path.join(tarn.home, "processes", f"{PROC}.yaml"))
        assert process_row(d) is None
        assert wait_for(lambda: not echo_pids(proc_port))
        assert wait_for(lambda: closed_after(standin, mark, doc) and closed_after(standin, mark, log))
        with open(env_path) as f:
            env = json.load(f)
        assert (env["revision"], sorted(env["sessions"])) == (8, ["other"]), env
    finally:
        for pid in echo_pids(proc_port):
            os.kill(pid, signal.SIGKILL)
