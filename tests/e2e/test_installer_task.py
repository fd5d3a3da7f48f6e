"""The daemon's installer task on a real daemon: the start pass over the machine's runtime selection
(an unknown id, a vendor that does not answer, an update), the tool pass with its shims, and a
daemon that stops or dies while an installer runs (its installer goes with it, its exec commands do not)."""

import json
import os
import signal
import subprocess

from test_install import FAKEBIN, SYSTEM_PATH, calls, own_fakebin, status_file
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import new_session, rpc, send_started
from admin_calls import call, ok

PASS_LIMIT = 120


def select(tarn, *ids):
    with open(os.path.join(tarn.home, "agent-harnesses.json"), "w") as f:
        json.dump({"ids": list(ids)}, f)


def member(tarn, rid):
    try:
        return status_file(tarn).get(rid)
    except (OSError, ValueError):
        return None


def vendor_env(standin, tmp_path, path):
    return {"PATH": path, "SHELL": "/bin/sh", "TARN_VENDOR_BASE": standin.url, "FAKE_LOG": str(tmp_path / "calls.log")}


def test_unknown_id_and_a_vendor_that_does_not_answer(tarn, standin, daemons, tmp_path):  # noqa: F811
    select(tarn, "claude", "frob")
    standin.switch(claude_latest_delay=25)
    env = dict(vendor_env(standin, tmp_path, f"{FAKEBIN}:{SYSTEM_PATH}"), FAKE_CLAUDE_VERSION="2.1.300")
    d, _ = send_started(tarn, standin, daemons, tmp_path, env=env)
    assert wait_for(lambda: member(tarn, "claude"), PASS_LIMIT), d.lines()
    lines = d.lines()
    frob = ("[tarnkit:harness] frob was selected when this machine was created, but this daemon has no installer "
            "for it — it is not in tarnkit::harness::HARNESSES. Nothing was installed for it.")
    # The vendor's silence leaves the row's minimum version (2.1.294) as the target.
    assert lines.index(frob) < lines.index("[tarnkit:harness] claude is current at 2.1.300"), lines
    doc = status_file(tarn)
    assert list(doc) == ["frob", "claude"]
    claude = doc["claude"]
    assert isinstance(claude.pop("at"), int)
    assert claude == {"state": "already-present", "detail": None, "version": "2.1.300", "source": "creation"}
    assert doc["frob"]["state"] == "unknown" and doc["frob"]["source"] == "creation"
    assert not any(c.startswith("curl") for c in calls(tmp_path))


def test_update_at_start_and_the_live_sessions_of_a_flavor(tarn, standin, daemons, tmp_path):  # noqa: F811
    local_bin = tmp_path / "d0-user" / ".local" / "bin"
    local_bin.mkdir(parents=True)
    (local_bin / "claude").write_text("#!/bin/sh\necho '2.1.200 (Claude Code)'\n")
    (local_bin / "claude").chmod(0o755)
    select(tarn, "claude")
    standin.switch(claude_latest="2.1.400")
    env = vendor_env(standin, tmp_path, f"{own_fakebin(tmp_path)}:{SYSTEM_PATH}")
    d, _ = send_started(tarn, standin, daemons, tmp_path, env=env)
    assert wait_for(lambda: "[tarnkit:harness] updated claude from 2.1.200 to 2.1.400" in d.lines(), PASS_LIMIT), \
        d.lines()
    assert wait_for(lambda: member(tarn, "claude"))
    claude = member(tarn, "claude")
    assert (claude["state"], claude["detail"], claude["version"], claude["source"]) == (
        "installed", "updated 2.1.200 → 2.1.400", "2.1.400", "creation")
    assert [c for c in calls(tmp_path) if c.startswith("curl")], calls(tmp_path)

    # A live agent session of that flavor is what holds an update back.
    sid, _ = new_session(standin, tmp_path)
    assert rpc(standin, sid, "sendMessage", {"content": "hello", "localId": "L1"}).get("ok") is True
    assert wait_for(lambda: ok(call(standin, "harnessInstall", [{"id": "claude"}]))["liveSessions"] == [sid])


