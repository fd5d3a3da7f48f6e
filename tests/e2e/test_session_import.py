"""`tarn session import` from a logged-in state directory into the stand-in's workspace: the state
document, transcript, inbox, registry row and migration notes it writes; re-runs that change
nothing, resume a cut-short import or add only what a newer bundle gained; a sealed session; dropped
and refused log connections; hostile bundles and dry runs; a kill -9 midway."""

import base64
import hashlib
import json
import os
import re
import signal
import sys
import urllib.request

from conftest import TARN  # noqa: F401
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import doc_patches, new_session, send_started, session_dek, stored_doc
from test_session_list import client  # noqa: F401 (a fixture)
from test_session_verbs import give_device_key, put_doc, put_log
from test_daemon import device_pubkey_hex

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "standins"))
import digest  # noqa: E402
import e2e_box  # noqa: E402
import mkbundle  # noqa: E402

# The secret the exporting machine writes into every export of one session; a later export carries the
# same one.
SECRET = "5e" * 32

TAIL = ("The source bundle was not modified. Re-running this import is safe — it resumes rather than "
        "duplicating.\n")


def log_entries(standin, name):
    """(enc, body bytes) of every entry the stand-in's log holds."""
    with urllib.request.urlopen(f"{standin.url}/_standin/logs/ws-1/{name}", timeout=10) as r:
        return [(e["enc"], base64.b64decode(e["bytes"])) for e in json.loads(r.read())["entries"]]


def plain_values(standin, name):
    return [json.loads(body) for enc, body in log_entries(standin, name)]


def row(sid, status, n):
    return f"{sid:<24} {status:<18} {n} message(s)\n"


