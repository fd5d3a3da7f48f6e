"""A tenant machine keeps the id its tenancy row holds, and a tenancy ended while it is provisioned
stays ended, on a throwaway host (tests/standins/hostroot): the daemon runs as root with hosting on,
its tenants are real accounts whose daemons the installed helper starts, and the tenants do what any
shell of theirs can: rewrite their own state directory, end their daemon, start one by hand."""

import contextlib
import json

import test_host_service as hs
from test_daemon import jwt
from test_host_helper import HELPER, host, wait_for  # noqa: F401 (`host` is the module's throwaway host)
from test_host_provisioning import follow
from test_host_strangers import HELD, HOLD_AT, HOLDING_WRAPPER, account_gone, environ_of, provider

# Each of these waits on a tenant's daemon, started under sudo as another account: a sanitizer build
# of it can take minutes to start or end on a loaded machine.
TENANT_WAIT = 180


# The host supervisor's period in the first test, short so that a pass comes soon.
SUPERVISOR_PERIOD_MS = 10_000
# As HOLDING_WRAPPER, and a daemon start returns only once the tenant's supervisor is up: on a loaded
# machine a short period's next pass could otherwise come while the start is still on its way, find
# the tenant down and start it once more.
STARTING_WRAPPER = HOLDING_WRAPPER.replace('exec /usr/local/lib/tarn/tarn-hostd "$@"\n', """\
/usr/local/lib/tarn/tarn-hostd "$@"
rc=$?
if [ "$2" = start-daemon ] && [ $rc -eq 0 ]; then
  n=0
  until pid=$(cat "$4/supervisor.pid" 2>/dev/null) && kill -0 "$pid" 2>/dev/null || [ $n -ge 600 ]; do
    n=$((n + 1))
    sleep 0.1
  done
fi
exit $rc
""")


def wait_tenant(check, what):
    return wait_for(check, what, limit=TENANT_WAIT)


hosting = hs.hosting  # the daemon and stand-in server inside the throwaway host
STATE = hs.STATE
ENROLL = hs.ENROLL
ENDED = "the tenancy was ended while it was being provisioned"
PLAIN_WRAPPER = f'#!/bin/sh\necho "$2" >> {hs.HELPER_LOG}\nexec /usr/local/lib/tarn/tarn-hostd "$@"\n'


def token(sub, workspace):
    return jwt({"sub": sub, "workspace": workspace})


def as_tenant(h, account, *argv, **env):
    """Runs argv as the tenant account, in its own home and state directory, as its shell would."""
    home = f"/home/{account}"
    extra = [f"{k}={v}" for k, v in env.items()]
    return h.host.run("env", "-i", "PATH=/usr/bin:/bin", f"HOME={home}", f"TARN_HOME={home}/.tarn", *extra, *argv,
                      user=account)


def registered(h, machine_id):
    """How many times a daemon has joined the mesh as the machine."""
    return len([s for s in h.registrations() if s["id"] == f"tarnkit-machine-{machine_id}"])


def live_pids(h, account):
    rc, out, _ = h.host.run("pgrep", "-u", account)
    return out.split() if rc == 0 else []


def listed(h):
    rc, out, err = provider(h, "tenants", "--json")
    assert rc == 0, err
    return json.loads(out)


def answers_as(h, workspace):
    return next(t["answersAs"] for t in listed(h)["tenants"] if t["workspace"] == workspace)


@contextlib.contextmanager
def pass_held(h):
    """The supervisor's next pass waits at its first tenant's status until the block ends: no pass
    starts or stops a tenant daemon in between, and the held one then looks at the tenants afresh."""
    h.put(HOLD_AT, "daemon-status")
    try:
        wait_tenant(lambda: h.host.run("test", "-s", f"{HELD}/pid")[0] == 0, "no supervisor pass reached a tenant")
        yield
    finally:
        h.host.ok("rm", "-rf", HOLD_AT, HELD)


