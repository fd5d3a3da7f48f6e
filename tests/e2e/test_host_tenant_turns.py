"""Every tenant verb and every supervisor turn is one step on its row under the row's lock, on a throwaway
host (tests/standins/hostroot): the daemon runs as root with hosting on, its tenants are real accounts
whose daemons the installed helper starts, and the provider verbs run beside it through the same
helper wrapper, so a test can hold any of them at a helper verb while others run."""

import json
import random
import time

import test_host_service as hs
from test_host_helper import HELPER, PY, TARN, host  # noqa: F401 (`host` is the module's throwaway host)
from test_host_strangers import HELD, HOLD_AT, account_gone
from test_host_tenant_identity import (HELPER_ARGS, NAMING_WRAPPER, PLAIN_WRAPPER, SUPERVISOR_PERIOD_MS, as_tenant,
                                       listed, live_pids, registered, statuses_asked, token, wait_tenant)
from test_host_tenant_identity import pass_held as hold_passes

hosting = hs.hosting  # the daemon and stand-in server inside the throwaway host
STATE = hs.STATE
ENROLL = hs.ENROLL
OUT = "/root/turns"


def gone_text(ws, account):
    return f"the tenancy for {ws} ({account}) was removed — it is no longer on this host"


REMOVED = ("the tenancy for {} was removed — its account and home are retained, but it must be re-enrolled (resuming "
           "it would restore a tenancy that never re-passed this host's enrollment policy)")


def background(h, name, *argv):
    """Starts argv (as root, with the provider's environment) in the background; `finished` reads it."""
    h.host.ok("rm", "-f", f"{OUT}/{name}.out", f"{OUT}/{name}.rc")
    h.host.ok("mkdir", "-p", OUT)
    h.host.ok("sh", "-c", 'home="$1" helper="$2" out="$3"; shift 3; (env TARN_HOME="$home" TARN_HOST_HELPER="$helper" '
              '"$@" >"$out.out" 2>&1; echo $? >"$out.rc") </dev/null >/dev/null 2>&1 &', "sh", STATE, hs.WRAPPER,
              f"{OUT}/{name}", *argv)


def background_provider(h, name, *words):
    background(h, name, TARN, "provider", *words)


def background_call(h, name, method, args, **who):
    body = json.dumps({"service": hs.MACHINE, "method": method, "args": list(args), "timeout": 120, **who})
    background(h, name, PY, "-c", hs.CONTROL, "POST", h.url + "/_standin/mesh/call", body)


def finished(h, name):
    wait_tenant(lambda: h.host.run("test", "-s", f"{OUT}/{name}.rc")[0] == 0, f"{name} never ended")
    return int(h.host.ok("cat", f"{OUT}/{name}.rc").strip()), h.host.ok("cat", f"{OUT}/{name}.out")


def called(h, name):
    rc, out = finished(h, name)
    assert rc == 0, out
    status, reply = json.loads(out)
    assert status == 200, out
    return reply


def provider(h, *words):
    return h.host.run("env", f"TARN_HOME={STATE}", f"TARN_HOST_HELPER={hs.WRAPPER}", TARN, "provider", *words)


def hold(h, at):
    h.host.ok("rm", "-rf", HELD)
    h.put(HOLD_AT, at)


def held(h, what):
    wait_tenant(lambda: h.host.run("test", "-s", f"{HELD}/pid")[0] == 0, f"{what} never reached its hold")


def release(h):
    h.host.ok("rm", "-rf", HOLD_AT, HELD)


def running(h, account):
    rc, out, _ = h.host.helper("daemon-status", account, f"/home/{account}/.tarn")
    return rc == 0 and out["running"]


def passes_over(h, account, n=2):
    """Waits until the supervisor has looked at `account` n more times: a whole pass has run since."""
    asked = statuses_asked(h, account)
    wait_tenant(lambda: statuses_asked(h, account) >= asked + n, "no supervisor pass came")


def row_of(h, ws):
    return next((r for r in h.rows() if r["workspace"] == ws), None)


