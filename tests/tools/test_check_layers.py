"""scripts/check-layers on a copy of the tree with one include planted in it."""
import os
import shutil
import subprocess

import pytest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(TOP, "scripts", "check-layers")


def check(src):
    return subprocess.run([SCRIPT, str(src)], capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    src = tmp_path_factory.mktemp("tree") / "src"
    shutil.copytree(os.path.join(TOP, "src"), src)
    return src


def test_the_tree_as_it_stands_passes(pristine):
    r = check(pristine)
    assert r.returncode == 0, r.stderr
    assert "every include points to the same or a lower floor" in r.stdout


# (file planted, include, the refusal expected or None when the include is allowed)
CASES = [
    ("remote/planted.cpp", "client/sessioncmd.hpp",
     'remote/planted.cpp:3: includes "client/sessioncmd.hpp", floor 9 (client/) above floor 5 (remote/)'),
    ("session/planted.cpp", "remote/servicecall.hpp",
     'session/planted.cpp:3: includes "remote/servicecall.hpp", floor 5 (remote/) above floor 4 (session/)'),
    ("crew/planted.cpp", "client/sessioncmd.hpp",
     'crew/planted.cpp:3: includes "client/sessioncmd.hpp", floor 9 (client/) above floor 6 (crew/)'),
    ("crew/planted.cpp", "remote/servicecall.hpp", None),
    ("session/turn/planted.cpp", "machine/dispatch.hpp",
     'session/turn/planted.cpp:3: includes "machine/dispatch.hpp", floor 7 (machine/) above floor 4 (session/)'),
    # client/ already includes account/, so account/ including client/ closes a circle on the commands floor.
    ("account/planted.cpp", "client/sessioncmd.hpp", "a circle of folders on floor 9: "),
    # sessionrpc/ includes loop/: the reverse closes a circle on the floor built on sessions.
    ("loop/planted.cpp", "sessionrpc/btw.hpp", "a circle of folders on floor 6: "),
    # Hosting tenants are built on sandboxes, never the other way round.
    ("sandbox/planted.cpp", "hosting/config.hpp", "a circle of folders on floor 6: "),
]


@pytest.mark.parametrize("planted,include,refusal", CASES)
def test_a_planted_include(tmp_path, pristine, planted, include, refusal):
    src = tmp_path / "src"
    shutil.copytree(pristine, src)
    path = src / planted
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'// planted\n\n#include "{include}"\n')
    r = check(src)
    if refusal is None:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode != 0
        assert refusal in r.stderr, r.stderr
