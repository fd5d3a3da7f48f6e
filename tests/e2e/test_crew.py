"""`tarn feature` (also `tarn crew`) run as a command against the stand-in: the family help, the
flag refusals that come before anything is read or sent, the unknown verb, verbs not in this build,
the --machine note, and hostile words that must neither escape nor write anything."""

import os

import pytest

from conftest import logged_in_client
from test_daemon import jwt

TOKEN = jwt({"sub": "user-1", "workspace": "ws-1"})
CREW_ENV = {"TARNKIT_SESSION_ID": "L"}


@pytest.fixture
def client(tmp_path, standin):
    return logged_in_client(tmp_path, standin, TOKEN)


def requests(standin):
    return [e for e in standin.journal() if e.get("kind") == "http"]


def tree(path):
    out = []
    for root, dirs, files in os.walk(path):
        out += [os.path.join(root, n) for n in dirs + files]
    return sorted(out)


def test_help_of_the_family_and_its_aliases(client, standin, tmp_path):
    standin.reset()
    pages = []
    for args in (["feature"], ["crew", "--help"], ["feature", "done", "--help"], ["feature", "mrege", "-h"],
                 ["feature", "list", "--nope", "--help"]):
        r = client.run(*args, env=CREW_ENV, cwd=tmp_path)
        assert r.returncode == 0, (args, r.stderr)
        assert r.stderr == "", (args, r.stderr)
        pages.append(r.stdout)
    assert pages[0].startswith("Usage: tarn feature <command>\n\n  GLOBAL FLAGS")
    assert pages[0].endswith("hook you already own.\n")
    assert all(p == pages[0] for p in pages)
    # The synopsis lines of the verbs are all there, `check` with its two forms.
    for synopsis in ("  list [--all] [--json] [--fences] [--lead <id>] [-m <machine>]\n",
                     "  check --all [--json] [--lead <id>]\n", "  check <child-id> [--json] [-m <machine>]\n",
                     "  worktree [--base <branch>]\n", "  guard [--path <path>] [--install] [--print] [--json] [--all]\n"):
        assert synopsis in pages[0], synopsis
    assert requests(standin) == []


REFUSALS = [
    (["assign", "c1", "--name", "a", "--name", "b"],
     "`--name` was given 2 times, with `a` then `b` — and only the first would have been used, silently. "
     "Pass it once.\n  Give one value, or combine them if the flag takes a list."),
    (["list", "-m", "x", "--machine", "y"], "`-m` was given 2 times, with `x` then `y`"),
    (["start", "--issue", "0901,0902", "x"], "\n  Try:  --issue 0901 --issue 0902"),
    (["assign", "c1", "--name=x"], "tarn feature assign: `--name=x` — this CLI takes `--name <value>` with a space"),
    (["list", "--nope"], "tarn feature list: unknown flag `--nope`. Nothing was written.\n"
                         "  accepted here: --all --fences --help --json --lead --machine"),
    (["start", "x", "--area", "a", "--area-rm", "b"],
     "REFUSING: --area and --area-rm were given together and they mean DIFFERENT fences — NOTHING was changed."),
    (["check"], "Usage: tarn feature check <child-id> [--json] [-m <machine>]"),
    (["merge", "--push"], "Usage: tarn feature merge <child-id|branch|worktree-path>"),
]


@pytest.mark.parametrize("args,text", REFUSALS, ids=[" ".join(a) for a, _ in REFUSALS])
def test_refusals_before_any_request(client, standin, tmp_path, args, text):
    standin.reset()
    r = client.run("feature", *args, env=CREW_ENV, cwd=tmp_path)
    assert r.returncode == 1, r
    assert text in r.stderr, r.stderr
    assert r.stdout == ""
    assert requests(standin) == []


def test_unknown_verb_prints_help_then_refuses(client, standin, tmp_path):
    standin.reset()
    r = client.run("crew", "mrege", env=CREW_ENV, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout.startswith("Usage: tarn feature <command>") and r.stdout.endswith("hook you already own.")
    assert ("unknown feature command 'mrege' — did you mean `tarn feature merge`?  (`tarn feature --help` for all)"
            in r.stderr), r.stderr
    far = client.run("feature", "zzzzzzzz", env=CREW_ENV, cwd=tmp_path)
    assert "unknown feature command 'zzzzzzzz' (try `tarn feature --help`)" in far.stderr, far.stderr
    # The comma rule passes a value written as prose; the store then has no such issue.
    prose = client.run("feature", "start", "--issue", "0901, 0902", "x", env=CREW_ENV, cwd=tmp_path)
    assert "Issue not found: 0901, 0902 (backlog " in prose.stderr, prose.stderr
    assert requests(standin) == []


def test_machine_flag_is_accepted_and_named_as_unused(client, standin, tmp_path):
    with open(os.path.join(client.home, "machine-id"), "w") as f:
        f.write("box-1\n")
    other = client.run("feature", "list", "-m", "elsewhere", env=CREW_ENV, cwd=tmp_path)
    note = "Note: --machine is accepted but not acted on by `tarn feature`; this box's crew is used."
    assert other.stderr.count(note) == 1, other.stderr
    for same in ("box-1", "tarnkit-machine-box-1"):
        r = client.run("feature", "list", "--machine", same, env=CREW_ENV, cwd=tmp_path)
        assert note not in r.stderr, r.stderr
        assert "no session matching 'L'" in r.stderr, r.stderr  # the list itself ran, for this box's crew
    stop = client.run("feature", "start", "b", "--area", "x", "--report-on-stop", env=CREW_ENV, cwd=tmp_path)
    assert "Note: --report-on-stop is now the DEFAULT (#1291) and this flag does nothing." in stop.stderr


def test_hostile_words_are_text_and_write_nothing(client, standin, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    before_home, before_work = tree(client.home), tree(work)
    big = "A" * 10240
    for args in (["../../x"], ["../../x", "--json"], ["assign", "../../x", "--name", "../../x"],
                 ["start", big, "--issue", big, "--area", big], ["report", "--body-file", "../../x"], [big], ["list", "--" + big]):
        r = client.run("feature", *args, env=CREW_ENV, cwd=work)
        assert r.returncode == 1, (args[:2], r.stdout[:200])
    assert tree(client.home) == before_home
    assert tree(work) == before_work
    assert not os.path.exists(tmp_path.parent / "x")
    assert requests(standin) == []
    # `done` goes on to find its lead (a login may refresh the client's own files); its words stay text.
    r = client.run("feature", "done", "--summary", "../../x", env=CREW_ENV, cwd=work)
    assert r.returncode == 1, r.stdout[:200]
    assert tree(work) == before_work
    assert not os.path.exists(tmp_path.parent / "x")
