"""`tarn machine run` from a second state directory of the account: against a logged-in daemon's own
exec engine (streams, exit codes, the host's ceiling, an idempotent replay across a daemon killed
and restarted, an exec the host lost), and against fake machines for what a real host will not do on
demand (lost replies, refusals, output lost in transit); the exec fan-out's second chance through
the run plane."""

import re

import pytest

from conftest import logged_in_client
from test_daemon import jwt
from test_devices import fake, posts  # noqa: F401  (fixture)
from test_fleet import stub_bin
from test_machine import connected, daemons, login, mesh_state, wait_for  # noqa: F401  (fixtures)

TOKEN = jwt({"sub": "u1", "workspace": "ws-1"})


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


def run_bodies(standin, service):
    return posts(standin, f"/services/{service}/run")


def lines_of(path):
    with open(path) as f:
        return f.read().splitlines()


def serving(standin, d):
    """The daemon is connected and its machine registered: the link's line comes before the register
    frame reaches the server, and `-m box` finds only a registered machine."""
    return connected(d, "ws-1") and "tarnkit-machine-box" in mesh_state(standin)["services"]


def test_run_on_a_daemon_streams_replays_and_names_a_lost_exec(tarn, standin, daemons, client, tmp_path):
    login(tarn, standin)
    d = daemons({"TARNKIT_MACHINE_ID": "box"})
    assert wait_for(lambda: serving(standin, d)), d.lines()
    standin.reset()

    r = client.run("machine", "run", "-m", "box", "echo hi; echo err >&2; exit 3")
    assert (r.returncode, r.stdout, r.stderr) == (3, "hi\n", "err\n")
    bodies = run_bodies(standin, "tarnkit-machine-box")
    assert len(bodies) == 1 and len(bodies[0]) == 1, bodies
    assert list(bodies[0][0]) == ["command", "idempotencyKey"]
    assert re.fullmatch(r"ssh-[0-9a-f]{32}", bodies[0][0]["idempotencyKey"])

    r = client.run("machine", "run", "--max-secs", "1", "-m", "box", "sleep 30")
    assert "(the host stopped this command at its --max-secs ceiling of 1s)\n" in r.stderr, r.stderr

    # A keyed run, replayed after the daemon was killed and restarted: nothing runs twice.
    f = tmp_path / "f"
    cmd = f"date +%N >> {f}; echo ran"
    r = client.run("machine", "run", "-m", "box", "--idempotency-key", "k1", cmd)
    assert (r.returncode, r.stdout) == (0, "ran\n"), r.stderr
    d.kill()
    d = daemons({"TARNKIT_MACHINE_ID": "box"})
    assert wait_for(lambda: serving(standin, d)), d.lines()
    r = client.run("machine", "run", "-m", "box", "--idempotency-key", "k1", cmd)
    assert (r.returncode, r.stdout) == (0, "ran\n"), r.stderr
    assert re.match(r"\(idempotent: exec \S+ already ran — replaying its recorded output\)\n", r.stderr), r.stderr
    assert len(lines_of(f)) == 1

    # Killed mid-run: the restarted host never recorded an exit, so the replay says it was lost.
    g = tmp_path / "g"
    started = tmp_path / "started"
    cmd = f"touch {started}; sleep 5; date +%N >> {g}"
    first = client.start("machine", "run", "-m", "box", "--idempotency-key", "k2", cmd)
    assert wait_for(lambda: started.exists())
    d.kill()
    first.kill()
    first.wait()
    d = daemons({"TARNKIT_MACHINE_ID": "box"})
    assert wait_for(lambda: serving(standin, d)), d.lines()
    r = client.run("machine", "run", "-m", "box", "--idempotency-key", "k2", cmd, timeout=240)
    assert r.returncode == 1, r.stderr
    assert re.match(r"\(idempotent: exec (\S+) already ran — replaying its recorded output\)\n", r.stderr), r.stderr
    assert re.search(r"error: tarn machine run: exec \S+ on 'tarnkit-machine-box' is no longer running and never recorded "
                     r"an exit — the host lost it .*whether the command completed is UNKNOWN\.\n$", r.stderr), r.stderr
    # The replay itself ran nothing: at most the first run's own line (its process may outlive
    # the killed daemon).
    assert not g.exists() or len(lines_of(g)) == 1


NOT_DISPATCHED = ("Nothing was dispatched to 'tarnkit-machine-old' (the control plane reported it as unknown), so "
                  "re-running this command is safe.")


