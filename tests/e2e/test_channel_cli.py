"""`tarn channel` run as a command: its help, the refusals of unknown verbs and flags, the resolution
of a channel word (id, unique label, shared label, broken file), switching a channel off and on, and
reaping the residue of retired record formats without touching a genuinely broken file."""

import json
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
HELP = open(os.path.join(HERE, "channel_help.txt"), encoding="utf-8").read()


def record(cid, label, **extra):
    r = {"v": 2, "id": cid, "admission": "identified", "join_policy": "anyone", "label": label,
         "description": "", "session": "S1", "enabled": True, "discoverable": True,
         "created": 1700000000000, "guardian": {"enabled": False},
         "limits": {"calls_per_hour": 60, "max_message_bytes": 32768}, "last_calls": []}
    r.update(extra)
    return r


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "proj"
    (d / ".tarnkit" / "channels").mkdir(parents=True)
    return d


def put(folder, name, content):
    p = folder / ".tarnkit" / "channels" / name
    p.write_text(content if isinstance(content, str) else json.dumps(content, indent=2))
    return p


def run(tarn, folder, *args):
    return tarn.run("channel", *args, env={"TARNKIT_SESSION_DIR": str(folder), "TARNKIT_SESSION_ID": "S1"})


@pytest.mark.parametrize("words", [[], ["help"], ["--help"], ["-h"]])
def test_help_is_printed_whole(tarn, folder, words):
    r = run(tarn, folder, *words)
    assert r.returncode == 0, r.stderr
    assert r.stdout == HELP
    assert r.stdout.startswith("tarn channel — a door into this session that someone outside can knock on.\n")


def test_unknown_verb_and_refused_flags(tarn, folder):
    r = run(tarn, folder, "craete")
    assert r.returncode != 0
    assert "unknown channel command 'craete' — did you mean `tarn channel create`?  (`tarn channel --help` for all)" \
        in r.stderr
    r = run(tarn, folder, "zzzzzzzz")
    assert "unknown channel command 'zzzzzzzz' (try `tarn channel --help`)" in r.stderr

    # rm takes only --yes; every verb that has --json is named once, in table order.
    r = run(tarn, folder, "rm", "CH", "--json")
    assert r.returncode != 0
    assert "tarn channel rm: unknown flag `--json`. Nothing was written." in r.stderr
    hint = [l for l in r.stderr.splitlines() if "is a flag of" in l][0]
    named = hint.split("is a flag of ")[1].split(". It does")[0].split(", ")
    assert named[:3] == ["`tarn channel create`", "`tarn channel embed`", "`tarn channel list`"]
    assert len(named) == len(set(named)) and "`tarn channel rm`" not in named
    assert "accepted here: --help --yes" in r.stderr

    # An alias is checked as its verb.
    r = run(tarn, folder, "delete", "CH", "--json")
    assert "tarn channel rm: unknown flag `--json`" in r.stderr

    r = run(tarn, folder, "create", "--name", "x")
    assert "`--name` is a flag of `tarn channel files`, `tarn channel invite`. It does nothing here." in r.stderr
    assert "the label is POSITIONAL here" in r.stderr

    # sandbox has no row in the flag table: its flags are not the dispatcher's to refuse.
    r = run(tarn, folder, "sandbox", "CH", "--no-such-flag")
    assert "unknown flag" not in r.stderr
    assert "no channel 'CH' in" in r.stderr
    assert not os.listdir(folder / ".tarnkit" / "channels")


def test_resolution_enable_disable(tarn, folder):
    put(folder, "c_one.json", record("c_one", "solo"))
    put(folder, "c_a.json", record("c_a", "dup"))
    put(folder, "c_b.json", record("c_b", "dup"))
    put(folder, "x.json", '{"id":')
    store = folder / ".tarnkit" / "channels"

    r = run(tarn, folder, "disable", "dup")
    assert r.returncode != 0
    assert (f"no channel 'dup' in {store} (try `tarn channel list`; a label shared by two channels resolves to "
            "neither — use the id)") in r.stderr
    r = run(tarn, folder, "enable", "x")
    assert f"channel 'x' exists in {store} but is BROKEN and serves nobody: malformed JSON: " in r.stderr
    r = run(tarn, folder, "enable")
    assert "missing <channel> (an id like c_… or the channel's label)" in r.stderr

    before = json.loads((store / "c_one.json").read_text())
    r = run(tarn, folder, "disable", "solo")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "c_one  disabled\n"
    assert json.loads((store / "c_one.json").read_text()) == {**before, "enabled": False}
    r = run(tarn, folder, "enable", "c_one")
    assert r.stdout == "c_one  enabled\n"
    assert json.loads((store / "c_one.json").read_text()) == before
    # The shared-label pair was never touched.
    assert json.loads((store / "c_a.json").read_text())["enabled"] is True


