"""The verbs an agent runs about its own session (`set-title`, `set-link`, `link …`, `set-project`):
the files they write and the members they keep, the checks that run before anything is written,
an id that would put the file elsewhere, and two processes changing the links at once."""

import json
import subprocess
import threading

import pytest


@pytest.fixture
def own(tarn, tmp_path):
    """Runs `tarn session …` inside session s1 whose directory is D; returns (run, config path)."""
    d = tmp_path / "d"
    d.mkdir()
    env = {"TARNKIT_SESSION_ID": "s1", "TARNKIT_SESSION_DIR": str(d)}

    def run(*words, **kw):
        extra = dict(env, **kw.pop("env", {}))
        return tarn.run("session", *words, env=extra, **kw)

    return run, d / ".tarnkit" / "s1" / "config.json"


def read(path):
    with open(path) as f:
        return json.load(f)


def write(path, obj):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(obj))


def test_set_title_keeps_the_other_members_and_checks_first(own, tarn, tmp_path):
    run, config = own
    r = run("set-title", "Fixing parser")
    assert r.returncode == 0, r.stderr
    assert r.stdout == 'Session title set: "Fixing parser"\n'
    assert read(config) == {"title": "Fixing parser"}
    assert (config.stat().st_mode & 0o777) == 0o600

    write(config, {"a": 1, "title": "old", "b": {"x": [1]}})
    r = run("set-title", "  Fixing", "the", "parser")  # only the first word is the title, trimmed
    assert r.returncode == 0 and r.stdout == 'Session title set: "Fixing"\n', r.stderr
    assert list(read(config).items()) == [("a", 1), ("title", "Fixing"), ("b", {"x": [1]})]
    r = run("set-title", "   ")
    assert r.returncode == 0 and r.stdout == 'Session title set: ""\n'
    assert read(config)["title"] == ""

    before = config.read_bytes()
    cases = [
        (["set-title"], {}, "Usage: tarn session set-title <title>"),
        (["set-title", ""], {}, "Usage: tarn session set-title <title>"),
        (["set-title", "x"], {"TARNKIT_SESSION_ID": None},
         "TARNKIT_SESSION_ID not set. This command must be run inside a Tarnkit session."),
        (["set-title", "x"], {"TARNKIT_SESSION_ID": "../s1"}, "TARNKIT_SESSION_ID '../s1' cannot name a session folder"),
        (["set-title", "x"], {"TARNKIT_SESSION_ID": ".."}, "cannot name a session folder"),
        (["set-link"], {"TARNKIT_SESSION_ID": None}, "Usage: tarn session set-link <url> [label]"),
        (["link", "add"], {}, 'Usage: tarn session link add <url> [--label "Name"]'),
        (["link", "add", "u"], {"TARNKIT_SESSION_ID": None}, "TARNKIT_SESSION_ID not set."),
        (["link", "frob"], {}, "Usage: tarn session link <add <url> [--label L] [--icon I] | list | update <id> "
                               "[...] | remove <id>>"),
        (["link", "update", "nope", "--label", "x"], {}, 'No link with id "nope". Run: tarn session link list'),
        (["link", "rm", "nope"], {}, 'No link with id "nope". Run: tarn session link list'),
        (["link", "remove"], {}, "Usage: tarn session link remove <id>"),
    ]
    for words, env, text in cases:
        r = run(*words, env=env)
        assert r.returncode == 1 and text in r.stderr, (words, r.stderr)
        assert r.stdout == "", words
    assert config.read_bytes() == before
    assert not (tmp_path / "d" / ".tarnkit" / "config.json").exists()
    assert not (tmp_path / "s1").exists()


