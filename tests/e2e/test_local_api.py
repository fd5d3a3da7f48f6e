# The daemon's local API behind its files tunnel: the capability endpoints mint tokens, the router
# admits only a valid token for the family its scope opens, and every refusal is the same 404 with
# the CORS headers.
import base64
import http.client
import json
import urllib.parse

from test_service_cmd import edge, mesh  # noqa: F401  (fixtures)
from test_machine import client_of, connected, daemons, inject, login, wait_for  # noqa: F401

CORS = {
    "access-control-allow-origin": "*",
    "access-control-allow-methods": "GET, PUT, POST, DELETE, OPTIONS",
    "access-control-allow-headers": "content-type, range, x-e2e-key, x-tarn-token, authorization",
    "access-control-expose-headers": "content-length, content-range, accept-ranges, x-file-size",
    "access-control-max-age": "86400",
}
NOT_FOUND = {"success": False, "error": "not found"}


def request(url, method="GET", headers=None, body=None):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=20)
    conn.request(method, u.path + (f"?{u.query}" if u.query else ""), body=body, headers=headers or {})
    r = conn.getresponse()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    conn.close()
    return out


def start(tarn, mesh, daemons):
    d = daemons()
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()

    def machine(method, options, **caller):
        client = wait_for(lambda: client_of(mesh, "ws-1"))
        status, reply = inject(mesh, service="tarnkit-machine-m-1", method=method, args=[options], client=client,
                               **caller)
        assert status == 200, reply
        return reply
    return d, machine


def listening_port(d):
    line = wait_for(lambda: next((l for l in d.lines() if "file service listening on" in l), None))
    return int(line.split("127.0.0.1:")[1].split()[0])


def tamper_claims(token):
    v, claims, mac = token.split(".")
    raw = bytearray(base64.urlsafe_b64decode(claims + "=" * (-len(claims) % 4)))
    raw[raw.index(b'"role":"') + 8] ^= 1
    return ".".join([v, base64.urlsafe_b64encode(bytes(raw)).rstrip(b"=").decode(), mac])


def test_tokens_admit_only_their_family_and_refusals_look_alike(tarn, mesh, edge, daemons):
    login(tarn, mesh)
    d, machine = start(tarn, mesh, daemons)
    host = machine("fileServiceEndpoint", {"scope": "host"})["result"]
    token = host["token"]
    assert host["url"] == f"http://127.0.0.1:{edge.port}"
    # Straight to the loopback listener: the edge stand-in relays visitors under a path prefix only.
    url = f"http://127.0.0.1:{listening_port(d)}"
    claims = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
    assert list(claims) == ["wid", "host", "role", "exp"] and claims["host"] is None, claims

    # The preflight answers before any check, through the tunnel.
    status, headers, body = request(f"{url}/x", "OPTIONS", {"Origin": "https://evil.example",
                                                            "Access-Control-Request-Method": "PUT"})
    assert (status, body) == (204, b"")
    assert {k: headers.get(k) for k in CORS} == CORS

    ex = machine("execEndpoint", {"cwd": "/tmp", "ttl": 5000})["result"]["token"]
    assert json.loads(base64.urlsafe_b64decode(ex.split(".")[1] + "=="))["exec"]["constraints"] == {"cwd": "/tmp"}
    refused = [
        (f"{url}/fs/list", {}),                              # no token
        (f"{url}/{tamper_claims(token)}/fs/list", {}),       # one claims character changed
        (f"{url}/{token}/exec/run", {}),                     # a files token on the exec family
        (f"{url}/{ex}/fs/list", {}),                         # an exec token on the files family
        (f"{url}/{token}/FS/list", {}),                      # families match exactly
        (f"{url}/fs/list", {"x-tarn-token": token[:-2]}),    # a cut mac
    ]
    for target, extra in refused:
        status, headers, body = request(target, headers={"Origin": "https://evil.example", **extra})
        assert (status, json.loads(body)) == (404, NOT_FOUND), target
        assert {k: headers.get(k) for k in CORS} == CORS, target
    # A valid token passes the router, in the path or in the header.
    for target, extra in ((f"{url}/{token}/fs/list", {}), (f"{url}/fs/list", {"x-tarn-token": token})):
        assert request(target, headers=extra)[0] != 404, target

    # Several requests on one kept-alive connection.
    conn = http.client.HTTPConnection("127.0.0.1", listening_port(d), timeout=10)
    for _ in range(3):
        conn.request("GET", "/fs/list")
        r = conn.getresponse()
        assert (r.status, json.loads(r.read())) == (404, NOT_FOUND)
    conn.close()

    # A view caller may not browse the host; a token of an earlier daemon run opens nothing.
    guest = machine("fileServiceEndpoint", {"scope": "host"}, user="g@x", ws="ws-5",
                    roles=["grant:machine:m-1:view"])
    assert guest["ok"] is False and "token" not in json.dumps(guest), guest
    assert machine("fileServiceEndpoint", {})["error"]["message"] == "fileServiceEndpoint: 'session' is required"
    d.kill()
    d2, machine = start(tarn, mesh, daemons)
    assert "token" in machine("fileServiceEndpoint", {"scope": "host"})["result"]
    status, _, body = request(f"http://127.0.0.1:{listening_port(d2)}/{token}/fs/list")
    assert (status, json.loads(body)) == (404, NOT_FOUND)
