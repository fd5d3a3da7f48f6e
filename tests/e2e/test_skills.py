"""`tarn skills` on this computer: the shipped family's sync, its markers and its report, retired
skills, the status report, and refusals that touch nothing."""
import hashlib
import json
import os
import re
import subprocess

import pytest

from conftest import TARN
from test_agent_processes import answered, started, starts
from test_machine import daemons, wait_for  # noqa: F401 (daemons is a fixture)
from test_send import new_session, rpc

FAKEBIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "fakebin")


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "user"
    h.mkdir()
    return h


def skills(tarn, home, *args, env=None):
    e = {"HOME": str(home), "USERPROFILE": None, "TARN_SKILL_SYNC": None, "ANTHROPIC_API_KEY": None}
    e.update(env or {})
    return tarn.run("skills", *args, env=e)


def tree(sk):
    out = {}
    for root, _, files in os.walk(sk):
        for f in files:
            p = os.path.join(root, f)
            out[os.path.relpath(p, sk)] = open(p, "rb").read()
    return out


def test_sync_writes_the_family_and_keeps_edits(tarn, home):
    sk = home / ".claude" / "skills"
    first = skills(tarn, home, "sync")
    assert first.returncode == 0, first.stderr
    lines = first.stdout.splitlines()
    assert lines[0] == f"Synced into {sk}:"
    assert len(lines) == 21 and all(l.startswith("  + ") for l in lines[1:])
    assert "  + tarnkit/references/tunnel.md" in lines
    hashes = 0
    for name in ["tarnkit", "tarnkit-automate", "tarnkit-channels", "tarnkit-collection", "tarnkit-peers",
                 "tarnkit-share"]:
        raw = (sk / name / ".tarn-skill.json").read_text()
        assert not raw.endswith("\n")
        marker = json.loads(raw)
        assert marker["managed_by"] == "tarn"
        for path, digest in marker["files"].items():
            assert hashlib.sha256((sk / name / path).read_bytes()).hexdigest() == digest
        hashes += len(marker["files"])
    assert hashes == 20
    listing = skills(tarn, home, "list").stdout.splitlines()
    assert len(listing) == 7 and all(l.rstrip().endswith(" ok") for l in listing[1:])

    assert skills(tarn, home, "sync").stdout == f"Skills already current in {sk} (6 skills).\n"

    tunnel = sk / "tarnkit" / "references" / "tunnel.md"
    shipped = tunnel.read_text()
    with open(tunnel, "a") as f:
        f.write("my own note\n")
    edited = "  ! tarnkit/references/tunnel.md — edited locally, left alone (use --force to overwrite)\n"
    for _ in range(2):
        r = skills(tarn, home, "sync")
        assert r.stdout == f"Skills already current in {sk} (6 skills).\n" + edited
    assert tunnel.read_text().endswith("my own note\n")
    forced = skills(tarn, home, "sync", "--force")
    assert forced.stdout == f"Synced into {sk}:\n  + tarnkit/references/tunnel.md\n"
    assert tunnel.read_text() == shipped


def test_sync_switched_off_writes_nothing(tarn, home):
    r = skills(tarn, home, "sync", env={"TARN_SKILL_SYNC": " OFF "})
    assert r.returncode == 0
    assert r.stdout == "TARN_SKILL_SYNC is off — nothing written. Unset it to sync.\n"
    assert not (home / ".claude").exists()