def test_links_through_the_launch_pad(own):
    run, config = own
    write(config, {"title": "t", "session_link": {"url": "https://old"}, "z": 0, "last": True})

    r = run("set-link", "https://www.example.com/report?x=1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == 'Session link set: "www.example.com" → https://www.example.com/report?x=1\n'
    doc = read(config)
    # The older single link is gone, the last member takes its place, the links are appended.
    assert list(doc) == ["title", "last", "z", "session_links"]
    [link] = doc["session_links"]
    assert link["label"] == "www.example.com" and len(link["id"]) == 6

    r = run("set-link", "notaurl")
    assert r.returncode == 0 and r.stdout == 'Session link set: "View" → notaurl\n'
    assert [l["url"] for l in read(config)["session_links"]] == ["notaurl"]

    r = run("link", "add", "https://www.Example.com/a/", "--icon", "🔗")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith('Launch Pad: added "Example.com" → https://www.Example.com/a/  [')
    r = run("link", "add", "notaurl2")
    assert r.returncode == 0 and r.stdout.startswith('Launch Pad: added "Link" → notaurl2  [')
    # The same link with the host in another case and no trailing slash: updated in place, icon kept.
    r = run("link", "add", "https://www.example.COM/a", "--label", "Docs")
    assert r.returncode == 0 and r.stdout.startswith('Launch Pad: updated "Docs" → https://www.example.COM/a  [')
    links = read(config)["session_links"]
    assert [(l["label"], l["url"], l.get("icon")) for l in links] == [
        ("View", "notaurl", None), ("Docs", "https://www.example.COM/a", "🔗"), ("Link", "notaurl2", None)]
    docs_id = links[1]["id"]

    for words in (["link"], ["link", "ls"], ["link", "list"]):
        r = run(*words)
        assert r.returncode == 0
        assert r.stdout.splitlines() == [f"  View  notaurl  [{links[0]['id']}]",
                                         f"  🔗 Docs  https://www.example.COM/a  [{docs_id}]",
                                         f"  Link  notaurl2  [{links[2]['id']}]"], r.stdout

    r = run("link", "update", docs_id, "--icon", "")
    assert r.returncode == 0 and r.stdout == f'Launch Pad: updated [{docs_id}] → "Docs" https://www.example.COM/a\n'
    assert "icon" not in read(config)["session_links"][1]
    r = run("link", "update", docs_id, "--url", " https://www.b.org/x ", "--label", "")
    assert r.returncode == 0 and r.stdout == f'Launch Pad: updated [{docs_id}] → "b.org" https://www.b.org/x\n'

    for link in read(config)["session_links"][:-1]:
        r = run("link", "remove", link["id"])
        assert r.returncode == 0 and r.stdout == f"Launch Pad: removed [{link['id']}]\n"
    last = read(config)["session_links"][0]["id"]
    r = run("link", "rm", last)
    assert r.returncode == 0 and r.stdout == f"Launch Pad: removed [{last}] (Launch Pad now empty)\n"
    r = run("link", "rm", last)
    assert r.returncode == 1 and f'No link with id "{last}"' in r.stderr
    r = run("link")
    assert r.stdout == 'No session links. Add one: tarn session link add <url> --label "Name"\n'
    assert read(config)["title"] == "t"


def test_two_processes_adding_links_keep_every_link(own):
    run, config = own
    write(config, {"title": "t"})
    errors = []

    def loop(tag):
        for i in range(12):
            r = run("link", "add", f"https://{tag}.example/{i}")
            if r.returncode != 0:
                errors.append(r.stderr)

    threads = [threading.Thread(target=loop, args=(tag,)) for tag in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    doc = read(config)
    assert doc["title"] == "t"
    assert sorted(l["url"] for l in doc["session_links"]) == sorted(
        f"https://{tag}.example/{i}" for tag in ("a", "b") for i in range(12))
    assert [p.name for p in config.parent.iterdir() if p.name != ".config.json.writelock"] == ["config.json"]


def test_set_project_writes_the_repository_file(tarn, tmp_path):
    repo = tmp_path / "myrepo"
    (repo / "sub").mkdir(parents=True)
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    path = repo / ".tarnkit" / "project.json"
    path.parent.mkdir()
    path.write_text('{"old": 1}')
    r = tarn.run("session", "set-project", "  A   *parser*", "for\tthe `tool`  ", cwd=str(repo / "sub"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f'Project description set for "myrepo": "A *parser* for the `tool"\n'
                        f"Shared across all sessions in this project ({path}).\n")
    doc = read(path)
    assert list(doc) == ["name", "description", "source", "updatedAt"]
    assert doc["description"] == "A *parser* for the `tool" and doc["source"] == "manual"
    assert isinstance(doc["updatedAt"], int)

    plain = tmp_path / "plain"
    plain.mkdir()
    r = tarn.run("session", "set-project-description", "é" * 300, env={"TARNKIT_SESSION_DIR": str(plain)})
    assert r.returncode == 0, r.stderr
    assert read(plain / ".tarnkit" / "project.json")["description"] == "é" * 239 + "…"

    for words, text in ((["set-project"], "Usage: tarn session set-project-description <text>"),
                        (["set-project", "  "], "Usage: tarn session set-project-description <text>"),
                        (["set-project", "'\"**``"], "Project description is empty.")):
        r = tarn.run("session", *words, cwd=str(plain))
        assert r.returncode == 1 and text in r.stderr, (words, r.stderr)