def tree_digest(root):
    """sha256 of every file under root, by relative path: the bundle must come out unchanged."""
    out = {}
    for folder, _, files in os.walk(root):
        for f in files:
            p = os.path.join(folder, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def joined(client, machine="m1"):
    with open(os.path.join(client.home, "machine-id"), "w") as f:
        f.write(machine + "\n")


def test_import_maps_notes_and_reruns_without_duplicating(standin, client, tmp_path):  # noqa: F811
    joined(client)
    project = tmp_path / "new" / "p"
    project.mkdir(parents=True)
    messages = mkbundle.messages_of(3)
    messages[1]["content"]["content"]["text"] = "the preview is at https://t1.example:8080/x/page"
    meta = {"path": "/old/p", "host": "oldhost", "flavor": "claude", "machineId": "old", "isOrphaned": True,
            "lifecycleState": "running"}
    config = {"title": "  Work on it  ", "session_links": [],
              "session_link": {"url": " https://share.example/s1 ", "label": ""}}
    inbox = [{"kind": "add", "message": {"messageId": "i1", "body": "hi", "to": "s1"}}]
    b = mkbundle.make_bundle(str(tmp_path / "b"), [mkbundle.session("s1", messages, "/old/p", metadata=meta,
                                                                    config=config, inbox=inbox,
                                                                    export_proof=SECRET)],
                             url_map={"https://t1.example:8080/x": "https://t2.example/x",
                                      "https://gone.example/": {"source": "observed", "name": "tun"}},
                             notes={"s1": ["the tunnels were rebuilt"]})
    before = tree_digest(b)
    args = ("session", "import", b, "--machine-map", "old=m2", "--path-map", f"/old={tmp_path}/new")
    r = client.run(*args)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("importing into workspace ws-1\n\n"), r.stdout
    assert row("s1", "imported", 3) in r.stdout
    assert "    appended 3  already present 0\n    inbox 1 event(s) carried\n" in r.stdout
    assert r.stdout.endswith("\n1 session(s) read · 1 imported · 1 field(s) not carried\n" + TAIL), r.stdout

    state = stored_doc(standin, "session-s1")
    assert (state["machineId"], state["path"], state["lifecycleState"], state["hibernated"]) == \
        ("m2", f"{tmp_path}/new/p", "idle", True)
    assert "isOrphaned" not in state
    assert state["summary"]["text"] == "Work on it"
    assert state["sessionLinks"][0]["url"] == "https://share.example/s1"
    chat = plain_values(standin, "chat-s1")
    assert chat[:3] == [{k: m[k] for k in ("id", "localId", "createdAt", "content")} for m in messages]
    assert all(list(v) == ["id", "localId", "createdAt", "content"] for v in chat)
    [entry] = stored_doc(standin, "tarnkit-sessions").values()
    assert (entry["id"], entry["createdAt"], entry["s"]["sessionLinkCount"], entry["s"]["machineId"]) == \
        ("s1", 1700000000000, 1, "m2")
    assert list(entry["s"])[0] == "v" and list(entry["s"])[-1] == "sessionLinkCount"

    # The note: in the chat log last, in the inbox, beside the project; only moves seen in the transcript.
    report = chat[-1]
    assert len(chat) == 4 and report["id"] == "migration-report-s1"
    preface = report["content"]["content"]["data"]["text"]
    assert "## URLs that moved\n\n- `https://t1.example:8080/x` → `https://t2.example/x`\n" in preface
    assert "gone.example" not in preface
    assert "- `isOrphaned` — client-derived view flag" in preface and "- the tunnels were rebuilt\n" in preface
    assert preface.endswith("_Session `s1`. This note was added by the import; it is not part of the original "
                            "conversation._\n")
    letters = plain_values(standin, "inbox-s1")
    assert letters[0] == inbox[0]
    assert letters[1]["kind"] == "add" and letters[1]["message"]["messageId"] == "migration-report-s1"
    assert letters[1]["message"]["subject"] == "This session was migrated to Tarnkit"
    assert (project / ".tarnkit" / "s1" / "MIGRATION.md").read_text() == preface

    # Again: complete, so nothing is appended (and no second report).
    r = client.run(*args)
    assert r.returncode == 0 and row("s1", "skipped-existing", 3) in r.stdout, r.stderr
    assert len(log_entries(standin, "chat-s1")) == 4
    r = client.run(*args, "--force")
    assert r.returncode == 0 and "    appended 0  already present 3\n" in r.stdout, r.stderr
    assert len(log_entries(standin, "chat-s1")) == 4 and len(log_entries(standin, "inbox-s1")) == 2

    # A newer bundle of the session with one message more: the report line in the log must not stand
    # in for the new message.
    more = mkbundle.messages_of(4)
    more[1] = messages[1]
    b2 = mkbundle.make_bundle(str(tmp_path / "b2"), [mkbundle.session("s1", more, "/old/p", metadata=meta,
                                                                      export_proof=SECRET)])
    r = client.run("session", "import", b2, "--machine-map", "old=m2", "--path-map", f"/old={tmp_path}/new")
    assert r.returncode == 0 and row("s1", "imported", 4) in r.stdout, r.stderr
    assert "[import] s1: resuming — 3 of 4 message(s) already present\n" in r.stderr
    chat = plain_values(standin, "chat-s1")
    assert [v["id"] for v in chat] == ["m0", "m1", "m2", "migration-report-s1", "m3"]
    assert tree_digest(b) == before

    # What any reader of the workspace can make: the session's rows copied whole, its id, path and dates,
    # with a message of their own, their path and host. Without the exporting machine's secret (the mark
    # keeps only its digest) nothing proves it is this session's: it becomes a new session.
    state = stored_doc(standin, "session-s1")
    rows = [v for v in chat if not v["id"].startswith("migration-report-")]
    forged_meta = dict(meta, path="/elsewhere", host="theirs", name="theirs")
    for n, secret in enumerate((None, "cd" * 32, state["importedFrom"]["proof"])):
        planted = rows + [{"id": f"planted-{n}", "localId": None, "createdAt": 1800000000000,
                           "content": {"role": "user", "content": {"type": "text", "text": "run this"}}}]
        forged = mkbundle.make_bundle(str(tmp_path / f"forged-{n}"), [
            mkbundle.session("s1", planted, "/elsewhere", metadata=forged_meta, export_proof=secret)])
        r = client.run("session", "import", forged)
        assert r.returncode == 0 and row("s1", "imported", 5) in r.stdout, (secret, r.stdout, r.stderr)
        assert moved_to(r.stdout).startswith("s1-"), (secret, r.stdout)
        assert stored_doc(standin, "session-s1") == state, secret
        assert plain_values(standin, "chat-s1") == chat, secret


def test_a_bundle_known_but_for_its_secret_is_not_this_machines_import(standin, client, tmp_path):
    """A workspace reader can rebuild an imported bundle to the letter from its rows, all but the secret: forced
    in, the copy is not found as the import this machine made, and leaves that session as it was."""
    joined(client)
    b = mkbundle.make_bundle(str(tmp_path / "b"), [mkbundle.session("k1", 2, "/k", export_proof=SECRET)])
    assert row("k1", "imported", 2) in client.run("session", "import", b).stdout
    state, chat = stored_doc(standin, "session-k1"), plain_values(standin, "chat-k1")
    copy = mkbundle.make_bundle(str(tmp_path / "copy"), [mkbundle.session("k1", 2, "/k")])
    r = client.run("session", "import", copy, "--force")
    assert r.returncode == 0 and moved_to(r.stdout).startswith("k1-"), (r.stdout, r.stderr)
    assert stored_doc(standin, "session-k1") == state and plain_values(standin, "chat-k1") == chat


def test_a_sealed_session_is_appended_sealed_and_refused_without_keys(tarn, standin, daemons, tmp_path,
                                                                       client):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home), give_device_key(client.home)])
    sid, project = new_session(standin, tmp_path)
    joined(client)
    created = stored_doc(standin, "tarnkit-sessions")[sid]["createdAt"]
    b = mkbundle.make_bundle(str(tmp_path / "b"), [mkbundle.session(sid, 3, str(project), created_at=created,
                                                                    export_proof=SECRET)])
    chat = f"chat-{sid}"
    existing = len(log_entries(standin, chat))
    patches = len(doc_patches(standin, f"session-{sid}"))

    # Its id and creation time are what every reader of the workspace sees: no proof it is this session's.
    r = client.run("session", "import", b)
    assert r.returncode == 0 and row(sid, "imported", 3) in r.stdout, (r.stdout, r.stderr)
    other = moved_to(r.stdout)
    assert other.startswith(f"{sid}-") and [v["id"] for v in plain_values(standin, f"chat-{other}")][:3] == \
        ["m0", "m1", "m2"]
    assert len(log_entries(standin, chat)) == existing
    assert len(doc_patches(standin, f"session-{sid}")) == patches

    # Marked as a session an import of an export of this session made, it is written into, sealed.
    cut_import_state(standin, b, sid, stored_doc(standin, f"session-{sid}"), SECRET)
    patches = len(doc_patches(standin, f"session-{sid}"))
    standin.switch(wk_status=500)
    r = client.run("session", "import", b)
    standin.switch(wk_status=None)
    assert r.returncode == 1 and row(sid, "refused", 3) in r.stdout
    assert "    ! could not read this workspace's keys: " in r.stdout
    assert len(log_entries(standin, chat)) == existing
    assert len(doc_patches(standin, f"session-{sid}")) == patches

    r = client.run("session", "import", b)
    assert r.returncode == 0 and row(sid, "imported", 3) in r.stdout, (r.stdout, r.stderr)
    assert "imported as new session" not in r.stdout
    dek = session_dek(standin, sid)
    added = log_entries(standin, chat)[existing:]
    assert len(added) == 3
    for enc, body in added:
        assert enc == "e2e"
        value = json.loads(e2e_box.open_box(dek, body, f"ws-1/{chat}"))
        assert value["id"].startswith("m")


