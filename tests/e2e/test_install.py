"""`tarn install` and the runtime methods against stand-in node, npm, curl and vendor downloads:
the report, the node refusal, the npm retry into the user's prefix, an installer that leaves nothing
findable, the claude installer and the pinned jq download, the shared status file, and on a real
daemon the widened agent PATH and `harnessStatus`/`harnessInstall` over the mesh."""

import hashlib
import json
import os
import subprocess
import time
import urllib.request

from admin_calls import MACHINE, call, error_of, ok
from conftest import TARN
from test_machine import client_of, daemons, inject, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import new_session, rpc, send_started

HERE = os.path.dirname(os.path.abspath(__file__))
FAKEBIN = os.path.abspath(os.path.join(HERE, "..", "standins", "fakebin"))
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"
TOOLS = ["jq", "curl", "tar", "git", "pgrep", "node", "docker", "rg"]


def own_fakebin(tmp_path, names=("node", "npm", "curl")):
    """A bin folder with only some of the fakes (no stand-in `claude` found before an installed one)."""
    d = tmp_path / "fakebin"
    d.mkdir(exist_ok=True)
    for n in names:
        if not (d / n).exists():
            os.symlink(os.path.join(FAKEBIN, n), d / n)
    return str(d)


def runner(tarn, tmp_path, standin=None, path_front=FAKEBIN, **extra):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    base = {"HOME": str(home), "PATH": f"{path_front}:{SYSTEM_PATH}", "SHELL": "/bin/sh",
            "FAKE_LOG": str(tmp_path / "calls.log")}
    if standin is not None:
        base["TARN_VENDOR_BASE"] = standin.url
    base.update(extra)

    def run(*args, **env):
        return tarn.run("install", *args, env=dict(base, **env), timeout=120)
    return run, home


def calls(tmp_path):
    try:
        with open(tmp_path / "calls.log") as f:
            return f.read().splitlines()
    except OSError:
        return []


def status_file(tarn):
    with open(os.path.join(tarn.home, "agent-harness-status.json")) as f:
        return json.load(f)


