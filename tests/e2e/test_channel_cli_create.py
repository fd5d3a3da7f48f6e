"""`tarn channel create`, `list`, `show` and the settings verbs run as commands from a session folder
logged in to the stand-in (no daemon): the creation report and its compile against the guardian
stand-in, the refusals that leave nothing behind, the folder listing with its broken rows, the
listing of every machine with one asleep, `show`, and the limits, attachments, sandbox and secret
verbs with their refusals."""

import json
import os
import stat

import pytest

from conftest import fake_machines, logged_in_client
from harness import StandinProcess
from test_channel_cli import record
from test_machine_remote import TOKEN
from tokens import unsigned_jwt


@pytest.fixture
def guardian():
    g = StandinProcess(args=("--routes", "guardian"))
    yield g
    g.stop()


@pytest.fixture
def box(tmp_path, standin, guardian):
    """A client logged in to ws-test, a session folder D and the guardian stand-in."""
    t = logged_in_client(tmp_path, standin, unsigned_jwt(workspace="ws-test"))
    t.folder = tmp_path / "D"
    t.folder.mkdir()
    t.env.update({"TARNKIT_SESSION_DIR": str(t.folder), "TARNKIT_SESSION_ID": "S1",
                  "TARNKIT_GUARDIAN_URL": guardian.url, "HOME": str(tmp_path / "user")})
    t.env.pop("TARN_SANDBOX_IMAGE", None)
    return t


def ch(t, *args, **kw):
    return t.run("channel", *args, **kw)


def store(t):
    return t.folder / ".tarnkit" / "channels"


def only_record(t):
    files = [f for f in os.listdir(store(t)) if f.endswith(".json")]
    assert len(files) == 1, files
    return json.loads((store(t) / files[0]).read_text())


def put(t, rec):
    store(t).mkdir(parents=True, exist_ok=True)
    (store(t) / f"{rec['id']}.json").write_text(json.dumps(rec, indent=2))


def test_create_compiles_and_reports(box, guardian):
    r = ch(box, "create", "demo", "--contract", "only arithmetic")
    assert r.returncode == 0, r.stderr
    rec = only_record(box)
    lines = r.stdout.splitlines()
    assert lines[0] == f'channel {rec["id"]}  "demo"'
    assert lines[1].startswith("  url       none yet — ")
    assert lines[2] == "  scope     session (a door into one session's context)"
    assert lines[3] == f"  guardian  guarded  ({rec['guardian']['contract_hash']})"
    assert rec["guardian"]["contract_hash"].startswith("sha256:")
    assert "            compiled and IN FORCE — the guardian service was reached.\n" in r.stdout
    assert rec["guardian"]["policy_for"] == rec["guardian"]["contract_hash"] and rec["session"] == "S1"
    assert "\nThe channel exists, but THIS MACHINE cannot answer a call on it yet:\n" in r.stderr
    assert f"  Nothing about {rec['id']} needs changing" in r.stderr
    assert [e["path"] for e in guardian.journal()] == ["/v1/compile"]

    # Stored armed but uncompiled, and the report says nothing has compiled it.
    guardian.reset()
    r = ch(box, "create", "later", "--contract", "x", "--no-compile", "--json")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["guardian"]["enabled"] is True and out["guardian"]["compiled"] is False
    assert out["url"] is None and out["published"] is False and out["unpublished_reason"]
    assert "THIS MACHINE" not in r.stderr
    assert guardian.journal() == []


@pytest.mark.parametrize("args,env,start", [
    (["create", "x", "--delivery", " x "], {}, "--delivery is gone (#0372)."),
    (["create", "x", "--scope", "project", "--project"], {}, "--project and --scope say the same thing"),
    (["create", "x", "--scope", "door"], {}, "--scope must be session|project|singleton — got `door`."),
    (["create", "x"], {"TARNKIT_SESSION_ID": None}, "TARNKIT_SESSION_ID not set —"),
    (["create", "x", "--max-sessions", "3"], {}, "--max-sessions bounds the sessions a channel's RECEIVERS start"),
    (["create", "x", "--scope", "singleton", "--idle-minutes", "5"], {}, "--idle-minutes bounds the sessions"),
    (["create", "x", "--project", "--max-sessions", "0"], {}, "--max-sessions must be greater than zero."),
    (["create", "x", "--project", "--workspace-after", "gone"], {}, "--workspace-after must be deleted|kept — got `gone`"),
    (["create", "x", "--guardian"], {}, "--guardian needs --contract <text> or --contract-file <path>"),
    (["create", "x", "--contract-file", "/nonexistent/c"], {}, "--contract-file /nonexistent/c: "),
    (["create", "x", "--guardian-service", "https://g", "--guardian-timeout", "soon"], {},
     "--guardian-timeout must be milliseconds, got 'soon'"),
])
def test_create_refusals_leave_nothing(box, args, env, start):
    r = box.run("channel", *args, env=env)
    assert r.returncode != 0
    assert r.stderr.startswith(f"error: {start}"), r.stderr
    assert not (box.folder / ".tarnkit").exists()