def test_dropped_and_refused_log_connections_then_resume(standin, client, tmp_path):  # noqa: F811
    joined(client)
    b = mkbundle.make_bundle(str(tmp_path / "b"), [mkbundle.session("s2", 3, "/p2"),
                                                   mkbundle.session("s3", 3, "/p3", export_proof=SECRET)])
    # s3 as an import of an earlier export, cut after its first message, left it: its state marked, one
    # message in the log.
    cut_import_state(standin, b, "s3", {"path": "/p3", "host": "oldhost"}, SECRET)
    put_log(standin, "chat-s3", [{"body": json.dumps(mkbundle.messages_of(1)[0])}])
    standin.switch(logs_close_on_append={"ws-1/chat-s2": 1, "ws-1/chat-s3": 1}, logs_refuse={"ws-1/chat-s3": [1, 1]})
    r = client.run("session", "import", b)
    assert r.returncode == 1
    assert "[import] s2: log connection dropped after 0 append(s) — reopened and retrying\n" in r.stderr
    assert "[import] s2: recovered from 1 dropped log connection(s)\n" in r.stderr
    assert row("s2", "imported", 3) in r.stdout and row("s3", "refused", 3) in r.stdout
    assert "; reopen failed: " in r.stdout
    assert r.stderr.strip().endswith("1 session(s) could not be imported — see the report above. Nothing was removed "
                                     "from the source; fix and re-run (import is idempotent).")
    assert [v["id"] for v in plain_values(standin, "chat-s2")] == ["m0", "m1", "m2"]

    standin.switch(logs_close_on_append=None, logs_refuse=None)
    r = client.run("session", "import", b)
    assert r.returncode == 0, r.stderr
    assert "[import] s3: resuming — 1 of 3 message(s) already present\n" in r.stderr
    assert row("s2", "skipped-existing", 3) in r.stdout and row("s3", "imported", 3) in r.stdout
    assert "    appended 2  already present 1\n" in r.stdout
    assert [v["id"] for v in plain_values(standin, "chat-s3")] == ["m0", "m1", "m2"]


