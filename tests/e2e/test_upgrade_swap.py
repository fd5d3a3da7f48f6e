"""`tarn machine swap` with the real daemon: the staged build first serves on a copy of the home,
the swap is armed for rollback, and one terminal line says which build answers. `B` is a copy of
this build whose commit bytes were rewritten (see test_upgrade_commit.py)."""

import json
import os
import re
import subprocess
import time

import pytest

from conftest import SLOW_START
from test_supervisor import wait_until
from test_upgrade_commit import up, version_line  # noqa: F401 (up is the fixture)


def terminal_lines(stderr):
    return [l for l in stderr.splitlines() if l.startswith("[selfupgrade] terminal: ")]


def in_order(text, *parts):
    at = 0
    for p in parts:
        i = text.find(p, at)
        assert i >= 0, (p, text)
        at = i + len(p)


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def script(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return str(path)


def swap(up, cand, *flags, env=None):
    return up.run("machine", "swap", cand, "--yes", *flags, env=env, timeout=400)


def test_swap_goes_live_on_the_staged_build(up):  # noqa: F811
    up.start()
    r = swap(up, up.cand)
    assert r.returncode == 0, r.stderr
    b12 = up.commit_b[:12]
    in_order(r.stderr,
             "[selfupgrade] cgroup: not inside a service cgroup (",
             f"[selfupgrade] preflight: the staged build served, reporting {up.commit_b}",
             "[selfupgrade] rescue: NO second connection — the rescue door is not available in this build",
             "[rescue] proceeding WITHOUT a second connection: ",
             f"[selfupgrade] post-swap health: a daemon is serving {b12}",
             f"[selfupgrade] terminal: LIVE — {b12} is serving")
    assert len(terminal_lines(r.stderr)) == 1
    assert f"swapped — {b12} is serving" in r.stdout
    up.serving(up.commit_b)
    assert same_bytes(up.bin, up.cand)
    assert same_bytes(up.bin + f".bak-{up.commit_a[:12]}", up.known_good)
    intent = dict(l.split("=", 1) for l in up.read("upgrade-intent").splitlines() if "=" in l)
    assert intent["bin_path"] == up.bin and intent["known_good"] == up.known_good
    assert abs(int(intent["deadline"]) - (int(os.stat(up.path("upgrade-intent")).st_mtime) + 900)) <= 1
    status = json.loads(up.read("upgrade-status.json"))
    # The new daemon may already have recorded its own phase over ours, naming its build shortly.
    assert status["fromCommit"] == up.commit_a and up.commit_b.startswith(status["toCommit"]), status
    assert not os.path.exists(up.path("daemon.stop"))


def test_a_candidate_that_cannot_restart_is_rolled_back(up, tmp_path):  # noqa: F811
    up.start()
    # B as far as every check before the swap can see; anything else fails.
    cand = script(tmp_path, "half-b", f"""case "$1" in
--version|self) exec {up.cand} "$@" ;;
esac
[ -n "$TARN_IN_PREFLIGHT" ] && exec {up.cand} "$@"
exit 1
""")
    r = swap(up, cand)
    assert r.returncode == 1, r.stderr
    a12, b12 = up.commit_a[:12], up.commit_b[:12]
    in_order(r.stderr,
             "[selfupgrade] post-swap health: the restart itself failed: `",
             f"[selfupgrade] post-rollback health: a daemon is serving {a12}",
             f"[selfupgrade] terminal: ROLLED BACK — target {b12} did not come up (the restart itself failed: ")
    assert f"); restored {a12}" in r.stderr
    assert len(terminal_lines(r.stderr)) == 1
    assert "swap ROLLED BACK: " in r.stderr
    assert version_line(up.bin) == up.version_a
    assert not os.path.exists(up.path("upgrade-intent"))
    up.serving(up.commit_a)