def test_create_shapes_and_the_image_note(box):
    r = ch(box, "create", "p", "--project", "--max-sessions", "3", "--workspace-after", "kept", "--no-discover")
    assert r.returncode == 0, r.stderr
    rec = only_record(box)
    assert rec["session"] is None and "scope" not in rec and rec["discoverable"] is False
    assert rec["limits"] == {"calls_per_hour": 60, "max_message_bytes": 32768, "max_sessions": 3,
                             "max_sessions_total": 8, "idle_reap_minutes": 60}
    assert rec["workspace_after"] == "kept"
    assert r.stderr.startswith("note: this shared project has no sandbox image to start sessions with, so receivers "
                               "will be refused until one exists.")
    assert "  scope     project (every receiver starts sessions of their own)\n" in r.stdout

    r = ch(box, "create", "one", "--scope", "singleton", "--label", "ignored", env={"TARN_SANDBOX_IMAGE": "img:1"})
    assert r.returncode == 0, r.stderr
    assert "note:" not in r.stderr
    assert 'singleton — ONE session for everyone who calls. NONE EXISTS YET' in r.stdout
    assert ' "one"\n' in r.stdout

    r = ch(box, "create", "--scope", "per-caller")
    assert r.returncode == 0, r.stderr
    label = r.stdout.split('"')[1]
    assert len(label.split("-")) == 3 and len(label.split("-")[2]) == 4, label


def test_list_rows_broken_files_and_held_calls(box):
    r = ch(box, "list")
    assert r.stdout == (f"no channels in {box.folder}\n"
                        "  channels belong to the FOLDER they were created in — another folder has its own.\n"
                        "  open one here:  tarn channel create\n")
    put(box, record("c_good", "good"))
    put(box, record("c_off", "off", enabled=False))
    (store(box) / "x.json").write_text('{"id":')
    reviews = store(box) / "reviews"
    reviews.mkdir()
    (reviews / "c_good.k1.pre.json").write_text(json.dumps(
        {"reviewId": "c_good.k1.pre", "channelId": "c_good", "phase": "pre", "heldMs": 1}))

    r = ch(box, "list")
    assert r.returncode == 0, r.stderr
    assert f"c_good  {'good':<24}  guardian off  ⚠ 1 held for review\n" in r.stdout
    assert f"c_off  {'off':<24}  guardian off  [disabled]\n" in r.stdout
    assert "x  (unreadable)              ⚠ BROKEN — malformed JSON: " in r.stdout
    assert f"\n1 channel file(s) in {store(box)} cannot be read and therefore serve NOBODY.\n" in r.stdout
    assert "1 cannot be explained that way. That is a REAL fault" in r.stdout
    assert r.stdout.endswith("\n1 call(s) are held and will not move on their own — `tarn channel review list`.\n")

    j = json.loads(ch(box, "list", "--json").stdout)
    assert sorted(c["id"] for c in j["channels"]) == ["c_good", "c_off"]
    assert [b["id"] for b in j["broken"]] == ["x"]


@pytest.fixture
def fake(standin):
    yield from fake_machines(standin, TOKEN)


def test_list_all_with_a_machine_asleep(tmp_path, standin, fake):
    client = logged_in_client(tmp_path, standin, TOKEN)
    fake("a", "b")
    rows = [{"id": "c_1", "label": "door", "guarded": True, "scope": "session"},
            {"id": "c_2", "label": "folder", "scope": "per_caller"}]
    fake("tarnkit-channels-a", bare_id=True, config={"type": "tarnkit-channels"},
         script={"list": [{"result": {"channels": rows}}]})
    fake("tarnkit-channels-b", bare_id=True, config={"type": "tarnkit-channels"},
         script={"list": [{"error": "asleep"}]})
    r = client.run("channel", "list", "--all")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[:2] == [f"{'c_1':<14}  {'door':<26}  guarded  {'session':<10}  a",
                                         f"{'c_2':<14}  {'folder':<26}  ?        {'per_caller':<10}  a"]
    assert r.stderr.startswith("  ! b did not answer: ") and "asleep" in r.stderr
    assert "\n⚠ 1 of 2 machines answered — a machine that is asleep lists nothing" in r.stdout

    j = json.loads(client.run("channel", "list", "--all", "--json").stdout)
    assert (j["machinesAnswered"], j["machinesTried"]) == (1, 2)
    assert [c["machine"] for c in j["channels"]] == ["a", "a"]


def test_show(box):
    calls = [{"at": 1700000000000 + i, "callId": f"k{i}", "from": "ann", "outcome": "delivered"} for i in range(8)]
    put(box, record("c_s", "shown", last_calls=calls, description="a door"))
    r = ch(box, "show", "shown")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "join      ANYONE with a Tarnkit account, via <url>/join — close it with `tarn channel policy c_s " \
           "--admitted`\n" in out
    assert ("sandbox   ⚠ OFF — this channel's answering session is NOT contained. A caller's words reach an\n"
            "          agent running with this machine's own access: your files, your credentials and the\n"
            "          daemon are all reachable from it.\n"
            "          contain it:  tarn channel sandbox c_s --on\n") in out
    assert "files     off — callers may attach nothing, and a declared attachment is refused at the door\n" in out
    assert "recent    8 call(s)\n" in out
    assert "          2023-11-14T22:13:20.000Z  k0  from ann  delivered\n" in out
    assert out.count("  from ann  ") == 5
    j = json.loads(ch(box, "show", "c_s", "--json").stdout)
    assert j["join_policy"] == "anyone" and j["guardian"]["compiled"] is False and j["published"] is False