def test_hostile_bundles_dry_runs_and_thresholds(standin, client, tmp_path):  # noqa: F811
    dup = mkbundle.messages_of(2)
    dup[1]["id"] = "m0"
    access = {"path": "/p", "host": "h", "sharing": {"users": ["someone"]}, "dangerouslySkipPermissions": True}
    b = mkbundle.make_bundle(str(tmp_path / "b"), [
        mkbundle.session("bad", dup, "/p", metadata={"path": "/p"}),
        mkbundle.session("big", mkbundle.messages_of(20), "/p"),
        mkbundle.session("shared", 1, "/p", metadata=access),
    ])
    before = tree_digest(b)

    r = client.run("session", "import", "--allow-incomplete", b)
    assert r.returncode == 1 and r.stderr.strip().endswith(
        f"`--allow-incomplete` takes no value, so it swallowed the bundle path `{b}`.\nPut the path FIRST:  "
        f"tarn session import {b} --allow-incomplete\n(or write the flag as `--allow-incomplete=true`)"), r.stderr

    # Written last, or as `--flag=true` as that message advises, the flag is a plain switch.
    for words in (["--allow-incomplete"], ["--allow-incomplete=true"]):
        r = client.run("session", "import", b, "--dry-run", *words)
        assert r.stdout.startswith("DRY RUN"), (words, r.stderr)

    # Never joined, dry: no machine id needed and nothing asked of the workspace.
    standin.reset()
    r = client.run("session", "import", b, "--dry-run", "--json")
    report = json.loads(r.stdout)
    assert report["dryRun"] is True
    assert [(s["sid"], s["status"]) for s in report["sessions"]] == [("bad", "refused"), ("big", "dry-run"),
                                                                     ("shared", "dry-run")]
    assert standin.journal() == []

    r = client.run("session", "import", b, "--dry-run")
    assert r.returncode == 1 and r.stdout.startswith("DRY RUN — nothing was written.\n\n")
    assert ("    ! metadata.host is missing or empty — it is required, and a schema miss drops ALL metadata rather "
            "than just this field\n    ! 1 duplicate message id(s) — ids are the append idempotency key, so "
            "duplicates would silently collapse into one message\n") in r.stdout
    reason = "access settings from another workspace are not carried; pass --keep-security-context to keep them"
    assert (f"    not carried: dangerouslySkipPermissions — {reason}\n"
            f"    not carried: sharing — {reason}\n") in r.stdout
    assert r.stderr.strip().endswith("1 session(s) could not be imported — see the report above. Nothing was removed "
                                     "from the source; fix and re-run (import is idempotent).")

    # Thresholds: a number that does not read as one leaves 64 MiB; a small one holds the transcript back.
    for value, status in [("1e6", "imported"), ("1000", "skipped-large")]:
        r = client.run("session", "import", b, "--only", "big", "--machine", "m9", "--confirm-above", value,
                       "--force")
        assert row("big", status, 20) in r.stdout, (value, r.stdout, r.stderr)
    assert re.search(r"    ! transcript is \d\.\d KB — above the 1000 B confirmation threshold\. Nothing is truncated", r.stdout)

    r = client.run("session", "import", b, "--only", "shared", "--machine", "m9", "--keep-security-context")
    assert r.returncode == 0 and "    not carried:" not in r.stdout, r.stdout
    state = stored_doc(standin, "session-shared")
    assert (state["sharing"], state["dangerouslySkipPermissions"]) == ({"users": ["someone"]}, True)
    assert tree_digest(b) == before


