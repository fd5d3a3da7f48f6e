"""`tarn gate` against a box laid out by the gate-script stand-in: the empty box, how runs are
classified, queue positions from the lease, reap, the flag and word refusals, the asker's own gate,
and that listing starts no process."""

import json
import os
import re
import shutil
import subprocess

import pytest

from gatefx import GateBox

UNUSABLE = "— not a usable registration (not JSON, or its `pid` is missing, unparseable, or <= 0)"
ROW_KEYS = ["pid", "yours", "state", "status", "ownerTag", "because", "ageSecs", "slot", "heldSecs",
            "holdsToken", "phase", "compilingUncounted", "launcherPid", "session", "startedUnix", "worktree",
            "branch", "head", "issue", "log", "cargoPid", "orphanedChild", "reapable", "action", "queue"]


@pytest.fixture
def box(tmp_path):
    b = GateBox(tmp_path / "box")
    yield b
    b.close()


@pytest.fixture
def fresh(tmp_path):
    """A fresh HOME and TMPDIR, no asking session."""
    home = tmp_path / "user"
    tmp = tmp_path / "tmp"
    home.mkdir()
    tmp.mkdir()
    return {"HOME": str(home), "TMPDIR": str(tmp), "TARNKIT_SESSION_ID": None}


def gate(tarn, *args, env=None):
    return tarn.run("gate", *args, env=env)


