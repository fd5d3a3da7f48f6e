"""Tenants of one host are strangers to each other and to root, on a throwaway host
(tests/standins/hostroot): real accounts made by the installed helper, their daemons started by it,
and the host daemon's enrollment service choosing who serves which machine id."""

import json
import os
import time

import test_host_service as hs
from test_daemon import jwt
from test_host_helper import PY, STANDINS, TARN, host, wait_for  # noqa: F401 (`host` is the module's throwaway host)

hosting = hs.hosting  # the daemon and stand-in server inside the throwaway host
STATE = hs.STATE
ENROLL = hs.ENROLL
REMOVED = ("the tenancy for {} was removed — its account and home are retained, but it must be re-enrolled (resuming "
           "it would restore a tenancy that never re-passed this host's enrollment policy)")
ROOT_ONLY = {"ROOT_SECRET": "root-only", "VEXIL_TOKEN": "root-token", "ANTHROPIC_API_KEY": "sk-root"}


def put(host, path, text, mode="600"):
    rc, _, err = host.run("sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1" && chmod "$2" "$1"', "sh", path,
                          mode, input=text)
    assert rc == 0, err


def environ_of(host, pid):
    raw = host.ok("cat", f"/proc/{pid}/environ")
    return dict(e.split("=", 1) for e in raw.split("\0") if "=" in e)


def test_homes_are_closed_and_tenant_daemons_start_from_nothing_of_roots(host):
    for name in ("tarnkit-sa", "tarnkit-sb"):
        assert host.helper("ensure-user", name)[0] == 0
    # An adopted account keeps its home, narrowed to itself.
    host.ok("useradd", "--create-home", "-K", "HOME_MODE=0755", "carol")
    put(host, "/etc/tarn/hostd-accounts", "carol\n", "644")
    assert host.helper("ensure-user", "carol")[1]["created"] is False
    for home in ("/home/tarnkit-sa", "/home/tarnkit-sb", "/home/carol"):
        assert host.ok("stat", "-c", "%a", home) == "700\n", home
    assert host.helper("write-file", "tarnkit-sa", "/home/tarnkit-sa/notes.txt", "644", input="plans")[0] == 0
    for argv in (["ls", "/home/tarnkit-sa"], ["cat", "/home/tarnkit-sa/notes.txt"]):
        rc, out, _ = host.run(*argv, user="tarnkit-sb")
        assert (rc != 0, out) == (True, ""), argv

    # Root's environment and root's `.env` (its keys) reach neither the helper's work nor the tenant.
    put(host, "/root/.tarn/.env", "ROOT_DOTENV_KEY=from-dotenv\n")
    state = "/home/tarnkit-sa/.tarn"
    saved = host.env
    host.env = dict(saved, **ROOT_ONLY)
    try:
        assert host.helper("start-daemon", "tarnkit-sa", state, "600")[:2] == (0, {"ok": True})
    finally:
        host.env = saved

    def supervised():
        rc, out, _ = host.helper("daemon-status", "tarnkit-sa", state)
        return out if rc == 0 and out.get("detail") == "supervised" else None

    wait_for(supervised, "the tenant daemon never came up")
    wait_for(lambda: host.run("test", "-s", state + "/daemon.pid")[0] == 0, "the tenant daemon wrote no pid")
    for pid_file in ("supervisor.pid", "daemon.pid"):
        env = environ_of(host, host.ok("cat", f"{state}/{pid_file}").strip())
        assert (env["HOME"], env["USER"], env["TARN_HOME"]) == ("/home/tarnkit-sa", "tarnkit-sa", state), pid_file
        leaked = set(env) & (set(ROOT_ONLY) | {"ROOT_DOTENV_KEY"})
        assert not leaked, (pid_file, leaked)
    assert host.helper("stop-daemon", "tarnkit-sa", state)[:2] == (0, {"ok": True})

    # The host's doctor names a home another account could read.
    put(host, f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user"}))
    put(host, f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": [
        hs.row("ws1", "tarnkit-sa", "u1"), hs.row("ws2", "tarnkit-sb", "u1")]}))
    host.ok("chmod", "750", "/home/tarnkit-sb")
    rc, out, err = host.run("env", f"TARN_HOME={STATE}", TARN, "provider", "doctor")
    assert rc == 0, err
    assert ("tenant home:    OPEN — /home/tarnkit-sb of tarnkit-sb is mode 750; other accounts can read it\n"
            "                fix:  sudo chmod 700 '/home/tarnkit-sb'\n") in out
    assert "/home/tarnkit-sa of" not in out
    host.ok("chmod", "700", "/home/tarnkit-sb")
    host.ok("rm", "-rf", f"{STATE}/host", "/etc/tarn/hostd-accounts", "/root/.tarn")
    # A removal ends every process of the account first, a detached one too.
    host.ok("sh", "-c", "setsid -f sleep 1000 </dev/null >/dev/null 2>&1", user="tarnkit-sb")
    # `setsid -f` returns once it has forked; the child is named `sleep` only once it has run it.
    wait_for(lambda: host.run("pgrep", "-u", "tarnkit-sb", "sleep")[0] == 0, "the detached sleep never started")
    for name in ("tarnkit-sa", "tarnkit-sb"):
        rc, out, err = host.helper("destroy-user", name)
        assert (rc, out) == (0, {"ok": True}), err
        assert host.run("getent", "passwd", name)[0] == 2
    assert host.run("pgrep", "sleep")[0] == 1
    host.ok("userdel", "-r", "carol")


