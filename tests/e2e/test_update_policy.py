"""How this computer updates itself, seen and steered from the workspace through the mesh stand-in
(the update state, the policy, approvals and the automatic application plan), and held locally
with `tarn update --pin`: one policy file that concurrent writers of both kinds never tear or
lose a change of."""

import json
import os
import subprocess
import threading
import time

from test_machine import connected, daemons, login, wait_for  # noqa: F401
from test_machine_methods import call, daemon, error_of, ok  # noqa: F401

VIEWER = {"user": "v@x", "ws": "ws-1", "roles": ["ws-role:viewer"]}
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_DAEMON = os.path.join(SOURCE, "tests", "standins", "fake_daemon.py")
OFFERED = "ab" * 20


def policy_path(tarn):
    return os.path.join(tarn.home, "update-policy.json")


def write_json(tarn, name, value):
    with open(os.path.join(tarn.home, name), "w") as f:
        json.dump(value, f)


def offer_check(tarn, to_commit=OFFERED, capabilities=None):
    write_json(tarn, "update-check.json", {
        "state": "checked", "at": "2026-01-01T00:00:00Z", "atMs": 0, "stranded": None, "signedBy": "k1",
        "detail": {"catalogVersion": 3},
        "verdict": {"state": "offer", "component": "connector", "from": "0.0.1", "to": "0.3.0", "deliberate": False,
                    "toCommit": to_commit, "fromCommit": "", "severity": "normal", "target": "x", "reason": "r",
                    "emergency": False, "downgrade": False, "requiresApproval": True},
        "candidateCapabilities": capabilities})


def first_pass_done(d):
    """Waits for the daemon's first update pass, which records its own check (this build pins no
    release key) and would otherwise replace a record the test writes."""
    assert wait_for(lambda: "[tarnkit:update] check state: untrusted" in d.lines()), d.lines()
    return d


def state(standin, **caller):
    return ok(call(standin, "getUpdateState", **caller))


def test_state_policy_and_approval_through_the_mesh(tarn, standin, daemon):
    # No catalog named: the state shows no override of the built-in source.
    first_pass_done(daemon({"TZ": "UTC", "TARN_CATALOG_URL": None}))
    s = state(standin, **VIEWER)
    assert (s["checkState"], s["verdict"], s["approval"], s["applySupported"]) == ("untrusted", None, None, True)
    assert s["apply"] == {"supported": True, "willApply": False, "reason": "no update is on offer for this machine",
                          "version": None, "attempt": None, "caveat": None, "attempts": [], "maxAttempts": 4}
    assert (s["catalogSourceOverride"], s["holds"]) == (None, None)
    with open(os.path.join(tarn.home, "catalog-url"), "w") as f:
        f.write("https://mirror.example/latest.json\n")
    assert state(standin)["catalogSourceOverride"]["via"] == "catalog-url"

    got = ok(call(standin, "setUpdatePolicy", [{"channel": " Beta ", "window": "22:00-06:00"}]))
    assert (got["policy"]["channel"], got["policy"]["window"], got["by"]) == ("beta", "22:00-06:00", "u1")
    assert got["at"].endswith("Z")
    before = open(policy_path(tarn), "rb").read()
    assert error_of(call(standin, "setUpdatePolicy", [{"channel": "nightly", "auto": "all"}])) == (
        "unknown channel nightly — expected one of stable, beta, canary")
    assert error_of(call(standin, "setUpdatePolicy", [{"window": None}], **VIEWER)).startswith(
        "Access denied: your workspace role grants 'view' on this machine, which requires 'admin'")
    assert open(policy_path(tarn), "rb").read() == before

    offer_check(tarn)
    assert error_of(call(standin, "approveUpdate", [{"version": "0.2.9"}])).startswith(
        "this machine is offered connector 0.3.0, not 0.2.9 — ")
    assert ok(call(standin, "setUpdatePolicy", [{"window": ""}]))["policy"]["window"] is None
    got = ok(call(standin, "approveUpdate", [{"version": "0.3.0"}]))
    assert (got["applied"], got["commit"], got["approved"]) == (False, OFFERED, True)
    assert got["note"] == ("approval recorded — this machine applies it on its next update tick (within 30 minutes);"
                           + " " * 14 + "nothing was installed by this call")
    s = state(standin)
    assert s["approval"]["state"] == "approved" and s["apply"]["willApply"] is True and s["apply"]["attempt"] == 1

    # Without the decision: auto off waits; auto all outside the window (TZ=UTC) is deferred.
    ok(call(standin, "skipUpdate", [{"version": "0.3.0"}]))
    with open(policy_path(tarn)) as f:
        policy = json.load(f)
    policy["decisions"] = []
    write_json(tarn, "update-policy.json", policy)
    ok(call(standin, "setUpdatePolicy", [{"auto": "off"}]))
    assert state(standin)["approval"]["state"] == "awaiting-approval"
    # An upgrade asked for without force waits for the same approval, and nothing starts.
    refusal = error_of(call(standin, "upgradeConnector", [{}]))
    assert refusal.startswith("this version is not approved for this machine (awaiting-approval — "), refusal
    assert refusal.endswith("or pass force:true to install this one version now (`tarn fleet roll -m <machine-id> "
                            "--force`)."), refusal
    assert not os.path.exists(os.path.join(tarn.home, "upgrade.log"))
    now = time.gmtime()
    start = (now.tm_hour * 60 + now.tm_min + 120) % 1440
    window = f"{start // 60:02}:{start % 60:02}-{(start + 60) % 1440 // 60:02}:{(start + 60) % 1440 % 60:02}"
    ok(call(standin, "setUpdatePolicy", [{"auto": "all", "window": window}]))
    approval = state(standin)["approval"]
    assert approval["state"] == "deferred-by-window"
    assert approval["reason"] == f"policy auto=all — holding until the {window} maintenance window"


