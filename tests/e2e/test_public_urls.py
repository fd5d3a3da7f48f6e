"""Public URLs end to end: `tarn expose`, `list` and `unexpose` through a real daemon; the
account's tunnel records (`tarn tunnel`) and custom domains (`tarn domain`) against the stand-in
server; and the tunnel doctor asking loopback TLS listeners, each scripted with one answer."""

import json

import pytest
from probe_targets import ProbeTargets, make_authority
from test_daemon import jwt, started_daemons, write_credentials
from test_process import free_port

UNLISTED = "tl-0123456789abcdef012345"


@pytest.fixture
def daemon(tarn, tmp_path):
    yield from started_daemons(tarn, tmp_path, stop_first=True)


@pytest.fixture
def account(tarn, standin):
    write_credentials(tarn.home, server=standin.url, token=jwt({"workspace": "ws-1"}))
    return tarn


@pytest.fixture
def targets(tmp_path):
    ca, cert, key = make_authority(str(tmp_path))
    t = ProbeTargets(cert, key)
    t.ca = ca
    yield t
    t.stop()


def requests_to(standin, path):
    return [json.loads(e["text"]) if e.get("text") else None
            for e in standin.journal() if e.get("kind") == "http" and e.get("path") == path]


def json_then_text(stdout):
    value, end = json.JSONDecoder().raw_decode(stdout)
    return value, stdout[end:]


def test_expose_list_and_unexpose_through_the_daemon(account, standin, daemon):
    d = daemon()
    r = account.run("expose", "3000", "--public")
    assert (r.returncode, r.stdout) == (0, "exposed 'port-3000' -> 3000\n  public: http://edge.invalid\n"
                                           "  access: public — anyone, no secret at all\n"), r.stderr
    assert [b["access"] for b in requests_to(standin, "/auth/tunnels")] == ["public"]

    listed = account.run("ls")
    assert listed.returncode == 0, listed.stderr
    lines = listed.stdout.splitlines()
    assert lines[0].split() == ["NAME", "STATUS", "LOCAL", "REQUESTS", "ACCESS", "PUBLIC", "URL"]
    assert lines[1].startswith("port-3000 ") and lines[1].split()[-2:] == ["public", "http://edge.invalid"]
    assert "\nNot gated — no visitor is checked:\n  port-3000: public — anyone, no secret at all\n" in listed.stdout

    # An access list naming nobody is refused before anything reaches the daemon.
    r = account.run("expose", "4000", "--access", ",")
    assert r.returncode == 1 and r.stderr.startswith("error: --access ',' names nobody."), r.stderr
    assert len(requests_to(standin, "/auth/tunnels")) == 1

    r = account.run("unexpose", "port-3000")
    assert (r.returncode, r.stdout) == (0, "unexposed 'port-3000'\n"), r.stderr
    assert account.run("list").stdout == "no active tunnels\n"

    d.stop()
    for words in (["list"], ["expose", "3000"], ["unexpose", "x"]):
        r = account.run(*words)
        assert (r.returncode, r.stderr) == (1, "error: daemon not running (start it with `tarn machine start "
                                               "--daemon`)\n"), words


ROWS = [
    {"tunnel_id": "tl-site-1", "name": "site", "host": "s.example", "pinned": False, "access": "public"},
    {"tunnel_id": UNLISTED, "name": "team", "host": "t.example", "pinned": False, "access": "workspace"},
]


