"""`tarn channel` thread, calls, files, callers, policy, invite, block, embed, share and guardian,
run as commands from a session folder logged in to the stand-in (no daemon), with the guardian
stand-in through TARNKIT_GUARDIAN_URL: the views over fixture thread, window and grant files, the
roster changes and their refusals that leave the record as it was, the embed request the server
sees, and the guardian's band report against what the service proved and publishes."""

import hashlib
import json
import re
import time
from pathlib import Path

from test_channel_cli import record
from test_channel_cli_create import box, ch, guardian, store  # noqa: F401  (fixtures)

CH = "c_00000000aa"


def put_channel(t, **extra):
    store(t).mkdir(parents=True, exist_ok=True)
    rec = record(CH, "demo", **extra)
    (store(t) / f"{CH}.json").write_text(json.dumps(rec, indent=2))
    return rec


def read_channel(t):
    return json.loads((store(t) / f"{CH}.json").read_text())


def write_lines(path, rows):
    path.write_text("".join(json.dumps(r) + "\n" for r in rows))


def now_ms():
    return int(time.time() * 1000)


def test_thread_json_and_text(box):
    put_channel(box)
    write_lines(store(box) / f"{CH}.thread.jsonl", [
        {"kind": "trimmed", "dropped": 4},
        {"kind": "message", "from": "caller", "body": "x" * 161, "at": now_ms()},
        {"kind": "message", "from": "agent", "body": "a\nb\nc", "at": now_ms(), "outcome": "replied"},
    ])
    r = ch(box, "thread", CH, "--json")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("\n") == 1
    out = json.loads(r.stdout)
    assert out["channel"] == CH and len(out["entries"]) == 3
    r = ch(box, "chat", CH)
    assert r.returncode == 0, r.stderr
    assert "  ── 4 earlier entries were trimmed ──\n" in r.stdout
    assert "x" * 160 + "…\n" in r.stdout and "x" * 161 not in r.stdout
    assert "a ⏎ b ⏎ c\n" in r.stdout


def test_calls_limit_showing_and_empty(box):
    put_channel(box)
    r = ch(box, "calls", CH, "--limit", "x")
    assert r.returncode != 0 and "--limit wants a number, got 'x'" in r.stderr
    r = ch(box, "audit", CH)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"no calls on {CH} in the last 12h\n")
    write_lines(store(box) / f"{CH}.window.jsonl",
                [{"callId": f"k{i}", "from": "mira", "at": now_ms(), "outcome": "delivered", "band": "deny",
                  "firing": ["q1"], "policy_hash": "old"} for i in range(60)])
    r = ch(box, "calls", CH)
    assert r.returncode == 0, r.stderr
    assert len(re.findall(r"^IN ", r.stdout, re.M)) == 50
    assert "showing 50 of 60 — `--limit 60` for all of it" in r.stdout
    assert "fired: q1 — the contract in force at this call does not match" in r.stdout
    r = ch(box, "calls", CH, "--json")
    out = json.loads(r.stdout)
    assert (len(out["calls"]), out["total"], out["limit"], out["window_hours"]) == (50, 60, 50, 12)


