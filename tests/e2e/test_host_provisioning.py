"""Creating tenants through the host's enrollment service, on a throwaway host (tests/standins/hostroot):
the daemon runs as root with hosting on and the helper installed; its owner enrolls machines of
their own with machine tokens the stand-in server accepts, follows the provisioning jobs, stops one,
and finds nothing half-made after the daemon is killed mid-way."""

import json
import time

import test_host_service as hs
from test_daemon import jwt
from test_host_helper import host, wait_for  # noqa: F401 (`host` is the module's throwaway host)

hosting = hs.hosting  # the daemon and stand-in server inside the throwaway host
STATE = hs.STATE
ENROLL = hs.ENROLL
GATE = "/tmp/useradd-go"
FINISHED = "/tmp/useradd-finished"
NO_JOB = "no provisioning job {} (it may have finished and expired)"


def token(sub, workspace):
    return jwt({"sub": sub, "workspace": workspace})


def account_of(h, name):
    rc, out, _ = h.host.run("getent", "passwd", name)
    return out.split(":")[5] if rc == 0 else None


def follow(h, job, user="u1", until=("running", "failed", "cancelled")):
    """Polls provisionTail from the last cursor until the job ends; all entries in order and the last reply."""
    entries, cursor = [], 0
    while True:
        tail = h.ok("provisionTail", [{"job": job, "since": cursor}], service=ENROLL, user=user)
        assert [e["seq"] for e in tail["entries"]] == list(range(cursor + 1, tail["cursor"] + 1))
        entries += [e["text"] for e in tail["entries"]]
        cursor = tail["cursor"]
        if tail["state"] in until:
            return entries, tail
        time.sleep(0.1)


def gate_useradd(h):
    """Account creation waits for GATE: a useradd first on the helper's PATH, on a private /usr/local/sbin."""
    h.host.run("rm", "-f", GATE, FINISHED)
    h.host.ok("sh", "-c", "mountpoint -q /usr/local/sbin || mount -t tmpfs -o mode=0755 gate /usr/local/sbin")
    # It writes down the account once the real useradd has ended: the account's passwd line comes
    # before its home is filled, which useradd is still doing when the line can be read.
    h.put("/usr/local/sbin/useradd",
          f'#!/bin/sh\nwhile [ ! -e {GATE} ]; do sleep 0.1; done\n/usr/sbin/useradd "$@"\nrc=$?\n'
          f'for name; do :; done\necho "$name" >> {FINISHED}\nexit $rc\n')
    h.host.ok("chmod", "0755", "/usr/local/sbin/useradd")


def job_held_at_useradd(h, workspace):
    """A job of u1's for the workspace, waiting in account creation: its id."""
    gate_useradd(h)
    job = h.ok("createTenant", [{"workspace": workspace, "token": token("u1", workspace), "async": True}],
               service=ENROLL, user="u1")["job"]
    wait_for(lambda: any(e["text"].startswith(f"Preparing an account for {workspace}") for e in
                         h.ok("provisionTail", [{"job": job}], service=ENROLL, user="u1")["entries"]),
             "the job never reached the account step")
    return job


