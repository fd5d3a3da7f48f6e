"""A session's state document read and patched through sessionRPC on a real daemon: the orphan mark
never written, a stale expected version still applied, a null member leaving the live row, and the
patch written beside its loop member; the system prompt layers and the Chrome switch reaching the
next agent."""

from test_abort import events, in_turn
from test_idle_edge import ok, started
from test_lifecycle import machine_call
from test_machine import daemons  # noqa: F401 (a fixture)
from test_send import new_session, rpc, stored_doc
from test_spawn import doc_patches


def listed(standin, sid):
    rows = ok(machine_call(standin, "listSessions"))
    rows = rows.get("sessions", rows) if isinstance(rows, dict) else rows
    return next(r for r in rows if r["sessionId"] == sid)


def test_update_metadata_mirrors_into_the_live_row(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    got = ok(rpc(standin, sid, "getMetadata"))
    assert got["metadata"] == stored_doc(standin, f"session-{sid}") and got["version"] >= 1, got

    reply = ok(rpc(standin, sid, "updateMetadata", {"newMetadata": {"isOrphaned": True, "customTitle": "x"}}))
    assert reply["success"] is True, reply
    doc = stored_doc(standin, f"session-{sid}")
    assert "isOrphaned" not in doc and doc["customTitle"] == "x", doc
    assert listed(standin, sid)["metadata"]["customTitle"] == "x"

    # An outdated condition is resent under the reported version and lands on top.
    version = ok(rpc(standin, sid, "getMetadata"))["version"]
    reply = ok(rpc(standin, sid, "updateMetadata", {"newMetadata": {"note": 1}, "expectedVersion": version - 1}))
    assert reply["success"] is True and reply["version"] > version, reply
    for odd in ("3", -1, 1.5):
        assert ok(rpc(standin, sid, "updateMetadata", {"newMetadata": {"odd": str(odd)},
                                                       "expectedVersion": odd}))["success"] is True
    assert stored_doc(standin, f"session-{sid}")["note"] == 1

    assert ok(rpc(standin, sid, "updateMetadata", {"newMetadata": {"customTitle": None}}))["success"] is True
    assert "customTitle" not in listed(standin, sid)["metadata"]


def test_update_config_writes_the_patch_beside_its_loop(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    # A flags change with no loop configured is told into the session; the patch is still written.
    reply = ok(rpc(standin, sid, "updateConfig", {"patch": {"loop": {"steer": True}, "color": "red"}}))
    assert reply["success"] is True, reply
    assert stored_doc(standin, f"session-{sid}")["color"] == "red"

    reply = ok(rpc(standin, sid, "updateConfig", {"patch": {"color": "blue", "loop": None}}))
    assert reply["success"] is True, reply
    assert stored_doc(standin, f"session-{sid}")["color"] == "blue"
    assert {"color": "blue", "loop": None} in doc_patches(standin, f"session-{sid}")
    # Not the live row's business.
    assert "color" not in listed(standin, sid)["metadata"]

    # A session this machine does not hold still reaches its document.
    other = rpc(standin, "elsewhere", "getMetadata")
    assert other.get("ok") is False and other["error"]["message"] == "no such session 'elsewhere'", other


def test_system_prompt_layers_reach_the_next_agent(tarn, standin, daemons, tmp_path):  # noqa: F811
    _, fake_dir = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    plain = ok(rpc(standin, sid, "getSystemPrompt"))
    assert plain["layers"]["workspace"] is None and plain["workspaceRevision"] == 0 and plain["stale"] is False
    # The join drops the built-in text's closing line feed; the layer is reported as written.
    assert plain["prompt"] == plain["layers"]["builtin"].rstrip("\n") and plain["sessionId"] == sid, plain

    assert ok(rpc(standin, sid, "applySystemPrompt", {"prompt": "  be terse  ", "accountPrompt": " acct "})) == \
        {"success": True}
    doc = stored_doc(standin, f"session-{sid}")
    assert (doc["customSystemPrompt"], doc["accountSystemPrompt"]) == ("be terse", "acct"), doc
    in_turn(standin, fake_dir, sid, "hello")
    argv = events(fake_dir, sid, "start")[-1]["argv"]
    prompt = argv[argv.index("--append-system-prompt") + 1]
    assert prompt.endswith("\n\nacct\n\nbe terse"), prompt

    standin._control("PUT", "/_standin/docs/ws-1/workspace-settings", {"systemPrompt": "ws", "promptRevision": 4})
    got = ok(rpc(standin, sid, "getSystemPrompt"))
    assert got["layers"]["workspace"] == "ws" and got["workspaceRevision"] == 4, got
    assert got["stale"] is True and got["spawnedUnderRevision"] == 0, got
    assert got["layers"]["session"] == "be terse" and got["prompt"].endswith("\n\nws\n\nacct\n\nbe terse"), got

    # Without a prompt the session layer is cleared; the account layer stays unless named.
    assert ok(rpc(standin, sid, "applySystemPrompt", {}))["success"] is True
    doc = stored_doc(standin, f"session-{sid}")
    assert "customSystemPrompt" not in doc and doc["accountSystemPrompt"] == "acct", doc

    assert ok(rpc(standin, sid, "setClaudeChrome", {"enabled": "yes"})) == {"success": True}
    assert stored_doc(standin, f"session-{sid}")["claudeChrome"] is False
    assert ok(rpc(standin, sid, "setClaudeChrome", {"enabled": True})) == {"success": True}
    in_turn(standin, fake_dir, sid, "again")
    assert "--chrome" in events(fake_dir, sid, "start")[-1]["argv"]