def test_files_of_a_call(box, tmp_path):
    put_channel(box)
    (store(box) / f"{CH}.grants.json").write_text(json.dumps({"grants": [
        {"call": "k1", "index": 1, "name": "page.html", "bytes": 5, "media_type": "text/html",
         "stored": "/q/01-page.html", "token_sha256": "secret"},
        {"call": "k1", "index": 2, "name": "later.txt", "bytes": 2, "media_type": "text/plain", "stored": ""},
    ]}))
    r = ch(box, "files", CH, "--call", "k1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("files the CALLER sent (contents not inspected by anything):\n")
    assert "  page.html — 5 bytes, text/html [received]\n    ⚠ " in r.stdout
    assert "  later.txt — 2 bytes, text/plain [awaiting_upload]\n    not here yet — the caller has not uploaded it\n" \
        in r.stdout
    assert "secret" not in r.stdout
    r = ch(box, "files", CH)
    assert r.returncode != 0 and "missing --call <call-id> — " in r.stderr
    r = ch(box, "files", CH, "--call", "../../x")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"no files on call ../../x of channel {CH}\n"


def test_invite_reissue_block_and_policy(box):
    put_channel(box, callers=[
        {"caller_id": "cal_claimed0001", "subject": "u@x", "home_workspace": "ws-1", "blocked": False},
        {"caller_id": "cal_claimed0002", "subject": "u@x", "home_workspace": "ws-2", "blocked": False},
    ])
    r = ch(box, "invite", CH, "--name", "guest-1")
    assert r.returncode == 0, r.stderr
    m = re.match(rf'invited "guest-1" on {CH} as (cal_[0-9a-f]{{12}})\.\n', r.stdout)
    assert m, r.stdout
    assert "⚠ The invite is recorded, but this machine cannot build the link: " in r.stdout
    code = re.search(r"The handle is `([0-9a-f]+)` — it goes on the channel's join URL as `\?invite=\1`", r.stdout)
    assert code, r.stdout
    row = [c for c in read_channel(box)["callers"] if c["caller_id"] == m.group(1)][0]
    assert row["invite_hash"] == "sha256:" + hashlib.sha256(code.group(1).encode()).hexdigest()
    assert code.group(1) not in (store(box) / f"{CH}.json").read_text()

    before = (store(box) / f"{CH}.json").read_text()
    refusals = [
        (("invite", CH, "--reissue", "cal_claimed0001"),
         "no unclaimed invite `cal_claimed0001` on %s. A row that has been claimed is a person now — " % CH),
        (("block", CH, "u@x"),
         "`u@x` matches 2 callers on %s (same subject, different workspaces); name the caller_id instead" % CH),
        (("policy", CH, "--anyone", "--admitted"), "--anyone and --admitted are the two values of one setting"),
        (("block", CH), "which caller? `tarn channel block %s <caller_id>`" % CH),
    ]
    for args, text in refusals:
        r = ch(box, *args)
        assert r.returncode != 0 and text in r.stderr, (args, r.stderr)
        assert (store(box) / f"{CH}.json").read_text() == before, args

    r = ch(box, "block", CH, "cal_claimed0002")
    assert r.returncode == 0, r.stderr
    rows = {c["caller_id"]: c for c in read_channel(box)["callers"]}
    assert rows["cal_claimed0002"]["blocked"] is True and rows["cal_claimed0001"]["blocked"] is False
    r = ch(box, "who", CH)
    assert "BLOCKED" in r.stdout and "INVITED, not claimed" in r.stdout
    r = ch(box, "policy", CH, "--admitted")
    assert r.returncode == 0, r.stderr
    assert "  2 already bound (they stay — switching does not evict anybody), 1 invited and not yet claimed." \
        in r.stdout
    assert read_channel(box)["join_policy"] == "admitted"


def test_embed_requests_and_refusals(box, standin):
    r = ch(box, "embed", "https://h/j/abc?x=1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "added to ws-test  e-abc  shared abc\n  it is under Shared Channels in the session list\n"
    posted = [e for e in standin.journal() if e.get("path") == "/auth/embeds/add"]
    assert [json.loads(e["text"]) for e in posted] == [{"code": "abc", "workspace_id": "ws-test"}]
    standin.switch(embeds_add="403")
    r = ch(box, "embed", "abc")
    assert r.returncode != 0
    assert "could not add it: " in r.stderr
    assert "tarn token create --workspace ws-test --permission admin" in r.stderr
    r = ch(box, "embed", "c_0123456789")
    assert r.returncode != 0 and "`c_0123456789` is a CHANNEL ID, not a share link." in r.stderr
    r = ch(box, "approve", "x", "y")
    assert r.returncode != 0 and "`tarn channel approve` is gone — there is ONE queue now." in r.stderr


def test_share_prints_link_and_guard(box, standin):
    put_channel(box)
    (Path(box.home) / "machine-id").write_text("m-1\n")
    r = ch(box, "share", CH)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"{standin.url}/j/tk-1\n"), r.stdout
    assert "  NOT guarded: nothing judges what the agent puts on that stream.\n" in r.stdout


def test_guardian_band_report(box, guardian):
    put_channel(box, guardian={"enabled": True, "contract": "old", "thresholds": {"allow": 0.7, "escalate": 0.5}})
    guardian.switch(guardian_proved={"allow": 0.8, "escalate": 0.55})
    r = ch(box, "guardian", CH, "--contract", "only arithmetic")
    assert r.returncode == 0, r.stderr
    assert "what this contract compiles to — read it before you rely on it:\n\nscope: arithmetic questions\n" \
        in r.stdout
    assert "⚠ the band in force is NOT the band this contract was proved against." in r.stdout
    assert "allow 0.80 · escalate 0.55. This connector sends allow 0.70 ·\n  escalate 0.50" in r.stdout
    assert "set this channel's pair to 0.80/0.55," in r.stdout
    assert "  pre  — asked of an incoming message\n    [veto] b-injection:" in r.stdout
    assert read_channel(box)["guardian"]["policy_hash"]

    guardian.switch(guardian_capabilities_status=500)
    r = ch(box, "guardian", CH)
    assert r.returncode == 0, r.stderr
    assert "the base set every channel asks: COULD NOT REACH THE GUARDIAN SERVICE — " in r.stdout


def test_guardian_disarmed_and_empty_contract(box, guardian):
    put_channel(box, guardian={"enabled": False, "contract": "old"})
    before = (store(box) / f"{CH}.json").read_text()
    r = ch(box, "guardian", CH, "--contract", "  ")
    assert r.returncode != 0
    assert "--contract is empty — a guardian with no contract has nothing to enforce" in r.stderr
    assert (store(box) / f"{CH}.json").read_text() == before
    r = ch(box, "guardian", CH, "--contract", "only sums")
    assert r.returncode == 0, r.stderr
    assert "  the contract was saved, but the guardian stayed OFF — " in r.stdout
    saved = read_channel(box)["guardian"]
    assert saved["contract"] == "only sums" and saved["enabled"] is False
    assert guardian.journal() == []


def test_guardian_off_and_no_compile_print_only_the_summary(box, guardian):
    put_channel(box, guardian={"enabled": False, "contract": "old"})
    r = ch(box, "guardian", CH, "--contract", "only sums", "--off")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{CH}  guardian off — every message is delivered unchecked\n"
    r = ch(box, "guardian", CH, "--on", "--no-compile")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"{CH}  guardian guarded but NOT in force") and r.stdout.count("\n") == 1
    assert guardian.journal() == []
    guardian.switch(guardian_status=503)
    r = ch(box, "guardian", CH)
    assert r.returncode == 0
    assert "warning: could not compile this contract for review: " in r.stderr
    assert "what this contract compiles to" not in r.stdout