def test_report_and_the_node_refusal(tarn, tmp_path):
    run, _ = runner(tarn, tmp_path, FAKE_NODE="18.19.0")
    r = run("--list", "--json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert list(doc) == ["harnesses", "node", "minNodeMajor", "tools"]
    assert [h["id"] for h in doc["harnesses"]] == ["claude", "codex", "pi"]
    assert (doc["node"], doc["minNodeMajor"]) == (18, 20)
    codex = doc["harnesses"][1]
    assert list(codex) == ["id", "installed", "onPath", "broken", "path", "version", "needsNode", "blocked",
                           "selected", "lastAttempt", "retry"]
    assert codex["blocked"].startswith("this computer's `node` is v18, and `codex` needs node 20 or newer. ")
    assert doc["harnesses"][0]["blocked"] is None and doc["harnesses"][0]["version"] == "2.1.0"
    assert [t["name"] for t in doc["tools"]] == TOOLS
    assert not os.path.exists(os.path.join(tarn.home, "agent-harness-status.json"))

    r = run("codex")
    assert r.returncode == 1
    assert "  did NOT install codex — this computer's `node` is v18, and `codex` needs node 20" in r.stdout
    assert r.stderr.endswith("error: one or more runtimes or tools were not installed (see above)\n")
    member = status_file(tarn)["codex"]
    assert (member["state"], member["source"], member["version"]) == ("refused", "request", None)
    assert not any(c.startswith("npm") for c in calls(tmp_path)), calls(tmp_path)

    # The report shows the refusal as the last attempt, and an attempt cut off 31 minutes ago as failed.
    r = run()
    assert "      last attempt refused: this computer's `node` is v18" in r.stdout
    assert r.stdout.endswith("\nTo install or update one:  tarn install <runtime|tool>\n")
    stale = {"codex": {"state": "installing", "at": int(time.time() * 1000) - 31 * 60 * 1000, "source": "request"}}
    with open(os.path.join(tarn.home, "agent-harness-status.json"), "w") as f:
        json.dump(stale, f)
    r = run("--list")
    assert ("      last attempt failed: the install was interrupted — the daemon it was running under stopped "
            "before it finished, so the outcome was never recorded. Run it again.\n"
            "      retry: tarn install codex\n") in r.stdout, r.stdout
    assert "To install or update one" not in r.stdout


def test_npm_retry_into_the_user_prefix(tarn, tmp_path):
    run, home = runner(tarn, tmp_path, FAKE_NODE="20.11.1")
    local = f"{home}/.local"
    r = run("codex")
    assert r.returncode == 0, r.stderr
    assert (f"[tarnkit:harness] installing codex into npm's global prefix failed; retrying into {local}, which "
            "this account owns") in r.stderr
    assert "EACCES" in r.stderr
    assert f"[tarnkit:path] appended {local}/bin to PATH — " in r.stderr
    assert f"  installed codex 0.161.0 ({local}/bin/codex)\n" in r.stdout
    assert [c for c in calls(tmp_path) if c.startswith("npm")] == [
        "npm install -g @openai/codex prefix=", f"npm install -g @openai/codex prefix={local}"]
    assert status_file(tarn)["codex"]["state"] == "installed"

    r = run("codex", PATH=f"{FAKEBIN}:{local}/bin:{SYSTEM_PATH}")
    assert f"  codex is already current 0.161.0 ({local}/bin/codex)\n" in r.stdout, r.stdout

    os.remove(f"{local}/bin/codex")
    r = run("codex", "--json", FAKE_NPM_WRITES="0")
    assert r.returncode == 1
    out = json.loads(r.stdout)
    assert list(out) == ["tools", "results"] and out["tools"] == []
    detail = out["results"][0]["detail"]
    assert detail.startswith(f"the installer exited 0 but codex is still not findable — looked in {FAKEBIN}, ")
    assert "→" not in r.stdout
    assert status_file(tarn)["codex"]["state"] == "failed"


def test_names_claude_and_jq(tarn, standin, tmp_path):
    run, home = runner(tarn, tmp_path, standin, path_front=own_fakebin(tmp_path))
    r = run("frob", "claude")
    assert r.returncode == 1
    assert ("error: frob is neither an agent runtime nor an installable tool. Runtimes: claude, codex, pi. "
            "Tools: jq\n") in r.stderr
    assert f"  installed claude 2.1.294 ({home}/.local/bin/claude)\n" in r.stdout, r.stdout + r.stderr
    fetch = [c for c in calls(tmp_path) if c.startswith("curl")]
    assert fetch and fetch[0].startswith("curl --proto =https -fsSL -o "), fetch

    r = run("git")
    assert r.returncode == 1
    assert r.stderr == ("error: git is a prerequisite this platform needs (every crew worktree, every repository "
                        "read, and `tarn feature`), but there is no root-free \nway for this machine to install "
                        "it.\nerror: nothing to install\n")

    url = f"{standin.url}/jqlang/jq/releases/download/jq-1.7.1/jq-linux-amd64"
    with urllib.request.urlopen(url, timeout=10) as resp:
        digest = hashlib.sha256(resp.read()).hexdigest()
    bin_dir = os.path.join(tarn.home, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "jq"), "w") as f:
        f.write("#!/bin/sh\n# tarnkit-prerequisite-shim\necho old shim\nexit 127\n")
    r = run("jq", TARN_JQ_SHA256=digest)
    assert r.returncode == 0, r.stderr
    assert f"  installed jq → {bin_dir}/jq\n" in r.stdout
    assert os.stat(f"{bin_dir}/jq").st_mode & 0o777 == 0o755
    assert subprocess.run([f"{bin_dir}/jq", "--version"], capture_output=True, text=True).stdout == "jq-1.7.1\n"

    os.remove(f"{bin_dir}/jq")
    r = run("jq", TARN_JQ_SHA256="0" * 64)
    assert r.returncode == 1
    assert f"  could NOT install jq: what downloaded from {url} does not match its published SHA-256\n" in r.stdout
    assert os.listdir(bin_dir) == []


