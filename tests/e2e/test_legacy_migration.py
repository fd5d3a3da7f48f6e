"""Legacy quarn stores on this computer moved into the workspace and cleaned up after: the daemon's
background run (its state document, its marker, its cancel), the purge's check by digest and what it
deletes, the `tarn session` verbs doing the same in the foreground, hostile folders, and a migration
killed at random moments that never loses what an earlier marker listed."""

import json
import os
import random
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request

from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_machine_methods import call, daemon, error_of, ok  # noqa: F401
from test_session_import import joined
from test_session_list import client  # noqa: F401 (a fixture)
from test_session_verbs import put_doc
from test_spawn import doc_patches

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "standins"))
import digest  # noqa: E402
import mkbundle  # noqa: E402
import mkquarn  # noqa: E402

MARKER = "MIGRATED-TO-TARNKIT.json"
NOTE = ("Written by `tarn session migrate`. These sessions were copied into the workspace above; nothing was "
        "removed from this directory.")
STATE_DOC = "migration-m-1"


def stored(standin, name):
    try:
        with urllib.request.urlopen(f"{standin.url}/_standin/docs/ws-1/{name}", timeout=10) as r:
            return json.loads(r.read())["doc"] or {}
    except urllib.error.HTTPError:
        return {}


def finished(standin, states=("done", "cancelled", "error")):
    return wait_for(lambda: stored(standin, STATE_DOC).get("state") in states and stored(standin, STATE_DOC))


def marker_of(store):
    with open(os.path.join(store, MARKER)) as f:
        return json.load(f)


def direct_bytes(folder):
    return sum(os.lstat(os.path.join(folder, n)).st_size for n in os.listdir(folder)
               if os.path.isfile(os.path.join(folder, n)) and not os.path.islink(os.path.join(folder, n)))


