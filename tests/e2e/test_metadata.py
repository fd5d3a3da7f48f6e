"""A session's state document read and patched through sessionRPC on a real daemon: the orphan mark
never written, a stale expected version still applied, a null member leaving the live row, and the
loop member refused while no loop can run."""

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


def test_update_config_refuses_a_loop_and_writes_the_rest(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    before = stored_doc(standin, f"session-{sid}")
    refused = rpc(standin, sid, "updateConfig", {"patch": {"loop": {"task": "t"}, "color": "red"}})
    assert refused.get("ok") is False, refused
    assert refused["error"]["message"] == "updateConfig: the session loop is not available in this build"
    assert stored_doc(standin, f"session-{sid}") == before

    reply = ok(rpc(standin, sid, "updateConfig", {"patch": {"color": "blue", "loop": None}}))
    assert reply["success"] is True, reply
    assert stored_doc(standin, f"session-{sid}")["color"] == "blue"
    assert {"color": "blue", "loop": None} in doc_patches(standin, f"session-{sid}")
    # Not the live row's business.
    assert "color" not in listed(standin, sid)["metadata"]

    # A session this machine does not hold still reaches its document.
    other = rpc(standin, "elsewhere", "getMetadata")
    assert other.get("ok") is False and other["error"]["message"] == "no such session 'elsewhere'", other
