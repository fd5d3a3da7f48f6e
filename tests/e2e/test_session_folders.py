"""Two live sessions never share a folder on this machine: a requested id whose folder name is that of
another session ("vic." and "vic") is refused, whichever came first, and nothing is written for it."""

import os

from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_spawn import spawn, started


def files_under(root):
    out = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            out[path] = os.path.getsize(path)
    return out


def test_an_id_sharing_another_sessions_folder_is_refused(tarn, standin, daemons, tmp_path):  # noqa: F811
    started(tarn, standin, daemons)
    project = tmp_path / "project"
    project.mkdir()
    for first, second in [("vic", "vic."), ("ann.", "ann")]:
        reply = spawn(standin, {"directory": str(project), "sessionId": first}, user="u-1", ws="ws-1")
        assert reply.get("ok") is True and reply["result"]["sessionId"] == first, reply
        folder = os.path.join(tarn.home, "sessions", first.strip("."))
        os.makedirs(os.path.join(folder, "mail"), exist_ok=True)
        with open(os.path.join(folder, "mail", ".stopped"), "w") as f:
            f.write("stopped by the user")
        before = files_under(os.path.join(tarn.home, "sessions"))
        journal_before = len(standin.journal())

        reply = spawn(standin, {"directory": str(project), "sessionId": second}, user="u-1", ws="ws-1")
        assert reply.get("ok") is False, reply
        assert reply["error"]["message"].startswith(
            f"cannot create a session with the id `{second}`: it would share the folder sessions/{first.strip('.')} "
            f"with session '{first}' on this machine"), reply
        assert files_under(os.path.join(tarn.home, "sessions")) == before
        assert not any(e.get("kind") == "ws" and f"session-{second}" in e.get("path", "")
                       for e in standin.journal()[journal_before:])