def test_two_installs_at_once_keep_both_records(tarn, tmp_path):
    run, home = runner(tarn, tmp_path, FAKE_NODE="20.11.1")
    env = dict(tarn.env, HOME=str(home), PATH=f"{FAKEBIN}:{SYSTEM_PATH}", SHELL="/bin/sh")
    procs = [subprocess.Popen([TARN, "install", name], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for name in ("codex", "pi")]
    for p in procs:
        p.communicate(timeout=120)
    doc = status_file(tarn)
    assert sorted(doc) == ["codex", "pi"], doc
    assert {m["state"] for m in doc.values()} == {"installed"}


def test_output_that_cannot_be_shown_is_a_failure_and_the_installs_still_run(tarn, tmp_path):
    _, home = runner(tarn, tmp_path, FAKE_NODE="20.11.1")
    env = dict(tarn.env, HOME=str(home), PATH=f"{FAKEBIN}:{SYSTEM_PATH}", SHELL="/bin/sh")
    went_on = " — every runtime and tool named was still tried; `tarn install --list` shows where each stands"
    for args, after in ((["--list"], ""), (["codex"], went_on)):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([TARN, "install", *args], env=env, stdout=full, stderr=subprocess.PIPE, text=True,
                               timeout=120)
        # The harness's own notes on standard error come first.
        said = f"error: could not write the output to standard output (No space left on device){after}\n"
        assert (r.returncode, r.stderr[-len(said):]) == (1, said), (args, r.stderr)
    assert status_file(tarn)["codex"]["state"] == "installed"


def test_daemon_path_and_the_mesh_methods(tarn, standin, daemons, tmp_path):  # noqa: F811
    user_home = tmp_path / "d0-user"
    (user_home / ".local" / "bin").mkdir(parents=True)
    local_bin = str(user_home / ".local" / "bin")
    gate = tmp_path / "npm-gate"
    env = {"PATH": f"{FAKEBIN}:{SYSTEM_PATH}", "SHELL": "/bin/sh", "FAKE_NODE": "20.11.1", "FAKE_NPM_GATE": str(gate)}
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path, env=env)
    assert any(line.startswith(f"[tarnkit:path] appended {local_bin} to PATH — ") for line in d.lines()), d.lines()

    sid, _ = new_session(standin, tmp_path)
    assert rpc(standin, sid, "sendMessage", {"content": "hello", "localId": "L1"}).get("ok") is True

    def agent_path():
        try:
            with open(fake_dir / f"{sid}.jsonl") as f:
                starts = [json.loads(line) for line in f if '"event": "start"' in line or '"event":"start"' in line]
        except OSError:
            return None
        return starts[0]["env"].get("PATH") if starts else None
    path = wait_for(agent_path)
    assert path and path.split(":")[-1] == local_bin, path

    status = ok(call(standin, "harnessStatus", []))
    listed = tarn.run("install", "--list", "--json", env={"HOME": str(user_home), **env})
    report = json.loads(listed.stdout)
    assert status == {k: report[k] for k in ("harnesses", "node", "minNodeMajor")}

    reply = ok(call(standin, "harnessInstall", ["pi"]))
    assert reply == {"started": True, "id": "pi", "command": "npm install -g @mariozechner/pi-coding-agent",
                     "watch": "harnessStatus", "liveSessions": []}
    member = status_file(tarn)["pi"]
    assert (member["state"], member["source"], list(member)) == ("installing", "request", ["state", "at", "source"])
    gate.write_text("")
    assert wait_for(lambda: status_file(tarn)["pi"]["state"] != "installing"), status_file(tarn)
    member = status_file(tarn)["pi"]
    assert (member["state"], member["version"], member["source"]) == ("installed", "1.1.0", "request"), member
    assert wait_for(lambda: any(line.startswith("[tarnkit:harness] installed pi 1.1.0 (") for line in d.lines()))
    rows = {h["id"]: h for h in ok(call(standin, "harnessStatus", []))["harnesses"]}
    assert rows["pi"]["installed"] is True and rows["pi"]["lastAttempt"]["state"] == "installed"

    assert ok(call(standin, "harnessInstall", [{"id": "pi"}]))["started"] is True
    assert error_of(call(standin, "harnessInstall", [{"id": "Claude"}])) == (
        "Claude is not an agent runtime this daemon can install. Known: claude, codex, pi")
    client = client_of(standin, "ws-1")
    _, viewer = inject(standin, service=MACHINE, method="harnessInstall", args=["codex"], client=client,
                       user="v@x", ws="ws-1", roles=["ws-role:viewer"])
    assert viewer["ok"] is False, viewer
    assert "codex" not in status_file(tarn)
