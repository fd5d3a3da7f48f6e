"""The skill library against the stand-in's artifact routes: `tarn library publish` (first publish
and a republish that retires a file), `tarn skills find` in the library and on kesto, and
`tarn skills install` with its refusals, redirects to storage and all-or-nothing downloads."""

import json
import os
import subprocess
import urllib.parse
import urllib.request

import pytest

from conftest import TARN, logged_in_client
from test_machine import daemons  # noqa: F401 (a fixture)
from test_machine_methods import call, daemon, error_of, ok  # noqa: F401 (daemon is a fixture)
from tokens import unsigned_jwt

WS = "ws-lib"
BASE = f"/{WS}/artifacts"
TOKEN = unsigned_jwt(workspace=WS)


@pytest.fixture
def user(tmp_path, standin):
    home = tmp_path / "userhome"
    home.mkdir()
    t = logged_in_client(tmp_path, standin, TOKEN)
    t.env.update({"HOME": str(home), "VEXIL_SKILLS_SERVER": standin.url, "VEXIL_SKILLS_WORKSPACE": WS,
                  "KESTO_SERVER": standin.url})
    t.skills = home / ".claude" / "skills"
    return t


def make_skill(root, name="myskill", extra=None):
    root.mkdir(exist_ok=True)
    (root / "SKILL.md").write_text(f"---\nname: {name}\ndescription: Share things with people\n"
                                   "metadata:\n  author: tarnkit\n  version: 1.0\n---\nbody\n")
    for rel, text in (extra or {}).items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return root


def library_calls(standin):
    return [e for e in standin.journal() if e.get("kind") == "http"
            and (e["path"].startswith(BASE) or e["path"].startswith("/_storage/"))]


def has_auth(entry):
    return any(k.lower() == "authorization" for k, _ in entry["headers"])


def body(entry):
    return json.loads(entry["text"])


