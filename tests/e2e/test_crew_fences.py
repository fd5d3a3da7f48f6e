"""Crew fences seen from outside the crew verbs: `tarn session inbox list`, run in a lead checkout
whose git common directory holds crew markers, notes which senders have retired (a `dead` line, or
a worktree that is no longer a live git worktree) and says nothing of live or unknown ones."""

import json
import os
import sys

from test_session_list import client, fakes  # noqa: F401 (fixtures)
from test_session_verbs import ok, row

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
from crewrepo import CrewRepo, git  # noqa: E402

NOTE = "[sender retired: no worktree to act in]"


def test_inbox_notes_retired_crew_senders(client, fakes, tmp_path):  # noqa: F811
    fx = CrewRepo(tmp_path / "fx")
    fx.init()
    for sid in ("dead1", "live2", "gone3"):
        fx.child(sid, 0)
    fx.marker("dead1", fx.wt("dead1"), ["src/*"], dead="2026-12-16T09:00:00.000Z")
    fx.marker("live2", fx.wt("live2"), ["src/*"])
    fx.marker("gone3", fx.wt("gone3"))
    git(fx.lead, "worktree", "remove", "--force", fx.wt("gone3"))
    # A worktree folder that still exists but is no longer registered is no live tree either.
    os.makedirs(os.path.join(fx.lead, ".dev", "worktree", "husk4"))
    fx.marker("husk4", fx.wt("husk4"))

    senders = ["dead1", "live2", "gone3", "husk4", "stranger"]
    letters = [{"messageId": f"{i:08d}aaaa", "body": "done", "read": False, "from": f"agent:{s}",
                "fromSession": s, "subject": f"from {s}"} for i, s in enumerate(senders)]
    fakes("b", rows=json.dumps([row("s1")]), script={"sessionRPC:getInbox": [ok({"messages": letters})]})
    r = client.run("session", "inbox", "list", "s1", cwd=fx.lead)
    assert r.returncode == 0, r.stderr
    lines = {s: next(line for line in r.stdout.splitlines() if f"from {s}" in line) for s in senders}
    assert [s for s in senders if NOTE in lines[s]] == ["dead1", "gone3", "husk4"], r.stdout

    # Outside any repository the store cannot be read and nobody is called retired.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    r = client.run("session", "inbox", "list", "s1", cwd=str(elsewhere))
    assert r.returncode == 0 and NOTE not in r.stdout, r.stdout