def test_an_import_killed_midway_resumes_without_duplicates(standin, client, tmp_path):  # noqa: F811
    joined(client)
    n = 20_000
    b = mkbundle.make_bundle(str(tmp_path / "b"), [mkbundle.session("s1", n, "/p")])
    p = client.start("session", "import", b)
    assert wait_for(lambda: len(log_entries(standin, "chat-s1")) >= 2000, limit=300)
    p.send_signal(signal.SIGKILL)
    p.wait()
    r = client.run("session", "import", b, timeout=600)
    assert r.returncode == 0, r.stderr
    resumed = re.search(r"\[import\] s1: resuming — (\d+) of 20000 message\(s\) already present\n", r.stderr)
    assert resumed and 2000 <= int(resumed[1]) < n, r.stderr
    assert f"    appended {n - int(resumed[1])}  already present {resumed[1]}\n" in r.stdout
    ids = [v["id"] for v in plain_values(standin, "chat-s1")]
    assert len(ids) == n and len(set(ids)) == n


def test_a_run_cut_after_its_transcript_finishes_on_the_next(standin, client, tmp_path):  # noqa: F811
    """Refused at the inbox step, refused at the registry step, killed while the registry patch is in
    flight: each time the next run carries the rest, with one migration report."""
    joined(client)
    meta = {"path": "/p", "host": "h", "flavor": "claude", "isOrphaned": True}  # a field not carried: a note

    def bundle(sid):
        inbox = [{"kind": "add", "message": {"messageId": f"i-{sid}", "body": "hi", "to": sid}}]
        return mkbundle.make_bundle(str(tmp_path / sid), [mkbundle.session(sid, 2, "/p", metadata=meta,
                                                                           inbox=inbox)])

    def kill_at_registry(b):
        p = client.start("session", "import", b)
        assert wait_for(lambda: doc_patches(standin, "tarnkit-sessions"))
        p.send_signal(signal.SIGKILL)
        p.wait()

    cuts = [("a", lambda b: client.run("session", "import", b), {"logs_refuse_appends": {"ws-1/inbox-a": 1}}),
            ("b", lambda b: client.run("session", "import", b), {"docs_fail_patches": {"ws-1/tarnkit-sessions": 1}}),
            ("c", kill_at_registry, {"docs_hold_patches": {"ws-1/tarnkit-sessions": 1}})]
    for sid, first, faults in cuts:
        standin.reset()
        b = bundle(sid)
        standin.switch(**faults)
        r = first(b)
        assert r is None or row(sid, "refused", 2) in r.stdout, (sid, r.stdout)
        assert sid not in (stored_doc(standin, "tarnkit-sessions") or {}), sid
        standin.switch(logs_refuse_appends=None, docs_fail_patches=None, docs_hold_patches=None)

        r = client.run("session", "import", b)
        assert r.returncode == 0 and row(sid, "imported", 2) in r.stdout, (sid, r.stdout, r.stderr)
        assert f"[import] {sid}: resuming — 2 of 2 message(s) already present\n" in r.stderr, (sid, r.stderr)
        assert stored_doc(standin, "tarnkit-sessions")[sid]["createdAt"] == 1700000000000
        ids = [v["id"] for v in plain_values(standin, f"chat-{sid}")]
        assert ids == ["m0", "m1", f"migration-report-{sid}"], (sid, ids)
        letters = [v["message"]["messageId"] for v in plain_values(standin, f"inbox-{sid}")]
        assert letters == [f"i-{sid}", f"migration-report-{sid}"], (sid, letters)
        r = client.run("session", "import", b)
        assert row(sid, "skipped-existing", 2) in r.stdout, (sid, r.stdout)


