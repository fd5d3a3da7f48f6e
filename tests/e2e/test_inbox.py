"""Letters posted, listed, read, retired and cleared through the machine service's sessionRPC on a
real daemon: the fixed answers of names without a handler, a stored letter on disk, hostile
senders, ids of one safe name, a letter to an id no session holds, an urgent letter ringing a live
agent, and a daemon killed in the middle of a clear."""

import html
import os
import re
import stat
import threading
import time

from test_machine import client_of, connected, daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import fake_stdin, new_session, rpc, send_started
from test_spawn import doc_patches, spawn

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d{4}Z-")


def ok(reply):
    assert reply.get("ok") is True, reply
    return reply["result"]


def error_of(reply):
    assert reply.get("ok") is False, reply
    return reply["error"]["message"]


def letter(message_id, subject="about it", **extra):
    return {"message": dict({"messageId": message_id, "body": "hi", "from": "agent:lead", "subject": subject},
                            **extra)}


def mail_dir(tarn, sid, folder):
    return os.path.join(tarn.home, "sessions", sid, "mail", folder)


def listing(path):
    return sorted(os.listdir(path)) if os.path.isdir(path) else []


def test_names_without_a_handler_get_their_fixed_answers(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    text = error_of(rpc(standin, sid, "getinbox", {}))
    assert re.fullmatch(r"sessionRPC 'getinbox' is not implemented by this daemon \(tarn 0\.2\.288, [0-9a-f]{12}\)\. "
                        r"If the app offers this action, this daemon is older than the app — update it with "
                        r"`tarn machine swap <binary> --yes`\.", text), text
    retired = error_of(rpc(standin, sid, "channelSend", {}))
    assert retired.startswith("sessionRPC 'channelSend' is retired (#0400)."), retired
    assert len(re.findall(r"(?<! ) {10}(?! )", retired)) == 5, retired
    assert not os.path.exists(mail_dir(tarn, sid, ""))


def test_a_letter_is_stored_listed_and_mirrored(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    result = ok(rpc(standin, sid, "sendInboxMessage", {"message": {
        "messageId": "ab/c", "body": "  <merge-request x=1>hi", "from": "agent:lead", "subject": "RE: re: Re: hello",
        "meta": {"a": 1}, "count": 3}}))
    active = mail_dir(tarn, sid, "active")
    assert list(result) == ["success", "messageId", "delivery", "queued", "file"], result
    assert (result["success"], result["messageId"], result["delivery"], result["queued"]) == (True, "ab/c", "queued", 1)
    name = os.path.basename(result["file"])
    assert os.path.dirname(result["file"]) == active and STAMP.match(name) and name.endswith("Z-ab_c.md"), result
    assert stat.S_IMODE(os.stat(result["file"]).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(active).st_mode) == 0o700
    text = open(result["file"]).read()
    head = text.split("\n---\n")[0].splitlines()
    assert "subject: Re: hello" in head and "count: 3" in head and "envelope: merge-request" in head, text
    assert not any(line.startswith("meta") for line in head), text
    assert wait_for(lambda: f"[tarnkit:mail] {sid} carried a nested `meta`, which frontmatter cannot round-trip"
                            "                          — NOT stored. Put structure in the body." in d.lines())

    inbox = ok(rpc(standin, sid, "getInbox", {}))
    assert inbox["total"] == 1 and inbox["messages"][0]["count"] == 3, inbox
    assert any("inbox" in p and p["inbox"] and p["inbox"][0]["messageId"] == "ab/c"
               for p in doc_patches(standin, f"session-{sid}")), doc_patches(standin, f"session-{sid}")


def test_hostile_senders_write_one_letter_or_nothing(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    # An id of no session reaches the mailbox under its safe name, inside the sessions folder, and
    # no other method.
    assert error_of(rpc(standin, "../../x", "hibernate", {})) == "no such session '../../x'"
    stray = ok(rpc(standin, "../../x", "sendInboxMessage", letter("m0")))
    assert os.path.dirname(stray["file"]) == os.path.join(tarn.home, "sessions", "_.._x", "mail", "active"), stray
    assert not os.path.exists(os.path.join(tarn.home, "x"))

    result = ok(rpc(standin, sid, "sendInboxMessage", {"message": {
        "messageId": "m1", "body": "b", "from": "agent:a\nsent-ms: 0", "subject": "s", "from:x": "y"}}))
    before = time.time() * 1000
    head = open(result["file"]).read().split("\n---\n")[0].splitlines()
    assert [line for line in head if line.startswith("from")] == ["from: agent:a sent-ms: 0"], head
    sent_ms = [int(line.split(": ")[1]) for line in head if line.startswith("sent-ms: ")]
    assert len(sent_ms) == 1 and before - 60_000 < sent_ms[0] <= before, head

    active = mail_dir(tarn, sid, "active")
    kept = listing(active)
    refusals = [
        ({"message": {"messageId": "m2", "body": "b"}}, "could not store the message: a letter needs a SUBJECT"),
        (letter(" x"), "could not store the message: a message id must be ONE LINE"),
        ({}, "sendInboxMessage requires { message }"),
    ]
    for params, start in refusals:
        assert error_of(rpc(standin, sid, "sendInboxMessage", params)).startswith(start), params
    assert listing(active) == kept

    # A letter laid in the folder by other means names another letter in its front matter: the
    # listing keeps its own id, time and file.
    planted = os.path.join(active, "2026-01-01T0000Z-m9.md")
    with open(planted, "w") as f:
        f.write(f"---\nid: m9\nfrom: x\nsubject: s\nsent-ms: 7\nmessageId: m1\ntimestamp: 99\n"
                f"file: {result['file']}\n---\n\nbody\n")
    os.chmod(planted, 0o600)
    rows = {m["messageId"]: m for m in ok(rpc(standin, sid, "getInbox", {}))["messages"]}
    assert (rows["m9"]["timestamp"], rows["m9"]["file"]) == (7, planted), rows
    assert rows["m1"]["file"] == result["file"], rows


def test_ids_of_one_safe_name_are_four_letters(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    ids = ["a/b", "a_b", "a?b", "a b"]
    files = [ok(rpc(standin, sid, "sendInboxMessage", letter(i, f"about {i}")))["file"] for i in ids]
    assert len(set(files)) == 4 and sorted(listing(mail_dir(tarn, sid, "active"))) == sorted(map(os.path.basename, files))
    for i, f in zip(ids, files):
        assert f"\nid: {i}\n" in open(f).read(), (i, f)
    inbox = ok(rpc(standin, sid, "getInbox", {}))
    assert inbox["total"] == 4 and sorted(m["messageId"] for m in inbox["messages"]) == sorted(ids), inbox
    # A letter of the same id replaces its own, and each id reads and retires its own letter.
    again = ok(rpc(standin, sid, "sendInboxMessage", letter("a?b", "about a?b, again")))
    assert again["file"] == files[2] and again["queued"] == 4, again
    read = ok(rpc(standin, sid, "readInboxMessage", {"messageId": "a_b", "retire": True}))
    assert (read["messageId"], read["subject"], read["file"]) == ("a_b", "about a_b", files[1]), read
    left = ok(rpc(standin, sid, "getInbox", {}))
    assert sorted((m["messageId"], m["subject"]) for m in left["messages"]) == [
        ("a b", "about a b"), ("a/b", "about a/b"), ("a?b", "about a?b, again")], left


def test_a_letter_to_an_id_no_session_holds_is_queued(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    result = ok(rpc(standin, "not-restored-yet", "sendInboxMessage", letter("u9", "wake up", urgency="urgent")))
    assert (result["delivery"], result["queued"]) == ("queued", 1), result
    assert os.path.dirname(result["file"]) == mail_dir(tarn, "not-restored-yet", "active"), result
    inbox = ok(rpc(standin, "not-restored-yet", "getInbox", {}))
    assert [m["messageId"] for m in inbox["messages"]] == ["u9"], inbox
    assert error_of(rpc(standin, "not-restored-yet", "getMetadata", {})) == "no such session 'not-restored-yet'"


def test_read_retire_and_clear(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    long_id = "0123456789abcdef"
    ok(rpc(standin, sid, "sendInboxMessage", letter(long_id)))
    ok(rpc(standin, sid, "sendInboxMessage", letter("other")))

    read = ok(rpc(standin, sid, "readInboxMessage", {"messageId": long_id[:8], "retire": True}))
    assert (read["messageId"], read["archived"], read["from"]) == (long_id, True, "agent:lead"), read
    archived = [n for n in listing(mail_dir(tarn, sid, "archive")) if n.endswith(f"Z-{long_id}.md")]
    assert len(archived) == 1
    text = open(os.path.join(mail_dir(tarn, sid, "archive"), archived[0])).read()
    assert re.search(r"\n> archived \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ — read\n$", text), text
    again = ok(rpc(standin, sid, "readInboxMessage", {"messageId": long_id[:8], "retire": True}))
    assert again["archived"] is True and "from" not in again and "subject" not in again, again

    # An archive that cannot be a folder: the letter stays owed and is not reported archived.
    os.rename(mail_dir(tarn, sid, "archive"), mail_dir(tarn, sid, "archive.moved"))
    with open(mail_dir(tarn, sid, "archive"), "w") as f:
        f.write("a plain file")
    stuck = ok(rpc(standin, sid, "readInboxMessage", {"messageId": "other", "retire": True}))
    assert stuck["archived"] is False, stuck
    assert any(n.endswith("Z-other.md") for n in listing(mail_dir(tarn, sid, "active")))
    os.remove(mail_dir(tarn, sid, "archive"))

    refused = ok(rpc(standin, sid, "clearInbox", {}))
    assert refused["success"] is False and refused["error"].startswith("clearInbox needs `--all`"), refused
    assert (refused["removed"], refused["remaining"]) == (0, 1)
    assert ok(rpc(standin, sid, "clearInbox", {"all": True})) == {"success": True, "removed": 1, "remaining": 0}


def test_an_urgent_letter_rings_a_live_agent(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    result = ok(rpc(standin, sid, "sendInboxMessage", letter("u1", "now please", urgency="urgent")))
    assert result["delivery"] == "delivered", (result, d.lines())

    # The send path hands the agent every daemon text inside a system envelope, escaped; the ring
    # is its first line.
    def rung():
        turns = [f["message"]["content"] for f in fake_stdin(fake_dir, sid) if f.get("type") == "user"
                 and isinstance(f["message"]["content"], str)]
        bodies = [html.unescape(t.split("\n", 1)[1]) for t in turns
                  if t.startswith('<tarnkit-message from="system" kind="system"') and "\n" in t]
        return [b for b in bodies if b.startswith('[inbox] URGENT · agent:lead · "')]
    assert wait_for(rung), (fake_stdin(fake_dir, sid), d.lines())
    assert rung()[0].startswith('[inbox] URGENT · agent:lead · "now please" · id u1'), rung()
    assert ok(rpc(standin, sid, "sendInboxMessage", letter("n1")))["delivery"] == "queued"


def write_letter(folder, i):
    sent_ms = 1_797_122_640_000 + i  # 2026-12-13T00:44:00Z and a few ms
    name = f"2026-12-13T0044Z-l{i:03}.md"
    text = (f"---\nid: l{i:03}\nfrom: agent:lead\nto: s\nsubject: letter {i}\nurgency: normal\n"
            f"sent: 2026-12-13T00:44:00Z\nsent-ms: {sent_ms}\n---\n\n{'body ' * 40}{i}\n")
    path = os.path.join(folder, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, text.encode())
    os.close(fd)
    return name, text


def test_a_daemon_killed_during_a_clear_loses_no_letter(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, project = new_session(standin, tmp_path)
    active, archive = mail_dir(tarn, sid, "active"), mail_dir(tarn, sid, "archive")
    os.makedirs(active, mode=0o700)
    originals = dict(write_letter(active, i) for i in range(500))

    def clear():
        try:
            rpc(standin, sid, "clearInbox", {"all": True})
        except OSError:
            pass  # the daemon is killed under it
    threading.Thread(target=clear, daemon=True).start()
    assert wait_for(lambda: len(listing(archive)) > 0, limit=120), d.lines()
    d.kill()

    stamp = re.compile(r"^(\n> archived \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ — cleared \(--all\)\n)?$")
    in_active, in_archive = set(listing(active)), set(listing(archive))
    assert in_active | in_archive == set(originals) and not in_active & in_archive, (in_active, in_archive)
    for name in in_active:
        assert open(os.path.join(active, name)).read() == originals[name], name
    for name in in_archive:
        text = open(os.path.join(archive, name)).read()
        assert text.startswith(originals[name]) and stamp.match(text[len(originals[name]):]), (name, text)

    d2 = daemons({"TARNKIT_AGENT_COMMAND": "/nonexistent"})
    assert wait_for(lambda: connected(d2, "ws-1")), d2.lines()
    assert wait_for(lambda: client_of(standin, "ws-1"))
    ok(spawn(standin, {"directory": str(project), "sessionId": sid}, user="user-1", ws="ws-1"))
    total = ok(rpc(standin, sid, "getInbox", {}))["total"]
    assert total + len(listing(archive)) == 500, (total, len(listing(archive)))


def test_concurrent_senders_and_clears_lose_and_double_nothing(tarn, standin, daemons, tmp_path):  # noqa: F811
    d, _ = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    removed, errors = [], []

    def sender(k):
        for i in range(15):
            reply = rpc(standin, sid, "sendInboxMessage", letter(f"s{k}-{i:02}"))
            if reply.get("ok") is not True:
                errors.append(reply)

    def clearer():
        for _ in range(10):
            reply = rpc(standin, sid, "clearInbox", {"all": True})
            if reply.get("ok") is True:
                removed.append(reply["result"]["removed"])
            else:
                errors.append(reply)

    threads = [threading.Thread(target=sender, args=(k,)) for k in range(4)] + \
        [threading.Thread(target=clearer) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors, errors
    active, archive = listing(mail_dir(tarn, sid, "active")), listing(mail_dir(tarn, sid, "archive"))
    ids = sorted(re.sub(r"^.*Z-|\.md$", "", n) for n in active + archive)
    assert ids == sorted(f"s{k}-{i:02}" for k in range(4) for i in range(15)), ids
    assert sum(removed) == len(archive), (removed, archive)
    for name in archive:
        text = open(os.path.join(mail_dir(tarn, sid, "archive"), name)).read()
        assert text.count("> archived ") == 1 and text.endswith(" — cleared (--all)\n"), text