def test_unlisted_urls_need_yes_and_are_never_retained(account, standin):
    standin.switch(auth_tunnel_rows=ROWS)
    for verb in ("retain", "release"):
        r = account.run("tunnel", verb, UNLISTED)
        assert r.returncode == 1 and r.stderr.startswith(
            f"error: {UNLISTED} is an UNLISTED url — its label IS the capability that gates it, not a name, so it "
            "cannot be retained."), r.stderr
    r = account.run("tunnel", "revoke", UNLISTED)
    assert r.returncode == 1 and r.stderr.endswith(f"If that is what you mean:  tarn tunnel revoke {UNLISTED} --yes\n")
    assert requests_to(standin, "/auth/tunnels/retain") == requests_to(standin, "/auth/tunnels/revoke") == []

    r = account.run("tunnel", "revoke", UNLISTED, "--yes")
    assert (r.returncode, r.stdout) == (
        0, f"{UNLISTED}: REVOKED — that URL now answers 410 and is not routed to anything\n"), r.stderr
    assert requests_to(standin, "/auth/tunnels/revoke") == [{"tunnel_id": UNLISTED}]

    # A named URL: the report follows the answer; an alias still names the verb `retain`.
    r = account.run("tunnel", "keep", "tl-site-1")
    assert (r.returncode, r.stdout) == (0, "tl-site-1 (site): RETAINED — re-publishing 'site' reuses this URL\n")
    assert requests_to(standin, "/auth/tunnels/retain") == [{"tunnel_id": "tl-site-1", "retain": True}]
    standin.switch(auth_tunnel_retain_unpinned=True)
    r = account.run("tunnel", "pin", "tl-site-1")
    assert (r.returncode, r.stderr) == (1, "error: tl-site-1: the server did not say whether it is retained (no "
                                           "`pinned` in its answer) — it is probably too old for `tunnel retain`. "
                                           "Nothing here confirms the change.\n")


def test_a_server_that_does_not_report_retention_is_named_a_guess(account, standin):
    standin.switch(auth_tunnel_rows=ROWS)
    r = account.run("tunnel", "list")
    assert r.returncode == 0 and "will MOVE" in r.stdout and "  tl-site-1   keep it with:" in r.stdout
    standin.switch(auth_tunnel_rows_unpinned=True)
    r = account.run("tunnels", "ls")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("\n! This server is too old to say which URLs are retained — every RETAINED cell "
                             "above is a guess.\n")
    assert "MOVE" not in r.stdout


def doctor(account, targets, *words):
    return account.run("tunnel", "doctor", *words, env={"SSL_CERT_FILE": targets.ca}, timeout=120)


def test_doctor_reads_who_answered_and_reclaims_only_proven_dead_rows(account, standin, targets, tmp_path):
    closed = f"127.0.0.1:{free_port()}"  # nothing listens there
    answers = {
        "page": dict(status=200, body="<html>"),
        "admin": dict(status=401, body="sign in"),
        "files": dict(status=404, headers=[("content-type", "Application/JSON; charset=x")], body="{}"),
        "docs": dict(status=404, headers=[("referrer-policy", "no-referrer"), ("content-type", "text/html")]),
        "stale": dict(status=404, body="no such tunnel"),
        "old": dict(status=410, body="this tunnel was REVOKED by its owner"),
        "spec": dict(status=503, body="the daemon does not supervise this tunnel"),
    }
    rows = [{"tunnel_id": f"tl-{name}-1", "name": name, "host": targets.add(**a)} for name, a in answers.items()]
    rows.append({"tunnel_id": "tl-down-1", "name": "down", "host": closed})
    rows.append({"tunnel_id": "tl-gone-1", "name": "gone", "host": closed, "revoked": True})
    standin.switch(auth_tunnel_rows=rows)

    r = doctor(account, targets, "--json")
    assert r.returncode == 1, r.stderr
    report = json.loads(r.stdout)
    assert (report["probed"], report["retiredSkipped"], report["exitCode"]) == (8, 1, 1)
    assert [(t["name"], t["health"], t["verdict"]) for t in report["tunnels"]] == [
        ("admin", "UP", "gated"), ("docs", "UP", "no-index"), ("files", "UP", "needs-capability"),
        ("page", "UP", "serving"), ("spec", "BROKEN", "no-spec"), ("old", "GONE", "revoked"),
        ("stale", "GONE", "gone"), ("down", "UNKNOWN", "unknown")]
    assert [t["name"] for t in report["tunnels"] if t["reclaimable"]] == ["stale"]
    assert report["tunnels"][-1]["remedy"].startswith("COULD NOT LOOK — the request did not complete (")
    # Anonymous: the probe carries its user agent and nothing that identifies the account.
    head = targets.requests(rows[0]["host"])[0].decode().lower()
    assert "user-agent: tarn-tunnel-doctor\r\n" in head and "authorization" not in head
    assert requests_to(standin, "/auth/tunnels/revoke") == []

    r = doctor(account, targets, "--json", "--revoke-dead")
    assert r.returncode == 1
    assert json_then_text(r.stdout)[1] == ("\n\n1 row(s) would be revoked. Re-run with --yes to do it:\n"
                                           "  tarn tunnel doctor --revoke-dead --yes\n")
    assert requests_to(standin, "/auth/tunnels/revoke") == []

    r = doctor(account, targets, "--revoke-dead", "--yes")
    assert r.returncode == 1, r.stderr
    assert r.stdout.startswith("asking 8 live URL(s) whether they serve (1 retired row(s) skipped)")
    assert "── BROKEN (1) ──" in r.stdout
    assert r.stdout.endswith("\nrevoking 1 proven-dead row(s):\n  revoked tl-stale-1  (stale)\n"), r.stdout
    assert requests_to(standin, "/auth/tunnels/revoke") == [{"tunnel_id": "tl-stale-1"}]