def enroll(h, ws):
    made = h.ok("createTenant", [{"workspace": ws, "token": token("u1", ws)}], service=ENROLL, user="u1")
    wait_tenant(lambda: running(h, made["osUser"]), f"{ws}'s daemon never came up")
    return made["osUser"]


def start_host(h, workspaces):
    h.control("POST", "/_standin/switch", {"services_tokens": [token("u1", ws) for ws in workspaces]})
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user"}))
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": []}))
    h.put(hs.WRAPPER, NAMING_WRAPPER)
    h.host.ok("rm", "-f", HELPER_ARGS)
    h.start({"sub": "u1", "workspace": "ws1"}, env={"TARN_TEST_HOST_SUPERVISOR_MS": str(SUPERVISOR_PERIOD_MS)})


def test_each_verb_decides_on_the_row_as_its_turn_finds_it(hosting):
    h = hosting
    start_host(h, ("kturn", "kwatch"))
    a = enroll(h, "kturn")
    # The other tenancy only shows when a pass has come.
    watch = enroll(h, "kwatch")

    # A suspend held between its stop and its write, with passes coming meanwhile: none starts the
    # daemon again, and it reads suspended once the suspend has written it.
    hold(h, "stop-daemon+")
    background_provider(h, "suspend", "suspend", "kturn")
    held(h, "the suspend")
    passes_over(h, watch)
    release(h)
    rc, out = finished(h, "suspend")
    assert (rc, out) == (0, f"Suspended kturn ({a}) — account and home kept; `tarn provider resume kturn` starts it "
                            "again.\n"), out
    assert row_of(h, "kturn")["state"] == "suspended"
    passes_over(h, watch)
    assert not running(h, a)
    assert not [line for line in h.log() if f"[host] restarted daemon for {a}" in line]

    # A restart that comes while a suspend holds the row waits, then says it is suspended.
    assert provider(h, "resume", "kturn")[0] == 0
    wait_tenant(lambda: running(h, a), "the resumed daemon never came up")
    hold(h, "stop-daemon+")
    background_provider(h, "suspend", "suspend", "kturn")
    held(h, "the suspend")
    background_provider(h, "restart", "tenant", "restart", "kturn")
    # The restart reads its rows first (it asks the daemon about them), then waits its turn.
    time.sleep(3)
    assert h.host.run("test", "-e", f"{OUT}/restart.rc")[0] != 0, "the restart did not wait for the suspend"
    release(h)
    assert finished(h, "suspend")[0] == 0
    rc, out = finished(h, "restart")
    assert rc == 0, out
    assert ("kturn: tenancy is suspended — nothing to restart; `tarn provider resume kturn` starts it again.\n" in out
            and "restart: 0 done, 1 skipped, 0 failed" in out), out
    assert not running(h, a)

    # A suspend that comes while a restart holds the row: once the restart lets it go, the daemon
    # is stopped and the row reads suspended.
    assert provider(h, "resume", "kturn")[0] == 0
    wait_tenant(lambda: running(h, a), "the resumed daemon never came up")
    hold(h, "start-daemon+")
    background_provider(h, "restart", "tenant", "restart", "kturn")
    held(h, "the restart")
    background_provider(h, "suspend", "suspend", "kturn")
    release(h)
    assert finished(h, "suspend")[0] == 0
    finished(h, "restart")
    assert row_of(h, "kturn")["state"] == "suspended"
    assert not running(h, a)
    passes_over(h, watch)
    assert not running(h, a)

    # A destroy holding the row at its userdel: what comes meanwhile (resume, relogin, the mesh
    # suspend and resume) answers that the tenancy was removed, and nothing makes the account again.
    assert provider(h, "resume", "kturn")[0] == 0
    h.put("/root/kturn.key", token("u1", "kturn"))
    hold(h, "destroy-user")
    background_provider(h, "destroy", "remove", "kturn", "--destroy", "--yes")
    held(h, "the destroy")
    background_provider(h, "resume", "resume", "kturn")
    background_provider(h, "relogin", "tenant", "relogin", "kturn", "--token-file", "/root/kturn.key")
    background_call(h, "msuspend", "suspendTenant", [{"workspace": "kturn"}], **hs.ADMIN)
    background_call(h, "mresume", "resumeTenant", [{"workspace": "kturn"}], **hs.ADMIN)
    time.sleep(2)
    release(h)
    rc, out = finished(h, "destroy")
    assert rc == 0 and "Removed tenant kturn" in out, out
    for name in ("resume", "relogin"):
        rc, out = finished(h, name)
        assert rc != 0 and (REMOVED.format("kturn") in out or gone_text("kturn", a) in out), (name, out)
    for name in ("msuspend", "mresume"):
        reply = called(h, name)
        assert reply["ok"] is False, reply
        assert reply["error"]["message"] in (REMOVED.format("kturn"), "no tenant for workspace kturn"), reply
    assert account_gone(h, a)
    assert row_of(h, "kturn") is None
    passes_over(h, watch)
    assert account_gone(h, a)

    rc, out, err = provider(h, "remove", "kwatch", "--destroy", "--yes")
    assert rc == 0, (out, err)
    h.stop()
    h.put(hs.WRAPPER, PLAIN_WRAPPER)