def test_retired_skills(tarn, home):
    sk = home / ".claude" / "skills"
    for name in ["oldskill", "editedold"]:
        d = sk / name
        d.mkdir(parents=True)
        (d / "SKILL.md").write_text("---\nname: %s\n---\n" % name)
        digest = hashlib.sha256((d / "SKILL.md").read_bytes()).hexdigest()
        (d / ".tarn-skill.json").write_text(json.dumps({"managed_by": "tarn", "files": {"SKILL.md": digest}}))
    (sk / "editedold" / "extra.md").write_text("mine")
    (sk / "unmarked").mkdir()
    (sk / "unmarked" / "SKILL.md").write_text("no marker here")
    r = skills(tarn, home, "sync")
    assert "  - oldskill/ (RETIRED skill — removed; its verbs no longer exist)\n" in r.stdout
    assert ("  ! editedold/ — RETIRED skill (its verbs no longer exist), but you edited it, so it was left alone.\n"
            "      --force will NOT remove it; drop it with `tarn skills remove editedold`.\n") in r.stdout
    assert not (sk / "oldskill").exists()
    assert (sk / "editedold" / "extra.md").exists()
    assert (sk / "unmarked" / "SKILL.md").read_text() == "no marker here"


def test_status(tarn, home):
    sk = home / ".claude" / "skills"
    skills(tarn, home, "sync")
    r = skills(tarn, home, "status", "--json", env={"PATH": "/usr/bin:/bin"})
    report = json.loads(r.stdout)
    assert report["state"] == "ok"
    assert report["skills"]["current"] == 20
    assert report["installer"] == {"isSelf": False, "daemonRunning": False, "commit": None}
    assert list(report) == ["state", "installer", "connector", "claude", "claude_auth", "skills"]

    (sk / "tarnkit-peers" / "SKILL.md").unlink()
    (home / ".claude" / ".credentials.json").write_text(json.dumps({"claudeAiOauth": {"expiresAt": 1700000000}}))
    env = {"PATH": FAKEBIN + os.pathsep + os.environ["PATH"], "FAKE_CLAUDE_VERSION": "2.1.300"}
    text = skills(tarn, home, "status", env=env).stdout
    assert "claude      2.1.300 (Claude Code)\n" in text
    assert ("claude-auth credential present, expiry UNREADABLE (expiresAt=1700000000) — not a date; "
            "sessions here cannot run\n") in text
    assert f"skills      DRIFT — 19/20 files current in {sk}\n" in text
    assert "  missing: tarnkit-peers/SKILL.md\n" in text
    assert text.endswith("\nrun `tarn skills sync` to install this connector's copies\n")


def test_hostile_input_touches_nothing(tarn, home, tmp_path):
    sk = home / ".claude" / "skills"
    (sk / "x").mkdir(parents=True)
    victim = home / ".claude" / "x"
    victim.mkdir()
    for name in ["Foo", "../x"]:
        r = skills(tarn, home, "remove", name)
        assert r.returncode == 1
        assert f'Invalid skill name "{name}".' in r.stderr
    assert victim.exists() and (sk / "x").exists()

    r = skills(tarn, home, "frob")
    assert r.returncode == 1
    assert "Unknown skills command: frob" in r.stderr
    assert r.stdout.startswith("Usage: tarn skills <subcommand>\n")

    (sk / "crlf").mkdir()
    (sk / "crlf" / "SKILL.md").write_bytes(b"---\r\nname: crlf\r\ndescription: d\r\n---\r\n")
    listing = skills(tarn, home, "list").stdout
    assert any(l.startswith("crlf ") and l.endswith("invalid frontmatter") for l in listing.splitlines())


def test_sync_killed_midway_leaves_nothing_that_reads_as_an_edit(tarn, home):
    sk = home / ".claude" / "skills"
    env = dict(tarn.env, HOME=str(home))
    env.pop("TARN_SKILL_SYNC", None)
    for _ in range(50):
        subprocess.run(["timeout", "-s", "KILL", "0.02", TARN, "skills", "sync", "--force"], env=env,
                       capture_output=True)
    r = skills(tarn, home, "sync")
    assert r.returncode == 0, r.stderr
    assert "edited locally" not in r.stdout
    status = json.loads(skills(tarn, home, "status", "--json").stdout)
    assert status["state"] == "ok" and status["skills"]["current"] == 20
    assert status["skills"]["edited"] == []