def test_doctor_probes_nothing_when_every_row_is_retired(account, standin, targets):
    host = targets.add(200)
    standin.switch(auth_tunnel_rows=[{"tunnel_id": f"tl-{i}-1", "host": host, "revoked": True} for i in range(3)])
    r = doctor(account, targets, "--json")
    assert (r.returncode, r.stdout) == (0, "no live tunnels on this account (3 retired row(s))\n"), r.stderr
    assert targets.timeline() == []


def test_doctor_keeps_at_most_sixteen_probes_in_flight(account, standin, targets):
    rows = [{"tunnel_id": f"tl-p{i}-1", "name": f"p{i:02}", "host": targets.add(200, hold=1.0)} for i in range(17)]
    standin.switch(auth_tunnel_rows=rows)
    r = doctor(account, targets, "--json")
    assert r.returncode == 0, r.stderr
    assert [t["verdict"] for t in json.loads(r.stdout)["tunnels"]] == ["serving"] * 17
    open_now, most = 0, 0
    for _host, what, _t, _head in targets.timeline():
        open_now += 1 if what == "open" else -1
        most = max(most, open_now)
    assert most == 16
    opens = [t for _h, what, t, _ in targets.timeline() if what == "open"]
    first_answer = min(t for _h, what, t, _ in targets.timeline() if what == "answer")
    assert opens[16] >= first_answer


def test_domain_verify_fails_until_the_proof_is_checked(account, standin):
    r = account.run("domain", "add", "x.example", "--tunnel-id", "tl-site-1")
    assert r.returncode == 0 and r.stdout.startswith("claimed x.example -> tl-site-1\n\nPublish these two DNS"), r
    assert "  TXT    _vexil-challenge.x.example" in r.stdout
    assert requests_to(standin, "/auth/domains") == [{"hostname": "x.example", "tunnel_id": "tl-site-1"}]

    standin.switch(auth_domain_verify="unverified")
    r = account.run("domain", "verify", "x.example")
    assert r.returncode == 1 and "\nPublish these two DNS records on your domain:\n" in r.stdout
    assert r.stderr == "error: x.example: UNVERIFIED — no TXT record at _vexil-challenge.x.example\n"
    r = account.run("domain", "check", "x.example", "--json")
    assert r.returncode == 1 and json.loads(r.stdout)["verified"] is False, r.stdout

    standin.switch(auth_domain_verify="indeterminate")
    r = account.run("domains", "verify", "x.example")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("error: x.example: COULD NOT CHECK — SERVFAIL looking up the TXT record\n"
                        "This is not a refusal; the DNS lookup itself failed. Try again shortly.\n")

    standin.switch(auth_domain_verify="verified")
    r = account.run("domain", "verify", "x.example")
    assert (r.returncode, r.stdout) == (0, "x.example: ownership verified\n"
                                           "certificate: active — https://x.example/ is live\n"
                                           "             (if it still 404s, give it ~30s — the edge caches unknown "
                                           "hostnames briefly)\n"), r.stderr

    standin.switch(auth_domains=[{"hostname": "x.example", "state": "live", "tunnel_id": "tl-site-1"}])
    r = account.run("domain", "show", "X.example")
    assert (r.returncode, r.stderr) == (1, "error: no custom domain 'X.example' on this account\n")
    r = account.run("domain", "show", "x.example")
    assert r.returncode == 0 and r.stdout.startswith("hostname:    x.example\nstate:       live\n"), r.stdout

    standin.switch(certificate_release_error="quota API down")
    r = account.run("domain", "rm", "x.example")
    assert (r.returncode, r.stdout) == (0, "removed x.example\n! its Cloudflare custom hostname was NOT released: "
                                           "quota API down\n  it may still count against the zone's hostname "
                                           "quota — tell an operator.\n")
