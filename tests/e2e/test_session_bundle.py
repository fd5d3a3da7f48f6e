"""`tarn session export` and `verify` from a second state directory against a logged-in daemon whose
session's chat log is sealed end to end: the bundle's files and digest, verification that holds
when only member order changes and fails when content does, the refusals that leave no bundle,
hostile bundles, and an export killed at random moments that never leaves a lying manifest."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

from conftest import TARN
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import chat_rows, new_session, rpc, send_started, stored_doc
from test_session_list import client  # noqa: F401 (a fixture)
from test_session_verbs import give_device_key, put_doc, put_log
from test_daemon import device_pubkey_hex

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "standins"))
import digest  # noqa: E402

EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def lines_of(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def write_lines(path, rows):
    with open(path, "w") as f:
        f.writelines(json.dumps(r) + "\n" for r in rows)


def agent_replies(standin, sid):
    return [r for r in chat_rows(standin, sid) if (r.get("content") or {}).get("role") == "agent"]


def test_export_and_verify_a_sealed_session(tarn, standin, daemons, tmp_path, client):  # noqa: F811
    send_started(tarn, standin, daemons, tmp_path)
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home), give_device_key(client.home)])
    sid, project = new_session(standin, tmp_path)
    for turn, text in enumerate(["hello", "and again"], start=1):
        assert rpc(standin, sid, "sendMessage", {"content": text}).get("ok") is True
        assert wait_for(lambda: len(agent_replies(standin, sid)) >= turn, limit=60)
    put_log(standin, f"chat-{sid}", [{"body": json.dumps({"id": f"migration-report-{sid}", "createdAt": 1,
                                                          "content": "imported"})}])
    rows = chat_rows(standin, sid)

    b = tmp_path / "bundle"
    r = client.run("session", "export", "-o", str(b), sid)
    assert r.returncode == 0, r.stderr
    messages = b / "sessions" / sid / "messages.jsonl"
    n, h = digest.digest_file(messages)
    assert n == len(rows) >= 4
    assert r.stdout == f"exported {sid}: {n} message(s) → {b}\n  sha256 {h}\n"
    written = lines_of(messages)
    assert [m["id"] for m in written] == [row["id"] for row in rows]  # the report row is left out
    assert all(list(m) == ["id", "localId", "createdAt", "content"] for m in written)
    assert written[0]["content"] == {"role": "user", "content": {"type": "text", "text": "hello"}}  # opened

    manifest = json.loads((b / "bundle.json").read_text())
    assert list(manifest) == ["version", "createdAt", "producer", "sessions"]
    assert (manifest["version"], manifest["producer"]) == (1, "tarn/0.0.1")
    assert manifest["sessions"] == [{"sid": sid, "messages": n, "bytes": messages.stat().st_size, "sha256": h}]
    record = json.loads((b / "sessions" / sid / "session.json").read_text())
    state = stored_doc(standin, f"session-{sid}")
    assert list(record) == ["sessionId", "createdAt", "directory", "machineId", "claudeResumeId", "lastActivityAt",
                            "metadata", "exportProof"]
    # The secret every export of this session from this machine carries: kept in its own state
    # directory, owner-only, and nowhere in the workspace.
    kept = os.path.join(client.home, "bundle-secrets.json")
    assert json.loads(open(kept).read()) == {"ws-1": {sid: record["exportProof"]}}
    assert len(record["exportProof"]) == 64 and os.stat(kept).st_mode & 0o777 == 0o600
    again = tmp_path / "again"
    assert client.run("session", "export", sid, "--out", str(again)).returncode == 0
    assert json.loads((again / "sessions" / sid / "session.json").read_text())["exportProof"] == record["exportProof"]
    assert record["exportProof"] not in json.dumps(state)
    assert record["createdAt"] == stored_doc(standin, "tarnkit-sessions")[sid]["createdAt"]
    assert (record["directory"], record["machineId"]) == (str(project), state["machineId"])

    def verify(bundle=b, session=sid):
        return client.run("session", "verify", session, "--against", str(bundle))

    r = verify()
    assert (r.returncode, r.stdout) == (0, f"session  {sid}\n  bundle {n} message(s)  {h}\n"
                                           f"  mesh   {n} message(s)  {h}\n  OK — content matches\n"), r.stderr

    # Members in another order are the same content.
    write_lines(messages, [dict(reversed(list(m.items()))) for m in written])
    assert verify().returncode == 0
    changed = [dict(m) for m in written]
    changed[1]["content"] = "something else"
    write_lines(messages, changed)
    r = verify()
    assert r.returncode == 1
    assert r.stderr.strip().endswith(
        f"MISMATCH — the imported content differs from the bundle ({n} vs {n} messages). The bundle is untouched; "
        "re-run the import (it is idempotent) and verify again."), r.stderr
    messages.unlink()
    r = verify()
    assert r.returncode == 1 and f"  bundle 0 message(s)  {EMPTY}\n  mesh   {n} message(s)  {h}\n" in r.stdout

    # Refusals that come before anything is written leave no bundle behind.
    cases = [
        ({"wk_status": 500}, sid, "could not read this workspace's keys: "),
        ({"docs_fail_gets": {"ws-1/tarnkit-sessions": 5}}, sid,
         f"session {sid}: cannot read the `tarnkit-sessions` registry Doc, which is where a session's `createdAt` "
         "lives: "),
        ({}, "nopath", "session nopath has no metadata in this workspace — nothing to export"),
    ]
    put_doc(standin, "session-nopath", {"machineId": "m-1"})
    for i, (switches, session, text) in enumerate(cases):
        standin.switch(**switches)
        out = tmp_path / f"refused{i}"
        r = client.run("session", "export", session, "--out", str(out))
        standin.switch(**{k: None for k in switches})
        assert r.returncode == 1 and text in r.stderr, (switches, r.stderr)
        assert not out.exists()


def test_hostile_bundles_are_refused_naming_the_fault(tmp_path, client):  # noqa: F811
    b = tmp_path / "b"
    s = b / "sessions"
    (s / "s1").mkdir(parents=True)
    (s / "s1" / "session.json").write_text("{}")
    (s / "s1" / "messages.jsonl").write_text('{"id":"a"}\n\n{"content":"no id"}\n')
    (s / "X").mkdir()
    (s / "X" / "session.json").write_text('{"sessionId":"Y"}')
    (s / "Y\x1b[2J").mkdir()
    (s / "Y\x1b[2J" / "session.json").write_text("{}")
    (s / "Y\x1b[2J" / "messages.jsonl").write_text("[1]\n")
    cases = [
        ("s1", f"{s / 's1' / 'messages.jsonl'}:3: message has no `id`. The id is the dedup key and the append "
               "idempotency key — without it an interrupted import cannot resume without duplicating."),
        ("X", f'{s / "X"}: sessionId is "Y" but the directory is named "X" — refusing rather than guessing which '
              "is the real id"),
        ("Z", f"Z is not in {b}"),
        ("Y\x1b[2J", f"{s}/Y\\x1b[2J/messages.jsonl:1: expected a JSON object"),
    ]
    for sid, text in cases:
        r = client.run("session", "verify", sid, "--against", str(b))
        assert r.returncode == 1 and r.stdout == "", (sid, r.stdout)
        assert text in r.stderr, (sid, r.stderr)
        assert "\x1b" not in r.stderr
    r = client.run("session", "export", "../../escape", "--out", str(b))
    assert r.returncode == 1 and not (tmp_path / "escape").exists()


def test_an_export_killed_at_any_moment_leaves_no_lying_manifest(standin, client, tmp_path):  # noqa: F811
    sid = "big"
    put_doc(standin, f"session-{sid}", {"path": "/w/big", "machineId": "m-1"})
    put_doc(standin, "tarnkit-sessions", {sid: {"createdAt": 1700000000000}})
    # Rows of some size, so that writing the transcript takes several writes and a flush to disk.
    put_log(standin, f"chat-{sid}", [{"body": json.dumps({"id": f"m{i}", "createdAt": i,
                                                         "content": {"n": i, "text": "x" * 400}})}
                                     for i in range(10_000)])
    b = tmp_path / "b"
    r = client.run("session", "export", sid, "--out", str(b), timeout=300)
    assert r.returncode == 0, r.stderr

    def consistent():
        manifest = b / "bundle.json"
        if not manifest.exists():
            return True
        [entry] = json.loads(manifest.read_text())["sessions"]
        n, h = digest.digest_file(b / "sessions" / entry["sid"] / "messages.jsonl")
        return (n, h) == (entry["messages"], entry["sha256"])

    rng = random.Random(os.getpid())
    transcript = b / "sessions" / sid / "messages.jsonl"
    temporary = b / "sessions" / sid / ".messages.jsonl.tmp"
    # Each export finds the manifest of the one before, and the log has grown a row since, so a
    # manifest left beside the new transcript would lie. Some exports are killed while the log is
    # still being read; the others once writing has begun, within the writes, the flush and the
    # renames that follow.
    for i, while_writing in enumerate([False, True, False, True, True, True]):
        put_log(standin, f"chat-{sid}", [{"body": json.dumps({"id": f"later{i}", "content": i})}])
        if temporary.exists():
            temporary.unlink()
        before = transcript.stat()
        p = subprocess.Popen([TARN, "session", "export", sid, "--out", str(b)], env=client.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if while_writing:
            # Watched closely: the writing it waits for lasts only milliseconds.
            while not temporary.exists() and transcript.stat() == before and p.poll() is None:
                time.sleep(0.001)
        try:
            p.wait(timeout=rng.uniform(0.0, 0.05) if while_writing else rng.uniform(0.0, 1.5))
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            p.wait()
        assert consistent(), (i, while_writing)
    r = client.run("session", "export", sid, "--out", str(b), timeout=300)
    assert r.returncode == 0 and consistent()
