"""Who may use a session and its links, on a real daemon through the mesh stand-in: sharing written
without per-person grants, links stored in the session's config file and shown in its metadata, and
a config file that survives concurrent writers and a daemon killed amid them."""

import json
import os
import re
import signal
import threading

from test_abort import has_line
from test_idle_edge import ok, started
from test_machine import client_of, daemons, inject, wait_for  # noqa: F401 (a fixture)
from test_send import SERVICE, new_session, rpc, stored_doc


def config_of(project, sid):
    with open(os.path.join(project, ".tarnkit", sid, "config.json")) as f:
        return json.load(f)


def test_sharing_is_written_without_per_person_grants(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    assert ok(rpc(standin, sid, "getSharing")) == {"sharing": None}

    sent = {"publicAccess": "admin", "allowedUsers": [{"email": " Bob@X.org "}, {"name": "n"}], "note": 1}
    reply = ok(rpc(standin, sid, "updateSharing", {"sharing": sent}))
    assert reply == {"sharing": {"publicAccess": None, "note": 1}, "refused": ["bob@x.org"]}, reply
    assert has_line(d, f"[tarnkit:session] updateSharing on {sid}: NOT granting bob@x.org — sharing one session "
                       "with one person was retired (#0228). Invite them to the workspace, or share the session "
                       "into a workspace they own.")
    # A merge patch: the null removes the member.
    assert stored_doc(standin, f"session-{sid}")["sharing"] == {"note": 1}
    assert ok(rpc(standin, sid, "getSharing")) == {"sharing": {"note": 1}}

    # Grants already on the document are reported, and left for an owner to clear.
    doc = stored_doc(standin, f"session-{sid}")
    doc["sharing"]["allowedUsers"] = [{"email": "old@x.org"}]
    standin._control("PUT", f"/_standin/docs/ws-1/session-{sid}", doc)
    reply = ok(rpc(standin, sid, "updateSharing", {"sharing": {"publicAccess": "view"}}))
    assert reply == {"sharing": {"publicAccess": "view"}, "refused": []}, reply
    assert has_line(d, f"[tarnkit:session] session {sid} still carries 1 per-person grant(s) from before #0228. "
                       "They are INERT — nothing consults them. The entries stay on the Doc until an owner clears "
                       "them.")

    before = stored_doc(standin, f"session-{sid}")
    for bad in ("x", None, [1], 3):
        refused = rpc(standin, sid, "updateSharing", {"sharing": bad})
        assert refused.get("ok") is False, refused
        assert refused["error"]["message"] == "updateSharing: sharing must be an object", refused
    assert rpc(standin, sid, "updateSharing", {}).get("ok") is False
    assert stored_doc(standin, f"session-{sid}") == before


def test_links_are_stored_in_the_config_and_shown_in_the_metadata(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    os.makedirs(os.path.join(project, ".tarnkit", sid))
    with open(os.path.join(project, ".tarnkit", sid, "config.json"), "w") as f:
        json.dump({"title": "t", "session_link": {"url": "https://old"}}, f)

    links = [{"url": "https://a", "icon": "", "x": 1}, {"label": "no url"}, {"url": "https://b", "id": "keep01"}]
    assert ok(rpc(standin, sid, "sessionLink", {"links": links})) == {"success": True, "count": 2}
    config = config_of(project, sid)
    assert "session_link" not in config and config["title"] == "t", config
    first, second = config["session_links"]
    assert re.fullmatch(r"[a-z0-9]{6}", first["id"]), first
    assert first == {"url": "https://a", "x": 1, "id": first["id"], "label": ""}, first
    assert list(first) == ["url", "x", "id", "label"], first
    assert second == {"url": "https://b", "id": "keep01", "label": ""}, second

    doc = stored_doc(standin, f"session-{sid}")
    assert doc["sessionLinks"] == [{"url": "https://a", "x": 1, "id": first["id"], "label": "View"},
                                   {"url": "https://b", "id": "keep01", "label": "View"}], doc
    assert doc["summary"]["text"] == "t", doc

    # No links: an empty list, and the metadata follows.
    assert ok(rpc(standin, sid, "sessionLink", {})) == {"success": True, "count": 0}
    assert config_of(project, sid)["session_links"] == []
    assert stored_doc(standin, f"session-{sid}")["sessionLinks"] == []

    gone = rpc(standin, "nope", "sessionLink", {"links": []})
    assert gone.get("ok") is False and gone["error"]["message"] == "no such session 'nope'", gone


def test_concurrent_link_writers_and_a_killed_daemon_leave_one_whole_list(tarn, standin, daemons,
                                                                          tmp_path):  # noqa: F811
    d, _ = started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    lists = [[{"url": f"https://w{w}/{i}", "id": f"w{w}l{i:03d}"} for i in range(40)] for w in range(6)]
    ids = [[link["id"] for link in links] for links in lists]

    def writer(links, replies, window=60):
        for _ in range(3):
            try:
                client = wait_for(lambda: client_of(standin, "ws-1"))
                status, reply = inject(standin, service=SERVICE, method="sessionRPC", timeout=window, client=client,
                                       args=[sid, "sessionLink", {"links": links}], user="user-1", ws="ws-1")
                assert status == 200, reply
                replies.append(reply)
            except Exception as e:  # the killed daemon's calls fail; only the file matters then
                replies.append({"error": str(e)})
                return

    replies = []
    threads = [threading.Thread(target=writer, args=(links, replies)) for links in lists]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r.get("ok") is True for r in replies), [r for r in replies if r.get("ok") is not True][:2]
    assert [link["id"] for link in config_of(project, sid)["session_links"]] in ids

    # The daemon dies in the middle of another round: the file is one list whole, old or new.
    # A call the killed daemon never answers ends after a short window: its answer no longer matters.
    threads = [threading.Thread(target=writer, args=(links, [], 10)) for links in lists]
    for t in threads:
        t.start()
    os.kill(d.proc.pid, signal.SIGKILL)
    for t in threads:
        t.join()
    assert [link["id"] for link in config_of(project, sid)["session_links"]] in ids
    leftovers = [n for n in os.listdir(os.path.join(project, ".tarnkit", sid)) if n not in
                 ("config.json", ".config.json.writelock") and not n.startswith(".config.json.tmp")]
    assert leftovers == [], leftovers


def role_rpc(standin, sid, user, ws, roles):
    client = wait_for(lambda: client_of(standin, "ws-1"))
    status, reply = inject(standin, service=SERVICE, method="sessionRPC", args=[sid, "getEffectiveRole"],
                           timeout=60, client=client, user=user, ws=ws, roles=roles)
    assert status == 200, reply
    return reply


def test_effective_role_and_shared_project_refusals(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    grant = f"grant:session:{sid}:interact"

    def preset(sharing):
        doc = stored_doc(standin, f"session-{sid}")
        doc.pop("sharing", None)
        if sharing is not None:
            doc["sharing"] = sharing
        standin._control("PUT", f"/_standin/docs/ws-1/session-{sid}", doc)

    # Callers from another workspace carry a session grant, which lets them past the machine's gate;
    # it does not count towards their role there.
    cases = [
        ({"enabled": True, "publicAccess": "admin"}, "user-9", "ws-2", [grant], "interact"),
        ({"owner": " User-2 "}, "user-2", "ws-2", [grant], "admin"),
        (None, "user-9", "ws-2", [grant], None),
        (None, "user-3", "ws-1", ["ws-role:viewer", grant], "interact"),
        (None, "user-3", "ws-1", ["ws-role:admin"], "admin"),
    ]
    for sharing, user, ws, roles, want in cases:
        preset(sharing)
        assert ok(role_rpc(standin, sid, user, ws, roles)) == {"role": want}, (sharing, user, roles)

    def shared_config(roles):
        client = wait_for(lambda: client_of(standin, "ws-1"))
        status, reply = inject(standin, service=SERVICE, method="sharedProjectConfig", args=[], timeout=60,
                               client=client, user="embed:e1", ws="ws-2", roles=roles)
        assert status == 200, reply
        assert reply.get("ok") is False, reply
        return reply["error"]

    err = shared_config(["grant:project:p1:interact"])
    assert err.get("code") == "access_denied", err
    assert err["message"].startswith("this share does not say which channel governs it, "), err
    err = shared_config(["grant:project:p1:interact", "channel:c1"])
    assert err["message"].startswith("this shared project does not name a folder on the machine that answered."), err
