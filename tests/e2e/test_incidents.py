"""The incident ledger as the daemon fills it: failed mesh connects counted under one cause."""

import json
import os

from test_daemon import jwt, write_credentials
from test_machine import daemons, incidents, wait_for  # noqa: F401 (daemons is a fixture)
from test_process import free_port


def test_failed_connects_are_counted_under_one_cause(tarn, daemons):  # noqa: F811
    write_credentials(tarn.home, server=f"http://127.0.0.1:{free_port()}",
                      token=jwt({"sub": "u1", "workspace": "ws-1"}))
    d = daemons()
    assert wait_for(lambda: incidents(tarn.home).get("mesh.connect.failed", {}).get("count", 0) >= 2, 120), d.lines()
    with open(os.path.join(tarn.home, "incidents.json")) as f:
        entry = next(e for e in json.load(f)["incidents"] if e["cause"] == "mesh.connect.failed")
    assert list(entry) == ["cause", "severity", "count", "firstMs", "lastMs", "lastText"]
    assert entry["severity"] == "warn" and entry["firstMs"] <= entry["lastMs"]
    assert entry["lastText"] in d.lines()