def artifact_call(standin, method, op, payload=None, raw=None):
    """A request of the test's own to the artifact routes, with the library's token."""
    url = f"{standin.url}{BASE}/{op}"
    data = raw if raw is not None else (json.dumps(payload).encode() if payload is not None else None)
    req = urllib.request.Request(url, data=data, method=method, headers={"Authorization": f"Bearer {TOKEN}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def publish(user, tmp_path, *extra):
    return user.run("library", "publish", str(tmp_path / "myskill"), *extra)


def test_publish_then_republish_retires_what_left_the_tree(user, standin, tmp_path):
    make_skill(tmp_path / "myskill", extra={"ref/a b.md": "ref", ".env": "SECRET=1", "node_modules/x": "x"})
    r = publish(user, tmp_path, "--version", "v1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ('Publishing skill "myskill" (version: v1)...\n'
                        "Created new skill artifact with git storage.\n"
                        'Published "myskill" (2 files) as v1\n'
                        f"  View: {standin.url}/{WS}/artifacts/myskill\n"
                        f"  Git:  {standin.url}/{WS}/git/myskill\n"), r.stdout
    calls = library_calls(standin)
    steps = [(e["method"], e["path"].removeprefix(BASE + "/"), e["query"]) for e in calls]
    assert steps[:4] == [("GET", "read", "artifact_id=library"), ("POST", "create", ""),
                         ("GET", "read", "artifact_id=myskill"), ("POST", "create", "")], steps
    assert body(calls[1])["config"] == {"is_collection": True} and body(calls[1])["visibility"] == "public"
    create = body(calls[3])
    assert list(create) == ["alias", "type", "parent_id", "manifest", "config", "version"], create
    assert (create["alias"], create["type"], create["parent_id"], create["config"], create["version"]) == \
        ("myskill", "skill", "library", {"storage": "git"}, "stage")
    assert create["manifest"] == {"name": "myskill", "description": "Share things with people",
                                  "metadata": {"author": "tarnkit", "version": "1.0"}}
    puts = [body(e) for e in calls if e["path"].endswith("/put_file")]
    size = len((tmp_path / "myskill" / "SKILL.md").read_bytes())
    assert [(p["path"], p["method"], p["size"]) for p in puts] == [("SKILL.md", "PUT", size), ("ref/a b.md", "PUT", 3)]
    storage = [e for e in calls if e["path"].startswith("/_storage/")]
    assert [e["method"] for e in storage] == ["PUT", "PUT"] and not any(has_auth(e) for e in storage)
    assert all(has_auth(e) for e in calls if not e["path"].startswith("/_storage/"))
    [commit] = [body(e) for e in calls if e["path"].endswith("/commit")]
    assert commit == {"artifact_id": create_id(standin), "version": "v1", "comment": "Release v1"}
    assert steps[-2:] == [("GET", "read", "artifact_id=myskill"), ("GET", "read", "artifact_id=library")]

    standin.reset()
    os.remove(tmp_path / "myskill" / "ref" / "a b.md")
    r = publish(user, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ('Publishing skill "myskill"...\n'
                        'Updating existing skill "myskill"...\n'
                        "  - ref/a b.md (no longer in the source tree)\n"
                        'Removed 1 retired file(s) from "myskill".\n'
                        'Published "myskill" (1 files)\n'
                        f"  View: {standin.url}/{WS}/artifacts/myskill\n"
                        f"  Git:  {standin.url}/{WS}/git/myskill\n"
                        "  Tip: Use --version <tag> to publish a named version.\n"), r.stdout
    calls = library_calls(standin)
    ops = [e["path"].removeprefix(BASE + "/") for e in calls if e["method"] == "POST"]
    assert ops == ["edit", "set_parent", "put_file", "remove_file", "commit"], ops
    [removed] = [body(e) for e in calls if e["path"].endswith("/remove_file")]
    assert removed["path"] == "ref/a b.md"


def create_id(standin):
    return artifact_call(standin, "GET", "read?artifact_id=myskill")["id"]


def test_publish_proves_the_landing(user, standin, tmp_path):
    make_skill(tmp_path / "myskill")
    # A link in the skill is not followed: what it points at may be a key, and the library is public.
    (tmp_path / "secret").write_text("KEY")
    os.symlink(tmp_path / "secret", tmp_path / "myskill" / "leak.md")
    r = publish(user, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("Warning: 1 file(s) failed to upload:\n  leak.md: read failed: "), r.stderr
    assert [body(e)["path"] for e in library_calls(standin) if e["path"].endswith("/put_file")] == ["SKILL.md"]
    os.remove(tmp_path / "myskill" / "leak.md")
    other = artifact_call(standin, "POST", "create", {"alias": "other", "type": "collection"})["id"]
    artifact_call(standin, "POST", "set_parent", {"artifact_id": "myskill", "parent_id": "other"})
    # A move that answers success without moving anything must not read as a publish.
    standin.switch(artifacts_fail={"set_parent": {"status": 200, "body": {}}})
    r = publish(user, tmp_path)
    assert r.returncode == 1
    assert r.stderr == (f'error: "myskill" was written but is NOT in the "library" collection — it is parented to '
                        f"{other}. Nothing will list it, and the artifact's own url will still work, so this would "
                        "otherwise look like a successful publish.\n"), r.stderr


@pytest.fixture
def published(user, standin, tmp_path):
    make_skill(tmp_path / "myskill", extra={"ref/a b.md": "ref"})
    assert publish(user, tmp_path, "--version", "v1").returncode == 0
    standin.reset()
    return tmp_path / "myskill"


def test_find_in_the_library_and_on_kesto(user, standin, published):
    r = user.run("skills", "find")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"{'NAME':<25} {'DESCRIPTION':<50} {'AUTHOR':<20} VERSION",
                                     f"{'myskill':<25} {'Share things with people':<50} {'tarnkit':<20} 1.0"]
    [listing] = library_calls(standin)
    assert (listing["path"], listing["query"]) == (f"{BASE}/list_children", "parent_id=library&limit=200")

    r = user.run("skills", "search", "SHARE", "--json")
    assert [row["alias"] for row in json.loads(r.stdout)] == ["myskill"], r.stdout
    r = user.run("skills", "find", "zzz", "--json")
    assert (r.returncode, r.stdout) == (0, 'No skills found matching "zzz".\n')

    standin.switch(artifacts_children_bare=True)
    r = user.run("skills", "find", "tarnkit", "--source", "tarnkit")
    assert r.stdout.count("\n") == 2, r.stdout

    standin.reset()
    standin.switch(kesto_skills=[{"title": "", "slug": "sharer", "summary": "shares", "owner": "ann"}])
    r = user.run("skills", "find", "share", "--source", "kesto")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"{'NAME':<28} {'DESCRIPTION':<44} BY\n{'sharer':<28} {'shares':<44} ann\n"
                        "\nOn kesto — shared by people, not curated by tarnkit. Install is not wired yet.\n")
    [search] = [e for e in standin.journal() if e.get("path") == "/skills/search"]
    assert search["query"] == "q=share&limit=50" and not has_auth(search)

    for reply, shown in (({}, "`{}`"), ("<html>", "`a body that is not JSON`")):
        standin.switch(kesto_search_reply=reply)
        r = user.run("skills", "find", "share", "--from", "kesto")
        assert r.returncode == 1
        assert r.stderr == ("error: kesto's skill search answered 200 but in a shape this client does not recognise "
                            f"— expected an `items` array or a bare array, got {shown}. Refusing rather than "
                            "reporting it as zero skills, which is what an empty list here would look like.\n")
    standin.switch(kesto_search_reply=[])
    r = user.run("skills", "find", "--source", "kesto")
    assert r.stdout == ("No skills on kesto match that.\n"
                        "(kesto currently hosts no user-authored skills; the search itself worked.)\n")


def test_install_fetches_each_file_and_refuses_a_second_copy(user, standin, published):
    r = user.run("skills", "install", "myskill")
    assert r.returncode == 0, r.stderr
    target = user.skills / "myskill"
    assert r.stdout == f'Installing skill "myskill"...\nInstalled 2 file(s) to {target}\n'
    assert (target / "ref" / "a b.md").read_text() == "ref"
    raws = [e.get("raw") for e in library_calls(standin) if "/files/" in e["path"]]
    assert raws == [f"{BASE}/myskill/files/SKILL.md", f"{BASE}/myskill/files/ref/a%20b.md"], raws
    # Nothing but the skill lands beside the skills directory.
    assert sorted(os.listdir(user.skills.parent)) == ["skills"]

    standin.reset()
    r = user.run("skills", "add", "myskill")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f'error: Skill "myskill" is already installed at {target}. Use --force to overwrite.\n'
    assert library_calls(standin) == []

    standin.switch(artifacts_file_redirect=True, artifacts_files_bare=True)
    r = user.run("skills", "install", "myskill", "--force")
    assert r.returncode == 0, r.stderr
    storage = [e for e in standin.journal() if e.get("path", "").startswith("/_storage/")]
    assert len(storage) == 2 and not any(has_auth(e) for e in storage)
    assert (target / "SKILL.md").read_text().startswith("---\nname: myskill")


def test_progress_that_cannot_be_shown_is_a_failure_and_a_reader_that_left_ends_it_quietly(user, published):
    target = user.skills / "myskill"
    with open("/dev/full", "wb") as full:
        r = subprocess.run([TARN, "skills", "install", "myskill"], env=user.env, stdout=full, stderr=subprocess.PIPE,
                           text=True, timeout=60)
    assert (r.returncode, r.stderr) == (1, "error: could not write the output to standard output (No space left on "
                                           f"device) — the skill was installed at {target}\n")
    assert (target / "SKILL.md").exists()

    read, write = os.pipe()
    os.close(read)
    r = subprocess.run([TARN, "skills", "install", "myskill", "--force"], env=user.env, stdout=write,
                       stderr=subprocess.PIPE, text=True, timeout=60)
    os.close(write)
    assert (r.returncode, r.stderr) == (141, "")
    assert (target / "ref" / "a b.md").read_text() == "ref"


def test_install_is_all_or_nothing(user, standin, published):
    assert user.run("skills", "install", "myskill").returncode == 0
    target = user.skills / "myskill"
    before = {p: (target / p).read_bytes() for p in ("SKILL.md", "ref/a b.md")}

    # A forced reinstall whose second download fails keeps the earlier copy byte for byte.
    standin.switch(artifacts_fail={"file_get": {"status": 500, "body": {"error": "boom"}, "after": 1}})
    r = user.run("skills", "install", "myskill", "--force")
    assert r.returncode == 1
    assert r.stderr == ("error: Installation failed — 1 file(s) could not be downloaded:\n"
                        "  ref/a b.md: Download failed for ref/a b.md: 500\n"
                        "Partial installation cleaned up. Run the command again to retry.\n"), r.stderr
    assert {p: (target / p).read_bytes() for p in ("SKILL.md", "ref/a b.md")} == before
    assert sorted(os.listdir(user.skills.parent)) == ["skills"]
    # Its progress lost as well, the failure still says why (the fault: only that the output was lost).
    with open("/dev/full", "wb") as full:
        lost = subprocess.run([TARN, "skills", "install", "myskill", "--force"], env=user.env, stdout=full,
                              stderr=subprocess.PIPE, text=True, timeout=60)
    assert lost.returncode == 1
    assert lost.stderr.startswith("error: Installation failed — "), lost.stderr
    assert lost.stderr.endswith("Partial installation cleaned up. Run the command again to retry.\n(and the output "
                                "could not be written to standard output: No space left on device)\n"), lost.stderr
    assert {p: (target / p).read_bytes() for p in ("SKILL.md", "ref/a b.md")} == before

    # A listing that climbs out of the skill is refused, and nothing lands anywhere.
    standin.switch(artifacts_fail={})
    art = create_id(standin)
    artifact_call(standin, "PUT", f"{art}/files/..%2Fevil", raw=b"evil")
    artifact_call(standin, "POST", "commit", {"artifact_id": art})
    r = user.run("skills", "install", "myskill", "--force")
    assert r.returncode == 1
    assert r.stderr == ("error: Installation failed — 1 file(s) could not be downloaded:\n"
                        "  ../evil: path outside skill directory (blocked)\n"
                        "Partial installation cleaned up. Run the command again to retry.\n"), r.stderr
    assert not (user.skills / "evil").exists() and not (user.skills.parent / "evil").exists()
    assert {p: (target / p).read_bytes() for p in ("SKILL.md", "ref/a b.md")} == before


def test_a_library_that_sends_without_end_is_refused_at_the_bound(user, standin, published):
    """A file announced at 3 GiB is refused before its body is read; one sent without a length is refused at
    the first byte past a skill file's bound, and one whose chunk-size line never ends once the read buffer is
    full. Either way nothing of the skill is left."""
    for flood, why in (({"announce": 3 << 30}, "the answer announces 3221225472 bytes, more than the 4194304 "
                                                "this download takes"),
                       ({"announce": (4 << 20) + 1}, "the answer announces 4194305 bytes, more than the 4194304 "
                                                      "this download takes"),
                       ({}, "the answer brings more than the 4194304 bytes this download takes"),
                       ({"chunk_line": True}, "the answer sends a line of its framing longer than the 1179648 "
                                              "bytes a read holds")):
        standin.switch(artifacts_file_flood=flood)
        r = user.run("skills", "install", "myskill")
        assert r.returncode == 1, (flood, r.stdout, r.stderr)
        assert f"  SKILL.md: {why}\n" in r.stderr, (flood, r.stderr)
        assert set(os.listdir(user.skills.parent)) <= {"skills"} and not (user.skills / "myskill").exists()
    standin.switch(artifacts_file_flood=None)
    assert user.run("skills", "install", "myskill").returncode == 0
    # A file of exactly the bound is a file of the skill.
    standin.switch(artifacts_file_flood={"announce": 4 << 20})
    r = user.run("skills", "install", "myskill", "--force")
    assert r.returncode == 0, r.stderr
    assert (user.skills / "myskill" / "SKILL.md").stat().st_size == 4 << 20


def test_refusals_before_any_request(user, standin, tmp_path):
    r = user.run("skills", "find", env={"VEXIL_SKILLS_WORKSPACE": "tarnkit"})
    assert r.returncode == 1
    assert r.stderr.startswith('error: "tarnkit" cannot be a workspace: a workspace subdomain must start with "ws-"')

    make_skill(tmp_path / "myskill", name="Tools")
    r = publish(user, tmp_path)
    assert r.returncode == 1
    assert r.stderr == ('error: Invalid skill name "Tools".\nMust be lowercase alphanumeric with hyphens, no '
                        "consecutive hyphens, 1-64 chars.\n"), r.stderr

    r = user.run("skills", "install", "Tools")
    assert r.stderr == ('error: Invalid skill name "Tools". Must be lowercase alphanumeric with hyphens, no '
                        "consecutive hyphens, max 64 chars.\n"), r.stderr
    r = user.run("skills", "install", "nope")
    assert r.stderr == 'error: Skill "nope" not found in the library.\n', r.stderr
    r = user.run("skills", "install", "x", "--source", "kesto")
    assert r.stderr.startswith("error: Cannot install from kesto — "), r.stderr
    assert [e["path"] for e in library_calls(standin)] == [f"{BASE}/read"]


def test_machine_methods_list_and_install(user, standin, published, tarn, daemon):  # noqa: F811
    d = daemon({"VEXIL_SKILLS_SERVER": standin.url, "VEXIL_SKILLS_WORKSPACE": WS})
    skills = os.path.join(d.user_home, ".claude", "skills")
    os.makedirs(os.path.join(skills, "zeta"))
    open(os.path.join(skills, "zeta", "SKILL.md"), "w").close()
    os.makedirs(os.path.join(skills, "no-entry-file"))
    assert ok(call(standin, "skillsInstalled")) == {"skills": ["zeta"]}

    target = os.path.join(skills, "myskill")
    assert ok(call(standin, "skillsInstall", [{"name": "myskill"}])) == {"name": "myskill", "path": target, "files": 2}
    assert ok(call(standin, "skillsInstalled")) == {"skills": ["myskill", "zeta"]}
    assert error_of(call(standin, "skillsInstall", [{"name": "myskill"}])) == \
        f'Skill "myskill" is already installed at {target}. Use --force to overwrite.'
    for args in ([{}], [], [{"name": 5}], ["myskill"]):
        assert error_of(call(standin, "skillsInstall", args)) == "skillsInstall requires a 'name'", args
    viewer = dict(user="v@x", ws="ws-1", roles=["ws-role:viewer"])
    assert error_of(call(standin, "skillsInstall", [{"name": "myskill", "force": True}], **viewer)).startswith(
        "Access denied: your workspace role grants 'view'")


def test_an_install_cut_short_leaves_the_skill_whole_and_the_next_run_tidies(user, standin, published):
    """What a process killed between moving a copy aside and moving the new one in left behind: the
    next install puts the user's copy back under its name and removes the rest; a live process's
    leftovers are not touched."""
    assert user.run("skills", "install", "myskill").returncode == 0
    gone = subprocess.Popen(["true"])
    gone.wait()
    home = user.skills.parent
    aside = home / f".tarn-skill-old-mine-{gone.pid}"
    (aside / "ref").mkdir(parents=True)
    (aside / "SKILL.md").write_text("the user's own")
    (home / f".tarn-skill-tmp-mine-{gone.pid}").mkdir()
    (home / f".tarn-skill-old-myskill-{gone.pid}").mkdir()  # its name holds a skill: removed
    live = home / f".tarn-skill-tmp-other-{os.getpid()}"
    live.mkdir()

    r = user.run("skills", "install", "myskill", "--force")
    assert r.returncode == 0, r.stderr
    assert (user.skills / "mine" / "SKILL.md").read_text() == "the user's own"
    assert (user.skills / "myskill" / "SKILL.md").read_text().startswith("---\nname: myskill")
    assert sorted(os.listdir(home)) == sorted(["skills", live.name])


def test_listing_texts_stay_on_their_row(user, standin, published):
    # A publisher's line feed would forge a row of its own; its name would claim a folder the install never writes.
    artifact_call(standin, "POST", "edit", {"artifact_id": "myskill", "manifest": {
        "name": "../../evil", "description": "fine\nevil  forged row\ttab\x1b[2J",
        "metadata": {"author": "ann\nbob", "version": "1.0"}}})
    r = user.run("skills", "find")
    assert r.returncode == 0, r.stderr
    header, row = r.stdout.splitlines()
    assert row.startswith("myskill ") and row.endswith(" 1.0"), r.stdout
    assert "fine\\x0aevil  forged row\\x09tab\\x1b[2J" in row and "ann\\x0abob" in row, r.stdout

    standin.switch(kesto_skills=[{"title": "a\nb", "summary": "two\nlines", "owner": "x\ry"}])
    r = user.run("skills", "find", "--source", "kesto")
    assert r.stdout.splitlines()[1] == "a\\x0ab".ljust(28) + " " + "two\\x0alines".ljust(44) + " x\\x0dy", r.stdout

    r = user.run("skills", "install", "myskill")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f'Installing skill "myskill"...\nInstalled 2 file(s) to {user.skills / "myskill"}\n'
    assert sorted(os.listdir(user.skills)) == ["myskill"]

    # The installed copy's own listing keeps each skill on one row too.
    (user.skills / "myskill" / "SKILL.md").write_text('---\nname: myskill\ndescription: one\ttwo\x0bthree\n---\nbody\n')
    r = user.run("skills", "list")
    assert r.stdout.splitlines()[1].startswith("myskill".ljust(25) + " one\\x09two\\x0bthree"), r.stdout