# As the account, swaps its `.tarn` with a link to another account's state directory, over and over.
SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
os.chdir(sys.argv[1])
os.makedirs(".tarn", mode=0o700, exist_ok=True)
os.symlink(sys.argv[2], "other")
print("swapping", flush=True)
while not os.path.exists(sys.argv[3]):
    libc.renameat2(-100, b".tarn", -100, b"other", 2)  # RENAME_EXCHANGE
"""


def test_a_swapped_link_never_reaches_another_tenants_daemon(host):
    for name in ("tarnkit-pa", "tarnkit-pb"):
        assert host.helper("ensure-user", name)[0] == 0
    b_state = "/home/tarnkit-pb/.tarn"
    host.ok("mkdir", "-p", "-m", "700", b_state, user="tarnkit-pb")
    started = host.ask({"op": "spawn", "id": "b", "user": "tarnkit-pb", "argv": [
        PY, os.path.join(STANDINS, "fake_daemon.py"), "--socket", b_state + "/daemon.sock",
        "--journal", b_state + "/journal", "--mode", "reply", "--reply", '{"ok":true,"version":"b-secret"}\n']})
    assert "socket" in started["line"]
    stop = "/tmp/stop-swapping"
    swapping = host.ask({"op": "spawn", "id": "swap", "user": "tarnkit-pa",
                         "argv": [PY, "-c", SWAPPER, "/home/tarnkit-pa", b_state, stop]})
    try:
        assert swapping["line"] == "swapping\n"
        # A dangling link is refused outright, whatever it could be pointed at later.
        host.ok("ln", "-s", "/etc/nothing-here", "/home/tarnkit-pa/nowhere")
        rc, _, err = host.helper("write-file", "tarnkit-pa", "/home/tarnkit-pa/nowhere", "600", input="x")
        assert rc == 1 and "is a symbolic link that leads nowhere" in err, err
        rc, out, err = host.run("sh", "-c", 'for i in $(seq 500); do "$1" __host_helper mesh-probe tarnkit-pa '
                                "/home/tarnkit-pa/.tarn; done 2>&1", "sh", TARN)
        assert "b-secret" not in out
        assert "did not answer" in out or "refusing to probe" in out, out[:2000]
    finally:
        host.ok("touch", stop)
        host.ask({"op": "close", "id": "swap"})
        host.ask({"op": "close", "id": "b"})
        host.ok("rm", "-f", stop)
    for name in ("tarnkit-pa", "tarnkit-pb"):
        assert host.helper("destroy-user", name)[0] == 0


def token(sub, workspace):
    return jwt({"sub": sub, "workspace": workspace})


def test_a_stranger_never_takes_over_a_machine_id(hosting):
    h = hosting
    h.control("POST", "/_standin/switch", {"services_tokens": [token("u2", "ws2"), token("u3", "ws3")]})
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user", "org": "acme"}))
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": []}))
    h.start({"sub": "u1", "workspace": "ws1"})
    acme = {"orgs": ["acme"]}

    def enroll(user, ws, machine_id):
        return h.call("createTenant", [{"workspace": ws, "token": token(user, ws), "machineId": machine_id}],
                      service=ENROLL, user=user, **acme)

    taken = 'machine id "{}" is already used on this host — choose another, or leave `machineId` out and this host ' \
            "names the machine"
    first = enroll("u2", "ws2", "box-2")
    assert first["ok"] is True, first
    for machine_id in ("m-1", "M-1", "box-2", "BOX-2"):
        reply = enroll("u3", "ws3", machine_id)
        assert (reply["ok"], reply["error"]["message"]) == (False, taken.format(machine_id)), machine_id
    assert [r["machineId"] for r in h.rows()] == ["box-2"]
    # The tenancy itself may re-enroll under its own id; the host still answers its own machine calls.
    assert enroll("u2", "ws2", "box-2")["ok"] is True
    assert h.ok("getMachineInfo", **hs.ADMIN)["metadata"]["hosting"]["enabled"] is True
    assert h.ok("removeTenant", [{"workspace": "ws2", "destroy": True}], **hs.ADMIN)["destroyed"] is True
    assert h.rows() == []
    h.stop()


# Every helper run of the daemon is written down; one of a verb named in HOLD_AT waits for the file to go,
# before the verb runs, or after it ran when the name ends in "+" (its answer not yet given back).
HOLD_AT = "/root/hold-at"
HELD = "/root/held.d"
HOLDING_WRAPPER = f"""#!/bin/sh
echo "$2" >> {hs.HELPER_LOG}
hold() {{
  if mkdir {HELD} 2>/dev/null; then
    echo $$ > {HELD}/pid
    while [ -e {HOLD_AT} ]; do sleep 0.05; done
  fi
}}
want=$(cat {HOLD_AT} 2>/dev/null)
if [ "$want" = "$2+" ]; then
  /usr/local/lib/tarn/tarn-hostd "$@"
  rc=$?
  hold
  exit $rc