def sessions_answer(standin, tmp_path, fake_dir, names, log):
    for name in names:
        sid, _ = new_session(standin, tmp_path, name=name)
        assert rpc(standin, sid, "sendMessage", {"content": "hello"}).get("ok") is True
        assert wait_for(lambda: answered(standin, sid) and starts(fake_dir, sid), 60), log.lines()


def skill_lines(d):
    return [l for l in d.lines() if "[tarnkit:skills]" in l]


def test_the_first_agent_start_syncs_once(tarn, standin, daemons, tmp_path):  # noqa: F811
    # The agents start no child: the fixture ends the daemon with SIGKILL, and a child would outlive it.
    d, fake_dir = started(tarn, standin, daemons, tmp_path, child="")
    sk = os.path.join(d.user_home, ".claude", "skills")
    sessions_answer(standin, tmp_path, fake_dir, ["first"], d)
    assert skill_lines(d) == [f"[tarnkit:skills] synced 20 file(s) into {sk}"], d.lines()
    assert os.path.isfile(os.path.join(sk, "tarnkit-channels", "SKILL.md"))
    sessions_answer(standin, tmp_path, fake_dir, ["second"], d)
    assert len(skill_lines(d)) == 1, d.lines()


def test_a_failed_sync_is_reported_and_the_agent_still_answers(tarn, standin, daemons, tmp_path):  # noqa: F811
    # Modes do not stop root, so the skills directory is made unwritable by being a file.
    claude = tmp_path / "d0-user" / ".claude"
    claude.mkdir(parents=True)
    (claude / "skills").write_text("not a directory")
    d, fake_dir = started(tarn, standin, daemons, tmp_path, child="")
    sessions_answer(standin, tmp_path, fake_dir, ["only"], d)
    lines = skill_lines(d)
    assert len(lines) == 1 and lines[0].startswith("[tarnkit:skills] sync skipped: "), d.lines()
    assert (claude / "skills").read_text() == "not a directory"


def test_an_agent_start_with_nothing_to_sync_logs_nothing(tarn, standin, daemons, tmp_path):  # noqa: F811
    home = tmp_path / "d0-user"
    home.mkdir()
    assert skills(tarn, home, "sync").returncode == 0
    d, fake_dir = started(tarn, standin, daemons, tmp_path, child="")
    sessions_answer(standin, tmp_path, fake_dir, ["only"], d)
    assert skill_lines(d) == [], d.lines()


# Families that take an operand (a name, a port, a host) where others take a verb.
OPERAND_FAMILIES = {"serve", "expose", "unexpose", "login", "install", "ssh", "scp", "proxy"}


def test_the_shipped_pages_describe_this_build(tarn, home, tmp_path):
    """Every page of the family, as synced, names commands as this build answers them: none is
    announced as missing or coming, and every `tarn <family> <verb>` a code span or block names is
    one that family's own --help lists."""
    sk = tmp_path / "fresh"
    assert skills(tarn, home, "sync", "--dir", str(sk)).returncode == 0
    pages = tree(sk)
    words = re.compile(r"not available in this build|is coming|are coming|\(coming\)", re.IGNORECASE)
    said = [(p, m[0]) for p, body in pages.items() for m in words.finditer(body.decode())]
    assert said == [], said

    named = {}
    for page, body in pages.items():
        text = body.decode()
        code = re.findall(r"`([^`\n]+)`", text) + [l for l in text.splitlines() if l.startswith("    ")]
        for span in code:
            for family, verb in re.findall(r"\btarn ([a-z][a-z-]*) ([a-z][a-z-]*)\b", span):
                if family not in OPERAND_FAMILIES:
                    named.setdefault((family, verb), page)
    helps, unknown = {}, []
    for family, verb in sorted(named):
        if family not in helps:
            r = tarn.run(family, "--help", env={"HOME": str(home)})
            helps[family] = r.stdout + r.stderr
        if not re.search(rf"(?<![\w-]){re.escape(verb)}(?![\w-])", helps[family]):
            unknown.append((family, verb, named[(family, verb)]))
    assert unknown == [], unknown
