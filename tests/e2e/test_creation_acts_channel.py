"""A creation given an outside door through a logged-in daemon: a channel of the session folder
stamped onto the creation, a disabled channel refused before the creation is read, --off taking
the door away, and a channel named together with --off refused."""

import json
import time

from conftest import SLOW_START
from test_channel_cli import record
from test_creations import call, creation
from test_machine_self import box, login_files  # noqa: F401 (box is a fixture)

BASE = "/ws-1/artifacts"


def test_a_creation_carries_a_channel_of_the_session_folder(box, standin, tmp_path):  # noqa: F811
    login_files(box, standin)
    d = box.daemon()
    deadline = time.time() + SLOW_START
    while d.call({"cmd": "chan_url"})["ws_base"] == "" and time.time() < deadline:
        time.sleep(0.1)
    folder = tmp_path / "D"
    (folder / ".tarnkit" / "channels").mkdir(parents=True)
    for cid, enabled in (("CH", True), ("OFF", False)):
        (folder / ".tarnkit" / "channels" / f"{cid}.json").write_text(
            json.dumps(record(cid, f"door {cid}", enabled=enabled)))
    env = {"TARNKIT_SESSION_DIR": str(folder), "TARNKIT_SESSION_ID": "S1"}
    c1 = creation(standin, title="Deck")["id"]

    r = box.run("creations", "channel", c1, "CH", env=env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"{c1} now carries channel CH"
    assert [line[:12] for line in lines[1:5]] == ["  url       ", "  guardian  ", "  answers   ", "  as of     "]
    stamp = call(standin, "GET", f"read?artifact_id={c1}")["manifest"]["channel"]
    assert list(stamp) == ["id", "label", "url", "guarded", "admission", "sandboxed", "stamped_at"]
    assert (stamp["id"], stamp["label"], stamp["admission"]) == ("CH", "door CH", "identified")
    assert stamp["url"].startswith(f"{standin.url}/ws-1/") and stamp["url"].endswith("/CH"), stamp

    standin.reset()
    r = box.run("creations", "channel", c1, "OFF", env=env)
    assert (r.returncode, r.stderr) == (1, "error: channel OFF is disabled — a creation must not advertise a door "
                                           "that answers 404.              `tarn channel enable OFF` first\n")
    assert not [e for e in standin.journal() if e.get("path", "").startswith(BASE)]

    r = box.run("creations", "channel", c1, "CH", "--off", env=env)
    assert r.stderr == ("error: say which: tarn creations channel <creationId> <channelIdOrLabel>   (or --off)\n")
    r = box.run("creations", "channel", c1, "--off", env=env)
    assert r.stdout == f"{c1} no longer carries a channel — readers get no door\n", r.stderr
    assert call(standin, "GET", f"read?artifact_id={c1}")["manifest"]["channel"] is None