fi
[ "$want" = "$2" ] && hold
exec /usr/local/lib/tarn/tarn-hostd "$@"
"""

# What the reader of the build before unfinished tenancies were recorded accepted in the tenants
# file: any other state name, a member of another type or a member given twice made the whole file
# unreadable to it. Members it did not know it ignored.
OLD_READER_STATES = {"active", "suspended", "removed"}


def old_reader_reads(text):
    def no_twice(pairs):
        keys = [k for k, _ in pairs]
        assert len(keys) == len(set(keys)), keys
        return dict(pairs)

    doc = json.loads(text, object_pairs_hook=no_twice)
    assert isinstance(doc.get("version"), int) and doc["version"] >= 0, doc
    assert isinstance(doc.get("tenants", []), list), doc
    for row in doc.get("tenants", []):
        for name in ("workspace", "osUser", "machineId"):
            assert isinstance(row.get(name), str), (name, row)
        assert row.get("state", "active") in OLD_READER_STATES, row
        assert isinstance(row.get("createdAt"), int) and not isinstance(row["createdAt"], bool), row
        assert row["createdAt"] >= 0, row
        for name in ("createdBy", "label"):
            assert row.get(name) is None or isinstance(row[name], str), (name, row)
        assert isinstance(row.get("accountCreatedByHost", False), bool), row
    return doc


def provider(h, *words):
    return h.host.run("env", f"TARN_HOME={STATE}", TARN, "provider", *words)


def account_gone(h, account):
    return h.host.run("getent", "passwd", account)[0] == 2 and h.host.run("test", "-e", f"/home/{account}")[0] == 1


def test_provisioning_cut_short_at_any_step_leaves_what_the_provider_verbs_remove(hosting):
    h = hosting
    workspaces = ["kuser", "kstop", "kwrite", "kstart", "kstarted", "kjoin"]
    h.control("POST", "/_standin/switch", {"services_tokens": [token("u1", ws) for ws in workspaces]})
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user"}))
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": []}))
    h.put(hs.WRAPPER, HOLDING_WRAPPER)
    h.start({"sub": "u1", "workspace": "ws1"})

    def held_at(verb, ws):
        h.put(HOLD_AT, verb)
        job = h.ok("createTenant", [{"workspace": ws, "token": token("u1", ws), "async": True}],
                   service=ENROLL, user="u1")["job"]
        wait_for(lambda: h.host.run("test", "-s", f"{HELD}/pid")[0] == 0, f"provisioning never reached {verb}")
        return job, h.host.ok("cat", f"{HELD}/pid").strip()

    def kill_daemon():
        h.host.ok("kill", "-9", h.pid)
        h.host.ok("sh", "-c", 'while kill -0 "$1" 2>/dev/null; do sleep 0.1; done', "sh", h.pid)

    def release():
        h.host.ok("rm", "-rf", HOLD_AT, HELD)

    # Killed while the account is being made, which then finishes: an orphan, which `orphans` names
    # and `orphans --destroy` removes.
    _, wrapper = held_at("ensure-user", "kuser")
    kill_daemon()
    release()
    wait_for(lambda: "tarnkit-kuser-" in h.host.ok("getent", "passwd"), "the orphaned account was never made")
    account = next(line.split(":")[0] for line in h.host.ok("getent", "passwd").splitlines()
                   if line.startswith("tarnkit-kuser-"))
    h.start({"sub": "u1", "workspace": "ws1"})
    assert [r["workspace"] for r in h.rows()] == []
    rc, out, err = provider(h, "orphans")
    assert rc == 0 and account in out, (out, err)
    rc, out, err = provider(h, "orphans", "--destroy", account)
    assert rc == 0, err
    assert account_gone(h, account)

    # Killed before each later step runs, and once after the daemon was started but before its
    # tenancy was written whole: the row shows the unfinished tenancy, which nothing starts, the
    # file stays readable to the build before this one, and `remove --destroy --yes` leaves no
    # account, home or row.
    for verb, ws in (("stop-daemon", "kstop"), ("write-file", "kwrite"), ("start-daemon", "kstart"),
                     ("start-daemon+", "kstarted")):
        _, wrapper = held_at(verb, ws)
        kill_daemon()
        h.host.ok("kill", "-9", wrapper)
        release()
        old = old_reader_reads(h.host.ok("cat", f"{STATE}/host/tenants.json"))
        assert [r["state"] for r in old["tenants"] if r["workspace"] == ws] == ["suspended"], old
        h.start({"sub": "u1", "workspace": "ws1"})
        rows = [r for r in h.rows() if r["workspace"] == ws]
        assert len(rows) == 1 and rows[0]["state"] == "suspended" and rows[0]["accountCreatedByHost"] is True, rows
        assert "provisioning" in rows[0], rows
        account = rows[0]["osUser"]
        if verb.endswith("+"):
            assert h.host.run("pgrep", "-u", account)[0] == 0, "the started daemon is not running"
        rc, out, err = provider(h, "tenants", "--json")
        assert rc == 0, err
        listed = [t for t in json.loads(out)["tenants"] if t["workspace"] == ws]
        assert [t["state"] for t in listed] == ["provisioning"], out
        refused = h.error("resumeTenant", [{"workspace": ws}], **hs.ADMIN)
        assert refused.startswith(f"the tenancy for {ws} was never finished — its provisioning stopped part-way"), refused
        rc, out, err = provider(h, "remove", ws, "--destroy", "--yes")
        assert rc == 0, (out, err)
        assert account_gone(h, account), verb
        assert [r for r in h.rows() if r["workspace"] == ws] == []

    # Two overlapping enrollments of one tenancy: the second is refused with the job it waits for,
    # the first makes one tenancy whose account the host made, and `remove --destroy` removes it.
    job, _ = held_at("ensure-user", "kjoin")
    for extra in ({}, {"async": True}):
        got = h.error("createTenant", [{"workspace": "kjoin", "token": token("u1", "kjoin"), **extra}],
                      service=ENROLL, user="u1")
        assert got == f'a machine for workspace "kjoin" is already being provisioned for you — wait for job {job} ' \
                      "to end; this call changed nothing", got
    release()
    wait_for(lambda: h.ok("provisionTail", [{"job": job}], service=ENROLL, user="u1")["state"] == "running",
             "the first enrollment never finished")
    rows = [r for r in h.rows() if r["workspace"] == "kjoin"]
    assert [(r["state"], r["accountCreatedByHost"], "provisioning" in r) for r in rows] == [("active", True, False)]
    again = h.ok("createTenant", [{"workspace": "kjoin", "token": token("u1", "kjoin")}], service=ENROLL, user="u1")
    assert again["osUser"] == rows[0]["osUser"]
    assert [r["accountCreatedByHost"] for r in h.rows() if r["workspace"] == "kjoin"] == [True]
    rc, out, err = provider(h, "remove", "kjoin", "--destroy", "--yes")
    assert rc == 0, (out, err)
    assert account_gone(h, rows[0]["osUser"])
    h.stop()
    h.put(hs.WRAPPER, f'#!/bin/sh\necho "$2" >> {hs.HELPER_LOG}\nexec /usr/local/lib/tarn/tarn-hostd "$@"\n')


def test_a_slower_suspend_never_undoes_a_removal(hosting):
    h = hosting
    account = hs.ACCOUNTS[0]
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user"}))
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": [hs.row("ws1", account, "u2")]}))
    h.put(hs.WRAPPER, HOLDING_WRAPPER)
    h.start({"sub": "u1", "workspace": "ws1"})
    h.host.ok("rm", "-f", "/root/suspend.out", "/root/remove.rc")

    # The suspend holds the row's turn and waits in its stop; the removal that comes meanwhile waits
    # for that turn to end, and then ends the tenancy: the suspend's answer was true when it was given.
    h.put(HOLD_AT, "stop-daemon")
    body = json.dumps({"service": hs.MACHINE, "method": "suspendTenant", "args": [{"workspace": "ws1", "user": "u2"}],
                       "timeout": 60, **hs.ADMIN})
    h.host.ok("sh", "-c", '"$1" -c "$2" POST "$3" "$4" > /root/suspend.out 2>&1 &', "sh", PY, hs.CONTROL,
              h.url + "/_standin/mesh/call", body)
    wait_for(lambda: h.host.run("test", "-s", f"{HELD}/pid")[0] == 0, "the suspend never reached its stop")
    h.host.ok("sh", "-c", '(env TARN_HOME="$1" "$2" provider remove ws1 --user u2 >/root/remove.out 2>&1; '
                          'echo $? > /root/remove.rc) </dev/null >/dev/null 2>&1 &', "sh", STATE, TARN)
    time.sleep(2)
    assert h.host.run("test", "-e", "/root/remove.rc")[0] == 1, h.host.run("cat", "/root/remove.out")
    h.host.ok("rm", "-rf", HOLD_AT, HELD)
    wait_for(lambda: h.host.run("test", "-s", "/root/suspend.out")[0] == 0, "the suspend never answered")
    status, reply = json.loads(h.host.ok("cat", "/root/suspend.out"))
    assert (status, reply["ok"], reply["result"]["state"]) == (200, True, "suspended"), reply
    wait_for(lambda: h.host.run("test", "-s", "/root/remove.rc")[0] == 0, "the removal never ended")
    assert h.host.ok("cat", "/root/remove.rc").strip() == "0", h.host.ok("cat", "/root/remove.out")
    assert [r["state"] for r in h.rows()] == ["removed"]
    # A suspend coming after the removal finds the tenancy ended.
    assert h.error("suspendTenant", [{"workspace": "ws1", "user": "u2"}], **hs.ADMIN) == REMOVED.format("ws1")
    assert [r["state"] for r in h.rows()] == ["removed"]

    # Nor does a removed tenancy take a new credential.
    h.put("/root/key.txt", token("u2", "ws1"))
    rc, out, err = provider(h, "tenant", "relogin", "ws1", "--token-file", "/root/key.txt")
    assert (rc, out) == (1, ""), (out, err)
    assert err == "error: " + REMOVED.format("ws1") + "\n"
    assert h.host.run("test", "-e", f"/home/{account}/.tarn/credentials.json")[0] == 1
    h.stop()
    h.put(hs.WRAPPER, f'#!/bin/sh\necho "$2" >> {hs.HELPER_LOG}\nexec /usr/local/lib/tarn/tarn-hostd "$@"\n')
