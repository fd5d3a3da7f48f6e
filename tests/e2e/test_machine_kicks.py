"""The collision rule in the daemon: a machine connection thrown off within seconds five times in a
row stops reconnecting for good, while the daemon itself keeps answering. Apart from the other
machine cases because its quiet period is long and runs best beside them."""

import json
import time

from test_machine import daemons, incidents, login, of_type, wait_for, ws_frames  # noqa: F401


def test_five_quick_kicks_stand_the_machine_service_down(tarn, standin, daemons):
    login(tarn, standin)
    # A kick is a connection that ends within five seconds of its attempt's start, dial and
    # registration included: ended soon after it is accepted, each one still counts when a loaded
    # machine takes seconds to dial.
    standin.switch(mesh_close_after_ms=250)
    d = daemons()
    fatal = "[tarnkit:machine] FATAL: machine service 'm-1' was kicked 5× within seconds"
    assert wait_for(lambda: any(line.startswith(fatal) for line in d.lines()), 120), d.lines()
    assert len(of_type(ws_frames(standin, "/ws-1/ws"), "connect")) == 5
    # The line is printed before the ledger is written.
    collision = wait_for(lambda: incidents(tarn.home).get("mesh.machine_id.collision"))
    assert collision and collision["severity"] == "BROKEN" and collision["count"] == 1, incidents(tarn.home)
    time.sleep(30)
    assert len(of_type(ws_frames(standin, "/ws-1/ws"), "connect")) == 5
    assert d.call({"cmd": "ping"})["ok"] is True
    status = d.call({"cmd": "status"})
    assert any("ABANDONED" in json.dumps(link) for link in status["mesh_links"]), status["mesh_links"]
    assert d.stop() == 0