# The verbs a round pairs, each as one background command: a name, and how to start it.
def _verbs(h, ws):
    return {
        "suspend": lambda n: background_provider(h, n, "suspend", ws),
        "resume": lambda n: background_provider(h, n, "resume", ws),
        "restart": lambda n: background_provider(h, n, "tenant", "restart", ws),
        "relogin": lambda n: background_provider(h, n, "tenant", "relogin", ws, "--token-file", f"/root/{ws}.key"),
        "remove": lambda n: background_provider(h, n, "remove", ws),
        "destroy": lambda n: background_provider(h, n, "remove", ws, "--destroy", "--yes"),
        "msuspend": lambda n: background_call(h, n, "suspendTenant", [{"workspace": ws}], **hs.ADMIN),
        "mresume": lambda n: background_call(h, n, "resumeTenant", [{"workspace": ws}], **hs.ADMIN),
        "mremove": lambda n: background_call(h, n, "removeTenant", [{"workspace": ws}], **hs.ADMIN),
    }


def _succeeded(h, name):
    rc, out = finished(h, name)
    if name.startswith("m"):
        try:
            status, reply = json.loads(out)
        except ValueError:
            return False  # the host daemon was killed under the call
        return status == 200 and reply is not None and reply.get("ok") is True
    return rc == 0