def test_a_tenant_answers_under_its_rows_id_whatever_it_writes_or_starts(hosting):
    h = hosting
    h.control("POST", "/_standin/switch", {"services_tokens": [token("u1", "wsa"), token("u1", "wsb")]})
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user"}))
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": []}))
    h.put(hs.WRAPPER, STARTING_WRAPPER)
    h.start({"sub": "u1", "workspace": "ws1"}, env={"TARN_TEST_HOST_SUPERVISOR_MS": str(SUPERVISOR_PERIOD_MS)})
    accounts = {}
    for ws in ("wsa", "wsb"):
        made = h.ok("createTenant", [{"workspace": ws, "token": token("u1", ws)}], service=ENROLL, user="u1")
        assert made["machineId"] == f"m-1-{ws}", made
        accounts[ws] = made["osUser"]
    a, b = accounts["wsa"], accounts["wsb"]
    wait_tenant(lambda: registered(h, "m-1-wsa") and registered(h, "m-1-wsb"), "the tenants never joined the mesh")
    for ws, account in accounts.items():
        pid = h.host.ok("cat", f"/home/{account}/.tarn/daemon.pid").strip()
        assert environ_of(h.host, pid)["TARNKIT_MACHINE_ID"] == f"m-1-{ws}"
    host_joins = registered(h, "m-1")

    # One tenant writes the host's id into its machine-id file, the other another tenant's into
    # its .env; each ends its daemon, supervisor and all, while no pass can start it again.
    assert as_tenant(h, a, "sh", "-c", 'printf m-1 > "$HOME/.tarn/machine-id"')[0] == 0
    assert as_tenant(h, b, "sh", "-c", 'echo TARNKIT_MACHINE_ID=m-1-wsa >> "$HOME/.tarn/.env"')[0] == 0
    joins = {ws: registered(h, f"m-1-{ws}") for ws in accounts}
    with pass_held(h):
        for account in (a, b):
            ended = as_tenant(h, account, "sh", "-c", 'kill -9 $(pgrep -u "$(id -u)" -x tarn-hostd)')
            assert ended[0] == 0, ended
            wait_tenant(lambda: not live_pids(h, account), f"{account}'s daemon outlived its kill")
    wait_tenant(lambda: all(h.log().count(f"[host] restarted daemon for {acc} ({ws})") == 1
                            for ws, acc in accounts.items()), "the supervisor never started them again")
    wait_tenant(lambda: all(registered(h, f"m-1-{ws}") > joins[ws] for ws in accounts),
                "the restarted tenants never joined again under their own ids")
    assert registered(h, "m-1") == host_joins
    wait_tenant(lambda: answers_as(h, "wsa") == "m-1-wsa" and answers_as(h, "wsb") == "m-1-wsb",
                "a tenant answers under another id")
    assert h.ok("getMachineInfo", **hs.ADMIN)["metadata"]["hosting"]["enabled"] is True

    # A daemon started by hand under the host's id: named while no pass has looked at it, then
    # stopped by the next pass, and the tenant runs under its own id again.
    with pass_held(h):
        assert as_tenant(h, a, HELPER, "daemon", "stop")[0] == 0
        rc, out, err = as_tenant(h, a, HELPER, "daemon", "start", TARNKIT_MACHINE_ID="m-1")
        assert rc == 0, (out, err)
        wait_tenant(lambda: answers_as(h, "wsa") == "m-1", "the hand-started daemon never reported the id it took")
        notes = listed(h)["notes"]
        assert any(n.startswith(f"⚠ wsa ({a}) — its daemon answers as m-1, NOT as its tenancy's machine id m-1-wsa")
                   for n in notes), notes
        rc, out, err = provider(h, "doctor")
        assert rc == 0, err
        assert f"tenant id:      MISMATCH — {a} (wsa) answers as m-1, not as its own m-1-wsa\n" in out, out
    wait_tenant(lambda: f"[host] stopped the daemon of {a} (wsa): it answered as m-1, not as its tenancy's m-1-wsa"
                in h.log(), "the supervisor never stopped the daemon under the taken id")
    wait_tenant(lambda: answers_as(h, "wsa") == "m-1-wsa", "the tenant was not started again under its own id")
    for pid in live_pids(h, a):
        rc, raw, _ = h.host.run("cat", f"/proc/{pid}/environ")
        assert rc != 0 or "TARNKIT_MACHINE_ID=m-1\0" not in raw, pid

    for ws, account in accounts.items():
        rc, out, err = provider(h, "remove", ws, "--destroy", "--yes")
        assert rc == 0, (out, err)
        assert account_gone(h, account)
    h.stop()