def append_chat(standin, sid, message):
    body = json.dumps({"entries": [{"body": json.dumps(message)}]}).encode()
    req = urllib.request.Request(f"{standin.url}/_standin/logs/ws-1/chat-{sid}", data=body, method="POST",
                                 headers={"content-type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()


def immutable(path, on):
    """chattr +i (modes do not stop root); False where the file system refuses it."""
    return subprocess.run(["chattr", "+i" if on else "-i", path], capture_output=True).returncode == 0


def test_background_run_states_marker_and_access(standin, daemon):
    d = daemon()
    store = mkquarn.quick_store(os.path.join(d.user_home, "proj"), {"s2": 3, "s1": 3})
    started = ok(call(standin, "legacyMigrateStart", [{}]))
    assert re.fullmatch(r"mig-\d+", started["runId"]) and started["dryRun"] is False, started
    doc = finished(standin)
    assert doc["state"] == "done", doc

    patches = doc_patches(standin, STATE_DOC)
    assert [p["state"] for p in patches][0] == "scanning" and patches[0]["runId"] == started["runId"]
    running = [p for p in patches if p["state"] == "running"]
    assert running and running[0]["total"] == 2 and running[0]["completed"] == 0, patches
    done = patches[-1]
    assert (done["state"], done["completed"], done["total"]) == ("done", 2, 2)
    assert {k: done["summary"][k] for k in ("imported", "skipped", "refused", "refusals")} == {
        "imported": 2, "skipped": 0, "refused": 0, "refusals": []}

    marker = marker_of(store)
    assert list(marker) == ["version", "migratedAt", "workspace", "machineId", "sessions", "note"]
    assert (marker["workspace"], marker["machineId"], marker["note"]) == ("ws-1", "m-1", NOTE)
    assert marker["sessions"] == [
        {"sid": sid, "messages": 3, "sha256": digest.digest_file(os.path.join(store, sid, "messages.jsonl"))[1]}
        for sid in ("s1", "s2")]

    assert error_of(call(standin, "legacyMigrateStart", [{}], user="m@x", ws="ws-1",
                         roles=["ws-role:member"])).startswith("Access denied: your workspace role grants 'interact'")


def test_cancel_stops_between_sessions_and_writes_no_marker(standin, daemon):
    d = daemon()
    store = mkquarn.quick_store(os.path.join(d.user_home, "proj"), {f"s{i}": 3 for i in range(10)})
    standin.switch(logs_append_delay_ms=500)
    run_id = ok(call(standin, "legacyMigrateStart", [{"roots": [d.user_home]}]))["runId"]
    assert wait_for(lambda: any(p.get("completed", 0) >= 2 for p in doc_patches(standin, STATE_DOC)))
    assert ok(call(standin, "legacyMigrateCancel", [{"runId": run_id}])) == {"cancelled": True}
    doc = finished(standin)
    assert doc["state"] == "cancelled" and 2 <= doc["completed"] < doc["total"] == 10, doc
    assert "summary" not in doc
    assert not os.path.exists(os.path.join(store, MARKER))
    # The run ended, so its id no longer names a run; nor does an id never given.
    assert wait_for(lambda: ok(call(standin, "legacyMigrateCancel", [{"runId": run_id}])) == {"cancelled": False})
    assert ok(call(standin, "legacyMigrateCancel", [{"runId": "mig-1"}])) == {"cancelled": False}


def test_purge_plans_by_digest_and_deletes_only_verified_folders(standin, daemon, tmp_path):
    d = daemon()
    store = mkquarn.quick_store(os.path.join(d.user_home, "proj"), {"s1": 3, "s2": 3, "s4": 3})
    ok(call(standin, "legacyMigrateStart", [{}]))
    assert finished(standin)["state"] == "done"

    mkquarn.quick_store(os.path.join(d.user_home, "proj"), {"s3": 3})  # not in the marker
    mkquarn.quick_store(os.path.join(d.user_home, "never"), {"n1": 1})  # no marker at all
    foreign = mkquarn.quick_store(os.path.join(d.user_home, "foreign"), {"f1": 1})
    with open(os.path.join(foreign, MARKER), "w") as f:  # a workspace this computer does not serve
        json.dump({"workspace": "ws-gone", "sessions": [{"sid": "f1", "messages": 1, "sha256": "x"}]}, f)
    append_chat(standin, "s2", mkbundle.messages_of(1, prefix="late")[0])
    outside = tmp_path / "outside.txt"
    outside.write_text("not the store's")
    os.symlink(outside, os.path.join(store, "s1", "link"))
    pinned = os.path.join(store, "s4", "pinned")
    with open(pinned, "w") as f:
        f.write("x")

    plan = ok(call(standin, "legacyPurgePlan", [{"roots": [d.user_home]}]))
    assert list(plan) == ["apply", "unmigratedStores", "deletable", "kept", "reclaimableBytes", "sessions"]
    rows = {r["sid"]: r for r in plan["sessions"]}
    assert plan["unmigratedStores"] == 1 and sorted(rows) == ["s1", "s2", "s3", "s4"]  # the other two kept whole
    assert list(rows["s1"]) == ["sid", "status", "detail", "path", "bytes"]
    assert [r["sid"] for r in plan["deletable"]] == ["s1", "s4"]
    assert rows["s1"]["detail"] == "3 message(s) match in ws-1"
    assert (rows["s2"]["status"], rows["s2"]["detail"]) == (
        "kept-mismatch", "mesh has 4 message(s), local has 3 and the digests differ")
    assert rows["s3"]["status"] == "kept-not-migrated"
    assert plan["reclaimableBytes"] == sum(direct_bytes(os.path.join(store, s)) for s in ("s1", "s4"))
    assert os.path.isdir(os.path.join(store, "s1"))  # a plan deletes nothing

    assert ok(call(standin, "legacyScan", [{}]))["sessions"] == 6
    assert ok(call(standin, "legacyScan", [{}]))["cached"] is True
    pinned_ok = immutable(pinned, True)
    try:
        applied = ok(call(standin, "legacyPurgeApply", [{"roots": [d.user_home]}]))
    finally:
        if pinned_ok:
            immutable(pinned, False)
    assert list(applied) == ["apply", "removed", "freedBytes", "kept", "failures", "sessions"]
    assert [r["status"] for r in applied["sessions"]] == ["verified", "kept-mismatch", "kept-not-migrated", "verified"]
    if pinned_ok:
        assert applied["removed"] == 1 and [f["sid"] for f in applied["failures"]] == ["s4"], applied
        assert applied["failures"][0]["error"]
        assert applied["freedBytes"] == rows["s1"]["bytes"]
    else:
        assert applied["removed"] == 2 and applied["failures"] == []
    assert not os.path.exists(os.path.join(store, "s1"))
    assert outside.read_text() == "not the store's"  # the link went, its target stayed
    assert os.path.isdir(os.path.join(store, "s2")) and os.path.isdir(os.path.join(store, "s3"))
    assert marker_of(store)["workspace"] == "ws-1"
    assert os.path.isdir(os.path.join(foreign, "f1"))
    assert os.path.isdir(os.path.join(d.user_home, "never", ".quarn", "n1"))
    assert any("cannot reach workspace ws-gone" in line and "keeping everything in this store" in line
               for line in d.lines()), d.lines()
    assert ok(call(standin, "legacyScan", [{}]))["cached"] is False


def test_session_verbs_scan_migrate_and_purge(standin, client, tmp_path):  # noqa: F811
    joined(client, "m-1")
    home = str(tmp_path / "user")
    store = mkquarn.quick_store(os.path.join(home, "proj"), {"s1": 3, "s2": 3})
    os.makedirs(os.path.join(tmp_path, "deps", "node_modules", "pkg"))
    mkquarn.quick_store(os.path.join(tmp_path, "deps", "node_modules", "pkg"), {"x": 1})
    # Another session of the workspace holds s2's id: s2 goes under a new one, and is purged by that.
    theirs = {"path": "/theirs", "host": "h"}
    put_doc(standin, "session-s2", theirs)

    r = client.run("session", "scan-legacy", home)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"roots: {home}" and lines[1].startswith("1 store(s) · 2 session(s) · ")
    assert lines[1].endswith(" B of transcript") and re.fullmatch(r"scanned in \d+ ms", lines[2]), r.stdout

    r = client.run("session", "migrate", home, "--dry-run")
    assert r.returncode == 0 and r.stdout.startswith("1 store(s) · 2 session(s) → workspace ws-1"), r.stderr
    assert not os.path.exists(os.path.join(store, MARKER))

    r = client.run("session", "migrate", home)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("1 store(s) · 2 session(s) → workspace ws-1  (default attachment; select with -w "
                               "<workspace>)\n[1/2] s1\n[2/2] s2\n"), r.stdout
    assert f"{'s1':<24} {'imported':<18} 3 message(s)\n" in r.stdout
    assert [s["sid"] for s in marker_of(store)["sessions"]] == ["s1", "s2"]
    moved = re.search(r"\n    another session of this workspace has this id; imported as new session (s2-\w+)\n",
                      r.stdout)
    assert moved, r.stdout
    assert [s.get("importedAs") for s in marker_of(store)["sessions"]] == [None, moved[1]]
    assert stored(standin, "session-s2") == theirs

    r = client.run("session", "purge-legacy", home)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("PLAN ONLY — nothing was deleted. Re-run with --yes to apply.\n\n"
                               f"{'s1':<28} {'verified → delete':<20} 3 message(s) match in ws-1\n"), r.stdout
    assert "\n2 deletable · 0 kept · 0 store(s) never migrated · " in r.stdout
    r = client.run("session", "purge-legacy", home, "--yes")
    assert r.returncode == 0, r.stderr
    assert re.search(r"\nremoved 2 session director\(ies\), [\d.]+ (B|KB) freed\n"
                     r"The migration markers were kept, so this stays re-checkable.\n$", r.stdout), r.stdout
    assert [n for n in os.listdir(store) if not n.startswith(".")] == [MARKER]  # its lock file aside
    assert stored(standin, "session-s2") == theirs

    r = client.run("session", "migrate")
    assert r.returncode != 0
    assert r.stderr.startswith("error: usage: tarn session migrate <root>... [--dry-run] [--yes]\n"), r.stderr
    r = client.run("session", "migrate", os.path.join(tmp_path, "deps"))
    assert r.returncode != 0 and "no legacy quarn stores found under " in r.stderr, r.stderr


def test_a_store_s_path_stays_on_its_one_line(standin, client, tmp_path):  # noqa: F811
    """A store below a folder whose name holds a line feed cannot write a line of its own into the migration's
    warnings: here its marker cannot be written, since a directory holds the marker's name."""
    joined(client, "m-1")
    home = str(tmp_path / "user")
    store = mkquarn.quick_store(os.path.join(home, "p\n[9/9] forged"), {"s1": 1})
    os.makedirs(os.path.join(store, MARKER))
    r = client.run("session", "migrate", home)
    assert "could not mark " in r.stderr and "p\\x0a[9/9] forged" in r.stderr, (r.stdout, r.stderr)
    assert "\n[9/9]" not in r.stdout + r.stderr, (r.stdout, r.stderr)


def test_a_killed_migration_never_loses_an_earlier_marker(standin, client, tmp_path):  # noqa: F811
    joined(client, "m-1")
    root = str(tmp_path / "user")
    store = mkquarn.quick_store(os.path.join(root, "proj"), {"s1": 3, "s2": 3})
    earlier = {"version": 1, "migratedAt": 1, "workspace": "ws-1", "machineId": "m-0",
               "sessions": [{"sid": "s0", "messages": 2, "sha256": "ab"}], "note": NOTE}
    with open(os.path.join(store, MARKER), "w") as f:
        json.dump(earlier, f)
    standin.switch(logs_append_delay_ms=20)
    rng = random.Random(164)
    for _ in range(8):
        p = client.start("session", "migrate", root)
        time.sleep(rng.uniform(0, 0.6))
        p.kill()
        p.wait()
        assert "s0" in [s["sid"] for s in marker_of(store)["sessions"]]
    standin.switch(logs_append_delay_ms=0)
    r = client.run("session", "migrate", root)
    assert r.returncode == 0, r.stderr
    assert [s["sid"] for s in marker_of(store)["sessions"]] == ["s0", "s1", "s2"]
    leftovers = [n for n in os.listdir(store) if n.startswith(".") and "tmp" in n]
    assert leftovers == [], leftovers


def test_a_migration_cut_short_is_finished_before_anything_is_purged(standin, client, tmp_path):  # noqa: F811
    joined(client, "m-1")
    home = str(tmp_path / "user")
    meta = {"path": "/p", "host": "h", "flavor": "claude", "isOrphaned": True}
    store = mkquarn.make_store(os.path.join(home, "proj"), [
        mkbundle.session(sid, 2, "/p", metadata=meta,
                         inbox=[{"kind": "add", "message": {"messageId": f"i-{sid}", "body": "hi", "to": sid}}])
        for sid in ("a", "b", "c")])
    # a is cut at its inbox, b at the registry (the first registry patch of the run is b's).
    standin.switch(logs_refuse_appends={"ws-1/inbox-a": 1}, docs_fail_patches={"ws-1/tarnkit-sessions": 1})
    r = client.run("session", "migrate", home)
    assert r.returncode != 0
    assert f"{'a':<24} {'refused':<18} 2 message(s)\n" in r.stdout and f"{'b':<24} {'refused':<18}" in r.stdout
    assert [s["sid"] for s in marker_of(store)["sessions"]] == ["c"]
    standin.switch(logs_refuse_appends=None, docs_fail_patches=None)

    r = client.run("session", "migrate", home)
    assert r.returncode == 0, r.stderr
    for sid, status in (("a", "imported"), ("b", "imported"), ("c", "skipped-existing")):
        assert f"{sid:<24} {status:<18} 2 message(s)\n" in r.stdout, r.stdout
    assert [s["sid"] for s in marker_of(store)["sessions"]] == ["a", "b", "c"]
    assert sorted(stored(standin, "tarnkit-sessions")) == ["a", "b", "c"]

    # A listed session whose registry row went missing is not whole: kept.
    registry = stored(standin, "tarnkit-sessions")
    del registry["b"]
    put_doc(standin, "tarnkit-sessions", registry)
    r = client.run("session", "purge-legacy", home, "--yes")
    assert r.returncode == 0, r.stderr
    assert ("2 message(s) match in ws-1, but the workspace session registry has no entry for it") in r.stdout, r.stdout
    assert sorted(n for n in os.listdir(store) if not n.startswith(".")) == [MARKER, "b"]