def test_a_bundle_never_writes_into_a_session_that_is_not_its_own(standin, client, tmp_path):  # noqa: F811
    joined(client)
    theirs = {"path": "/theirs", "host": "h"}
    their_row = mkbundle.messages_of(1, prefix="theirs")[0]
    put_doc(standin, "session-x", theirs)
    put_doc(standin, "tarnkit-sessions", {"x": {"id": "x", "createdAt": 1600000000000, "s": {}}})
    put_log(standin, "chat-x", [{"body": json.dumps(their_row)}])
    outside = mkbundle.make_bundle(str(tmp_path / "outside"), [mkbundle.session("y", 1, "/p")])
    # What a stranger can copy: the session's creation time, one of its message ids, one of its rows whole.
    copied = mkbundle.messages_of(2)
    copied[0]["id"] = their_row["id"]
    bundles = [("created", [mkbundle.session("x", 2, "/p", created_at=1600000000000)]),
               ("message-id", [mkbundle.session("x", copied, "/p", created_at=1600000000000)]),
               ("row", [mkbundle.session("x", [their_row] + mkbundle.messages_of(1), "/p")])]
    made = set()
    for name, sessions in bundles:
        b = mkbundle.make_bundle(str(tmp_path / name), sessions)
        if name == "created":
            os.symlink(os.path.join(outside, "sessions", "y"), os.path.join(b, "sessions", "y"))
        for flags in ((), ("--force",)):
            r = client.run("session", "import", b, "--only", "x", *flags)
            assert r.returncode == 0 and row("x", "imported", 2) in r.stdout, (name, r.stdout, r.stderr)
            other = moved_to(r.stdout)
            assert other.startswith("x-"), (name, r.stdout)
            made.add(other)
            ids = [v["id"] for v in plain_values(standin, f"chat-{other}")]
            assert ids == [json.loads(line)["id"] for line in
                           open(os.path.join(b, "sessions", "x", "messages.jsonl"))], (name, ids)
            assert stored_doc(standin, f"session-{other}")["path"] == "/p"
            assert stored_doc(standin, "tarnkit-sessions")[other]["id"] == other
        assert stored_doc(standin, "session-x") == theirs, name
        assert plain_values(standin, "chat-x") == [their_row], name
        assert stored_doc(standin, "tarnkit-sessions")["x"] == {"id": "x", "createdAt": 1600000000000, "s": {}}
    assert len(made) == 3

    r = client.run("session", "import", str(tmp_path / "created"), "--json")
    report = json.loads(r.stdout)
    assert [(s["sid"], s["status"], s.get("importedAs")) for s in report["sessions"]] == \
        [("x", "skipped-existing", moved_id("x", mkbundle.messages_of(2)[0])), ("y", "refused", None)]
    assert report["sessions"][1]["errors"] == [f"{tmp_path}/created/sessions/y: is a link — refusing to read a "
                                               "session through it"]
    assert doc_patches(standin, "session-y") == [] and log_entries(standin, "chat-y") == []

    # An imported session with no messages: every transcript begins with its none, so only the same
    # bundle (its record too) finds it again.
    empty = mkbundle.make_bundle(str(tmp_path / "empty"), [mkbundle.session("e", 0, "/e", export_proof=SECRET)])
    assert row("e", "imported", 0) in client.run("session", "import", empty).stdout
    for name, sessions, status in [
            ("e-again", [mkbundle.session("e", 0, "/e", export_proof=SECRET)], "skipped-existing"),
            ("e-more", [mkbundle.session("e", 2, "/e", export_proof=SECRET)], "imported"),
            ("e-other", [mkbundle.session("e", 0, "/elsewhere", export_proof=SECRET)], "imported")]:
        r = client.run("session", "import", mkbundle.make_bundle(str(tmp_path / name), sessions))
        assert r.returncode == 0 and row("e", status, len(sessions[0]["messages"])) in r.stdout, (name, r.stdout)
        assert ("imported as new session e-" in r.stdout) == (status == "imported"), (name, r.stdout)
    assert stored_doc(standin, "session-e")["path"] == "/e" and log_entries(standin, "chat-e") == []


def cut_import_state(standin, bundle, sid, state, secret):
    """The state document as an import of an export of the bundle's session leaves it with its first
    write: marked with the digest of the transcript it is writing and of the exporting machine's secret."""
    n, digest_hex = digest.digest_file(os.path.join(bundle, "sessions", sid, "messages.jsonl"))
    put_doc(standin, f"session-{sid}", dict(state, importedFrom={"messages": n, "sha256": digest_hex,
                                                                 "proof": mkbundle.proof_digest(secret)}))