def test_run_retries_lost_replies_and_maps_failures_to_statuses(client, standin, fake):
    fake("box", script={"run": ["no-reply", "no-reply", "default"]}, exec_ledger=True)
    fake("lost", script={"run": ["no-reply"]})
    fake("old")
    fake("trunc", script={"run": [{"result": {"execId": "t1"}}], "execTail": [{"result": {
        "entries": [{"data": "0123456789"}, {"exit": True, "code": 0, "logged": 100}], "cursor": 2, "more": False}}]})
    standin.reset()

    r = client.run("machine", "run", "-m", "box", "echo hi")
    assert (r.returncode, r.stdout) == (0, "hi\n"), r.stderr
    notes = r.stderr.splitlines()
    assert notes[0].startswith("(tarnkit-machine-box: run: no reply (attempt 1/3) — retrying in 1s; "), notes
    assert notes[1].startswith("(tarnkit-machine-box: run: no reply (attempt 2/3) — retrying in 3s; "), notes
    assert notes[2] == "(tarnkit-machine-box: run: recovered on attempt 3)", notes
    keys = {b[0]["idempotencyKey"] for b in run_bodies(standin, "tarnkit-machine-box")}
    assert len(run_bodies(standin, "tarnkit-machine-box")) == 3 and len(keys) == 1

    r = client.run("machine", "run", "-m", "lost", "echo hi")
    assert r.returncode == 79, r.stderr
    assert "\nerror: tarnkit-machine-lost: run: no reply after 3 attempts" in r.stderr, r.stderr
    assert r.stderr.endswith("tarn ssh --probe tarnkit-machine-lost\n\n"), r.stderr

    r = client.run("machine", "run", "-m", "old", "echo hi")
    assert r.returncode == 1 and NOT_DISPATCHED in r.stderr, r.stderr
    assert len(run_bodies(standin, "tarnkit-machine-old")) == 1

    r = client.run("machine", "run", "-m", "trunc", "echo hi")
    assert r.returncode == 65, r.stderr
    assert r.stdout == "0123456789"
    # Under its own name, and advising no flag it does not have.
    assert r.stderr == ("error: tarn machine run: output was TRUNCATED in transit: the host recorded 100 bytes, 10 "
                        "arrived — 90 bytes are missing. The command ran; only what it printed is incomplete.\n")

    r = client.run("machine", "run", "-m", "box")
    assert r.returncode == 1 and r.stderr.startswith("error: Usage: tarn machine run <command>"), r.stderr


def test_fan_out_takes_its_second_chance_through_the_run_plane(client, standin, fake):
    fake("fan", script={"bash": [{"error": "bash is broken here"}]}, exec_ledger=True, device_key=True)
    fake("gone", script={"bash": [{"error": "bash is broken here"}], "run": [{"error": "run is broken too"}]},
         device_key=True)
    r = client.run("machine", "exec", "--all", "--", "echo second; echo note >&2", timeout=120)
    assert r.returncode == 1, r.stderr
    fan = r.stdout.split("########## tarnkit-machine-fan")[1].split("##########")[0]
    assert fan.startswith("  (-)  exit=0\nsecond\nstderr: note\n"), r.stdout
    gone = r.stdout.split("########## tarnkit-machine-gone")[1]
    assert "UNREACHABLE" in gone and "; the run plane added: " in gone and "run is broken too" in gone, r.stdout
    assert "1/2 succeeded." in r.stdout


def test_listing_probe_asks_the_run_plane_when_bash_fails(client, standin, fake, tmp_path):
    env = stub_bin(tmp_path / "bin", "tarn")
    claude = tmp_path / "bin" / "claude"
    claude.write_text("#!/bin/sh\necho '7.7.7 (Claude Code)'\n")
    claude.chmod(0o755)
    fake("solo", env=env, exec_ledger=True, script={
        "bash": [{"error": "bash is broken here"}],
        "getMachineInfo": [{"result": {"machineId": "m-solo", "daemonState": {"status": "running"}}}]})
    standin.reset()
    r = client.run("fleet", "status", env={"COLUMNS": "500"}, timeout=180)
    assert r.returncode == 0, r.stderr
    row = next(line for line in r.stdout.splitlines() if line.startswith("m-solo "))
    assert "7.7.7 (Claude Code)" in row, r.stdout
    commands = [b[0]["command"] for b in run_bodies(standin, "tarnkit-machine-solo")]
    assert "claude --version 2>/dev/null || echo unknown" in commands
