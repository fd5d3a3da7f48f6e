"""A stored process spec survives a daemon that cannot expose it at start (not logged in): the
failed re-apply ends the child and says so, and leaves the stored file as it was."""

import json
import os

from test_machine import wait_for
from test_process import ECHO, PYTHON, daemon, echo_pids, free_port  # noqa: F401 (daemon is a fixture)


def test_a_failed_reapply_at_start_keeps_the_stored_spec(tarn, daemon):  # noqa: F811
    port = free_port()
    store = os.path.join(tarn.home, "processes")
    os.makedirs(store, mode=0o700, exist_ok=True)
    text = json.dumps({"id": "web", "command": PYTHON, "args": [ECHO, str(port)],
                       "expose": {"tunnel": {"port": port}}}) + "\n"
    path = os.path.join(store, "web.yaml")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(text)

    d = daemon()
    assert d.wait_for_line("[daemon] reconcile of process 'web' failed: process 'web': tunnel exposure failed: not "
                           "logged in and no --tunnel-url given (run `tarn login` first)"), d.lines()
    assert wait_for(lambda: not echo_pids(port)), "the child of the failed re-apply still runs"
    with open(path) as f:
        assert f.read() == text
    d.stop()

    # The next start tries it again.
    d2 = daemon()
    assert d2.wait_for_line("[daemon] reconciling 1 persisted process(es)"), d2.lines()
