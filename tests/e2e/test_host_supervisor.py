"""The host supervisor on a throwaway host (tests/standins/hostroot): a hosting daemon run as root
announces itself to its owner's index, starts the active tenant whose daemon is down (never the
suspended one), brings an old helper and the tenants up to its own build, and stays out of the way
when hosting is off. The upload part collector runs in every daemon; its walk is covered by the
unit tests, its start here by the absence of a report with no live session."""

import hashlib
import json
import os
import time

import pytest

from conftest import TARN
from test_daemon import jwt
from test_host_helper import HELPER, host, wait_for  # noqa: F401 (`host` is the module's throwaway host)
from test_host_service import STATE, WRAPPER, Hosting, row
from test_host_tenant_identity import STARTING_WRAPPER, TENANT_WAIT
from test_upgrade_commit import PROOF_WAIT

TARN = os.path.abspath(TARN)
ACTIVE, HELD = "tarnkit-ws1-aaaaaaaa", "tarnkit-ws2-bbbbbbbb"
CLAIMS = {"sub": "u1", "workspace": "ws1"}
STAGE = "/usr/local/lib/stage/tarn"
# An old helper: a root-owned script at the fixed path that says it is 0.2.100 and hands every
# helper verb to the real build; `predates` also refuses `reinstall-self` as a helper from before
# the verb does.
OLD_HELPER = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "tarn version: 0.2.100 (abc1234)"; exit 0; fi
if [ "{predates}" = 1 ] && [ "$2" = "reinstall-self" ]; then
  echo 'error: unknown helper verb "reinstall-self"' >&2; exit 1
