"""Sessions started through the machine service of a logged-in daemon: the state document, registry
entry, chat log and sealed data key a creation writes, its plaintext fallbacks and its refusals."""

import base64
import json
import os
import re

import e2e_box
from routes_auth import workspace_key
from test_daemon import device_pubkey_hex
from test_machine import client_of, connected, daemons, inject, login, wait_for  # noqa: F401 (daemons is a fixture)
from wire_common import unframe

SERVICE = "tarnkit-machine-m-1"


def spawn(standin, options, **caller):
    # Addressed to the connection itself: its service registration may still be on its way.
    client = wait_for(lambda: client_of(standin, "ws-1"))
    body = {"service": SERVICE, "method": "spawnSession", "args": [options], "timeout": 30, "client": client}
    body.update(caller)
    status, reply = inject(standin, **body)
    assert status == 200, reply
    return reply


def sent_frames(standin, path, op):
    """(header, body bytes) of every frame with this `op` the daemon sent on the socket at `path`."""
    out = []
    for e in standin.journal():
        if e.get("kind") != "ws" or e.get("path") != path or e.get("dir") != "in" or "b64" not in e:
            continue
        header, body = unframe(base64.b64decode(e["b64"]))
        if header.get("op") == op:
            out.append((header, body))
    return out


def doc_patches(standin, name):
    """The patch bodies the daemon sent on the socket of document `name`, parsed in member order."""
    return [json.loads(body, object_pairs_hook=lambda pairs: dict(pairs))
            for _, body in sent_frames(standin, f"/ws-1/docs/{name}/ws", "patch")]


def started(tarn, standin, daemons):  # noqa: F811
    login(tarn, standin)
    d = daemons()
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    assert wait_for(lambda: os.path.exists(os.path.join(tarn.home, "device-identity.key")))
    standin.switch(wk_devices=[device_pubkey_hex(tarn.home)])
    return d


def test_a_session_is_created_sealed_and_registered(tarn, standin, daemons, tmp_path):  # noqa: F811
    d = started(tarn, standin, daemons)
    project = tmp_path / "project"
    project.mkdir()
    reply = spawn(standin, {"directory": str(project)}, user="u-1", ws="ws-1")
    assert reply.get("ok") is True, reply
    result = reply["result"]
    sid = result["sessionId"]
    assert re.fullmatch(r"[a-z]+-[a-z]+-[a-z]{6,}", sid), sid
    assert result == {"type": "success", "sessionId": sid,
                      "message": f"Session registered on Vexil as tarnkit-session-{sid}"}

    [patch] = doc_patches(standin, f"session-{sid}")
    assert list(patch) == ["path", "flavor", "friendlyName", "machineId", "host", "lifecycleState", "hibernated",
                           "startedBy", "projectRoot", "worktreeName", "ownerUserId", "e2ee"]
    assert (patch["flavor"], patch["lifecycleState"], patch["hibernated"], patch["worktreeName"],
            patch["ownerUserId"]) == ("claude", "idle", True, None, "u-1")
    assert list(patch["e2ee"]) == ["v", "epoch", "dek"] and patch["e2ee"]["v"] == 2 and patch["e2ee"]["epoch"] == 1
    dek = e2e_box.open_box(workspace_key("ws-1", 1), base64.b64decode(patch["e2ee"]["dek"]),
                           f"tarnkit/e2ee/session-dek/v2:{sid}")
    assert len(dek) == 32

    [registry] = doc_patches(standin, "tarnkit-sessions")
    assert list(registry[sid]) == ["id", "createdAt", "a", "s"]
    assert registry[sid]["a"] is None and "v" in registry[sid]["s"]
    assert any(e.get("path") == f"/ws-1/logs/chat-{sid}" for e in standin.journal())
    assert wait_for(lambda: f"[tarnkit:e2ee] {sid}: sealed under the workspace key (epoch 1)" in d.lines())


def test_plaintext_fallbacks_and_refusals(tarn, standin, daemons, tmp_path):  # noqa: F811
    d = started(tarn, standin, daemons)
    project = tmp_path / "project"
    project.mkdir()
    standin.switch(wk_status=500)
    reply = spawn(standin, {"directory": str(project)}, user="u-1", ws="ws-1")
    sid = reply["result"]["sessionId"]
    assert "e2ee" not in doc_patches(standin, f"session-{sid}")[0]
    assert wait_for(lambda: any(line.startswith(f"[tarnkit:e2ee] {sid}: plaintext — could not read this "
                                                "workspace's keys (") for line in d.lines()))

    before = len(standin.journal())
    (tmp_path / "file").write_text("x")
    os.symlink(project, tmp_path / "link")
    for directory, start in [("/nope", "cannot spawn a session in `/nope`: no such directory on machine 'm-1'. "),
                             (str(tmp_path / "file"), f"cannot use `{tmp_path / 'file'}` as a working directory on "
                                                      "machine 'm-1': "),
                             (str(tmp_path / "link"), f"cannot use `{tmp_path / 'link'}` as a working directory on "
                                                      "machine 'm-1': ")]:
        reply = spawn(standin, {"directory": directory}, user="u-1", ws="ws-1")
        assert reply.get("ok") is False and reply["error"]["message"].startswith(start), reply
    assert not any(e.get("kind") == "ws" and "/docs/" in e.get("path", "") for e in standin.journal()[before:])

    reply = spawn(standin, {"directory": str(project)}, user="u-1", ws="ws-1", roles=["ws-role:viewer"])
    assert reply["error"]["message"].startswith("Access denied:"), reply