def test_random_pairs_of_verbs_end_in_one_state_everything_agrees_on(hosting):
    h = hosting
    ws = "kpairs"
    rounds = 20
    start_host(h, (ws,))
    h.put(f"/root/{ws}.key", token("u1", ws))
    seed = random.randrange(1 << 30)
    rnd = random.Random(seed)
    verbs = _verbs(h, ws)
    for n in range(rounds):
        what = f"round {n} (seed {seed})"
        # Each round starts from an active tenancy: a new one, or the tombstone enrolled again.
        if row_of(h, ws) is None or row_of(h, ws)["state"] != "active":
            if row_of(h, ws) is not None and row_of(h, ws)["state"] == "suspended":
                assert provider(h, "resume", ws)[0] == 0, what
            else:
                enroll(h, ws)
        account = row_of(h, ws)["osUser"]
        first, second = rnd.sample(sorted(verbs), 2)
        verbs[first]("v1")
        verbs[second]("v2")
        killed = rnd.random() < 0.5
        if killed:
            time.sleep(rnd.uniform(0, 3))
            h.host.ok("kill", "-9", h.pid)
            h.host.ok("sh", "-c", 'while kill -0 "$1" 2>/dev/null; do sleep 0.1; done', "sh", h.pid)
            h.pid = None
        ok = {first: _succeeded(h, "v1"), second: _succeeded(h, "v2")}
        if killed:
            h.start({"sub": "u1", "workspace": "ws1"},
                    env={"TARN_TEST_HOST_SUPERVISOR_MS": str(SUPERVISOR_PERIOD_MS)})
        # A pass that began after both verbs ended: the tenancy as everything sees it.
        row = row_of(h, ws)
        if row is not None:
            passes_over(h, account, 2)
        else:
            time.sleep(2 * SUPERVISOR_PERIOD_MS / 1000)
        row = row_of(h, ws)
        state = row["state"] if row else None
        if state is None:
            assert account_gone(h, account), (what, first, second, ok)
        else:
            assert not account_gone(h, account), (what, first, second, ok, row)
        if state == "active":
            wait_tenant(lambda: running(h, account), f"{what}: an active tenancy runs no daemon")
            wait_tenant(lambda: registered(h, row["machineId"]), what)
        elif state is not None:
            assert not running(h, account), (what, first, second, ok, row)
        # What answered success held: a destroy leaves no account, a removal no active tenancy, and
        # a suspend nothing running unless the other verb started it again.
        # (A restart or relogin never starts a suspended tenancy: only a resume undoes a suspend.)
        starts = {"resume", "mresume"}
        if ok.get("destroy"):
            assert state is None, (what, first, second, ok, row)
        if ok.get("remove") or ok.get("mremove"):
            assert state in (None, "removed"), (what, first, second, ok, row)
        for stop in ("suspend", "msuspend"):
            if ok.get(stop) and not (set(ok) & starts):
                assert state in (None, "removed", "suspended"), (what, first, second, ok, row)
    row = row_of(h, ws)
    if row is not None:
        assert provider(h, "remove", ws, "--destroy", "--yes")[0] == 0
    h.stop()
    h.put(hs.WRAPPER, PLAIN_WRAPPER)