fi
exec {tarn} "$@"
"""


# The supervisor's period where a test waits for a pass after the one at start-up; the daemon's own
# is a minute, which no test here needs to see.
PERIOD = {"TARN_TEST_HOST_SUPERVISOR_MS": "10000"}


class Supervised(Hosting):
    def start_from(self, program, wait_line, env=None):
        self.start(CLAIMS, program, wait_line, env)

    def status(self, account):
        rc, out, err = self.host.helper("daemon-status", account, f"/home/{account}/.tarn")
        assert rc == 0, err
        return out

    def running(self, account):
        return self.status(account)["running"]

    def passes(self):
        """How many tenant passes have asked after the active tenant (the suspended one is never asked)."""
        return self.helper_verbs().count("daemon-status")

    def self_registers(self):
        return [e for e in self.control("GET", "/_standin/hosting/events") if e["path"] == "/auth/hosts/self-register"]

    def tenant_pids(self, state, killed=()):
        """The tenant's supervisor and daemon once both have written their pid files: the status
        says "supervised" while the daemon child is still starting, and a restarted tenant's
        `daemon.pid` names the killed daemon until the new one writes it."""
        def live():
            pids = []
            for f in ("supervisor.pid", "daemon.pid"):
                rc, out, _ = self.host.run("cat", f"{state}/{f}")
                pid = out.strip()
                if rc != 0 or not pid or pid in killed or self.host.run("kill", "-0", pid)[0] != 0:
                    return None
                pids.append(pid)
            return pids
        return wait_for(live, f"the tenant's supervisor and daemon never both wrote a live pid in {state}")

    def config(self, **members):
        self.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user", **members}))

    def old_helper(self, predates):
        # Put beside and renamed over: the tenant daemons still run the file that is there.
        self.put(HELPER + ".old", OLD_HELPER.format(predates=1 if predates else 0, tarn=TARN))
        self.host.ok("chmod", "0755", HELPER + ".old")
        self.host.ok("mv", "-f", HELPER + ".old", HELPER)


@pytest.fixture(scope="module")
def hosting(host):
    host.ok(TARN, "provider", "install-helper", "--admin", "owner")
    h = Supervised(host)
    # A start returns once the tenant's supervisor is up: a pass soon after it finds the tenant running.
    h.put(WRAPPER, STARTING_WRAPPER)
    host.ok("chmod", "0755", WRAPPER)
    for account in (ACTIVE, HELD):
        assert host.helper("ensure-user", account)[0] == 0
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": [
        row("ws1", ACTIVE, "u1"), row("ws2", HELD, "u1", state="suspended")]}))
    yield h
    if h.pid:
        h.host.run("kill", h.pid)
    for account in (ACTIVE, HELD):
        host.helper("stop-daemon", account, f"/home/{account}/.tarn")
    host.ask({"op": "close", "id": "standin"})


def test_supervision_starts_the_active_tenant_unless_it_stopped_for_idleness(hosting):
    h = hosting
    h.config()
    h.start_from(TARN, "[host] supervising 1 tenant(s); restarted 1 at startup", PERIOD)
    assert f"[host] restarted daemon for {ACTIVE} (ws1)" in h.log()
    wait_for(lambda: h.status(ACTIVE).get("detail") == "supervised", "the active tenant never came up")
    assert h.running(HELD) is False
    registered = h.self_registers()
    assert [(e["body"], e["authorization"]) for e in registered] == [
        ({"host_id": "m-1", "label": None}, "Bearer " + jwt(CLAIMS))]
    assert not any("[tarnkit:uploads]" in line for line in h.log())

    # A tenant killed outright is started again by the next pass.
    state = f"/home/{ACTIVE}/.tarn"
    pids = h.tenant_pids(state)
    h.host.ok("kill", "-9", *pids)
    wait_for(lambda: h.log().count(f"[host] restarted daemon for {ACTIVE} (ws1)") == 2, "no second restart",
             limit=TENANT_WAIT)
    wait_for(lambda: h.running(ACTIVE), "the tenant was not started again")
    assert h.running(HELD) is False
    assert len(h.self_registers()) == 1
    h.stop()

    # A tenant that stopped itself for idleness is left down.
    pids = h.tenant_pids(state, killed=pids)
    h.host.ok("kill", "-9", *pids)
    assert h.host.helper("write-file", ACTIVE, f"{state}/idle-stopped", "600", input="1\n")[0] == 0
    wait_for(lambda: not h.running(ACTIVE), "the tenant outlived its kill")
    # A refused announcement is said once per start and not retried by the passes after it.
    h.control("POST", "/_standin/switch", {"hosting_events_status": 500})
    try:
        asked = h.passes()
        h.start_from(TARN, "[host] supervising 1 tenant(s); restarted 0 at startup", PERIOD)
        assert h.status(ACTIVE)["running"] is False
        wait_for(lambda: h.passes() >= asked + 2, "no pass after the one at start-up")
        assert h.status(ACTIVE)["running"] is False
        refused = [line for line in h.log() if "could not be added to the owner's index" in line]
        assert len(refused) == 1
        assert refused[0].startswith("[host] hosting is on but this host could not be added to the owner's index: ")
        h.stop()
    finally:
        h.control("POST", "/_standin/switch", {"hosting_events_status": 0})


def test_no_supervisor_when_this_computer_does_not_host(hosting):
    h = hosting
    h.host.helper("stop-daemon", ACTIVE, f"/home/{ACTIVE}/.tarn")
    before = len(h.self_registers())
    for config in ({"enabled": False}, {"enabled": True, "provider": "external"}):
        h.put(f"{STATE}/host/config.json", json.dumps(config))
        h.start_from(TARN, "connected (ws1)")
        h.stop()
        assert not any(line.startswith("[host] supervising") or "restarted daemon" in line for line in h.log()), config
        assert h.running(ACTIVE) is False, config
    assert len(h.self_registers()) == before


def test_an_old_helper_is_reinstalled_and_the_active_tenant_restarted(hosting):
    h = hosting
    h.config()
    # The helper takes a new program only from a root-owned file in a root-only directory.
    h.host.ok("install", "-d", "-m", "0700", os.path.dirname(STAGE))
    h.host.ok("cp", TARN, STAGE)
    h.host.run("rm", "-f", f"{STATE}/upgrade-status.json")
    want = hashlib.sha256(open(TARN, "rb").read()).hexdigest()
    try:
        h.old_helper(predates=True)
        h.start_from(STAGE, "[host] supervising 1 tenant(s)")
        h.stop()
        assert (f"[host] hosted plane reconcile CANNOT PROCEED: the helper at {HELPER} (0.2.100) predates the "
                "`reinstall-self` verb, so it cannot replace itself and this will fail on every pass. Tenants stay on "
                "0.2.100 — including the code that installs their selected agent runtime. One command, needs root, "
                "fixes it: sudo tarn provider install-helper") in h.log()
        assert h.host.run("test", "-e", f"{STATE}/upgrade-status.json")[0] == 1

        h.old_helper(predates=False)
        h.start_from(STAGE, "[host] hosted plane reconciled to")
        h.stop()
        log = h.log()
        assert ("[host] hosted plane behind (canonical 0.2.100 < own 0.2.288); reinstalling the helper from "
                f"{STAGE} and restarting tenants") in log
        assert "[host] hosted plane reconciled to 0.2.288: 1 tenant(s) restarted, 1 skipped, 0 failed" in log
        assert h.host.ok("sha256sum", HELPER).split()[0] == want
        assert h.host.ok("stat", "-c", "%U:%G %a", HELPER) == "root:root 755\n"
        record = json.loads(h.host.ok("cat", f"{STATE}/upgrade-status.json"))
        assert (record["phase"], record["to"], record["detail"], "from" in record) == (
            "hosted-plane-done", "0.2.288", "1 tenant(s) restarted, 1 skipped, 0 failed", False)
        assert h.running(HELD) is False
        wait_for(lambda: h.running(ACTIVE), "the active tenant was not restarted")
    finally:
        h.host.run("rm", "-rf", os.path.dirname(STAGE))


def test_the_hosted_plane_waits_for_the_upgrade_to_prove_itself_and_follows_a_rollback(hosting):
    h = hosting
    h.config()
    h.host.ok("install", "-d", "-m", "0700", os.path.dirname(STAGE))
    h.host.ok("cp", TARN, STAGE)
    want = hashlib.sha256(open(TARN, "rb").read()).hexdigest()
    intent = f"{STATE}/upgrade-intent"
    try:
        # Armed: the old helper and the tenants stay where they are until this build commits.
        h.old_helper(predates=False)
        h.host.run("rm", "-f", f"{STATE}/upgrade-status.json", f"{STATE}/upgrade-intent.expired")
        h.put(intent, f"bin_path={STAGE}\nknown_good={STAGE}.good\nfrom_version=0.2.100\nto_version=0.2.288\n"
                      f"deadline={int(time.time()) + 3600}\n")
        h.start_from(STAGE, "[host] supervising 1 tenant(s)", PERIOD)
        assert ("[host] hosted plane reconcile waits: the upgrade to 0.2.288 has not proved itself yet, so the helper "
                "and tenants stay on 0.2.100 until it commits") in h.log()
        assert h.host.ok("sha256sum", HELPER).split()[0] != want
        assert h.host.run("test", "-e", f"{STATE}/upgrade-status.json")[0] == 1
        # The commit comes once the daemon has held its mesh link; the next pass moves the plane.
        wait_for(lambda: h.host.run("test", "-e", intent)[0] == 1 and any(
            "[host] hosted plane reconciled to 0.2.288" in line for line in h.log()), "the plane never followed",
            limit=PROOF_WAIT + 10)
        assert h.host.ok("sha256sum", HELPER).split()[0] == want
        h.stop()

        # Rolled back from a build the helper had already taken: the helper returns to the running build.
        h.put(HELPER + ".new", OLD_HELPER.replace("0.2.100", "0.9.0").format(predates=0, tarn=TARN))
        h.host.ok("chmod", "0755", HELPER + ".new")
        h.host.ok("mv", "-f", HELPER + ".new", HELPER)
        h.put(f"{STATE}/upgrade-intent.expired", f"bin_path={STAGE}\nknown_good={STAGE}.good\nfrom_version=0.2.288\n"
                                                 "to_version=0.9.0\ndeadline=1\n")
        h.start_from(STAGE, "[host] hosted plane reconciled to")
        h.stop()
        assert ("[host] hosted plane ahead of this build after a rolled-back upgrade (canonical 0.9.0 > own 0.2.288); "
                f"reinstalling the helper from {STAGE} and restarting tenants") in h.log()
        assert h.host.ok("sha256sum", HELPER).split()[0] == want
    finally:
        h.host.run("rm", "-rf", os.path.dirname(STAGE), intent, f"{STATE}/upgrade-intent.expired")