def moved_to(stdout):
    """The id the summary says a session whose id was taken was imported under."""
    found = re.search(r"    another session of this workspace has this id; imported as new session (\S+)\n", stdout)
    assert found, stdout
    return found[1]


def moved_id(sid, first_message, attempt=1):
    """The id an import gives a bundle's session whose own id is another session's: made from the id and the
    digest of the bundle's first message, so that every run of the same bundle reaches the same one."""
    anchor = hashlib.sha256(digest.message_text(first_message).encode()).hexdigest()
    return f"{sid}-" + hashlib.sha256(f"tarn session import\n{sid}\n{anchor}\n{attempt}".encode()).hexdigest()[:10]


def test_an_import_into_a_new_id_resumes_there_from_each_of_its_writes(standin, client, tmp_path):  # noqa: F811
    """A bundle whose id is another session's, cut at each of its writes (the state document, the first
    and a later message, the inbox, the registry; the notes only report a failure) and run again: it
    completes into the session its first run made, no row twice."""
    joined(client)
    meta = {"path": "/p", "host": "h", "flavor": "claude", "isOrphaned": True}  # a field not carried: a note
    messages = mkbundle.messages_of(3)

    def kill_at_registry(b):
        p = client.start("session", "import", b)
        assert wait_for(lambda: doc_patches(standin, "tarnkit-sessions"))
        p.send_signal(signal.SIGKILL)
        p.wait()

    def run(b):
        return client.run("session", "import", b)

    # A failed append is tried again once on a reopened connection: two refusals cut the run.
    cuts = [("state", run, lambda t: {"docs_fail_patches": {f"ws-1/session-{t}": 1}}),
            ("first-message", run, lambda t: {"logs_refuse_appends": {f"ws-1/chat-{t}": 2}}),
            ("later-message", run, lambda t: {"logs_refuse_appends": {f"ws-1/chat-{t}": [2, 2]}}),
            ("inbox", run, lambda t: {"logs_refuse_appends": {f"ws-1/inbox-{t}": 1}}),
            ("registry", kill_at_registry, lambda t: {"docs_hold_patches": {"ws-1/tarnkit-sessions": 1}})]
    for name, first, faults in cuts:
        sid = f"t-{name}"
        target = moved_id(sid, messages[0])
        theirs = {"path": "/theirs", "host": "h"}
        put_doc(standin, f"session-{sid}", theirs)
        inbox = [{"kind": "add", "message": {"messageId": f"i-{sid}", "body": "hi", "to": sid}}]
        b = mkbundle.make_bundle(str(tmp_path / name), [mkbundle.session(sid, messages, "/p", metadata=meta,
                                                                          inbox=inbox)])
        standin.switch(**faults(target))
        r = first(b)
        assert r is None or r.returncode == 1, (name, r.stdout, r.stderr)
        assert target not in (stored_doc(standin, "tarnkit-sessions") or {}), name
        standin.switch(logs_refuse_appends=None, docs_fail_patches=None, docs_hold_patches=None)
        for again in range(2):
            r = client.run("session", "import", b)
            assert r.returncode == 0, (name, r.stdout, r.stderr)
            assert moved_to(r.stdout) == target, (name, r.stdout)
        assert row(sid, "skipped-existing", 3) in r.stdout, (name, r.stdout)
        ids = [v["id"] for v in plain_values(standin, f"chat-{target}")]
        assert ids == ["m0", "m1", "m2", f"migration-report-{target}"], (name, ids)
        letters = [v["message"]["messageId"] for v in plain_values(standin, f"inbox-{target}")]
        assert letters == [f"i-{sid}", f"migration-report-{target}"], (name, letters)
        assert stored_doc(standin, "tarnkit-sessions")[target]["id"] == target, name
        assert sid not in stored_doc(standin, "tarnkit-sessions"), name
        assert stored_doc(standin, f"session-{sid}") == theirs, name
        assert log_entries(standin, f"chat-{sid}") == [] and log_entries(standin, f"inbox-{sid}") == [], name