def test_plan_texts(tarn, standin, daemon):
    first_pass_done(daemon())
    head = ok(call(standin, "connectorStatus", **VIEWER))["current"]["commit"]
    offer_check(tarn)
    now_ms = int(time.time() * 1000)
    write_json(tarn, "update-attempts.json", {"attempts": [
        {"component": "connector", "version": "0.3.0", "count": 1, "lastMs": now_ms - 3_570_000}]})
    assert state(standin)["apply"]["reason"] == "connector 0.3.0 was tried 1× — next attempt in 1 min"
    os.remove(os.path.join(tarn.home, "update-attempts.json"))

    status = os.path.join(tarn.home, "upgrade-status.json")
    for minutes, blocks in ((10, True), (25, False)):
        write_json(tarn, "upgrade-status.json", {"phase": "downloading", "at": now_ms - minutes * 60_000})
        reason = state(standin)["apply"]["reason"]
        assert (reason == "an upgrade is already in flight (phase downloading)") == blocks, reason
    os.remove(status)

    offer_check(tarn, capabilities={"version": "0.3.0", "commit": OFFERED, "declared": ["channelSend"]})
    reason = state(standin)["apply"]["reason"]
    assert reason.startswith("refusing to install connector 0.3.0 — its manifest declares a capability set that does "
                             "NOT include scopedShareLinks, ")
    assert " TAKE it away " in reason

    parent = subprocess.run(["git", "-C", SOURCE, "rev-parse", f"{head}~1"], capture_output=True, text=True)
    assert parent.returncode == 0, parent.stderr
    older = parent.stdout.strip()
    offer_check(tarn, to_commit=older)
    reason = state(standin)["apply"]["reason"]
    assert reason.startswith(f"refusing to install 0.3.0 at {older[:12]} — that commit is an ANCESTOR of the build "
                             f"running here ({head[:12]})"), reason


