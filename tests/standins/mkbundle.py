"""Writes a session bundle as an exporter from elsewhere would: `bundle.json` (with `urlMap` and
`notes` when given) and per session `sessions/<sid>/` holding `session.json`, `messages.jsonl` and,
when given, `config.json` and `inbox.jsonl`.

    make_bundle(root, [session(...), ...], url_map=None, notes=None) -> root
    session(sid, messages, directory, machine_id="old", metadata=None, config=None, inbox=None,
            created_at=1700000000000, export_proof=None)

`messages` is a list of message objects or a count (messages m0, m1, ... with text contents).
Metadata defaults to what an exported session carries: path, host, flavor, and a field the
workspace does not carry.
"""

import hashlib
import json
import os

import digest


def messages_of(n, prefix="m"):
    return [{"id": f"{prefix}{i}", "localId": f"l{i}", "createdAt": 1700000000000 + i,
             "content": {"role": "user", "content": {"type": "text", "text": f"message {i}"}}} for i in range(n)]


def session(sid, messages, directory, machine_id="old", metadata=None, config=None, inbox=None,
            created_at=1700000000000, export_proof=None):
    if isinstance(messages, int):
        messages = messages_of(messages)
    meta = {"path": directory, "host": "oldhost", "flavor": "claude", "machineId": machine_id,
            "lifecycleState": "running"}
    if metadata is not None:
        meta = metadata
    out = {"sid": sid, "messages": messages, "config": config, "inbox": inbox,
           "record": {"sessionId": sid, "createdAt": created_at, "directory": directory, "machineId": machine_id,
                       "claudeResumeId": None, "lastActivityAt": None, "metadata": meta}}
    if export_proof is not None:
        out["record"]["exportProof"] = export_proof
    return out


def proof_digest(secret):
    """What an import's mark keeps of the exporting machine's secret a bundle carries."""
    return hashlib.sha256(f"tarn session bundle proof\n{secret}".encode()).hexdigest()


def write_lines(path, rows):
    with open(path, "w") as f:
        for r in rows:
            f.write(json.dumps(r, separators=(",", ":")) + "\n")


def make_bundle(root, sessions, url_map=None, notes=None):
    entries = []
    for s in sessions:
        folder = os.path.join(root, "sessions", s["sid"])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "session.json"), "w") as f:
            json.dump(s["record"], f, indent=2)
        transcript = os.path.join(folder, "messages.jsonl")
        write_lines(transcript, s["messages"])
        if s["config"] is not None:
            with open(os.path.join(folder, "config.json"), "w") as f:
                json.dump(s["config"], f, indent=2)
        if s["inbox"] is not None:
            write_lines(os.path.join(folder, "inbox.jsonl"), s["inbox"])
        n, h = digest.digest_file(transcript)
        entries.append({"sid": s["sid"], "messages": n, "bytes": os.path.getsize(transcript), "sha256": h})
    manifest = {"version": 1, "createdAt": 1700000000000, "producer": "elsewhere/1", "sessions": entries}
    if url_map is not None:
        manifest["urlMap"] = url_map
    if notes is not None:
        manifest["notes"] = notes
    with open(os.path.join(root, "bundle.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    return root