def test_tool_pass_shims_and_a_foreign_file(tarn, standin, daemons, tmp_path):  # noqa: F811
    # Everything of the system's programs but rg, curl and git.
    bare = tmp_path / "bare"
    bare.mkdir()
    for name in os.listdir("/usr/bin"):
        if name not in ("rg", "curl", "git"):
            os.symlink(os.path.join("/usr/bin", name), bare / name)
    with open(os.path.join(tarn.home, "display-name"), "w") as f:
        f.write("  test box \n")
    bin_dir = os.path.join(tarn.home, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "git"), "w") as f:
        f.write("mine\n")
    d, _ = send_started(tarn, standin, daemons, tmp_path, env={"PATH": str(bare)})
    git_line = (f"[tarnkit:tools] git is MISSING on test box and the explanation could not be written: "
                f"{bin_dir}/git exists and was not written by us")
    assert wait_for(lambda: git_line in d.lines(), PASS_LIMIT), d.lines()
    lines = d.lines()
    assert any(line.startswith("[tarnkit:tools] rg is absent; the fallback path is used (") for line in lines), lines
    assert (f"[tarnkit:tools] curl is MISSING on test box; sessions now get an explanation from {bin_dir}/curl "
            "instead of `command not found`") in lines
    with open(os.path.join(bin_dir, "git")) as f:
        assert f.read() == "mine\n"

    shim = os.path.join(bin_dir, "curl")
    r = subprocess.run([shim, "-s"], env={"PATH": f"{bin_dir}:{bare}"}, capture_output=True, text=True)
    assert r.returncode == 127
    assert r.stderr.startswith("curl: not installed on test box, and this session cannot install it for you.")
    # A real curl later on PATH is run in its place.
    r = subprocess.run([shim, "-s"], env={"PATH": f"{bin_dir}:{bare}:{FAKEBIN}", "FAKE_CURL_EXIT": "5"},
                       capture_output=True, text=True)
    assert r.returncode == 5, r.stderr


def processes_with(marker):
    """Pids of the stand-in npm processes whose environment holds `marker`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"/npm\0" not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def test_stop_and_death_while_an_installer_runs(tarn, standin, daemons, tmp_path):  # noqa: F811
    select(tarn, "codex")
    with open(os.path.join(tarn.home, "agent-harness-status.json"), "w") as f:
        json.dump({"pi": {"state": "installed", "detail": None, "version": "1.1.0", "at": 1, "source": "request"}}, f)
    gate = tmp_path / "npm-gate"
    # The installer leaves a process in a session of its own: outside its group, it still ends.
    env = dict(vendor_env(standin, tmp_path, f"{own_fakebin(tmp_path)}:{SYSTEM_PATH}"),
               FAKE_NODE="20.11.1", FAKE_NPM_GATE=str(gate), FAKE_NPM_ESCAPE="1")
    marker = f"FAKE_NPM_GATE={gate}"

    def escaped():
        def leads_session(pid):
            try:
                return os.getsid(pid) == pid
            except OSError:
                return False
        return [p for p in processes_with(marker) if leads_session(p)]

    # A stop ends the installer and all it started, and does not wait for it.
    d, _ = send_started(tarn, standin, daemons, tmp_path, env=env)
    assert wait_for(lambda: escaped() and any(c.startswith("npm") for c in calls(tmp_path)))
    assert d.stop(timeout=30) == 0
    assert wait_for(lambda: not processes_with(marker)), processes_with(marker)
    assert list(status_file(tarn)) == ["pi"]

    # Killed outright mid-install: the installer's whole tree goes with it, while a command the
    # daemon ran for someone is not tied to its life; the status file stays whole.
    d, _ = send_started(tarn, standin, daemons, tmp_path, env=env)
    assert wait_for(lambda: escaped() and len(processes_with(marker)) >= 2)
    started = ok(call(standin, "run", [{"command": "echo $$; exec sleep 300"}]))
    tail = wait_for(lambda: ok(call(standin, "execTail", [{"exec": started["execId"]}]))["entries"])
    exec_pid = int(tail[0]["body"]["data"])
    d.proc.send_signal(signal.SIGKILL)
    d.proc.wait()
    try:
        assert wait_for(lambda: not processes_with(marker), 10), processes_with(marker)
        assert os.path.exists(f"/proc/{exec_pid}")
    finally:
        os.kill(exec_pid, signal.SIGKILL)
    assert list(status_file(tarn)) == ["pi"]
    gate.write_text("")
    d, _ = send_started(tarn, standin, daemons, tmp_path, env=env)
    assert wait_for(lambda: (member(tarn, "codex") or {}).get("state") == "installed", PASS_LIMIT), d.lines()
    assert member(tarn, "codex")["source"] == "creation"
    assert member(tarn, "pi")["state"] == "installed"