def listing(tarn, env):
    r = gate(tarn, "list", "--json", env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_empty_box(tarn, fresh):
    r = gate(tarn, env=fresh)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert out.startswith("\n  yours   NOT ASKED BY A SESSION — TARNKIT_SESSION_ID is unset in this shell, so\n")
    assert "\n          0 of unknown slot(s) held · 0 queued · 0 compiling UNCOUNTED\n" in out
    assert "\n  ⚠ THE REGISTRY DIRECTORY COULD NOT BE READ: " in out
    assert "\n  no gate runs are registered on this machine.\n" in out
    assert "\n  unit    one row per gate REGISTRATION, plus any lease-token holder that never\n" in out
    assert re.search(r"\n  box    \S.*\n\n$", out), out[-300:]
    assert gate(tarn, "ls", env=fresh).stdout.startswith("\n  yours   NOT ASKED")

    short = listing(tarn, fresh)["shortfall"]
    assert short["clean"] is False and short["dropped"] == []
    assert "No such file or directory" in short["dirUnreadable"]
    os.makedirs(os.path.join(tarn.home, "gates"))
    # A blank registry variable is not a directory: the state directory's `gates` is used.
    env = {**fresh, "TARN_GATE_REGISTRY_DIR": "  "}
    assert listing(tarn, env)["shortfall"] == {"clean": True, "dirUnreadable": None, "dropped": []}

    # The ceiling lives in the user's own ~/.tarn, whatever the state directory is.
    os.makedirs(os.path.join(fresh["HOME"], ".tarn"))
    with open(os.path.join(fresh["HOME"], ".tarn", "gate-cap"), "w") as f:
        f.write(" 3\n")
    assert "\n          0 of 3 slot(s) held · 0 queued · 0 compiling UNCOUNTED\n" in gate(tarn, env=env).stdout


def test_classification_and_unusable_entries(tarn, fresh, box):
    box.register(pid="@run", launcherPid="@launcher", session="s-0", started=300)
    box.register(pid="@det", launcherPid=4000000, session="s-1", started=200)
    box.register(pid="!gone", cargoPid="@cargo", started=100)
    for i, pid in enumerate([4242.0, " 4242", 0, -3]):
        box.register(file=f"bad-{i}.json", pid=pid)
    box.register(file="a.txt", pid="@run")
    env = {**fresh, **box.env()}

    out = listing(tarn, env)
    gates = out["gates"]
    assert [g["state"] for g in gates] == ["RUNNING", "DETACHED", "STALE"]
    assert list(gates[0]) == ROW_KEYS
    assert gates[1]["because"] == ("launcher pid 4000000 is gone, but session s-1 owns it — "
                                   "backgrounded, not abandoned")
    cargo = box.pids()["@cargo"]
    assert (gates[2]["orphanedChild"], gates[2]["action"], gates[2]["reapable"]) == (cargo, f"kill {cargo}", False)
    assert sorted(out["shortfall"]["dropped"]) == [f"bad-{i}.json {UNUSABLE}" for i in range(4)]
    assert out["shortfall"]["clean"] is False


def test_queue_positions_from_the_lease(tarn, fresh, box):
    box.ticket(3, pid="@q3")
    box.ticket(5, pid="@landing", landing=True)
    box.ticket(1, pid="!dead")
    box.ticket(2, pid="@q2")
    box.register(pid="@q2", phase="queued", started=100)
    box.register(pid="@q3", phase="queued", started=200)
    gates = listing(tarn, {**fresh, **box.env()})["gates"]
    by_pid = {g["pid"]: g for g in gates}
    assert by_pid[box.pids()["@q2"]]["queue"] == {
        "source": "lease", "waiting": True, "position": 2, "total": 3, "unlistedTicketHolders": 1}
    assert by_pid[box.pids()["@q3"]]["queue"]["position"] == 3

    # Without a queue directory the count falls back to the registry, and says so.
    shutil.rmtree(os.path.join(box.slots, "queue"))
    text = gate(tarn, env={**fresh, **box.env()}).stdout
    assert "                   position 1 of 2 waiting, among REGISTERED waiters ONLY (#0492).\n" in text
    assert "          ⚠ AND YET 2 gate(s) are QUEUED." in text


def test_reap(tarn, fresh, box):
    named = box.register(pid="!a")
    renamed = box.register(file="old-name.json", pid="!b")
    box.register(file="busy.json", pid="!c", cargoPid="@cargo")
    box.register(file="minus.json", pid=-1, cargoPid="@other")
    box.register(file="zero.json", pid=0, launcherPid="@launcher")
    env = {**fresh, **box.env()}

    r = gate(tarn, "reap", "--yes", "--json", env=env)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert sorted(out["reaped"]) == sorted([named, renamed])
    assert [g["pid"] for g in out["remaining"]] == [box.pids()["!c"]]
    assert not os.path.exists(named) and not os.path.exists(renamed)

    r = gate(tarn, "prune", env=env)
    assert r.stdout == "\n  nothing to reap — every registration describes a live process.\n\n"
    # A pid of -1 or 0 is never a registration, so nothing was signalled on its account.
    assert box.alive() == {"@cargo", "@other", "@launcher"}
    assert sorted(os.listdir(box.registry)) == ["busy.json", "minus.json", "zero.json"]


def test_refusals_and_help(tarn, fresh):
    r = gate(tarn, "transfers", "--test", "x", env=fresh)
    assert r.returncode == 1
    assert "tarn gate transfers: unknown flag `--test`. Nothing was written." in r.stderr
    assert "\n  `--test` is a flag of: verdicts. It does nothing here." in r.stderr

    r = gate(tarn, "frobnicate", "--json", env=fresh)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("error: unknown: tarn gate frobnicate\n\ntarn gate — ")

    r = gate(tarn, "verdicts", "--nonsense", "--help", env=fresh)
    assert r.returncode == 0
    assert r.stdout.startswith("tarn gate — which test-gate runs are live on THIS computer\n\n")
    assert r.stdout.endswith("See also: tarn machine pressure (should I start heavy work at all?)\n")


def test_your_gate(tarn, fresh, box):
    box.register(pid="@mine", launcherPid="@sh", session="s-7", worktree="/w/a")
    box.slot("slot-2", pid="@mine", session="s-7", age=75)
    box.register(pid="@theirs", session="s-8", phase="queued")
    env = {**fresh, **box.env(), "TARNKIT_SESSION_ID": "s-7"}
    out = gate(tarn, "list", env=env).stdout
    pid = box.pids()["@mine"]
    assert re.search(rf"\n  yours   YOUR GATE: pid {pid} COMPILING in slot-2 for (7[5-9]|[89][0-9])s\.\n", out), out
    assert re.search(rf"\n\* RUNNING +pid {pid} ", out)
    assert re.search(r"\n  QUEUED·DETACHED +pid ", out)
    you = listing(tarn, env)["you"]
    assert you == {"session": "s-7", "identified": True, "hasGate": True, "compiling": 1, "queued": 0,
                   "pids": [pid]}


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_list_starts_no_process(tarn, fresh, box, tmp_path):
    box.register(pid="@run", launcherPid="@sh", session="s-1")
    box.slot("slot-1", pid="@run")
    box.ticket(1, pid="@wait")
    env = dict(tarn.env)
    env.update({k: v for k, v in {**fresh, **box.env()}.items() if v is not None})
    env.pop("TARNKIT_SESSION_ID", None)
    # The leak checker cannot run under a tracer.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    trace = tmp_path / "trace"
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-o", str(trace), tarn_bin(), "gate", "list"],
                       env=env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0 and "ptrace" in r.stderr:
        pytest.skip("ptrace is not allowed here")
    assert r.returncode == 0, r.stderr
    # The sanitizer runtime may re-execute the binary itself; nothing else may be started.
    execs = [line for line in trace.read_text().splitlines() if "execve(" in line]
    assert execs and all(f'execve("{tarn_bin()}"' in line for line in execs), execs


def tarn_bin():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.abspath(os.environ.get("TARN_BIN") or os.path.join(here, "..", "..", "build", "test", "tarn"))