def test_reap_files_away_only_residue(tarn, folder):
    store = folder / ".tarnkit" / "channels"
    retired = folder / ".tarnkit" / "retired-channels"
    r = run(tarn, folder, "reap", "--yes")
    assert r.stdout == f"no unreadable channel files in {store} — nothing to reap\n"

    put(folder, "old.json", {"v": 1, "id": "old", "key": "k"})
    put(folder, "trunc.json", '{"v": 2, "id": "tr')
    put(folder, "c_ok.json", record("c_ok", "fine"))
    keyed = record("c_key", "keyed", key="shared")
    put(folder, "c_key.json", keyed)
    put(folder, "c_bad.json", record("c_bad", "bad", key="shared", delivery="x"))

    r = run(tarn, folder, "reap")
    assert r.returncode == 0, r.stderr
    assert "  would reap   old.json\n              a retired v1 channel (#0400)" in r.stdout
    assert "  would reap   c_key.json\n              a pre-#0366 channel carrying a shared `key`" in r.stdout
    assert "  KEEPS        trunc.json\n              malformed JSON: " in r.stdout
    assert "  KEEPS        c_bad.json\n              invalid channel: " in r.stdout
    assert "\n2 file(s) stay." in r.stdout
    assert r.stdout.endswith("\n2 file(s) would be filed away (moved, not deleted) — re-run with `--yes`.\n")
    assert not retired.exists()

    j = json.loads(run(tarn, folder, "reap", "--json").stdout)
    assert (j["acted"], j["broken"], j["reapable"]) == (False, 4, 2)
    assert all(f["movedTo"] is None for f in j["files"])

    r = run(tarn, folder, "reap", "--yes")
    assert f"  filed away  old.json  → {retired / 'old.json'}\n" in r.stdout
    assert f"\n2 file(s) moved to {retired}. Nothing was deleted" in r.stdout
    assert sorted(os.listdir(retired)) == ["c_key.json", "old.json"]
    assert sorted(os.listdir(store)) == ["c_bad.json", "c_ok.json", "trunc.json"]

    # A second retired file of the same name never replaces the one filed away before.
    put(folder, "old.json", {"v": 1, "id": "second"})
    r = run(tarn, folder, "reap", "--yes")
    assert "  ⚠ NOT MOVED old.json\n" in r.stdout and "but it could NOT be moved" in r.stdout
    assert "channel reap: could not file away" in r.stderr
    assert json.loads((retired / "old.json").read_text())["id"] == "old"
    assert (store / "old.json").exists()


def test_rm_removes_the_record_and_denies_its_held_calls(tarn, folder):
    store = folder / ".tarnkit" / "channels"
    put(folder, "c_gone.json", record("c_gone", "gone"))
    put(folder, "c_stay.json", record("c_stay", "stay"))
    reviews = store / "reviews"
    reviews.mkdir()
    for cid, rid in [("c_gone", "k1.pre"), ("c_gone", "k2.pre"), ("c_stay", "k3.pre")]:
        (reviews / f"{cid}.{rid}.json").write_text(json.dumps(
            {"reviewId": rid, "channelId": cid, "callId": rid[:2], "phase": "pre", "proposer": "caller",
             "verdict": {}, "action": {}, "subject": "", "context": "", "heldMs": 1}))

    r = run(tarn, folder, "rm", "gone", "--yes")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("removed c_gone\n")
    assert "\n  2 held call(s) went with it — denied, because a removed channel" in r.stdout
    assert not (store / "c_gone.json").exists()
    # Only the removed channel's holds are settled.
    assert os.listdir(reviews) == ["c_stay.k3.pre.json"]

    r = run(tarn, folder, "remove", "c_stay")
    assert r.stdout.startswith("removed c_stay\n  1 held call(s) went with it")
    assert os.listdir(reviews) == []
    r = run(tarn, folder, "rm", "c_stay")
    assert r.returncode != 0 and "no channel 'c_stay'" in r.stderr