def test_enrolling_following_cancelling_and_a_killed_daemon(hosting):
    h = hosting
    accepted = [token("u1", "ws1"), token("u2", "ws1"), token("u1", "ws9"), token("u1", "ws2"), token("u1", "ws3")]
    h.control("POST", "/_standin/switch", {"services_tokens": accepted})
    h.put(f"{STATE}/host/config.json", json.dumps({"enabled": True, "provider": "os-user"}))
    h.put(f"{STATE}/host/tenants.json", json.dumps({"version": 1, "tenants": []}))
    h.start({"sub": "u1", "workspace": "ws1"})

    # Refusals: nothing is provisioned, the tenants file stays as it was.
    before = h.host.ok("cat", f"{STATE}/host/tenants.json")
    refusals = [
        (token("u2", "ws1"), "ws1", "the supplied machine token belongs to u2, but you are signed in as u1"),
        (token("u1", "ws7"), "ws1", f"could not verify the supplied token against {h.url}: "),
        (token("u1", "ws9"), "ws1", 'the supplied token belongs to workspace "ws9", not "ws1" — mint the machine '
                                    "token in the workspace you are enrolling"),
    ]
    for tok, ws, want in refusals:
        got = h.error("createTenant", [{"workspace": ws, "token": tok}], service=ENROLL, user="u1")
        assert got.startswith(want), (want, got)
    assert h.host.ok("cat", f"{STATE}/host/tenants.json") == before

    # The job path: the reply names the daemon's first job, and following it reaches `running`.
    reply = h.ok("createTenant", [{"workspace": "ws1", "token": token("u1", "ws1"), "label": "Box",
                                   "harnesses": ["claude", "gemini"], "async": True}], service=ENROLL, user="u1")
    assert reply["job"].startswith("prov-") and reply["job"].endswith("-0")
    assert {k: v for k, v in reply.items() if k != "job"} == {"state": "provisioning", "workspace": "ws1", "cursor": 0}
    entries, tail = follow(h, reply["job"])
    assert (tail["state"], tail["error"]) == ("running", None), entries
    wanted = ["Ignoring an agent this host cannot install: gemini — its daemon may be older than your app",
              "Preparing an account for ws1 on m-1", "Created the account and its home directory",
              "Installed the machine credential", "Started the machine — it should appear in your workspace shortly"]
    assert [e for e in entries if e in wanted] == wanted, entries

    rows = h.rows()
    assert len(rows) == 1
    account = rows[0]["osUser"]
    assert account.startswith("tarnkit-ws1-") and len(account) == len("tarnkit-ws1-") + 8
    assert (rows[0]["state"], rows[0]["createdBy"], rows[0]["label"], rows[0]["accountCreatedByHost"]) == (
        "active", "u1", "Box", True)
    assert tail["result"]["osUser"] == account
    home = account_of(h, account)
    for name in ("credentials.json", ".env"):
        assert h.host.ok("stat", "-c", "%a %U", f"{home}/.tarn/{name}").split() == ["600", account]
    wait_for(lambda: any(s["id"] == "tarnkit-machine-m-1-ws1" for s in h.registrations()),
             "the tenant's daemon never joined the mesh as its machine")
    events = wait_for(lambda: h.control("GET", "/_standin/hosting/events"), "no enrollment record")
    assert events[-1]["path"] == "/auth/events/machine-created"
    assert events[-1]["body"] == {"machine_id": "m-1-ws1", "host_label": None, "enroller_user_id": "u1"}
    assert events[-1]["authorization"] == "Bearer " + token("u1", "ws1")

    # Enrolling again within the call reuses the account; a server refusing the record is only reported.
    h.control("POST", "/_standin/switch", {"hosting_events_status": 500})
    again = h.ok("createTenant", [{"workspace": "ws1", "token": token("u1", "ws1")}], service=ENROLL, user="u1")
    assert (again["osUser"], again["label"], again["createdAt"]) == (account, "Box", rows[0]["createdAt"])
    wait_for(lambda: any("[host] provisioned m-1-ws1 but could not notify the owner: " in line for line in h.log()),
             "the refused enrollment record was not reported")
    h.control("POST", "/_standin/switch", {"hosting_events_status": None})

    # Cancelling while the account is being made: the account is removed again.
    job = job_held_at_useradd(h, "ws2")
    assert h.error("provisionTail", [{"job": job}], service=ENROLL, user="u3") == NO_JOB.format(job)
    assert h.error("provisionCancel", [{"job": job}], service=ENROLL, user="u3") == NO_JOB.format(job)
    assert h.ok("provisionCancel", [{"job": job}], service=ENROLL, user="u1") == {"job": job, "stopping": True}
    h.host.ok("touch", GATE)
    entries, tail = follow(h, job)
    assert (tail["state"], tail["error"], tail["cancelRequested"]) == ("cancelled", None, True)
    assert entries[-1] == "Stopped at your request — nothing was left behind"
    ws2_account = "tarnkit-ws2-" + account[-8:]  # the same person, so the same identity part
    assert h.host.run("getent", "passwd", ws2_account)[0] != 0
    assert h.ok("provisionCancel", [{"job": job}], service=ENROLL, user="u1") == {"job": job, "stopping": False}
    assert [r["workspace"] for r in h.rows()] == ["ws1"]

    # Killed mid-way and restarted: no half-made tenancy, and the old job is gone.
    job = job_held_at_useradd(h, "ws3")
    h.host.ok("kill", "-9", h.pid)
    h.host.ok("sh", "-c", 'while kill -0 "$1" 2>/dev/null; do sleep 0.1; done', "sh", h.pid)
    h.start({"sub": "u1", "workspace": "ws1"})
    assert [r["workspace"] for r in h.rows()] == ["ws1"]
    assert h.error("provisionTail", [{"job": job}], service=ENROLL, user="u1") == NO_JOB.format(job)
    # The orphaned useradd finishes; what it made is no tenancy and is removed here.
    h.host.ok("touch", GATE)
    ws3_account = "tarnkit-ws3-" + account[-8:]
    wait_for(lambda: ws3_account in h.host.run("cat", FINISHED)[1].split(), "the orphaned useradd never finished")
    h.host.ok("userdel", "-r", ws3_account)
    h.host.ok("umount", "/usr/local/sbin")
    h.stop()
