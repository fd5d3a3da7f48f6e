"""The vexil server's custom domains of the account (`/auth/domains`), every request journalled.

  GET  /auth/domains          {"domains": the switch auth_domains (default []),
                              "certificate_service": the switch auth_certificate_service (default
                              "active")}
  POST /auth/domains          {"hostname", "tunnel_id"} -> {"domain": a pending record with its
                              CNAME and TXT records}
  POST /auth/domains/verify   {"hostname"}; the switch auth_domain_verify decides: "verified"
                              (default; the record's certificate is auth_domain_certificate,
                              default "active"), "unverified" ({"verified": false, "error"}) or
                              "indeterminate" (the same with "indeterminate": true)
  POST /auth/domains/delete   {"hostname"} -> {"removed": hostname}, with
                              "certificate_release_error" when that switch is a text
"""

from aiohttp import web


def record(hostname, tunnel_id="tl-site-1", **extra):
    r = {"hostname": hostname, "tunnel_id": tunnel_id, "state": "pending", "verified": False,
         "certificate": "pending", "last_error": None,
         "cname": {"name": hostname, "value": f"{tunnel_id}.tunnels.vexil.dev"},
         "challenge": {"name": f"_vexil-challenge.{hostname}", "value": "vexil-proof-1"}}
    r.update(extra)
    return r


def setup(app, standin):
    def authorised(request):
        return request.headers.get("authorization", "").startswith("Bearer ")

    def unauthorised():
        return web.json_response({"error": "unauthorized"}, status=401)

    async def domains_list(request):
        if not authorised(request):
            return unauthorised()
        return web.json_response({"domains": standin.switch("auth_domains") or [],
                                  "certificate_service": standin.switch("auth_certificate_service", "active")})

    async def domains_add(request):
        if not authorised(request):
            return unauthorised()
        body = await request.json()
        return web.json_response({"domain": record(body.get("hostname"), body.get("tunnel_id"))})

    async def domains_verify(request):
        if not authorised(request):
            return unauthorised()
        host = (await request.json()).get("hostname")
        mode = standin.switch("auth_domain_verify", "verified")
        if mode == "verified":
            cert = standin.switch("auth_domain_certificate", "active")
            return web.json_response({"verified": True, "domain": record(host, state="live", verified=True,
                                                                         certificate=cert)})
        answer = {"verified": False, "domain": record(host)}
        if mode == "indeterminate":
            answer.update(indeterminate=True, error="SERVFAIL looking up the TXT record")
        else:
            answer["error"] = f"no TXT record at _vexil-challenge.{host}"
        return web.json_response(answer)

    async def domains_delete(request):
        if not authorised(request):
            return unauthorised()
        answer = {"removed": (await request.json()).get("hostname")}
        if isinstance(standin.switch("certificate_release_error"), str):
            answer["certificate_release_error"] = standin.switch("certificate_release_error")
        return web.json_response(answer)

    app.router.add_get("/auth/domains", domains_list)
    app.router.add_post("/auth/domains", domains_add)
    app.router.add_post("/auth/domains/verify", domains_verify)
    app.router.add_post("/auth/domains/delete", domains_delete)
