"""`tarn machine pressure` against this box: the JSON report's members, thresholds from knobs and
the central cache, held gate leases (live and dead `slot-*` holders), the compile load counted from
processes named `rustc`, and the build target measured under a Cargo project."""

import json
import os
import re
import shutil
import subprocess

import pytest

MEMBERS = ["level", "headline", "safeToStartHeavyWork", "reasons", "fine", "swap", "ramBytes", "freeBytes",
           "probePath", "gates", "unreadable", "compileLoad", "thresholdSource", "notes"]


@pytest.fixture
def sleepers():
    started = []

    def start(exe="sleep"):
        p = subprocess.Popen([exe, "60"])
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()
        p.wait()


def report(tarn, *args, env=None, cwd=None):
    r = tarn.run("machine", "pressure", *args, env=env, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_json_report_and_thresholds(tarn, tmp_path):
    project = tmp_path / "proj"
    (project / "src").mkdir(parents=True)
    (project / "Cargo.toml").write_text("")
    out = json.loads(report(tarn, "--json", "--path", str(project / "src"),
                            env={"TARN_PRESSURE_FREE_GIB_STOP": "100000"}))
    assert list(out) == MEMBERS
    assert (out["level"], out["headline"], out["safeToStartHeavyWork"]) == (
        "SATURATED", "do NOT start heavy work here", False)
    # A target not built yet: the project's volume is measured, and the target is named.
    assert out["probePath"] == str(project / "target")
    assert out["reasons"][-1].endswith("≤ 100000 GiB — a full suite writes several GiB to target/")
    assert out["thresholdSource"] == "TARN_PRESSURE_* in this environment"
    # This box has no swap area: 0 of 0 reads as fine, never as unreadable.
    assert out["unreadable"] == [] and out["swap"]["usedBytes"] <= out["swap"]["totalBytes"]
    if out["swap"]["totalBytes"] == 0:
        assert out["swap"]["usedPct"] is None and out["fine"][0].startswith("swap 0.0 GiB used = 0% of ")
    assert [k["name"] for k in out["compileLoad"]["byName"]] == ["rustc", "cargo"]

    with open(os.path.join(tarn.home, "pressure-thresholds.json"), "w") as f:
        f.write('{"gatesStop":6}')
    text = report(tarn, env={"TARN_PRESSURE_GATES_TIGHT": "ten"})
    assert "\n  thresholds: central, cached " in text
    assert "\n  ⚠ TARN_PRESSURE_GATES_TIGHT=ten is not a number — ignored\n" in text
    out = json.loads(report(tarn, "--json"))
    assert out["thresholdSource"].startswith("central, cached ") and out["notes"] == []
    assert out["level"] != "UNKNOWN", out

    line = report(tarn, "--oneline")
    assert line.count("\n") == 1 and line.startswith(out["level"] + " — "), line


def test_gate_leases_and_compile_load(tarn, tmp_path, sleepers):
    rustc = tmp_path / "bin" / "rustc"
    rustc.parent.mkdir()
    shutil.copy("/bin/sleep", rustc)
    sleepers(str(rustc))
    sleepers(str(rustc))

    slots = tmp_path / "tmp" / "cargo-test-gate.slots"
    dead = subprocess.Popen(["true"])
    dead.wait()
    holders = {"slot-1": (sleepers().pid, "", "/w/a"), "slot-2": (sleepers().pid, "s-2", "/w/b"),
               "slot-3": (dead.pid, "s-3", "/w/c")}
    for name, (pid, session, tree) in holders.items():
        (slots / name).mkdir(parents=True)
        (slots / name / "pid").write_text(f"{pid}\n")
        (slots / name / "session").write_text(session)
        (slots / name / "worktree").write_text(tree)
    env = {"TMPDIR": str(tmp_path / "tmp")}

    out = json.loads(report(tarn, "--json", env=env))
    assert out["gates"] == [{"slot": "slot-1", "pid": holders["slot-1"][0], "session": "", "worktree": "/w/a"},
                            {"slot": "slot-2", "pid": holders["slot-2"][0], "session": "s-2", "worktree": "/w/b"}]
    assert "2 gate(s) holding a token ≥ 2" in out["reasons"]
    assert out["level"] in ("TIGHT", "SATURATED")

    text = report(tarn, env=env)
    assert f"\n  gate   slot-1  pid {holders['slot-1'][0]}  (no session id)  /w/a\n" in text
    assert "\n  why    2 gate(s) holding a token ≥ 2\n" in text
    # Every rustc on the machine counts, so another suite running beside this one can add its own.
    builds = re.search(r"\n  builds (\d+) rustc \(of ", text)
    assert builds and int(builds.group(1)) >= 2, text