def test_limits_and_attachments(box):
    put(box, record("c_a", "att"))
    r = ch(box, "limits", "c_a")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("c_a  scope session (a door into one session's context)\n"
                        "  max-sessions         2  per receiver\n"
                        "  max-sessions-total   8  across everyone\n"
                        "  idle-minutes         60  before a quiet session is closed\n"
                        "  workspace-after      deleted\n"
                        "  (this channel's receivers do not start sessions in your folder, so these bounds govern "
                        "nothing)\n")

    r = ch(box, "attachments", "c_a", "--on", "--max-count", "500", "--max-bytes", "40M",
           "--allow", "Image/PNG, ,text/plain")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("channel c_a: attachments on\n  at most 32 file(s) per message, 41943040 bytes each\n"
                               "  types: image/png, text/plain\n  uploads land in ")
    rec = only_record(box)
    assert rec["limits"]["attachments"] == {"enabled": True, "max_count": 32, "max_bytes": 41943040,
                                            "allowed_media_types": ["image/png", "text/plain"]}
    for args, err in [(["--max-bytes", "0k"], "--max-bytes 0 would accept nothing"),
                      (["--on", "--off"], "--on and --off together"),
                      (["--max-bytes", "lots"], "--max-bytes: cannot read 'lots' (try 40M, 2G)"),
                      (["--allow", ",,"], "--allow with no usable media type would accept nothing")]:
        r = ch(box, "attachments", "c_a", *args)
        assert r.returncode != 0 and err in r.stderr, (args, r.stderr)
    assert only_record(box) == rec
    r = ch(box, "attachments", "c_a", "--max-count", "0", "--max-bytes", "2G", "--json")
    assert json.loads(r.stdout)["attachments"] == {"enabled": True, "max_count": 1, "max_bytes": 2147483648,
                                                   "allowed_media_types": ["image/png", "text/plain"]}


def test_sandbox_and_secret(box, tmp_path):
    put(box, record("c_b", "box"))
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    r = ch(box, "sandbox", "c_b", "--on", "--data", str(a), "--data", str(b))
    assert r.returncode == 0, r.stderr
    sb = only_record(box)["sandbox"]
    assert sb["method"] == "docker" and sb["network"] == "proxy"
    assert sb["mounts"] == [{"host": str(a), "container": "/app/input/data", "ro": True},
                            {"host": str(b), "container": "/app/input/data-2", "ro": True}]
    assert "  image    (this machine's default)\n" in r.stdout and "⚠ no guardian on this channel." in r.stdout

    before = only_record(box)
    for args, err in [
        (["--network", "open"], "channel c_b: a channel sandbox may use `proxy` (model access only) or `none` "),
        (["--caller-image", "--image", "repo:latest"], "sandbox.image `repo:latest` is a TAG"),
        (["--data", str(box.home)], f"channel c_b: refusing to mount `{box.home}` into a sandbox: it exposes `"),
    ]:
        r = ch(box, "sandbox", "c_b", *args)
        assert r.returncode != 0 and err in r.stderr, (args, r.stderr)
        assert only_record(box) == before
    digest = "repo@sha256:" + "Ab" * 32
    r = ch(box, "sandbox", "c_b", "--caller-image", "--image", digest, "--network", "none")
    assert r.returncode == 0, r.stderr
    assert "  network  none  — no network at all" in r.stdout

    # Off on an unguarded session channel clears the setting but keeps the sessions it spawned.
    rec = only_record(box)
    rec["sandbox"]["sessions"] = {"x": "S9"}
    put(box, rec)
    r = ch(box, "sandbox", "c_b", "--off")
    assert r.returncode == 0, r.stderr
    assert only_record(box)["sandbox"] == {"sessions": {"x": "S9"}}
    put(box, record("c_p", "proj", session=None))
    r = ch(box, "sandbox", "c_p", "--off")
    assert "`--off` is not available here and nothing was changed" in r.stderr

    r = ch(box, "secret", "guardian-token", input="tok\n")
    assert r.returncode == 0, r.stderr
    path = os.path.join(box.home, "secrets", "guardian-token")
    assert r.stdout == (f"stored secret 'guardian-token' ({path})\n"
                        "this is the credential for the default guardian; every unpinned channel now uses it\n")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600 and open(path).read() == "tok\n"
    r = ch(box, "secret", "../x", input="tok\n")
    assert r.returncode != 0 and "'../x' is not a usable secret name" in r.stderr
    r = ch(box, "secret", "k", input="  \n")
    assert "the secret is empty — pipe the value in, or pass --value-file <path>" in r.stderr