def test_a_tenancy_ended_while_it_is_provisioned_stays_ended(hosting):
    h = hosting
    h.control("POST", "/_standin/switch", {"services_tokens": [token("u1", ws) for ws in ("kcli", "kmesh", "ktomb")]})
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user"}))
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": []}))
    h.put(hs.WRAPPER, HOLDING_WRAPPER)
    h.start({"sub": "u1", "workspace": "ws1"})

    def row(ws):
        return next(r for r in h.rows() if r["workspace"] == ws)

    # A tombstone to enroll again.
    made = h.ok("createTenant", [{"workspace": "ktomb", "token": token("u1", "ktomb")}], service=ENROLL, user="u1")
    rc, out, err = provider(h, "remove", "ktomb")
    assert rc == 0, (out, err)
    assert row("ktomb")["state"] == "removed"
    wait_tenant(lambda: not live_pids(h, made["osUser"]), "the tombstone's daemon was not stopped")

    def by_provider(ws):
        rc, out, err = provider(h, "remove", ws)
        assert rc == 0 and out.startswith(f"Removed tenant {ws} ("), (out, err)

    def by_owner(ws):
        assert h.ok("removeTenant", [{"workspace": ws}], **hs.ADMIN) == {"removed": ws, "destroyed": False}

    for ws, remove in (("kcli", by_provider), ("kmesh", by_owner), ("ktomb", by_provider)):
        h.put(HOLD_AT, "start-daemon")
        job = h.ok("createTenant", [{"workspace": ws, "token": token("u1", ws), "async": True}],
                   service=ENROLL, user="u1")["job"]
        wait_tenant(lambda: h.host.run("test", "-s", f"{HELD}/pid")[0] == 0, f"{ws}: provisioning never reached its start")
        assert "provisioning" in row(ws), row(ws)
        remove(ws)
        assert row(ws)["state"] == "removed"
        h.host.ok("rm", "-rf", HOLD_AT, HELD)
        entries, tail = follow(h, job)
        assert (tail["state"], tail["error"]) == ("failed", ENDED), (ws, entries, tail)
        now = row(ws)
        assert (now["state"], "provisioning" in now) == ("removed", False), now
        wait_tenant(lambda: not live_pids(h, now["osUser"]), f"{ws}: a daemon of the ended tenancy runs")
        assert h.error("resumeTenant", [{"workspace": ws}], **hs.ADMIN).startswith(f"the tenancy for {ws} was removed")

    for ws in ("kcli", "kmesh", "ktomb"):
        account = row(ws)["osUser"]
        rc, out, err = provider(h, "remove", ws, "--destroy", "--yes")
        assert rc == 0, (out, err)
        assert account_gone(h, account)
    h.stop()
    h.put(hs.WRAPPER, PLAIN_WRAPPER)


# The helper's userdel, put in its way inside the throwaway host: it says it was reached, waits while
# held, can first start a process of the account (as anything started as the account at that moment
# would), and then runs the real userdel.
USERDEL = "/usr/sbin/userdel"
USERDEL_AT = "/root/userdel"
USERDEL_IN_THE_WAY = f"""#!/bin/sh
for name; do :; done
touch {USERDEL_AT}.reached
while [ -e {USERDEL_AT}.hold ]; do sleep 0.05; done
if [ -e {USERDEL_AT}.spawn ]; then
  rm -f {USERDEL_AT}.spawn
  setsid runuser -u "$name" -- sleep 600 </dev/null >/dev/null 2>&1 &
  until pgrep -u "$name" -x sleep >/dev/null; do sleep 0.05; done
fi
exec {USERDEL_AT}.real "$@"
"""
# As STARTING_WRAPPER, also writing down whose tenant each verb was for.
HELPER_ARGS = "/root/helper-args.log"
NAMING_WRAPPER = STARTING_WRAPPER.replace(f'echo "$2" >> {hs.HELPER_LOG}\n',
                                          f'echo "$2" >> {hs.HELPER_LOG}\necho "$2 $3" >> {HELPER_ARGS}\n')


@contextlib.contextmanager
def userdel_in_the_way(h):
    h.host.ok("cp", USERDEL, f"{USERDEL_AT}.real")
    h.put(f"{USERDEL_AT}.sh", USERDEL_IN_THE_WAY)
    h.host.ok("chmod", "0755", f"{USERDEL_AT}.sh")
    h.host.ok("mount", "--bind", f"{USERDEL_AT}.sh", USERDEL)
    try:
        yield
    finally:
        h.host.run("umount", USERDEL)


def statuses_asked(h, account):
    rc, out, _ = h.host.run("cat", HELPER_ARGS)
    return out.splitlines().count(f"daemon-status {account}") if rc == 0 else 0


