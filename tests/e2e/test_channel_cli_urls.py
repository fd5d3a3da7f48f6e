"""The daemon's `chan_url` control command, which the channel verbs ask for the public base address:
only the JSON value true provisions the files tunnel (and writes its marker), a logged-in daemon
answers its workspace's base and machine id, and one without a workspace says why."""

import os
import time

from conftest import SLOW_START
from test_daemon import Daemon
from test_machine_self import box, login_files  # noqa: F401 (a fixture)

MARKER = "files-tunnel-wanted"


def ask(d, **members):
    return d.call({"cmd": "chan_url", **members})


def test_chan_url_of_a_logged_in_daemon(box, standin):  # noqa: F811
    login_files(box, standin, workspace="ws-test")
    d = box.daemon()
    deadline = time.time() + SLOW_START
    reply = ask(d, provision="yes")
    while reply["ws_base"] == "" and time.time() < deadline:
        time.sleep(0.1)
        reply = ask(d, provision="yes", has_channels=1)
    # Neither a text "yes" nor a number counts as asking.
    assert not os.path.exists(os.path.join(box.home, MARKER))
    assert reply == {"ok": True, "ws_base": f"{standin.url}/ws-test", "machine_id": "m-1", "reason": ""}

    reply = ask(d, provision=True)
    assert reply == {"ok": True, "ws_base": f"{standin.url}/ws-test", "machine_id": "m-1", "reason": ""}
    with open(os.path.join(box.home, MARKER)) as f:
        assert f.read() == "a safe channel on this machine publishes over this tunnel\n"


def test_chan_url_without_a_workspace(box, tmp_path):  # noqa: F811
    d = box.daemon()
    assert ask(d, has_channels=True) == {"ok": True, "ws_base": "", "machine_id": "",
                                          "reason": "this machine is not attached to a workspace yet"}
    # has_channels alone only records that the tunnel is wanted.
    assert os.path.exists(os.path.join(box.home, MARKER))
