"""`tarn workspace` against the stand-in, from a state directory logged in as u1 to ws-1 with ws-2
attached by `tarn machine attach`: choosing the workspace commands act on (select, current, the
ladder every client command obeys), the account's workspaces (create, list, info, use, archive,
delete) and the workspace system prompt over the document socket."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import TARN, Tarn
from tokens import unsigned_jwt

TOKEN = unsigned_jwt(sub="u1", workspace="ws-1")
NOT_SERVED = "not attached to workspace 'nope' — attached to: ws-1, ws-2. Attach it with `tarn attach nope`."
FROM_SELECTION = ("\nThat workspace came from your selection, not from this command — clear it with "
                  "`tarn workspace select --clear` or pick another with `tarn workspace select <ws>`.")


def selection(home):
    try:
        with open(os.path.join(home, "active-workspace")) as f:
            return f.read()
    except FileNotFoundError:
        return None


def requests(standin, method, path):
    return [e for e in standin.journal()
            if e.get("kind") == "http" and e.get("method") == method and e.get("path") == path]


@pytest.fixture
def box(tmp_path, standin):
    home = tmp_path / "home"
    home.mkdir()
    with open(home / "credentials.json", "w") as f:
        json.dump({"server": standin.url, "token": TOKEN, "refresh_token": "rt-1"}, f)
    t = Tarn(home)
    t.server = standin.url
    t.env["HOME"] = str(tmp_path / "user")
    t.env["TARNKIT_MACHINE_ID"] = "m-1"
    os.makedirs(t.env["HOME"])
    r = t.run("machine", "attach", "ws-2", "--no-restart")
    assert r.returncode == 0, r.stderr
    standin.reset()
    return t


def test_select_current_and_clear(box):
    r = box.run("workspace", "select", "ws-2")
    assert r.returncode == 0, r.stderr
    assert selection(box.home) == "ws-2\n"
    assert r.stdout == "selected ws-2\n  effective: ws-2  (from your selection (tarn workspace select))\n"

    r = box.run("workspace", "current", "--json", env={"TARNKIT_WORKSPACE": "ws-1"})
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {
        "workspace": "ws-1", "source": "session-env",
        "source_detail": "$TARNKIT_WORKSPACE (this agent session's workspace)", "selected": "ws-2", "env": "ws-1",
        "attached": ["ws-1", "ws-2"], "default_attachment": "ws-1", "server": box.server,
        "role": "agent sessions + commands"}
    r = box.run("ws", "which", env={"TARNKIT_WORKSPACE": "ws-1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Workspace:  ws-1\nFrom:       $TARNKIT_WORKSPACE (this agent session's workspace)\n"
                               f"Server:     {box.server}\nRole:       agent sessions + commands\n\n"
                               "Precedence: --workspace flag  >  $TARNKIT_WORKSPACE  >  your selection  >  "
                               "default attachment\n")
    assert r.stdout.endswith("\nYou have selected ws-2, but $TARNKIT_WORKSPACE (this agent session's workspace) "
                             "wins here.\n")
    r = box.run("workspace", "current", "--json", "-w", "ws-1")
    assert json.loads(r.stdout)["source"] == "flag"
    r = box.run("workspace", "current", "--shell")
    assert r.stdout == "export TARNKIT_WORKSPACE=ws-2\n"

    for args, err in [(["nope"], NOT_SERVED),
                      (["../x"], "not attached to workspace '../x'"),
                      (["  "], "usage: tarn workspace select <workspace>   (or --clear to go back to the default)")]:
        r = box.run("workspace", "select", *args)
        assert r.returncode == 1 and r.stderr.startswith("error: " + err), (args, r.stderr)
        assert selection(box.home) == "ws-2\n"

    r = box.run("workspace", "select", "ws-1", "--shell")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "export TARNKIT_WORKSPACE=ws-1\n"
    assert r.stderr == ("# selected ws-1 (persisted for new shells too).\n"
                        "# The line above only reaches THIS shell if you eval it:\n"
                        "#   eval \"$(tarn workspace select ws-1 --shell)\"\n")
    assert selection(box.home) == "ws-1\n"

    r = box.run("workspace", "select", "--clear")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("selection cleared — commands now use this computer's default workspace\n"
                        "  now: ws-1  (from the default attachment (this machine's own workspace))\n")
    assert selection(box.home) is None
    r = box.run("workspace", "select", "clear")
    assert r.returncode == 0 and r.stdout.startswith("nothing to clear — no workspace was selected\n")

    r = box.run("workspace", "select", "--help")
    assert r.returncode == 0 and r.stdout.startswith("tarn workspace select — choose which workspace your COMMANDS")


def test_client_commands_follow_the_selection_until_it_is_detached(box, standin):
    assert box.run("workspace", "select", "ws-2").returncode == 0
    standin.reset()
    box.run("session", "list")
    paths = [e.get("path", "") for e in standin.journal()]
    assert any(p.startswith("/ws-2/") for p in paths), paths
    assert not any(p.startswith("/ws-1/") for p in paths), paths

    r = box.run("machine", "detach", "ws-2")
    assert r.returncode == 0, r.stderr
    r = box.run("session", "list")
    assert r.returncode == 1
    assert r.stderr == ("error: not attached to workspace 'ws-2' — attached to: ws-1. Attach it with "
                        f"`tarn attach ws-2`.{FROM_SELECTION}\n")
    # A flag outranks the stale selection.
    r = box.run("workspace", "current", "-w", "ws-1")
    assert r.returncode == 0 and r.stdout.startswith("Workspace:  ws-1\n")


def test_selection_file_is_always_whole_under_kill(box):
    loops = [subprocess.Popen(["/bin/sh", "-c", f'while :; do "$0" workspace select {ws} >/dev/null 2>&1; done', TARN],
                              env=box.env, start_new_session=True)
             for ws in ("ws-1", "ws-2") * 10]
    try:
        deadline = time.time() + 30
        while selection(box.home) is None and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(1.5)
    finally:
        for p in loops:
            os.killpg(p.pid, signal.SIGKILL)
        for p in loops:
            p.wait()
    # A killed writer's temporary is swept once the writer is gone for good: its orphaned `tarn`
    # may wait as a zombie until it is reaped, and a zombie still holds its id.
    def group_gone(pgid):
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        return False
    deadline = time.time() + 30
    while not all(group_gone(p.pid) for p in loops) and time.time() < deadline:
        time.sleep(0.05)
    assert selection(box.home) in ("ws-1\n", "ws-2\n")
    # The next writer sweeps the temporaries the killed ones left.
    assert box.run("workspace", "select", "ws-1").returncode == 0
    assert selection(box.home) == "ws-1\n"
    assert [n for n in os.listdir(box.home) if "active-workspace" in n] == ["active-workspace"]


def test_list_info_use_and_create(box, standin):
    standin.switch(workspaces=[{"workspace_id": "ws-1", "name": "Lab One", "role": "owner"},
                               {"workspace_id": "ws-2", "name": "Lab Two", "role": "member"},
                               {"workspace_id": "ws-3", "name": "Far"}])
    r = box.run("workspace", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("WORKSPACE ID  NAME     ROLE    THIS COMPUTER\n"
                        "ws-1          Lab One  owner   default\n"
                        "ws-2          Lab Two  member  attached\n"
                        "ws-3          Far      -       -\n")
    r = box.run("workspace", "info", "ws-2")
    assert r.stdout == "Workspace: ws-2\nName:      Lab Two\nRole:      member\n"
    r = box.run("workspace", "info", "ws-9")
    assert r.returncode == 1 and r.stderr == "error: workspace 'ws-9' not found (you belong to: ws-1, ws-2, ws-3)\n"

    with open(os.path.join(box.home, ".env"), "w") as f:
        f.write("VEXIL_WORKSPACE=ws-1\n")
    standin.reset()
    r = box.run("workspace", "use", "ws-1")
    assert r.returncode == 0 and r.stdout == "already in ws-1 — nothing to do\n", r.stderr
    r = box.run("workspace", "use", "ws-9")
    assert r.returncode == 1
    assert r.stderr.startswith("error: you do not belong to workspace 'ws-9'.\nYou can reach: ws-1, ws-2, ws-3\n")
    assert requests(standin, "POST", "/auth/device/begin") == []

    # Moving re-enrols through a device login for the new workspace; the daemon is left alone.
    standin.switch(login_workspace="ws-2")
    r = box.run("workspace", "use", "ws-2", "--no-browser", "--no-qr")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Moving this machine to ws-2. Approve the request in the browser that opens.\n")
    assert r.stdout.endswith("Done. Restart the daemon to reconnect under ws-2: tarn machine restart\n")
    assert len(requests(standin, "POST", "/auth/device/begin")) == 1
    with open(os.path.join(box.home, "credentials.json")) as f:
        assert json.load(f)["refresh_token"] == "rt-login"

    r = box.run("workspace", "create", "  Lab  ")
    assert r.returncode == 0 and r.stdout == "created workspace ws-Lab (Lab)\n", r.stderr
    assert json.loads(requests(standin, "POST", "/auth/workspaces")[0]["text"]) == {"name": "Lab"}
    r = box.run("workspace", "create", "   ")
    assert r.returncode == 1 and r.stderr == "error: usage: tarn workspace create <name>\n"


def test_archive_and_delete(box, standin):
    r = box.run("workspace", "archive", "ws-1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("archived ws-1 — it is now read-only (sessions and files stay readable).\n"
                        "  2 live connection(s) were closed; machines serving it will be refused their writes.\n")
    standin.switch(workspace_changed=False)
    r = box.run("workspace", "archive", "ws-1")
    assert r.stdout == "ws-1 was already archived\n"
    r = box.run("workspace", "unarchive", "ws-1")
    assert r.stdout == "ws-1 was already unarchived\n"
    standin.switch(workspace_step_up=True)
    r = box.run("workspace", "archive", "ws-1")
    assert r.returncode == 1
    assert r.stderr.startswith("error: to archive you must have signed in recently (a passkey tap in the last 10 "
                               "minutes).\nRun `tarn login` and try again. — ")
    standin.switch(workspace_step_up=False)

    standin.reset()
    r = box.run("workspace", "delete", "ws-a", "--confirm", "ws-b")
    assert r.returncode == 1
    assert r.stderr.startswith("error: this permanently deletes 'ws-a' and everything in it")
    assert requests(standin, "POST", "/auth/workspaces/delete") == []
    r = box.run("workspace", "delete", "ws-a", "--confirm", " ws-a ")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("\ndeleted — every data class completed.\n")
    [sent] = requests(standin, "POST", "/auth/workspaces/delete")
    assert json.loads(sent["text"]) == {"workspace_id": "ws-a", "confirm": "ws-a"}
    standin.switch(workspace_delete="incomplete")
    r = box.run("workspace", "delete", "ws-a", "--confirm", "ws-a", "--json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["report"]["complete"] is False
    assert r.stderr == ("error: deleted, but this could NOT be confirmed erased: files. See the per-class report "
                        "above.\n")


def test_system_prompt(box, standin):
    r = box.run("workspace", "prompt")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("No workspace system prompt set for ws-1.\n")

    r = box.run("workspace", "prompt", "set", "hello", "  world ")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Workspace system prompt updated for ws-1 (revision 1).\n")
    r = box.run("workspace", "system-prompt", "set", "--text", "be brief", "ignored", "-w", "ws-1")
    assert r.returncode == 0 and "(revision 2)" in r.stdout, r.stderr
    r = box.run("workspace", "prompt", "set", "hello", "world")
    assert r.returncode == 0, r.stderr
    r = box.run("workspace", "prompt", "get", "--json")
    got = json.loads(r.stdout)
    assert list(got) == ["workspace", "systemPrompt", "promptRevision", "updatedBy", "updatedAt"]
    assert got["workspace"] == "ws-1" and got["systemPrompt"] == "hello world"
    assert got["promptRevision"] == 3 and got["updatedBy"] == "u1"
    assert abs(got["updatedAt"] - time.time()) < 120
    r = box.run("workspace", "prompt", "show")
    assert r.stdout.startswith("Workspace system prompt for ws-1 (revision 3):\n\nhello world\n\nEvery session")

    standin.reset()
    r = box.run("workspace", "prompt", "set", "   ")
    assert r.returncode == 1
    assert r.stderr == "error: usage: tarn workspace prompt set <text>   (use `clear` to remove it)\n"
    assert not any("/docs/" in e.get("path", "") for e in standin.journal())
    r = box.run("workspace", "prompt", "help")
    assert r.returncode == 1 and r.stderr == "error: usage: tarn workspace prompt <get|set|clear> (got 'help')\n"

    standin.switch(docs_fail_patches={"ws-1/workspace-settings": 1},
                   docs_patch_failure_message="permission_denied: owner or admin required")
    r = box.run("workspace", "prompt", "clear")
    assert r.returncode == 1
    assert r.stderr == ("error: only an owner or admin of ws-1 may set its system prompt — your role there is not "
                        "one of those (`tarn workspace members list` shows the roster)\n")
    r = box.run("workspace", "prompt", "clear", "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"success": True, "promptRevision": 4, "version": 4}
    r = box.run("workspace", "prompt", "--json")
    assert json.loads(r.stdout)["systemPrompt"] is None


def test_attach_and_detach_are_the_machine_verbs(box):
    r = box.run("ws", "attach", "ws-3", "--no-agent", "--no-restart")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("this computer now serves ws-3 (commands only)\n")
    with open(os.path.join(box.home, "workspaces", "ws-3.json")) as f:
        assert json.load(f)["agents"] is False
    assert box.run("workspace", "select", "ws-3").returncode == 0
    r = box.run("workspace", "detach", "ws-3")
    assert r.returncode == 0 and r.stdout.startswith("this computer no longer serves ws-3\n"), r.stderr
    assert not os.path.exists(os.path.join(box.home, "workspaces", "ws-3.json"))


@pytest.mark.parametrize("args,code,out,err", [
    (["ws", "frob"], 1, "", "error: usage: tarn workspace <create|list|info|select|current|use|attach|detach|members|"
                            "prompt|archive|unarchive|delete> (got 'frob')\n"),
    (["workspace"], 0, "tarn workspace — manage workspaces\n", ""),
    (["workspace", "detach", "help"], 0, "usage: tarn workspace detach <workspace> [--no-restart]\n", ""),
    (["workspace", "attach", "help"], 0, "tarn workspace attach — serve ANOTHER workspace from this computer\n", ""),
    (["workspace", "detach"], 1, "", "error: usage: tarn workspace detach <workspace> [--no-restart]"),
])
def test_help_and_usage(box, args, code, out, err):
    r = box.run(*args)
    assert r.returncode == code, (r.stdout, r.stderr)
    assert r.stdout.startswith(out) and r.stderr.startswith(err)