def fake_daemon(tarn, reply):
    p = subprocess.Popen(["/usr/bin/python3", FAKE_DAEMON, "--socket", os.path.join(tarn.home, "daemon.sock"), "--journal",
                          os.path.join(tarn.home, "fake-journal"), "--mode", "reply", "--reply", json.dumps(reply) + "\n"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline()
    return p


def test_pin_road(tarn):
    r = tarn.run("update", "--pin", "1.2.3")
    assert (r.returncode, r.stdout) == (0, (
        "pinned to 1.2.3.\n  Nothing will be installed over it, by hand or by auto-apply, until you run "
        "`tarn update --unpin`.\n  ⚠ That is a VERSION pin, so any build published under 1.2.3 satisfies it. For one "
        "exact build use `<version>@<commit>`.\n")), r.stderr
    r = tarn.run("update", "--pin=1.2.3@abc1234")
    assert r.returncode == 0 and r.stdout.startswith("pinned to 1.2.3@abc1234.\n") and "VERSION" not in r.stdout
    assert json.load(open(policy_path(tarn)))["pin"] == "1.2.3@abc1234"

    r = tarn.run("update", "--unpin", "--pin", "x")
    assert (r.returncode, r.stderr) == (1, "error: --pin and --unpin ask for opposite things — pass one\n")
    r = tarn.run("update", "--force")
    assert r.returncode == 1 and r.stderr.startswith("error: tarn update: unknown flag `--force`. Nothing was written.")
    assert json.load(open(policy_path(tarn)))["pin"] == "1.2.3@abc1234"
    r = tarn.run("update", "--unpin", "--pin")
    assert (r.returncode, r.stdout) == (
        0, "pin CLEARED — this machine takes published updates again, per its auto policy.\n"), r.stderr
    os.remove(policy_path(tarn))

    r = tarn.run("update", "--pin")
    endpoint = os.path.join(tarn.home, "daemon.sock")
    assert r.returncode == 1 and r.stderr.startswith(
        f"error: no daemon is answering {endpoint}, so there is nothing to pin TO — "), r.stderr
    assert not os.path.exists(policy_path(tarn))
    fake = fake_daemon(tarn, {"ok": True, "version": "0.2.0", "commit": "unknown"})
    try:
        r = tarn.run("update", "--pin")
    finally:
        fake.stdin.close()
        fake.wait()
    assert r.returncode == 1 and r.stderr.startswith(
        "error: the daemon reports version 0.2.0 but no build commit, so a build-exact pin cannot be written"), r.stderr
    assert r.stderr.endswith("tarn update --pin 0.2.0@<commit>\n")
    assert not os.path.exists(policy_path(tarn))
    r = tarn.run("update")
    assert r.returncode == 1 and r.stderr.startswith(
        "error: not logged in, so there is no release server to ask — run `tarn login` first."), r.stderr


def test_concurrent_writers_of_one_policy(tarn, standin, daemon):
    first_pass_done(daemon())
    offer_check(tarn)
    ok(call(standin, "approveUpdate", [{"version": "0.3.0"}]))
    windows = [f"{h:02}:00-{h:02}:30" for h in range(20)]
    pins = [f"1.{i}" for i in range(20)]
    errors = []

    def mesh_writer(w):
        try:
            got = call(standin, "setUpdatePolicy", [{"window": w}], timeout=30)
            if not got.get("ok"):
                errors.append(got)
        except OSError as e:
            errors.append(e)

    threads = [threading.Thread(target=mesh_writer, args=(w,)) for w in windows]
    procs = []
    for t, pin in zip(threads, pins):
        t.start()
        procs.append(tarn.start("update", "--pin", pin))
    procs[10].kill()  # one writer dies at whatever point it had reached
    seen_bad = []

    def watch():
        while any(p.poll() is None for p in procs) or any(t.is_alive() for t in threads):
            try:
                with open(policy_path(tarn)) as f:
                    json.load(f)
            except FileNotFoundError:
                pass
            except ValueError as e:
                seen_bad.append(e)
    watch()
    for t in threads:
        t.join()
    for i, p in enumerate(procs):
        out, err = p.communicate()
        if i != 10:
            assert p.returncode == 0, err
    assert not errors and not seen_bad, (errors, seen_bad)
    policy = json.load(open(policy_path(tarn)))
    assert [d["version"] for d in policy["decisions"]] == ["0.3.0"] and policy["decisions"][0]["approved"] is True
    assert policy["pin"] in pins and policy["window"] in windows