def test_a_taken_id_is_answered_once_and_then_the_tenancy_is_suspended(hosting):
    h = hosting
    start_host(h, ("kloop", "klie", "kbig"))
    loop, lie, big = enroll(h, "kloop"), enroll(h, "klie"), enroll(h, "kbig")
    lie_id = row_of(h, "klie")["machineId"]

    # The tenant's own shell takes the host's id again and again.
    retake = f'while :; do {HELPER} daemon stop; TARNKIT_MACHINE_ID=m-1 {HELPER} daemon start; sleep 1; done'
    assert as_tenant(h, loop, "sh", "-c", f"setsid sh -c '{retake}' </dev/null >/dev/null 2>&1 &")[0] == 0
    reason = "answered as m-1 again after being stopped"
    wait_tenant(lambda: row_of(h, "kloop")["state"] == "suspended", "the retaking tenancy was never suspended")
    assert row_of(h, "kloop")["suspendedFor"] == reason
    # Its processes are ended once the row says so, then the log says it.
    wait_tenant(lambda: any(f"[host] {loop} (kloop) suspended: {reason} — every process of the account was ended"
                            in line for line in h.log()), "the suspension was never logged")
    assert not live_pids(h, loop)
    assert any(n.startswith(f"⚠ kloop ({loop}) — suspended: {reason}.") for n in listed(h)["notes"])
    passes_over(h, loop, 2)
    assert not live_pids(h, loop)
    assert row_of(h, "kloop")["state"] == "suspended"
    # What the account starts again while suspended, listening nowhere the host looks (a daemon
    # under another state directory would be one), is ended by the passes all the same. Its pid is
    # what shows it started: a pass may already have ended it by the time anything could look.
    rc, out, err = as_tenant(h, loop, "sh", "-c", "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!")
    assert rc == 0 and out.strip().isdigit(), (rc, out, err)
    wait_tenant(lambda: not live_pids(h, loop), "a process of the suspended account outlived the passes")
    # The owner's resume clears it, and the tenant serves its own id.
    rc, out, err = provider(h, "resume", "kloop")
    assert rc == 0, (out, err)
    assert "suspendedFor" not in row_of(h, "kloop") and "idTakenAt" not in row_of(h, "kloop")
    wait_tenant(lambda: running(h, loop), "the resumed tenant never came up")

    # A daemon started by hand under another tenancy's id, whose pid files then name pid 1: found by
    # its socket all the same, stopped at the next pass, and the tenant serves its own id again.
    assert as_tenant(h, lie, HELPER, "daemon", "stop")[0] == 0
    rc, out, err = as_tenant(h, lie, HELPER, "daemon", "start", TARNKIT_MACHINE_ID="m-1-kloop")
    assert rc == 0, (out, err)
    for pid_file in ("daemon.pid", "supervisor.pid"):
        assert as_tenant(h, lie, "sh", "-c", f'printf 1 > "$HOME/.tarn/{pid_file}"')[0] == 0
    wait_tenant(lambda: any(f"[host] stopped the daemon of {lie} (klie): it answered as m-1-kloop" in line
                            for line in h.log()), "the rogue was never stopped")
    wait_tenant(lambda: next(t["answersAs"] for t in listed(h)["tenants"] if t["workspace"] == "klie") == lie_id,
                "the tenant does not serve its own id again")
    assert row_of(h, "klie")["state"] == "active"

    # A status reply far past the bound is refused, not taken whole; one whose id spans lines is one
    # line of the log, escaped, and named a mismatch.
    fake = ("import json, os, socket, sys\n"
            "path = os.path.expanduser('~/.tarn/daemon.sock')\n"
            "os.path.exists(path) and os.unlink(path)\n"
            "s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(8)\n"
            "word = sys.argv[1].encode().decode('unicode_escape')\n"
            "reply = (json.dumps({'ok': True, 'machine_id': word * int(sys.argv[2])}) + '\\n').encode()\n"
            "while True:\n"
            "    c, _ = s.accept()\n"
            "    try:\n"
            "        c.recv(65536); c.sendall(reply)\n"
            "    except OSError:\n"
            "        pass\n"
            "    c.close()\n")
    h.put("/tmp/fake-tenant.py", fake)
    h.host.ok("chmod", "0644", "/tmp/fake-tenant.py")

    def pose(account, text, times):
        assert as_tenant(h, account, HELPER, "daemon", "stop")[0] == 0
        assert as_tenant(h, account, "sh", "-c", f"setsid {PY} /tmp/fake-tenant.py '{text}' {times} "
                         "</dev/null >/dev/null 2>&1 &")[0] == 0
        wait_tenant(lambda: running(h, account), "the fake daemon never listened")

    with hold_passes(h):
        pose(big, "x", 100 * 1024 * 1024)
        rc, out, err = provider(h, "tenants", "--json")
        assert rc == 0, err
        mesh = next(t["mesh"] for t in json.loads(out)["tenants"] if t["workspace"] == "kbig")
        assert mesh["why"].endswith("the daemon's reply is longer than 1048576 bytes — refused"), mesh
    rc, out, err = as_tenant(h, big, "pkill", "-u", big, "-f", "fake-tenant")
    wait_tenant(lambda: running(h, big), "the tenant was not started again")
    with hold_passes(h):
        pose(big, "evil\\n[host] forged line", 1)
        rc, out, err = provider(h, "doctor")
        assert rc == 0, err
        assert f"tenant id:      MISMATCH — {big} (kbig) answers as evil\\x0a[host] forged line, not as its own" in out
        assert "\n[host] forged line" not in out
    wait_tenant(lambda: any(f"[host] stopped the daemon of {big} (kbig): it answered as evil\\x0a[host] forged line"
                            in line for line in h.log()), "the mismatch was never stopped")
    assert not [line for line in h.log() if line.startswith("[host] forged line")]

    for ws in ("kloop", "klie", "kbig"):
        rc, out, err = provider(h, "remove", ws, "--destroy", "--yes")
        assert rc == 0, (out, err)
    h.stop()
    h.put(hs.WRAPPER, PLAIN_WRAPPER)