def test_a_destroy_is_not_undone_by_what_starts_the_account_meanwhile(hosting):
    h = hosting
    h.control("POST", "/_standin/switch", {"services_tokens": [token("u1", ws) for ws in ("kgone", "kstay")]})
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user"}))
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": []}))
    h.put(hs.WRAPPER, NAMING_WRAPPER)
    h.start({"sub": "u1", "workspace": "ws1"}, env={"TARN_TEST_HOST_SUPERVISOR_MS": str(SUPERVISOR_PERIOD_MS)})
    accounts = {ws: h.ok("createTenant", [{"workspace": ws, "token": token("u1", ws)}], service=ENROLL,
                         user="u1")["osUser"] for ws in ("kgone", "kstay")}
    gone, stay = accounts["kgone"], accounts["kstay"]
    wait_tenant(lambda: registered(h, "m-1-kgone") and registered(h, "m-1-kstay"), "the tenants never joined the mesh")

    with userdel_in_the_way(h):
        # The supervisor's passes come while the removal has ended the account's processes and waits
        # at userdel: none may start the tenancy being destroyed again.
        h.put(f"{USERDEL_AT}.hold", "")
        h.host.ok("sh", "-c", '(env TARN_HOME="$1" "$2" provider remove kgone --destroy --yes >"$3.out" 2>&1; '
                  'echo $? >"$3.rc") </dev/null >/dev/null 2>&1 &', "sh", STATE, hs.TARN, USERDEL_AT)
        wait_tenant(lambda: h.host.run("test", "-e", f"{USERDEL_AT}.reached")[0] == 0, "the removal never reached userdel")
        # Passes never overlap: by the second look at the other tenant, one pass began after the removal did.
        asked = statuses_asked(h, stay)
        wait_tenant(lambda: statuses_asked(h, stay) >= asked + 2, "no supervisor pass came during the removal")
        h.host.ok("rm", f"{USERDEL_AT}.hold")
        wait_tenant(lambda: h.host.run("test", "-s", f"{USERDEL_AT}.rc")[0] == 0, "the removal never ended")
        assert h.host.ok("cat", f"{USERDEL_AT}.rc").strip() == "0", h.host.ok("cat", f"{USERDEL_AT}.out")
        assert account_gone(h, gone)
        assert not [line for line in h.log() if f"[host] restarted daemon for {gone}" in line]

        # A destroy that cannot finish (another file system is mounted in the home, which a removal
        # never reaches into) says so and leaves a tombstone; once it is unmounted, running it again
        # finishes it, though a process of the account starts just before userdel looks.
        mounted = f"/home/{stay}/mnt"
        h.host.ok("mkdir", mounted)
        h.host.ok("mount", "-t", "tmpfs", "-o", "size=1m", "hostroot-in-home", mounted)
        h.put(f"{mounted}/kept", "not the tenant's\n")
        try:
            rc, out, err = provider(h, "remove", "kstay", "--destroy", "--yes")
            assert rc != 0 and f"refusing to remove {mounted}: another file system is mounted there" in err, (out, err)
            assert "`tarn provider remove kstay --destroy --yes` finishes destroying its account" in err, err
            assert h.host.ok("cat", f"{mounted}/kept") == "not the tenant's\n"
        finally:
            h.host.run("umount", mounted)
        assert [r["state"] for r in h.rows() if r["workspace"] == "kstay"] == ["removed"]
        h.put(f"{USERDEL_AT}.spawn", "")
        rc, out, err = provider(h, "remove", "kstay", "--destroy", "--yes")
        assert rc == 0, (out, err)
        assert account_gone(h, stay)
        assert h.rows() == []
    h.stop()
    h.put(hs.WRAPPER, PLAIN_WRAPPER)


def person_digest(person):
    """The first 8 hex digits of the FNV-1a 64 of a person's id."""
    value = 0xcbf29ce484222325
    for byte in person.encode():
        value = ((value ^ byte) * 0x100000001b3) % (1 << 64)
    return f"{value:016x}"[:8]


def test_each_person_of_a_workspace_enrolls_without_choosing_an_id(hosting):
    h = hosting
    people = ("u1", "u2", "u3")
    h.control("POST", "/_standin/switch", {"services_tokens": [token(u, "kpair") for u in people]})
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user", "org": "acme"}))
    # u1's tenancy predates the per-person default and has an id of its own.
    assert h.host.helper("ensure-user", "tarnkit-kpair-legacy")[0] == 0
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": [
        hs.row("kpair", "tarnkit-kpair-legacy", "u1")]}))
    h.put(hs.WRAPPER, PLAIN_WRAPPER)
    h.start({"sub": "u1", "workspace": "ws1"})

    def enroll(user):
        return h.ok("createTenant", [{"workspace": "kpair", "token": token(user, "kpair")}], service=ENROLL,
                    user=user, orgs=["acme"])["machineId"]

    assert enroll("u1") == "m-tarnkit-kpair-legacy"
    assert enroll("u2") == "m-1-kpair"
    assert enroll("u3") == f"m-1-kpair-{person_digest('u3')}"
    assert enroll("u3") == f"m-1-kpair-{person_digest('u3')}"
    assert sorted(r["machineId"] for r in h.rows()) == sorted(
        ["m-tarnkit-kpair-legacy", "m-1-kpair", f"m-1-kpair-{person_digest('u3')}"])
    for user in people:
        account = next(r["osUser"] for r in h.rows() if r["createdBy"] == user)
        rc, out, err = provider(h, "remove", "kpair", "--user", user, "--destroy", "--yes")
        assert rc == 0, (out, err)
        assert account_gone(h, account)
    h.stop()
