"""`tarn manage`: the survey of three fake machines (two answering with scripted rows, one whose
listSessions fails) from a logged-in client, as text and JSON, its section limit, this computer's
orphan process trees from ownership stamps, the routers listing, the usage and the verb table."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from test_session_list import TOKEN, client, fakes  # noqa: F401 (fixtures)

HOUR = 3_600_000
TITLE45 = "A title of exactly forty-five characters, yes"


@pytest.fixture
def workspace(client, fakes):
    """Machines a and b answer with rows (one archived among them), c fails; this computer has an id."""
    now = int(time.time() * 1000)
    fakes("a", rows=[
        {"sessionId": "sa-wedged", "active": True,
         "metadata": {"lastActivityAt": now - 7 * HOUR, "projectName": "mesh", "friendlyName": "fix-it",
                      "customTitle": "Fix the mesh"}},
        {"sessionId": "sa-long", "metadata": {"lifecycleState": "running", "lastActivityAt": now - 600_000,
                                              "customTitle": TITLE45}},
        {"sessionId": "sa-old", "metadata": {"archived": True, "customTitle": "old"}},
    ])
    fakes("b", rows=[
        {"sessionId": "sb-idle", "metadata": {"lastActivityAt": now - 2 * HOUR, "customTitle": "idle one"}},
        {"sessionId": "sb-hib", "metadata": {"hibernated": True, "customTitle": "sleeper"}},
        {"sessionId": "sb-quiet", "metadata": {"lastActivityAt": now - 72 * HOUR, "customTitle": "quiet one"}},
    ])
    fakes("c", script={"listSessions": [{"error": "the machine is on fire"}]})
    with open(os.path.join(client.home, "machine-id"), "w") as f:
        f.write("m-e2e-1\n")
    return client


def test_survey_text_json_and_limits(workspace):
    r = workspace.run("manage")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    lines = r.stdout.splitlines()
    assert lines[:4] == [
        "# Workspace ws-1 — 5 sessions",
        "2 working · 1 idle · 1 hibernating · 1 quiet (>24h)",
        "!! 1 machine(s) did not answer — this survey is INCOMPLETE, not quiet:",
        "   ! tarnkit-machine-c: listSessions failed (tarnkit-machine-c: listSessions refused — the machine is on fire)",
    ], r.stdout
    at = lines.index("## Needs attention (1)")
    assert lines[at + 1] == "  " + "@session/mesh:fix-it".ljust(34) + " mid-turn for 7h — probably wedged"
    working = lines.index("## Working (2)")
    assert re.fullmatch(r"  sa-long {28}1[01]m {7}- {14}A title of exactly forty-five characters, y…",
                        lines[working + 1]), lines[working + 1]
    assert lines[working + 2] == "  " + "@session/mesh:fix-it".ljust(34) + " 7h        mesh           Fix the mesh"
    assert "## Idle (1)" in lines and "## Hibernating (1)" in lines and "## Quiet (1)" in lines
    assert "  " + "sb-hib".ljust(34) + " ?         -              sleeper" in lines
    assert not any("sa-old" in line for line in lines)  # archived: counted only when asked for
    assert lines[-5:] == [
        "## Orphan process trees (THIS MACHINE ONLY — m-e2e-1)",
        "  (no stamped process trees on this machine — nothing to attribute, which is NOT the same as nothing "
        "running)",
        "",
        'Route one message:  tarn manage route "…"        (proposes; add --send to commit)',
        'Reach a set:        tarn manage broadcast "…" --to "active project:X"',
    ], r.stdout

    for verb in (["survey"], ["status"], ["overview"]):
        again = workspace.run("manage", *verb)
        assert again.returncode == 0 and again.stdout.splitlines()[:2] == lines[:2], verb

    r = workspace.run("manage", "survey", "--json")
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert r.stdout.startswith('{\n  "workspace": "ws-1",\n  "now": ')
    assert report["total"] == 5 and report["incomplete"] is True
    assert report["buckets"] == {"working": 2, "idle": 1, "hibernating": 1, "quiet": 1, "archived": 0}
    assert report["warnings"] == ["tarnkit-machine-c: listSessions failed (tarnkit-machine-c: listSessions refused — the machine is on fire)"]
    assert report["orphansMachine"] == "m-e2e-1"
    assert report["orphans"]["trees"] == [] and report["orphans"]["affectedSessions"] == []
    assert [s["sessionId"] for s in report["sessions"]] == ["sa-wedged", "sa-long", "sb-idle", "sb-hib", "sb-quiet"]

    r = workspace.run("manage", "--json", "--all")
    assert json.loads(r.stdout)["buckets"]["archived"] == 1

    r = workspace.run("manage", "--limit", "0")
    assert r.returncode == 0, r.stderr
    text = r.stdout
    for section, n in (("Working", 2), ("Idle", 1), ("Hibernating", 1), ("Quiet", 1)):
        assert f"## {section} ({n})\n  … {n} more (--limit {n})\n" in text, text

    r = workspace.run("manage", "--limit", "x")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: 'x' is not a number\n")


def stamp(home, owner, pgid, subject, minutes_ago):
    folder = os.path.join(home, "procowner")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    created = int(time.time() * 1000) - minutes_ago * 60_000
    path = os.path.join(folder, f"{pgid}.{created}.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"owner": owner, "pgid": pgid, "created_ms": created, "witness_kind": "scratch",
                   "witness_subject": subject}, f, separators=(",", ":"))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].decode().split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_orphan_trees_are_reported_and_left_running(workspace, tmp_path):
    # The group's leader has exited and its sleep lives on: a tree whose stamp is 11 minutes old
    # and whose scratch folder is gone. (A leader that started long after its stamp holds a reused
    # id, which the next stamp shows.)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    shell = subprocess.run(["setsid", "sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $$ $!"],
                           capture_output=True, text=True, check=True)
    pgid, pid = map(int, shell.stdout.split())
    fresh = subprocess.Popen(["setsid", "sleep", "300"])
    try:
        stamp(workspace.home, "s1", pgid, str(scratch), 11)
        stamp(workspace.home, "s2", fresh.pid, str(tmp_path / "elsewhere"), 11)
        scratch.rmdir()
        r = workspace.run("manage")
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        at = lines.index("## Orphan process trees (THIS MACHINE ONLY — m-e2e-1)")
        assert lines[at + 1] == ("  1 orphan tree(s) · 1 orphan process(es) · 0 live · 1 unresolved (unreadable "
                                 "witness, or the tree already ended — never reaped)")
        assert lines[at + 2] == (f"  ! orphan owner=s1 pgid={pgid} pids=[{pid}] — orphan owner=s1 pgid={pgid}: "
                                 f"scratch witness gone: {scratch}")
        assert re.fullmatch(rf"  \? UNKNOWN owner=s2 pgid={fresh.pid}: process group {fresh.pid} is not the tree "
                            r"that was stamped: its leader started 6\d\ds after this record was written, so the "
                            r"group id has been reused — reaping nothing", lines[at + 3]), lines[at + 3]
        assert lines[at + 4] == "  owners affected: s1"
        assert alive(pid) and alive(fresh.pid)  # a report never signals

        report = json.loads(workspace.run("manage", "--json").stdout)["orphans"]
        assert (report["orphanTrees"], report["orphanProcesses"], report["unknownTrees"]) == (1, 1, 1)
        assert report["affectedOwners"] == ["s1"]
        assert report["trees"][0 if report["trees"][0]["owner"] == "s1" else 1]["pids"] == [pid]
    finally:
        os.killpg(pgid, signal.SIGKILL)
        fresh.kill()
        fresh.wait()


def test_routers_usage_and_verbs(tarn):
    r = tarn.run("manage", "routers")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (
        "routing seam — `--router <name>`:\n"
        "  heuristic (default)\n"
        "      lexical match on title/project/handle/path/tags (IDF-weighted), broken by recency and idle state\n"
        "\n"
        "A router implements `tarnkit::manager::router::Router` and is registered in\n"
        "`router_by_name` — one arm, no other change. Callers, rendering and the propose/send gate\n"
        "are router-agnostic on purpose.\n")

    pages = [tarn.run("manage", *words) for words in (["help"], ["--help"], ["--h"], ["-h"], ["survey", "--help"])]
    assert all((p.returncode, p.stderr) == (0, "") for p in pages)
    assert len({p.stdout for p in pages}) == 1
    usage = pages[0].stdout
    assert usage.startswith("tarn manage — run the workspace: see it, route into it, reach a set of it.\n\n")
    assert usage.endswith("Workflows are PER WORKING DIRECTORY, not per workspace — see connector/skill/manager.md.\n")

    r = tarn.run("manage", "frob")
    assert (r.returncode, r.stdout) == (1, usage)
    assert r.stderr.startswith("Unknown manage command: frob\n\n") and r.stderr.endswith(
        "error: unknown manage command: frob\n"), r.stderr

    for verb in ("route", "tell", "changes"):  # help wins over the verb: nothing is routed or asked
        r = tarn.run("manage", verb, "x", "--help")
        assert (r.returncode, r.stdout, r.stderr) == (0, usage, ""), verb
